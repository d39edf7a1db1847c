// The Python surface of zentrova_anpr.zentrova_anpr_cli.

#include "cli/cli_module.h"

PYBIND11_MODULE(zentrova_anpr_cli, m) {
  zv::cli::register_entry(m);
  zv::cli::register_setup(m);
  zv::cli::register_server_commands(m);
}
