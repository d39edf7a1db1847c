// Small helpers shared by the history, watchlist and alert endpoints.

#include "server/admin_routes.h"

namespace zv::server::records {

// Turns loosely typed Python values into ones the endpoints can use, giving None or the caller's
// fallback for a missing database, key or undecodable JSON.
py::object database() {
  py::object db = py::getattr(state(), "db", py::none());
  return py::bool_(db) ? db : py::none();
}

py::object clamp(py::handle value, long long lo, long long hi) {
  py::object v = py::reinterpret_borrow<py::object>(value);
  py::int_ low(lo);
  if (hi >= 0) {
    py::int_ high(hi);
    if (v > high) v = high;
  }
  // The lower bound is applied last: with bounds 1 and 500, 900 becomes 500 and -3 becomes 1.
  if (v < low) v = low;
  return v;
}

bool fits_database(py::handle value) {
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // Overflow only sets the flag, so a pending error means the value could not be read as an
  // integer.
  if (PyErr_Occurred()) throw py::error_already_set();
  return overflow == 0;
}

py::object get_or(py::handle mapping, const char* key, py::object fallback) {
  return mapping.attr("get")(key, fallback);
}

py::object decode_json_or(py::handle text, py::object fallback) {
  try {
    return py::module_::import("json").attr("loads")(text);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return fallback;
  }
}

py::object int_type() { return py::module_::import("builtins").attr("int"); }
py::object float_type() { return py::module_::import("builtins").attr("float"); }
py::object str_type() { return py::module_::import("builtins").attr("str"); }

}  // namespace zv::server::records
