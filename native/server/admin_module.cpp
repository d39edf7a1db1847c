// The administration half's module surface and route order.

#include "server/admin_module.h"

#include "server/admin_routes.h"

namespace zv::server {

namespace {

// Adds the administration routes to an application in route-table order: statistics,
// history (search and export before the detail, so their paths are never read as an id),
// watchlist, alerts, then the operational groups.
void register_admin_routes(py::object app, py::object scope) {
  records::add_stats_routes(app);
  records::add_history_routes(app);
  records::add_watchlist_routes(app);
  records::add_alert_routes(app);
  admin::add_mmc_routes(app, scope);
  admin::add_log_routes(app, scope);
  admin::add_system_routes(app, scope);
}

}  // namespace

void register_admin(py::module_& m) {
  admin::register_ops(m);
  records::register_enrichers(m);
  records::register_export(m);
  m.def("_register_admin_routes", &register_admin_routes, py::arg("app"), py::arg("scope"),
        "Adds the history, watchlist, alert and administration routes to an application.");
}

}  // namespace zv::server
