#pragma once
// Type names for the Python signatures (and so for the generated stubs) of the public entry
// points, where the C++ side only sees py::object: a TypedDict of zentrova_anpr.types, a class
// of another module or package, a union of those.

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

namespace zv::typing {

// Any Python object; only its annotation in signatures is `Name`. Conversions stay as they are.
template <pybind11::typing::StringLiteral Name>
class Named : public pybind11::object {
  PYBIND11_OBJECT_DEFAULT(Named, object, PyObject_Type)
  using object::object;
};

// Makes inspect.signature work on a function bound with pybind11 (a builtin without a text
// signature otherwise): the names, kinds and defaults of its one signature become its
// __text_signature__, while __doc__ keeps the annotated signature line that stub generators
// read. Functions with several overloads are left alone. `name`, a string with static storage,
// renames the function first (for a method bound under another name than the one it stands
// for, such as an __init__ that pybind11 would take for a constructor of its own).
void publish_signature(pybind11::handle function, const char* name = nullptr);

}  // namespace zv::typing

namespace pybind11::detail {
template <pybind11::typing::StringLiteral Name>
struct handle_type_name<zv::typing::Named<Name>> {
  static constexpr auto name = const_name(sanitize_string_literal<Name>().name);
};
}  // namespace pybind11::detail
