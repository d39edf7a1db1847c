// Operational administration endpoints.

#include "server/admin_module.h"

namespace zv::server::admin {

void register_ops(py::module_&) {}
void add_mmc_routes(py::object, py::object) {}
void add_log_routes(py::object, py::object) {}
void add_system_routes(py::object, py::object) {}

}  // namespace zv::server::admin
