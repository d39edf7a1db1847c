// Small Python helpers shared by the branches of the `server` command group.

#include "cli/server_commands.h"

namespace zv::cli::server {

py::module_ cli_module() { return py::module_::import("zentrova_anpr.zentrova_anpr_cli"); }

bool truthy(const py::handle& value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object get(const py::handle& mapping, const char* key, const py::object& dflt) {
  return mapping.attr("get")(key, dflt);
}

py::object fmt(const py::handle& value, const char* spec) {
  return py::module_::import("builtins").attr("format")(value, spec);
}

py::object attr_or(const py::handle& obj, const char* name, const py::object& dflt) {
  return py::module_::import("builtins").attr("getattr")(obj, name, dflt);
}

py::object import_name(const char* module, const char* name) {
  py::module_ mod = py::module_::import(module);
  try {
    return mod.attr(name);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  py::object where = attr_or(mod, "__file__", py::none());
  std::string loc =
      where.is_none() ? std::string("unknown location") : py::str(where).cast<std::string>();
  std::string msg =
      std::string("cannot import name '") + name + "' from '" + module + "' (" + loc + ")";
  PyErr_SetString(PyExc_ImportError, msg.c_str());
  throw py::error_already_set();
}

bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::str error_text(const py::error_already_set& e) { return py::str(e.value()); }

py::object uptime_text(const py::object& seconds) {
  if (seconds < py::int_(60)) return fmt(seconds, ".0f") + py::str("s");
  if (seconds < py::int_(3600)) return fmt(seconds / py::int_(60), ".0f") + py::str("m");
  return fmt(seconds / py::int_(3600), ".1f") + py::str("h");
}

}  // namespace zv::cli::server
