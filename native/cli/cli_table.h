#pragma once
// The command table of zv-anpr: every command, every sub-command of the `server` group, their
// arguments and help texts, and the parser built from them.

#include <pybind11/pybind11.h>

#include <string>

namespace zv::cli::entry {

namespace py = pybind11;

// The help text of the `server` group (first line: its usage line; no final line break).
extern const char* const kServerHelp;

// Builds the top-level argument parser with every command of the table; `version_text` is what
// `--version` prints.
py::object build_parser(const std::string& version_text);

}  // namespace zv::cli::entry
