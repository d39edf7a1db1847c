// Listening sockets, server identification and status, stop rules and process signalling.

#include "lifecycle/daemon_module.h"

namespace zv::daemon {

void register_procs(py::module_&) {}

}  // namespace zv::daemon
