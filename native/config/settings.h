#pragma once
// The server configuration: built-in defaults, the YAML file, then ANPR_* environment values.

#include <pybind11/pybind11.h>

namespace zv::config {

namespace py = pybind11;

// A new mapping of the defaults (fresh dicts and lists on every call).
py::dict get_default_config();

// Merges `override` into `base` in place: nested mappings merge key by key, anything else
// (lists included) replaces the old value, new keys go after the existing ones.
void deep_merge(const py::object& base, const py::object& override_);

// Applies the ANPR_* environment variables that are set, converting ints, floats and flags.
void apply_env_overrides(const py::object& config);

// Defaults, merged with the file when it exists (a file that cannot be used is reported and
// skipped), then the environment.
py::object load_config(py::object config_path);

// Writes the whole mapping as block-style YAML in key order; returns the path written.
py::object save_config(const py::object& config, py::object config_path);

// Writes the bare defaults unless a configuration file exists; returns its path.
py::object save_default_config();

}  // namespace zv::config
