/*
 * Supplies the argument checks, exception raising, text conversion, redaction and clocks used by
 * the vehicle code, relying on Python's own functions where its exact behaviour matters.
 */
#include "vehicle/pycall.h"

#include <chrono>

namespace zv::vehicle {

[[noreturn]] void raise_type(const char* name, const char* what, const py::handle& value) {
  std::string type_name = py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
  throw py::type_error(std::string(name) + " must be " + what + ", not " + type_name);
}

[[noreturn]] void raise_exc(PyObject* exc_type, const std::string& message) {
  // The error must be set first, because error_already_set captures the pending Python error when
  // constructed.
  PyErr_SetString(exc_type, message.c_str());
  throw py::error_already_set();
}

bool is_text_or_none(const py::handle& value) {
  return value.is_none() || PyUnicode_Check(value.ptr());
}

bool is_whole_number(const py::handle& value) {
  // bool is a subclass of int in Python, so True would pass the first test alone.
  return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
}

double py_round(double x, int ndigits) {
  // An exact tie such as 0.0625 at three digits gives 0.062.
  return py::module_::import("builtins").attr("round")(x, ndigits).cast<double>();
}

std::string to_text(const py::handle& obj) {
  py::str s = py::str(obj);
  py::bytes b = s.attr("encode")("utf-8", "backslashreplace");
  return b.cast<std::string>();
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.size() < 4) continue;
    std::size_t pos = 0;
    while ((pos = text.find(s, pos)) != std::string::npos) {
      text.replace(pos, s.size(), "***");
      // Continues after the inserted marker, so replaced text is not searched again.
      pos += 3;
    }
  }
  return text;
}

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double perf_seconds() {
  return py::module_::import("time").attr("perf_counter")().cast<double>();
}

}  // namespace zv::vehicle
