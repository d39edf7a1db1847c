#include "server/core_module.h"

namespace zv::server {

void register_core_mmc(py::module_& m) { (void)m; }

}  // namespace zv::server
