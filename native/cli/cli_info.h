#pragma once
// `version` and `model-info`: fixed reports, nothing loaded.

#include <pybind11/pybind11.h>

#include <string>

namespace zv::cli::entry {

namespace py = pybind11;

// "Zentrova ANPR CLI v<version>", also the text of `--version`.
py::str version_line();

void cmd_version(const py::object& args);
void cmd_model_info(const py::object& args);

}  // namespace zv::cli::entry
