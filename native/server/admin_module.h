#pragma once
// The administration half of the server module: statistics, history (listing, search, detail,
// export, deletion), watchlist and alerts (admin_*.cpp), and the operational endpoints:
// vehicle-attribute status and switch, log tail and live events, worker pool, health check,
// configuration view and the MCP mount (admin_ops*.cpp).

#include <pybind11/pybind11.h>

namespace zv::server {

namespace py = pybind11;

// Registers the administration names on the module, `_register_admin_routes(app, scope)`
// among them (create_app calls it last). Called after register_app.
void register_admin(py::module_& m);

namespace admin {

// Names of the operational half (MCP mount functions, stream classes, ...). Called by
// register_admin.
void register_ops(py::module_& m);

// Route groups of the operational half, added by _register_admin_routes in table order.
void add_mmc_routes(py::object app, py::object scope);      // vehicle-attribute status and switch
void add_log_routes(py::object app, py::object scope);      // log tail and live event stream
void add_system_routes(py::object app, py::object scope);   // worker pool, health check, config

}  // namespace admin
}  // namespace zv::server
