#include "cli/cli_module.h"

namespace zv::cli {

void register_setup(py::module_&) {}

}  // namespace zv::cli
