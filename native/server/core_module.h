#pragma once
// Shared plumbing of the server module: registration of the core, and call-time lookups of
// the module's own globals, so that tests and the other modules can replace `state`,
// `executor`, `add_log`, `process_image`, ... and every caller sees the replacement.

#include <pybind11/pybind11.h>

#include <string>

namespace zv::server {

namespace py = pybind11;

// Registers every name of the server core on the module (state, log, guard, models,
// vehicle-attribute back-end, recognition, image files, health monitor).
void register_core(py::module_& m);

// Per-file registration, called by register_core in load order.
void register_core_state(py::module_& m);
void register_core_log(py::module_& m);
void register_core_guard(py::module_& m);
void register_core_models(py::module_& m);
void register_core_mmc(py::module_& m);
void register_core_images(py::module_& m);
void register_core_storage(py::module_& m);
void register_core_limits(py::module_& m);
void register_core_process(py::module_& m);
void register_core_health(py::module_& m);

// The server module as currently found in sys.modules. Needs the GIL.
py::module_ this_module();
// A global of the server module looked up now (AttributeError when missing). Needs the GIL.
py::object global(const char* name);
// The current `state` object.
inline py::object state() { return global("state"); }

// Calls the module's add_log(message, level). Needs the GIL.
void log(const std::string& message, const char* level = "info");

// Python's round(value, ndigits): nearest value, exact ties to the even digit.
py::object py_round(py::handle value, int ndigits);
// str(value).
std::string text_of(py::handle value);
// str() of the current Python exception held by `e`.
std::string error_text(const py::error_already_set& e);
// A quota counter of the vehicle-attribute service as the server keeps it: a whole or real
// number that is finite (not a truth value); None for anything else the service sends.
py::object quota_count(py::handle value);
// The text of an exception as clients and the log see it; an OSError shows its reason and the
// file's own name, never the server's folders.
std::string exception_text(py::handle exc);

}  // namespace zv::server
