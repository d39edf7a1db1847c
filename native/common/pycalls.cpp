/*
 * Wraps a few Python operations so that their failures reach C++ as error_already_set with the
 * Python error intact. The helpers keep no state beyond the module name in ModuleRef, which is
 * resolved again on each use.
 */
#include "common/pycalls.h"

namespace zv::py {

pyb::module_ ModuleRef::module() const { return pyb::module_::import(name_.c_str()); }

pyb::object ModuleRef::attr(const char* name) const { return module().attr(name); }

bool truthy(const pyb::handle& value) {
  // Gives -1 when the object's own truth test raises, so the result cannot be used directly as a
  // bool.
  int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw pyb::error_already_set();
  return result == 1;
}

bool is_ordinary(const pyb::error_already_set& e) { return e.matches(PyExc_Exception); }

bool is_os_error(const pyb::error_already_set& e) { return e.matches(PyExc_OSError); }

pyb::object import_from(const char* module, const char* name) {
  pyb::module_ mod = pyb::module_::import(module);
  try {
    // The lookup happens when the accessor converts to an object, here inside the try, so a
    // missing name is caught below.
    return mod.attr(name);
  } catch (pyb::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  pyb::object file = pyb::getattr(mod, "__file__", pyb::none());
  pyb::str where = file.is_none() ? pyb::str("unknown location") : pyb::str(file);
  pyb::str message = pyb::str("cannot import name '{}' from '{}' ({})").format(name, module, where);
  // Built by a call and not by PyErr_SetString, because the exception must also carry the module
  // in its `name` attribute.
  pyb::object exc = pyb::module_::import("builtins")
                        .attr("ImportError")(message, pyb::arg("name") = module);
  PyErr_SetObject(PyExc_ImportError, exc.ptr());
  throw pyb::error_already_set();
}

pyb::object read_then_close(const pyb::object& stream) {
  pyb::object data;
  try {
    data = stream.attr("read")();
  } catch (...) {
    // If close() fails as well, its error replaces the one from read().
    stream.attr("close")();
    throw;
  }
  // Outside the try, so a failing close() is not called a second time.
  stream.attr("close")();
  return data;
}

pyb::object read_file(const pyb::handle& path, const char* mode) {
  return read_then_close(pyb::module_::import("builtins").attr("open")(path, mode));
}

void utf8_console_streams() {
  pyb::module_ sys = pyb::module_::import("sys");
  for (const char* name : {"stdout", "stderr"}) {
    // One try per stream: a failure on stdout still lets stderr be reconfigured.
    try {
      pyb::object stream = pyb::getattr(sys, name, pyb::none());
      if (stream.is_none() || !pyb::hasattr(stream, "reconfigure")) continue;
      stream.attr("reconfigure")(pyb::arg("encoding") = "utf-8",
                                 pyb::arg("errors") = "backslashreplace");
    } catch (pyb::error_already_set& e) {
      if (!is_ordinary(e)) throw;
    }
  }
}

}  // namespace zv::py
