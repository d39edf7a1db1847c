#pragma once
// The console program. Three parts register their names on one module:
//  - entry, command table, local reading, annotated images, version and model information
//    (cli_*.cpp);
//  - GPU information, GPU back-end switch and verification, vehicle-attribute set-up, switch
//    and removal (setup_*.cpp);
//  - the `server` command group and the client of a running server (server_*.cpp).
// Dispatch reaches the commands through the module's attributes at call time.

#include <pybind11/pybind11.h>

namespace zv::cli {

namespace py = pybind11;

void register_entry(py::module_& m);
void register_setup(py::module_& m);
void register_server_commands(py::module_& m);

}  // namespace zv::cli
