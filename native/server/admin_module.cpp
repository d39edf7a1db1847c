// The administration half's module surface and route order.

#include "server/admin_module.h"

namespace zv::server {

void register_admin(py::module_& m) {
  admin::register_ops(m);
}

}  // namespace zv::server
