// The Python surface of zentrova_anpr.zentrova_anpr_server_daemon.

#include "lifecycle/daemon_common.h"
#include "lifecycle/daemon_module.h"

// Hands the module's import name to this_module before both halves register their functions on it.
PYBIND11_MODULE(zentrova_anpr_server_daemon, m) {
  zv::daemon::this_module.set_name(m.attr("__name__").cast<std::string>());
  zv::daemon::register_start(m);
  zv::daemon::register_procs(m);
}
