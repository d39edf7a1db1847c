#include "common/init_guard.h"

#include <stdexcept>
#include <utility>
#include <vector>

namespace zv::py {
namespace {

// True when every C++ part of the instance has been constructed by an __init__.
bool constructed(pyb::handle self) {
  pyb::detail::values_and_holders vhs(reinterpret_cast<pyb::detail::instance*>(self.ptr()));
  for (const auto& vh : vhs) {
    if (!vh.holder_constructed() && !vhs.is_redundant_value_and_holder(vh)) return false;
  }
  return true;
}

// The native function inside `f`, looking through an instancemethod (pybind11 gives methods
// and property accessors that wrapper); None when `f` is not native.
pyb::object native_function(pyb::handle f) {
  if (f && PyInstanceMethod_Check(f.ptr())) f = PyInstanceMethod_GET_FUNCTION(f.ptr());
  if (!f || !PyCFunction_Check(f.ptr())) return pyb::none();
  return pyb::reinterpret_borrow<pyb::object>(f);
}

// Wraps `fn` (a native function whose first argument is the instance) so that it refuses an
// instance of `cls` that was never initialised. Anything else, wrong types included, goes to
// `fn` unchanged, which reports it as before.
pyb::cpp_function guarded(pyb::handle cls, pyb::object fn, const std::string& name,
                          const std::string& message, bool method) {
  auto call = [cls, fn, message](pyb::handle self, pyb::args args, pyb::kwargs kwargs) {
    if (PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(cls.ptr())) &&
        !constructed(self)) {
      throw std::runtime_error(message);
    }
    return fn(self, *args, **kwargs);
  };
  // The wrapper keeps the wrapped function's docstring, signature lines included, so that
  // help() and the stub generator still see the real parameters and types.
  pyb::object doc = fn.attr("__doc__");
  const std::string text = doc.is_none() ? std::string() : doc.cast<std::string>();
  pyb::options options;
  options.disable_function_signatures();
  if (method) {
    return pyb::cpp_function(call, pyb::name(name.c_str()), pyb::is_method(cls),
                             pyb::doc(text.c_str()));
  }
  return pyb::cpp_function(call, pyb::name(name.c_str()), pyb::doc(text.c_str()));
}

std::string message_for(pyb::handle cls, const std::map<std::string, std::string>& messages) {
  for (pyb::handle base : cls.attr("__mro__")) {
    auto it = messages.find(pyb::str(base.attr("__name__")).cast<std::string>());
    if (it != messages.end()) return it->second;
  }
  return pyb::str(cls.attr("__name__")).cast<std::string>() + " not initialized";
}

void guard_class(pyb::handle cls, const std::string& message) {
  // Constructors stay as they are: they are what initialises the instance.
  static const char* const kSkipped[] = {"__init__", "__new__", "__setstate__",
                                         "_pybind11_conduit_v1_"};
  std::vector<std::pair<std::string, pyb::object>> replacements;
  pyb::dict own(cls.attr("__dict__"));
  pyb::handle property_type = reinterpret_cast<PyObject*>(&PyProperty_Type);
  for (auto [key, value] : own) {
    const std::string name = pyb::str(key).cast<std::string>();
    bool skip = false;
    for (const char* s : kSkipped) skip = skip || name == s;
    if (skip) continue;
    if (PyInstanceMethod_Check(value.ptr())) {
      pyb::object fn = native_function(value);
      if (fn.is_none()) continue;
      replacements.emplace_back(name, guarded(cls, fn, name, message, true));
    } else if (Py_IS_TYPE(value.ptr(), reinterpret_cast<PyTypeObject*>(property_type.ptr()))) {
      // Instance properties only; pybind11's static properties are a subclass and take the
      // class, not an instance.
      pyb::object parts[3] = {value.attr("fget"), value.attr("fset"), value.attr("fdel")};
      for (auto& part : parts) {
        pyb::object fn = native_function(part);
        if (!fn.is_none()) part = guarded(cls, fn, name, message, false);
      }
      replacements.emplace_back(
          name, property_type(parts[0], parts[1], parts[2], value.attr("__doc__")));
    }
  }
  for (auto& [name, replacement] : replacements) pyb::setattr(cls, name.c_str(), replacement);
}

}  // namespace

void refuse_uninitialized(pyb::module_& m, const std::map<std::string, std::string>& messages) {
  const pyb::object module_name = m.attr("__name__");
  const pyb::handle pybind_object = pyb::detail::get_internals().instance_base;
  std::vector<pyb::handle> classes;
  for (auto [key, value] : pyb::dict(m.attr("__dict__"))) {
    if (!PyType_Check(value.ptr()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(value.ptr()),
                          reinterpret_cast<PyTypeObject*>(pybind_object.ptr()))) {
      continue;
    }
    if (!pyb::object(value.attr("__module__")).equal(module_name)) continue;
    bool seen = false;
    for (pyb::handle c : classes) seen = seen || c.is(value);
    if (!seen) classes.push_back(value);
  }
  for (pyb::handle cls : classes) guard_class(cls, message_for(cls, messages));
}

}  // namespace zv::py
