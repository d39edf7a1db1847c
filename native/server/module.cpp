// The Python surface of zentrova_anpr.zentrova_anpr_server_app. Each part of the server
// registers its own names, in the order the module body needs them: the core first (state,
// log, access guard, models, recognition, health monitor), then the application and its
// recognition endpoints, then the administration endpoints.

#include <pybind11/pybind11.h>

#include "common/init_guard.h"
#include "server/admin_module.h"
#include "server/app_module.h"
#include "server/core_module.h"

PYBIND11_MODULE(zentrova_anpr_server_app, m) {
  zv::server::register_core(m);
  // Application half: create_app, start-up and shut-down, recognition endpoints.
  zv::server::register_app(m);
  // Administration half: history, watchlist, alerts, events, logs, workers, MCP mount.
  zv::server::register_admin(m);
  // Last, once every class has all its methods: instances made without __init__ refuse.
  zv::py::refuse_uninitialized(m);
}
