// `zv-anpr gpu-setup`: brings the environment to exactly one ONNX Runtime build. The wanted
// build is installed first and proven importable before the other builds are removed, so a
// failed install leaves the previous set-up working.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "cli/setup_commands.h"
#include "cli/setup_support.h"

namespace zv::cli::setup {

using namespace pybind11::literals;

namespace {

struct BackendTarget {
  std::string_view name;
  const char* package;
  const char* install_spec;  // the package with its extras
};

constexpr std::array<BackendTarget, 4> kTargets{{
    {"cuda", "onnxruntime-gpu", "onnxruntime-gpu[cuda,cudnn]"},
    {"gpu", "onnxruntime-gpu", "onnxruntime-gpu[cuda,cudnn]"},
    {"directml", "onnxruntime-directml", "onnxruntime-directml"},
    {"cpu", "onnxruntime", "onnxruntime"},
}};

// The builds that all provide the module onnxruntime, in the order they are removed.
constexpr std::array<const char*, 3> kManagedVariants{"onnxruntime", "onnxruntime-gpu",
                                                      "onnxruntime-directml"};


const BackendTarget& target_row(const py::object& target) {
  if (py::isinstance<py::str>(target)) {
    const std::string name = target.cast<std::string>();
    for (const BackendTarget& row : kTargets) {
      if (row.name == name) return row;
    }
  }
  Text msg;
  msg << "Unknown GPU target: " << py::repr(target);
  throw py::value_error(msg.str().cast<std::string>());
}

py::list pip_args(std::initializer_list<const char*> items) {
  py::list out;
  for (const char* item : items) out.append(item);
  return out;
}

bool call_pip(std::initializer_list<const char*> items) {
  return truthy(module_attr("_pip_run")(pip_args(items)));
}

// Lower-cased distribution name -> version, for every installed distribution whose name
// begins with onnxruntime. Errors (a distribution without a name) reach the caller.
py::dict installed_map() {
  py::dict installed;
  py::object dists = py::module_::import("importlib.metadata").attr("distributions")();
  for (py::handle dist : dists) {
    py::object meta = dist.attr("metadata");
    py::object name = meta.attr("get")("Name").attr("lower")();
    if (truthy(name.attr("startswith")("onnxruntime"))) {
      installed[name] = meta.attr("get")("Version");
    }
  }
  return installed;
}

bool has(const py::dict& d, const char* key) { return d.contains(py::str(key)); }

// `name==version`, the exact build that was installed before the switch.
std::string pinned(const py::dict& installed, const char* name) {
  return std::string(name) + "==" + py::str(installed[py::str(name)]).cast<std::string>();
}

// Puts back exactly the managed builds of `before`: the new package is removed when it was not
// there, or its previous version restored when it was; every other build that was there gets
// its files back (the new build wrote over the module they share). Nothing else is installed
// or removed. Each step is reported.
void roll_back(const char* package, const py::dict& before) {
  say("   Rolling back to the ONNX Runtime builds installed before:");
  bool complete = true;
  std::vector<std::string> manual;
  auto restore = [&](const char* name) {
    const std::string requirement = pinned(before, name);
    if (call_pip({"install", "--force-reinstall", "--no-deps", requirement.c_str()})) {
      say(Text() << "   \u2713 restored " << name << " " << before[py::str(name)]);
    } else {
      complete = false;
      manual.push_back("pip install --force-reinstall " + requirement);
      say(Text() << "   \u2717 could not restore " << name << " " << before[py::str(name)]);
    }
  };
  if (has(before, package)) {
    restore(package);
  } else if (call_pip({"uninstall", package, "-y"})) {
    say(Text() << "   \u2713 removed " << package << " (installed by this run)");
  } else {
    complete = false;
    manual.push_back(std::string("pip uninstall ") + package + " -y");
    say(Text() << "   \u2717 could not remove " << package);
  }
  for (const char* variant : kManagedVariants) {
    if (std::string_view(variant) != package && has(before, variant)) restore(variant);
  }
  if (complete) {
    say(Text() << "   Rollback complete: the environment holds the builds it held before"
               << (before.empty() ? " (no ONNX Runtime build)." : "."));
    return;
  }
  say("   Rollback incomplete. Finish it by hand:");
  for (const std::string& command : manual) say("     " + command);
}

}  // namespace

bool pip_run(py::object args) {
  py::list argv = safe_interpreter();
  argv.append("-m");
  argv.append("pip");
  for (py::handle a : args) argv.append(a);

  py::list shown;
  for (py::handle a : argv) shown.append(py::str(a));
  say(Text() << "  \u2192 " << py::str(" ").attr("join")(shown));

  ChildResult done = run_child(argv);
  if (done.returncode == 0) return true;
  py::str detail = stripped(done.err);
  if (!truthy(detail)) detail = stripped(done.out);
  say(Text() << "  \u2717 Failed: " << detail);
  return false;
}

py::tuple gpu_target_supported(py::object target) {
  py::module_ platform = py::module_::import("platform");
  py::str system = platform.attr("system")();
  py::str machine = platform.attr("machine")().attr("lower")();
  const std::string sys_name = system.cast<std::string>();
  const std::string tgt = py::str(target).cast<std::string>();
  if (tgt == "cuda" || tgt == "gpu") {
    if (sys_name == "Darwin") {
      return py::make_tuple(false,
                            "onnxruntime-gpu (CUDA) is not available on macOS. Apple "
                            "Silicon/Intel Macs use CPU inference. Run: zv-anpr gpu-setup cpu");
    }
    const std::string arch = machine.cast<std::string>();
    if (sys_name == "Linux" && (arch == "aarch64" || arch == "arm64")) {
      return py::make_tuple(false,
                            "onnxruntime-gpu CUDA wheels are x86_64-only. ARM64 Linux must use "
                            "CPU inference. Run: zv-anpr gpu-setup cpu");
    }
    return py::make_tuple(true, "");
  }
  if (tgt == "directml" && sys_name != "Windows") {
    Text msg;
    msg << "onnxruntime-directml is Windows-only (detected: " << system
        << "). Run: zv-anpr gpu-setup cpu or cuda.";
    return py::make_tuple(false, msg.str());
  }
  return py::make_tuple(true, "");
}

py::tuple detect_ort_conflict() {
  py::set names;
  try {
    py::object dists = py::module_::import("importlib.metadata").attr("distributions")();
    for (py::handle dist : dists) {
      names.add(dist.attr("metadata").attr("get")("Name").attr("lower")());
    }
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return py::make_tuple("", "");
  }
  const bool cpu = names.contains("onnxruntime");
  if (cpu && names.contains("onnxruntime-gpu")) {
    return py::make_tuple(
        "Both onnxruntime (CPU) and onnxruntime-gpu are installed \u2014 GPU provider may be "
        "hidden",
        "cuda");
  }
  if (cpu && names.contains("onnxruntime-directml")) {
    return py::make_tuple(
        "Both onnxruntime (CPU) and onnxruntime-directml are installed \u2014 DirectML provider "
        "may be hidden",
        "directml");
  }
  return py::make_tuple("", "");
}

py::object cmd_gpu_setup(py::object args) {
  py::object target = args.attr("gpu_target");
  say(Text() << "\nZentrova ANPR \u2014 GPU Setup (" << target << ")");
  say(rule('=', 50));

  py::tuple verdict = module_attr("_gpu_target_supported")(target);
  if (!truthy(verdict[0])) {
    say(Text() << "\n\u2717 " << verdict[1]);
    return py::bool_(false);
  }

  py::tuple conflict = module_attr("_detect_ort_conflict")();
  if (truthy(conflict[0])) say(Text() << "\n" << kWarn << "  " << conflict[0]);

  py::dict installed = installed_map();
  if (!installed.empty()) {
    say("\n\U0001f4e6 Currently installed:");
    py::list names = py::module_::import("builtins").attr("sorted")(installed);
    for (py::handle name : names) say(Text() << "   " << name << " " << installed[name]);
  }

  const BackendTarget& row = target_row(target);
  const char* package = row.package;
  std::vector<const char*> others;
  for (const char* variant : kManagedVariants) {
    if (std::string_view(variant) != package && has(installed, variant)) {
      others.push_back(variant);
    }
  }

  // A build that is in place but no longer imports (files damaged or overwritten) is what
  // this command is run to repair: it is reinstalled below rather than reported as done.
  bool in_place = others.empty() && has(installed, package);
  if (in_place) {
    ChildResult check = run_python(kOrtImportProgram);
    if (check.returncode != 0) {
      in_place = false;
      say(Text() << "\n" << kWarn << "  " << package << " " << installed[py::str(package)]
                 << " is installed but does not import:");
      say(Text() << "    " << head(last_line(stripped(truthy(check.err) ? check.err : check.out)),
                                  200));
    }
  }
  if (in_place) {
    say(Text() << "\n\u2705 " << package << " " << installed[py::str(package)]
               << " already installed, no conflicts.");
    if (std::string_view(row.install_spec) != package) {
      say("   Making sure the NVIDIA CUDA libraries are there too...");
      call_pip({"install", row.install_spec});
    }
    module_attr("_verify_provider")(target);
    return py::bool_(true);
  }

  say(Text() << "\n\U0001f527 Setting up " << target << " backend...");
  say("   (atomic: install new \u2192 verify \u2192 remove old; rollback on failure)");

  // Step 1: install the wanted build beside whatever is there.
  const bool reinstall = has(installed, package);
  say(Text() << "\n  Step 1: " << (reinstall ? "Reinstalling " : "Installing ") << package
             << "...");
  const bool installed_ok = reinstall
                                ? call_pip({"install", "--force-reinstall", row.install_spec})
                                : call_pip({"install", row.install_spec});
  if (!installed_ok) {
    say(Text() << "\n\u2717 Failed to install " << package << ".");
    say("   Environment UNCHANGED \u2014 your previous setup still works.");
    say(Text() << "   Manual retry: pip install " << package);
    return py::bool_(false);
  }

  // Step 2: the module must still import before anything is removed.
  say(Text() << "\n  Step 2: Verifying " << package << " import...");
  ChildResult check = run_python(kOrtImportProgram);
  if (check.returncode == 0) {
    say(Text() << "  \u2713 onnxruntime " << stripped(check.out) << " imports OK");
  } else {
    say("  \u2717 onnxruntime import failed after install:");
    say(Text() << "    " << head(stripped(check.err), 200));
    roll_back(package, installed);
    return py::bool_(false);
  }

  if (!others.empty()) {
    // Step 3: remove the other builds; a failed removal only warns.
    say("\n  Step 3: Removing conflicting packages...");
    for (const char* variant : others) {
      say(Text() << "  Uninstalling " << variant << "...");
      if (!call_pip({"uninstall", variant, "-y"})) {
        say(Text() << "  " << kWarn << "  Could not uninstall " << variant << " \u2014 but "
                   << package << " is installed and works.");
        say(Text() << "     You may see provider conflicts. Run manually: pip uninstall "
                   << variant << " -y");
      }
    }

    // Step 3b: the removed builds took files of the shared module with them.
    say(Text() << "\n  Step 3b: Restoring " << package
               << " files shared with the removed package...");
    if (!call_pip({"install", "--force-reinstall", "--no-deps", package})) {
      say(Text() << "\n\u2717 Could not reinstall " << package
                 << " after removing the old package.");
      say("   onnxruntime is very likely broken right now. Fix with:");
      say(Text() << "     pip install --force-reinstall " << package);
      return py::bool_(false);
    }
    if (!truthy(module_attr("_import_ok")())) {
      say("\n\u2717 onnxruntime still does not import cleanly.");
      say(Text() << "   Fix with: pip install --force-reinstall " << package);
      return py::bool_(false);
    }
  }

  module_attr("_verify_provider")(target);
  return py::bool_(true);
}

}  // namespace zv::cli::setup
