#include "config/pyhelpers.h"

#include <utility>

namespace zv::config {

namespace {
// Plain text, not a Python object: nothing here outlives the interpreter.
std::string& module_name() {
  static std::string name = "zentrova_anpr.zentrova_anpr_server_config";
  return name;
}
}  // namespace

void set_module_name(std::string name) { module_name() = std::move(name); }

py::object module_attr(const char* name) {
  return py::module_::import(module_name().c_str()).attr(name);
}

py::module_ os_module() { return py::module_::import("os"); }

py::object env_get(const char* name) { return os_module().attr("environ").attr("get")(name); }

bool is_os_error(const py::error_already_set& e) { return e.matches(PyExc_OSError); }

bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

bool truthy(const py::handle& value) {
  int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

py::str strip(const py::handle& text) { return text.attr("strip")(); }

}  // namespace zv::config
