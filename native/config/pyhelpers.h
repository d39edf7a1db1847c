#pragma once
// Small bridges to the host runtime that every part of the configuration module uses.

#include <pybind11/pybind11.h>

#include "common/pycalls.h"

namespace zv::config {

namespace py = pybind11;

// The module as it was imported; its name is recorded while the module loads. The module's
// functions call each other through the module namespace, so a function replaced there (by a
// caller or a test) is the one that runs, as with any module-level function of the host
// language.
inline zv::py::ModuleRef this_module{"zentrova_anpr.zentrova_anpr_server_config"};

// The module attribute `name`, looked up at the time of the call.
inline py::object module_attr(const char* name) { return this_module.attr(name); }

// The host's os module.
py::module_ os_module();

// `os.environ.get(name)`: the value as the host holds it, or None when unset.
py::object env_get(const char* name);

// OSError and its subclasses; ordinary errors (not KeyboardInterrupt, SystemExit or the like);
// truth value by the host's rules.
using zv::py::is_ordinary;
using zv::py::is_os_error;
using zv::py::truthy;

// str.strip() of a text object.
py::str strip(const py::handle& text);

}  // namespace zv::config
