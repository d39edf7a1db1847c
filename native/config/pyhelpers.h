#pragma once
// Small bridges to the host runtime that every part of the configuration module uses.

#include <pybind11/pybind11.h>

#include <string>

namespace zv::config {

namespace py = pybind11;

// Records the name the module was imported under. The module's functions call each other
// through the module namespace, so a function replaced there (by a caller or a test) is the
// one that runs, as with any module-level function of the host language.
void set_module_name(std::string name);

// The module attribute `name`, looked up at the time of the call.
py::object module_attr(const char* name);

// The host's os module.
py::module_ os_module();

// `os.environ.get(name)`: the value as the host holds it, or None when unset.
py::object env_get(const char* name);

// True when `e` is an OSError or one of its subclasses.
bool is_os_error(const py::error_already_set& e);

// True when `e` is an ordinary Exception, i.e. not KeyboardInterrupt, SystemExit or the like.
bool is_exception(const py::error_already_set& e);

// Truth value of any object by the host's rules; errors propagate.
bool truthy(const py::handle& value);

// str.strip() of a text object.
py::str strip(const py::handle& text);

}  // namespace zv::config
