/*
 * Helpers that read a setting, print, raise and clean values through the Python API, all with the
 * GIL held. Errors raised here are first set as the pending Python error and then thrown as
 * error_already_set, which picks them up.
 */
#include "common/pyutil.h"

#include <climits>
#include <cmath>

namespace zv::py {

int verbose_level() {
  auto os = pyb::module_::import("os");
  pyb::object raw = os.attr("environ").attr("get")("ZENTROVA_VERBOSE", "0");
  pyb::object value;
  try {
    value = pyb::module_::import("builtins").attr("int")(raw);
  } catch (pyb::error_already_set& e) {
    if (e.matches(PyExc_ValueError)) return 0;
    throw;
  }
  long long v = 0;
  int overflow = 0;
  v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // On overflow the call returns -1, which would pass the range test, so the flag is checked too.
  // 2147483648 fits a long long but is refused here.
  if (overflow != 0 || v > INT_MAX || v < INT_MIN) {
    PyErr_SetString(PyExc_OverflowError, "ZENTROVA_VERBOSE is out of range");
    throw pyb::error_already_set();
  }
  return static_cast<int>(v);
}

void print_tagged(const char* color, const std::string& tag, const std::string& message) {
  std::string line = "\x1b[";
  line += color;
  line += "m" + tag + message + "\x1b[0m";
  pyb::print(line, pyb::arg("flush") = true);
}

[[noreturn]] void raise_unchained(PyObject* exc_type, const std::string& message) {
  // Drop the exception being handled so the new one carries no implicit context.
  PyErr_Clear();
  PyObject* exc = PyObject_CallFunction(exc_type, "s", message.c_str());
  if (exc == nullptr) throw pyb::error_already_set();
  PyException_SetCause(exc, nullptr);
  PyException_SetContext(exc, nullptr);
  // Keeps tracebacks from showing a context, including one that PyErr_SetObject attaches from an
  // exception Python is handling.
  PyObject_SetAttrString(exc, "__suppress_context__", Py_True);
  PyErr_SetObject(exc_type, exc);
  // PyErr_SetObject took its own reference, so the one from the call is dropped.
  Py_DECREF(exc);
  throw pyb::error_already_set();
}

std::string exception_text(const pyb::error_already_set& e) {
  return pyb::str(e.value()).cast<std::string>();
}

// Use the return value: a bare NaN comes back as None, while a dict or list comes back as the same
// object. {"a": NaN, "b": [1.0, inf]} becomes {"a": None, "b": [1.0, None]}. Tuples and dict keys
// are not looked into.
pyb::object finite_or_none(pyb::object value) {
  if (PyFloat_Check(value.ptr())) {
    return std::isfinite(PyFloat_AS_DOUBLE(value.ptr())) ? value : pyb::none();
  }
  if (PyDict_Check(value.ptr())) {
    pyb::dict d = pyb::reinterpret_borrow<pyb::dict>(value);
    // Walks a list copy of the items, so writing to the dict does not disturb the loop.
    for (auto item : pyb::list(d.attr("items")())) {
      pyb::tuple kv = pyb::reinterpret_borrow<pyb::tuple>(item);
      pyb::object inner = pyb::reinterpret_borrow<pyb::object>(kv[1]);
      pyb::object fixed = finite_or_none(inner);
      // Writes only where the recursion returned a different object; nested containers were
      // already changed in place.
      if (!fixed.is(inner)) d[kv[0]] = fixed;
    }
  } else if (PyList_Check(value.ptr())) {
    pyb::list l = pyb::reinterpret_borrow<pyb::list>(value);
    for (size_t i = 0; i < l.size(); ++i) {
      pyb::object inner = l[i];
      pyb::object fixed = finite_or_none(inner);
      if (!fixed.is(inner)) l[i] = fixed;
    }
  }
  return value;
}

}  // namespace zv::py
