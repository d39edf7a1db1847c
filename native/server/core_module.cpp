#include "server/core_module.h"


namespace zv::server {

namespace {
// Name under which the module was initialised; sys.modules is searched with it.
std::string& module_name() {
  static std::string name;
  return name;
}
}  // namespace

py::module_ this_module() {
  PyObject* mod = PyImport_GetModule(py::str(module_name()).ptr());
  if (mod == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_ImportError, "zentrova_anpr_server_app is not loaded");
    }
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::module_>(mod);
}

py::object global(const char* name) { return this_module().attr(name); }

void log(const std::string& message, const char* level) {
  global("add_log")(message, level);
}

py::object py_round(py::handle value, int ndigits) {
  return py::module_::import("builtins").attr("round")(value, ndigits);
}

std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

namespace {

// The last part of a file name an OSError carries (text, bytes or a path object).
std::string file_part(py::handle name) {
  py::module_ os = py::module_::import("os");
  return text_of(os.attr("path").attr("basename")(os.attr("fsdecode")(name)));
}

}  // namespace

std::string error_text(const py::error_already_set& e) { return exception_text(e.value()); }

std::string exception_text(py::handle value) {
  // An operating-system error reads as its reason and the file's own name: its text would show
  // the server's folders, and a path object in its Python form.
  if (PyObject_IsInstance(value.ptr(), PyExc_OSError) == 1) {
    py::object reason = py::getattr(value, "strerror", py::none());
    if (!reason.is_none()) {
      std::string text = text_of(reason);
      for (const char* attr : {"filename", "filename2"}) {
        py::object name = py::getattr(value, attr, py::none());
        if (name.is_none()) continue;
        try {
          text += (std::string(attr) == "filename" ? ": " : " -> ") + file_part(name);
        } catch (py::error_already_set&) {
          // A name that is no file name at all is left out.
        }
      }
      return text;
    }
  }
  return text_of(value);
}

void register_core(py::module_& m) {
  module_name() = m.attr("__name__").cast<std::string>();
  register_core_state(m);
  register_core_guard(m);
  register_core_log(m);
  register_core_storage(m);
  register_core_limits(m);
  register_core_mmc(m);
  register_core_models(m);
  register_core_images(m);
  register_core_process(m);
  register_core_health(m);
}

}  // namespace zv::server
