/*
 * Runs Python operations through the C API and turns their failures into C++ exceptions.
 * Conversions, arithmetic and item access pass their result to steal_or_throw, which takes over
 * the new reference or throws the pending Python error. unpack4 drives the iterator itself and
 * reports a wrong item count through raise.
 */
#include "sdk/pyops.h"

namespace zv::sdk {

namespace {

// Takes only a new reference: a borrowed one would be released once too often. Null must come with
// a Python error already set.
pyb::object steal_or_throw(PyObject* result) {
  if (result == nullptr) throw pyb::error_already_set();
  return pyb::reinterpret_steal<pyb::object>(result);
}

}  // namespace

void raise(PyObject* exc_type, const std::string& message) {
  // The error must be pending before the throw, because error_already_set picks it up when
  // constructed.
  PyErr_SetString(exc_type, message.c_str());
  throw pyb::error_already_set();
}

bool has_attr(const pyb::handle& obj, const char* name) {
#if PY_VERSION_HEX >= 0x030D0000
  // Three outcomes: 1 found, 0 missing, negative for an error other than AttributeError.
  const int found = PyObject_HasAttrStringWithError(obj.ptr(), name);
  if (found < 0) throw pyb::error_already_set();
  return found == 1;
#else
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value != nullptr) {
    Py_DECREF(value);
    return true;
  }
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return false;
  }
  throw pyb::error_already_set();
#endif
}

pyb::object to_int(const pyb::handle& obj) { return steal_or_throw(PyNumber_Long(obj.ptr())); }

pyb::object multiply(const pyb::handle& a, const pyb::handle& b) {
  return steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr()));
}

pyb::object true_divide(const pyb::handle& a, const pyb::handle& b) {
  return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

pyb::object round_to(const pyb::handle& value, int ndigits) {
  pyb::object round = pyb::module_::import("builtins").attr("round");
  return round(value, ndigits);
}

std::array<pyb::object, 4> unpack4(const pyb::handle& obj) {
  PyObject* it = PyObject_GetIter(obj.ptr());
  if (it == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise(PyExc_TypeError, "cannot unpack non-iterable " + type_name(obj) + " object");
    }
    throw pyb::error_already_set();
  }
  pyb::object iter = pyb::reinterpret_steal<pyb::object>(it);
  std::array<pyb::object, 4> out;
  for (size_t i = 0; i < out.size(); ++i) {
    PyObject* next = PyIter_Next(iter.ptr());
    if (next == nullptr) {
      // PyIter_Next returns null both at the end and on failure, so a pending error is checked
      // first. With three items, the fourth call ends here with i = 3, giving "got 3".
      if (PyErr_Occurred()) throw pyb::error_already_set();
      raise(PyExc_ValueError,
            "not enough values to unpack (expected 4, got " + std::to_string(i) + ")");
    }
    out[i] = pyb::reinterpret_steal<pyb::object>(next);
  }
  // Probes for a fifth item; one is enough to refuse, so an endless iterator still stops here.
  PyObject* extra = PyIter_Next(iter.ptr());
  if (extra != nullptr) {
    Py_DECREF(extra);
    raise(PyExc_ValueError, "too many values to unpack (expected 4)");
  }
  if (PyErr_Occurred()) throw pyb::error_already_set();
  return out;
}

pyb::object item(const pyb::handle& obj, Py_ssize_t index) {
  pyb::object key = pyb::reinterpret_steal<pyb::object>(PyLong_FromSsize_t(index));
  return steal_or_throw(PyObject_GetItem(obj.ptr(), key.ptr()));
}

std::string type_name(const pyb::handle& obj) {
  return pyb::str(pyb::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

}  // namespace zv::sdk
