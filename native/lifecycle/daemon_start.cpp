// Starting, restarting and upgrading servers; set-up, pid file and launcher environment.

#include "lifecycle/daemon_module.h"

namespace zv::daemon {

void register_start(py::module_&) {}

}  // namespace zv::daemon
