#include "cli/cli_module.h"

namespace zv::cli {

void register_entry(py::module_&) {}

}  // namespace zv::cli
