// The Python surface of zentrova_anpr.zentrova_anpr_cli.

#include "cli/cli_module.h"
#include "cli/cli_support.h"

// Sets the name on this_module before any part registers, so later attribute lookups have it.
PYBIND11_MODULE(zentrova_anpr_cli, m) {
  zv::cli::this_module.set_name(m.attr("__name__").cast<std::string>());
  zv::cli::register_entry(m);
  zv::cli::register_setup(m);
  zv::cli::register_server_commands(m);
}
