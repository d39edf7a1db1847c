#pragma once
// Where the per-user files live. The getters only compute paths; they create nothing.

#include <pybind11/pybind11.h>

namespace zv::config {

namespace py = pybind11;

// `base / name` with the host's path operator.
py::object joined(const py::object& base, const char* name);

// ZENTROVA_ANPR_HOME when set and non-empty (taken literally), else ~/.zentrova/anpr.
py::object get_anpr_home();

// The server's directory: the home's `server` folder.
py::object get_config_dir();

// The local API token file in the server's directory.
py::object get_api_token_path();

}  // namespace zv::config
