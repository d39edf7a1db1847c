// Python surface of zentrova_anpr.zentrova_anpr_server_config: where the per-user files live,
// the local API token, and the server configuration.
#include <pybind11/pybind11.h>

#include "config/paths.h"
#include "config/pyhelpers.h"
#include "config/settings.h"
#include "config/token.h"

namespace py = pybind11;
namespace cfg = zv::config;

// Runs once, when Python first imports the extension. The first macro argument has to match the
// file name of the built extension, because Python looks for an init function made from that name.
PYBIND11_MODULE(zentrova_anpr_server_config, m) {
  m.doc() = "Paths, local API token and server configuration of zentrova_anpr.";
  // Read from the module object instead of written as a literal, so that a load inside a package
  // gives the full dotted name.
  cfg::this_module.set_name(m.attr("__name__").cast<std::string>());
  // The configuration functions need PyYAML; without it the module does not load at all.
  py::module_::import("yaml");

  // paths.cpp asks for "get_anpr_home" and "get_config_dir" by these exact strings, so renaming
  // either binding means changing the lookup there too.
  m.def("get_anpr_home", &cfg::get_anpr_home,
        "Per-user home: ZENTROVA_ANPR_HOME when set and non-empty, else ~/.zentrova/anpr. "
        "Creates nothing.");
  m.def("get_config_dir", &cfg::get_config_dir,
        "The server's directory (the home's 'server' folder). Creates nothing.");
  m.def("get_api_token_path", &cfg::get_api_token_path,
        "Path of the local API token file. Creates nothing.");
  // Calling it with no argument passes rotate as False.
  m.def("ensure_api_token", &cfg::ensure_api_token, py::arg("rotate") = false,
        "Return the stored API token, or make, store (mode 0600) and return a new one.");
  m.def("local_api_token", &cfg::local_api_token,
        "The token a local client sends: ZENTROVA_ANPR_API_TOKEN, else the stored token, "
        "else ''.");

  m.def("get_default_config", &cfg::get_default_config, "A new mapping of the defaults.");
  // The None default lets Python callers leave the path out.
  m.def("load_config", &cfg::load_config, py::arg("config_path") = py::none(),
        "Defaults, merged with the YAML file when it exists, then the ANPR_* environment.");
  m.def("save_config", &cfg::save_config, py::arg("config"), py::arg("config_path") = py::none(),
        "Write the whole mapping as YAML (block style, key order kept); return the path.");
  m.def("save_default_config", &cfg::save_default_config,
        "Write the defaults when no configuration file exists; return its path.");
  // Bound with named arguments but no docstring; the leading underscore marks both helpers as
  // internal by Python convention.
  m.def("_deep_merge", &cfg::deep_merge, py::arg("base"), py::arg("override"));
  m.def("_apply_env_overrides", &cfg::apply_env_overrides, py::arg("config"));
}
