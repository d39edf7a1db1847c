#pragma once
// The server lifecycle manager. Two halves register their names on one module:
//  - start, restart, upgrade, set-up, pid file, launcher environment (daemon_start*.cpp);
//  - listening sockets, identification, listing, status, stop rules, signalling (daemon_procs*.cpp).
// Each half calls the other's names through the module's attributes at call time.

#include <pybind11/pybind11.h>

namespace zv::daemon {

namespace py = pybind11;

void register_start(py::module_& m);
void register_procs(py::module_& m);

}  // namespace zv::daemon
