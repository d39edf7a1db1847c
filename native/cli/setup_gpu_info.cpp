// `zv-anpr gpu-info`: what this machine offers the engine. It only looks: every probe imports
// what it needs for itself and is guarded on its own, so one missing runtime never hides the
// findings of the next probe.

#include <array>
#include <functional>
#include <string>

#include "cli/setup_commands.h"
#include "cli/setup_support.h"

namespace zv::cli::setup {

namespace {

// Prints a report of the package version, the image library and the inference back-ends that ONNX
// Runtime offers here. Four probes run in a fixed order; each prints its own finding and raises
// its flag in one shared Readiness, which the summary and the tips read afterwards, so the probes
// must come first. The three GPU probes look up the provider list afresh and fall back to a
// "Cannot check" line when that lookup throws. The closing tips also draw on the conflict check
// that `gpu-setup` uses.
struct Readiness {
  bool cpu = false;
  bool cuda = false;
  bool directml = false;
  bool tensorrt = false;
};

// Runs `probe`; any failure at all, a keyboard interrupt included, runs `on_failure` instead
// of ending the command.
void guard_all(const std::function<void()>& probe, const std::function<void()>& on_failure) {
  bool failed = false;
  try {
    probe();
  } catch (py::error_already_set&) {
    failed = true;
  } catch (std::exception&) {
    // Catches C++ failures as well, such as a pybind11 cast that does not fit.
    failed = true;
  }
  // Runs after the catch block has ended, so the caught Python exception is released before the
  // handler calls back into Python. What the handler itself throws goes to the caller.
  if (failed) on_failure();
}

py::object import(const char* name) { return py::module_::import(name); }

bool provider_offered(const char* provider) {
  py::object providers = import("onnxruntime").attr("get_available_providers")();
  // Compares by equality and returns 1, 0 or -1. On -1 a Python error is pending, and
  // error_already_set must take it over before any further Python call.
  int r = PySequence_Contains(providers.ptr(), py::str(provider).ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object package_version() {
  // The module's own `__version__` wins; the version module is imported only when that global is
  // absent.
  py::dict globals = this_module.module().attr("__dict__");
  if (globals.contains("__version__")) return globals["__version__"];
  return import("zentrova_anpr._version").attr("__version__");
}

// 1000 * major + 10 * minor, as the CUDA runtime reports its version.
std::string cuda_version_text(long long encoded) {
  // C++ division truncates toward zero; this rounds down like Python's `//`, which differs only
  // for a negative inexact quotient: -1 / 1000 gives -1 here, not 0.
  auto floor_div = [](long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
  };
  // For 12040, major is 12, the remainder is 40 and minor is 4, giving "12.4".
  const long long major = floor_div(encoded, 1000);
  const long long minor = floor_div(encoded - major * 1000, 10);
  return std::to_string(major) + "." + std::to_string(minor);
}

// " (CUDA <version>)" from torch, else from the CUDA runtime library; empty when neither says.
py::str cuda_version_suffix() {
  py::str suffix("");
  bool answered = false;
  guard_all(
      [&] {
        py::object torch = import("torch");
        if (truthy(torch.attr("cuda").attr("is_available")())) {
          suffix = (Text() << " (CUDA " << torch.attr("version").attr("cuda") << ")").str();
        }
        // Set even when torch sees no usable CUDA: the suffix then stays empty and the runtime
        // library is not asked. Only an exception on the way here leads to the second lookup.
        answered = true;
      },
      [] {});
  if (answered) return suffix;
  guard_all(
      [&] {
        py::module_ ctypes = py::module_::import("ctypes");
        py::object lib = ctypes.attr("CDLL")("libcudart.so");
        // Output slot for the call below, which writes the encoded version through the pointer
        // that byref passes.
        py::object version = ctypes.attr("c_int")(0);
        lib.attr("cudaRuntimeGetVersion")(ctypes.attr("byref")(version));
        const long long encoded = version.attr("value").cast<long long>();
        suffix = py::str(" (CUDA " + cuda_version_text(encoded) + ")");
      },
      [&] { suffix = py::str(""); });
  return suffix;
}

void probe_cpu(Readiness& ready) {
  py::object ort;
  try {
    ort = import("onnxruntime");
  } catch (py::error_already_set& e) {
    // Tested before is_ordinary, because an ImportError is an ordinary error too and would
    // otherwise get the "cannot load" text.
    if (e.matches(PyExc_ImportError)) {
      say("\u274c CPU (ONNX Runtime not installed)");
      return;
    }
    // A build that is there but fails to load is what gpu-setup repairs: report it, and let
    // the other probes and the tips run.
    if (!is_ordinary(e)) throw;
    say(Text() << "\u274c CPU (ONNX Runtime cannot load: " << last_line(py::str(e.value()))
               << ")");
    return;
  }
  // A successful import is enough for the flag; a version that cannot be read below only shortens
  // the printed line.
  ready.cpu = true;
  py::object version = py::none();
  try {
    version = py::str(ort.attr("__version__"));
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    version = py::none();
  }
  if (version.is_none()) {
    say("\u2705 CPU (ONNX Runtime)");
  } else {
    say(Text() << "\u2705 CPU (ONNX Runtime " << version << ")");
  }
}

void probe_cuda(Readiness& ready) {
  guard_all(
      [&] {
        if (!provider_offered("CUDAExecutionProvider")) {
          say("\u274c CUDA (Not available)");
          return;
        }
        // The flag rests on the provider list alone. The version suffix is decoration, and its
        // lookups swallow their own failures, so they cannot turn this finding into "Cannot
        // check".
        ready.cuda = true;
        py::str suffix = cuda_version_suffix();
        say(Text() << "\u2705 CUDA" << suffix << " (GPU acceleration available)");
      },
      [] { say("\u274c CUDA (Cannot check)"); });
}

bool on_windows() {
  return py::str(import("platform").attr("system")()).cast<std::string>() == "Windows";
}

void probe_directml(Readiness& ready) {
  guard_all(
      [&] {
        // Tested before onnxruntime is touched, so other systems get this line even when the
        // runtime is missing.
        if (!on_windows()) {
          say(Text() << kWarn << "  DirectML (Windows only)");
          return;
        }
        if (provider_offered("DmlExecutionProvider")) {
          ready.directml = true;
          say("\u2705 DirectML (Windows GPU acceleration)");
        } else {
          say("\u274c DirectML (Not available on Windows)");
        }
      },
      [] { say("\u274c DirectML (Cannot check)"); });
}

// The tensorrt package's version, or None when it cannot be imported or read (ordinary
// errors only; an interrupt goes on to the probe's guard).
py::object tensorrt_version() {
  try {
    return py::str(import("tensorrt").attr("__version__"));
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return py::none();
  }
}

void probe_tensorrt(Readiness& ready) {
  guard_all(
      [&] {
        if (provider_offered("TensorrtExecutionProvider")) {
          ready.tensorrt = true;
          py::object version = tensorrt_version();
          if (version.is_none()) {
            say("\u2705 TensorRT (NVIDIA optimization)");
          } else {
            say(Text() << "\u2705 TensorRT " << version << " (NVIDIA optimization)");
          }
          return;
        }
        say("\u274c TensorRT (Not available)");
        // Looked up here as well, to tell a missing tensorrt package from one that is installed
        // while ONNX Runtime lacks the provider; only the second gets the extra hint.
        py::object version = tensorrt_version();
        if (!version.is_none()) {
          say(Text() << "   " << kWarn << "  TensorRT " << version
                     << " installed but not in ONNX Runtime");
          say("   \U0001f4a1 Install: pip install onnxruntime-gpu");
        }
      },
      [] { say("\u274c TensorRT (Cannot check)"); });
}

}  // namespace

void cmd_gpu_info(py::object) {
  say("Zentrova ANPR System Information");
  say(rule('=', 50));
  say(Text() << "\n\U0001f4e6 Package Version: " << package_version());

  say("\n\U0001f4ca Image Backend:");
  say(rule('-', 40));
  try {
    py::object pillow = py::str(import("PIL").attr("__version__"));
    say(Text() << "Pillow: " << pillow);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    say("Pillow: installed");
  }

  say("\n\U0001f680 Model Backend Support (V14\u2013V16):");
  say(rule('-', 40));
  Readiness ready;
  probe_cpu(ready);
  probe_cuda(ready);
  probe_directml(ready);
  probe_tensorrt(ready);

  say("\n\U0001f4cb Summary:");
  say(rule('-', 40));
  // The order here is the order in the summary: with cpu and cuda ready it reads "cpu, cuda".
  const std::array<std::pair<const char*, bool>, 4> table{{{"cpu", ready.cpu},
                                                           {"cuda", ready.cuda},
                                                           {"directml", ready.directml},
                                                           {"tensorrt", ready.tensorrt}}};
  std::string names;
  for (const auto& [name, ok] : table) {
    if (!ok) continue;
    if (!names.empty()) names += ", ";
    names += name;
  }
  if (names.empty()) {
    say(Text() << kWarn << "  No backends available - install onnxruntime");
  } else {
    say("Backends ready: " + names);
  }

  say("\n\U0001f4a1 Tips:");
  if (!ready.cpu) say("\u2022 Install onnxruntime: pip install onnxruntime");
  // A pair of message and repair target, with an empty message for no conflict. With both
  // onnxruntime and onnxruntime-gpu installed the target is "cuda", so the tip reads `zv-anpr
  // gpu-setup cuda`.
  py::tuple conflict = module_attr("_detect_ort_conflict")();
  if (truthy(conflict[0])) {
    say(Text() << kWarn << "  " << conflict[0]);
    say(Text() << "   Fix: zv-anpr gpu-setup " << conflict[1]);
  }
  if (on_windows() && !ready.directml) say("\u2022 For DirectML: zv-anpr gpu-setup directml");
}

}  // namespace zv::cli::setup
