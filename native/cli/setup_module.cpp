// The set-up half of the console module's Python surface: GPU information, GPU back-end
// switch and verification, local vehicle-attribute set-up, back-end switch and removal.

#include "cli/cli_module.h"
#include "cli/setup_commands.h"

namespace zv::cli {

// Binds the set-up commands and several of their helpers to the Python module it is given. The
// commands take one `args` object and carry a docstring, while the underscore names expose single
// steps such as the import check and the size formatter. C++ callers among them call each other
// directly: `cmd_mmc_uninstall` uses the C++ `fmt_size`, so replacing `_fmt_size` from Python
// leaves its report unchanged.
void register_setup(py::module_& m) {
  namespace s = setup;
  m.def("cmd_gpu_info", &s::cmd_gpu_info, py::arg("args"),
        "Report the image library, ONNX Runtime and the GPU back-ends this machine offers.");
  m.def("cmd_gpu_setup", &s::cmd_gpu_setup, py::arg("args"),
        "Install the ONNX Runtime build of a GPU back-end; false when refused or failed.");
  m.def("_pip_run", &s::pip_run, py::arg("args"));
  m.def("_gpu_target_supported", &s::gpu_target_supported, py::arg("target"));
  m.def("_detect_ort_conflict", &s::detect_ort_conflict);
  m.def("_import_ok", &s::import_ok);
  m.def("_verify_provider", &s::verify_provider, py::arg("target"));
  m.def("cmd_mmc_setup", &s::cmd_mmc_setup, py::arg("args"),
        "Install the local vehicle-attribute model files and llama-server.");
  m.def("cmd_mmc_backend", &s::cmd_mmc_backend, py::arg("args"),
        "Show or switch the vehicle-attribute back-end (cloud or local).");
  m.def("cmd_mmc_uninstall", &s::cmd_mmc_uninstall, py::arg("args"),
        "Remove the downloaded llama-server releases and/or the local model files.");
  m.def("_fmt_size", &s::fmt_size, py::arg("n"));
}

}  // namespace zv::cli
