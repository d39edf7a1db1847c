/*
 * Reaches the host's os module, environment and str.strip through Python attribute calls made each
 * time.
 */
#include "config/pyhelpers.h"

namespace zv::config {

py::module_ os_module() { return py::module_::import("os"); }

py::object env_get(const char* name) { return os_module().attr("environ").attr("get")(name); }

py::str strip(const py::handle& text) { return text.attr("strip")(); }

}  // namespace zv::config
