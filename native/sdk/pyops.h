#pragma once
// The few Python operations the SDK performs on objects it is handed (detector records,
// readings, attribute replies), spelled so that failures carry exactly the exception class and
// text the language itself would give for the same operation.

#include <pybind11/pybind11.h>

#include <array>
#include <string>

namespace zv::sdk {

namespace pyb = pybind11;

// Sets `exc_type(message)` as the pending Python error and throws it as error_already_set, so
// callers that catch Python errors see it like any other.
[[noreturn]] void raise(PyObject* exc_type, const std::string& message);

// hasattr(obj, name): true/false, but errors other than AttributeError propagate.
bool has_attr(const pyb::handle& obj, const char* name);

// int(obj): truncation toward zero for floats, the exact conversion errors for other objects.
pyb::object to_int(const pyb::handle& obj);

// a * b, a / b
pyb::object multiply(const pyb::handle& a, const pyb::handle& b);
pyb::object true_divide(const pyb::handle& a, const pyb::handle& b);

// round(value, ndigits) through the interpreter, so floats round half-even on their exact value.
pyb::object round_to(const pyb::handle& value, int ndigits);

// `a, b, c, d = obj`, with the interpreter's unpacking errors.
std::array<pyb::object, 4> unpack4(const pyb::handle& obj);

// obj[i] / obj[key] through the object's own item access.
pyb::object item(const pyb::handle& obj, Py_ssize_t index);

// Name of the object's class, as type(obj).__name__ gives it.
std::string type_name(const pyb::handle& obj);

}  // namespace zv::sdk
