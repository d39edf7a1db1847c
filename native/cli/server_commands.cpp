#include "cli/cli_module.h"

namespace zv::cli {

void register_server_commands(py::module_&) {}

}  // namespace zv::cli
