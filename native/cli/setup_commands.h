#pragma once
// The set-up commands of the console program and the operations they share. Each is bound on
// the module under its own name; the commands reach each other only through those names.

#include <pybind11/pybind11.h>

namespace zv::cli::setup {

namespace py = pybind11;

// Child program: imports onnxruntime and prints its version; no version text fails too. It
// exits through SystemExit, not assert, so an inherited PYTHONOPTIMIZE cannot pass a failure.
inline constexpr const char* kOrtImportProgram =
    "import sys, onnxruntime as o; v = str(getattr(o, '__version__', '') or ''); "
    "print(v); sys.exit(0 if v else 'onnxruntime imported but has no version text')";

// GPU back-end switch (setup_gpu.cpp).
py::object cmd_gpu_setup(py::object args);
bool pip_run(py::object args);
py::tuple gpu_target_supported(py::object target);
py::tuple detect_ort_conflict();

// Checks of an installed build, each in a fresh child interpreter (setup_verify.cpp).
bool import_ok();
void verify_provider(py::object target);

// GPU information (setup_gpu_info.cpp).
void cmd_gpu_info(py::object args);

// Local vehicle-attribute set-up and back-end switch (setup_mmc.cpp).
void cmd_mmc_setup(py::object args);
void cmd_mmc_backend(py::object args);

// Local vehicle-attribute removal (setup_uninstall.cpp).
void cmd_mmc_uninstall(py::object args);
py::str fmt_size(py::object n);

}  // namespace zv::cli::setup
