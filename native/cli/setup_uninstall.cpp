// `zv-anpr mmc-uninstall`: removes the downloaded llama-server releases and, on request, the
// local model files. It lists what exists with its size and asks before removing anything.

#include <string>
#include <vector>

#include "cli/setup_commands.h"
#include "cli/setup_support.h"

namespace zv::cli::setup {

namespace {

constexpr const char* kLocalModule = "zentrova_anpr.zentrova_anpr_mmc_local";

// One removable directory: the label shown to the user and the path as the Python object the local
// module gave.
struct Target {
  const char* label;
  py::object dir;
};

// The answer typed at the prompt; a closed input or Ctrl-C while waiting counts as no answer.
py::str ask(const char* prompt) {
  // The empty text returned for a closed input matches neither "y" nor "yes", so the caller
  // aborts. Other errors go on to the caller.
  try {
    py::object line = py::module_::import("builtins").attr("input")(prompt);
    return py::str(line).attr("strip")().attr("lower")();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_EOFError) || e.matches(PyExc_KeyboardInterrupt)) return py::str("");
    throw;
  }
}

// `result` is what a remove function returned. Its "freed_bytes" is read only when "removed" is
// truthy, so the size reported here comes from the removal and not from the earlier listing.
void report_removal(const py::object& result, const char* done_label, const char* none_label) {
  if (truthy(result["removed"])) {
    say(Text() << "   \u2713 Removed " << done_label << " (" << fmt_size(result["freed_bytes"])
               << " freed)");
  } else {
    say(Text() << "   \u2022 " << none_label << ": nothing to remove");
  }
}

}  // namespace

// Divides by 1024 until the value is below 1024 or the unit is GB. 1023 gives "1023 B"; 1536 is
// divided once to 1.5 and gives "1.5 KB"; 5 * 1024^4 stops at the last unit as "5120.0 GB".
py::str fmt_size(py::object n) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB"};
  py::object format = py::module_::import("builtins").attr("format");
  const py::int_ step(1024);
  for (const char* unit : kUnits) {
    const bool last = std::string(unit) == "GB";
    if (n < step || last) {
      // Bytes are printed as they came, without a decimal; larger units have been through a
      // division and get one.
      if (std::string(unit) == "B") return (Text() << n << " B").str();
      return (Text() << format(n, ".1f") << " " << unit).str();
    }
    // Python's true division, so the fraction survives for the one decimal shown.
    n = n / step;
  }
  return py::str("");  // not reached: GB always returns
}

void cmd_mmc_uninstall(py::object args) {
  say("\nZentrova ANPR \u2014 Local MMC Uninstall");
  say(rule('=', 50));

  py::object remove_server_bin, remove_models, dir_size, bin_dir, model_dir;
  try {
    // The indexes below follow the order of these names, so change both together. All five are
    // fetched before anything is listed or removed.
    auto bound = import_names(kLocalModule, {"remove_server_bin", "remove_models", "_dir_size",
                                             "_BIN_DIR", "_MODEL_DIR"});
    remove_server_bin = bound[0];
    remove_models = bound[1];
    dir_size = bound[2];
    bin_dir = bound[3];
    model_dir = bound[4];
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    say(Text() << "\n\u2717 Local MMC module unavailable: " << error_text(e));
    return;
  }

  const bool models_only = truthy(arg_or(args, "models_only", py::bool_(false)));
  const bool all = truthy(arg_or(args, "all", py::bool_(false)));
  // With neither flag only the binary is taken, with `all` both, with `models_only` just the
  // model. If both flags are set, `models_only` wins and the binary stays.
  const bool take_bin = !models_only;
  const bool take_models = all || models_only;

  std::vector<Target> targets;
  if (take_bin) targets.push_back({"llama-server binary", bin_dir});
  if (take_models) targets.push_back({"on-device VLM model", model_dir});
  py::object exists = py::module_::import("os").attr("path").attr("exists");
  // Serves the listing and the early return only; the removals further down go by the two flags.
  std::vector<Target> present;
  for (const Target& t : targets) {
    if (truthy(exists(t.dir))) present.push_back(t);
  }

  if (present.empty()) {
    say("\nNothing to remove \u2014 targets do not exist:");
    for (const Target& t : targets) say(Text() << "   \u2022 " << t.label << ": " << t.dir);
    // True only when neither flag was given, the one case where the model was not looked at.
    if (!models_only && !take_models) {
      say("\n(Use --all to also remove the downloaded model, or --models-only to remove just "
          "the model.)");
    }
    return;
  }

  say("\nWill remove:");
  // Summed as a Python object, so no C++ integer type limits the total.
  py::object total = py::int_(0);
  for (const Target& t : present) {
    py::object size = dir_size(t.dir);
    total = total + size;
    say(Text() << "   \u2022 " << t.label << ": " << t.dir << "  (" << fmt_size(size) << ")");
  }
  say(Text() << "   Total to free: " << fmt_size(total));

  if (!truthy(arg_or(args, "yes", py::bool_(false)))) {
    py::str answer = ask("\nProceed? [y/N] ");
    // `ask` has already stripped and lowercased the answer, so " YES " passes, while a bare Enter
    // or any other word aborts before a remove function is called.
    if (!answer.equal(py::str("y")) && !answer.equal(py::str("yes"))) {
      say("Aborted. Nothing was removed.");
      return;
    }
  }
  say("");

  // Called for a selected target even if its directory was absent from the listing; a falsy
  // "removed" is then reported as nothing to remove.
  if (take_bin) report_removal(remove_server_bin(), "llama-server binary", "llama-server binary");
  if (take_models) report_removal(remove_models(), "VLM model", "VLM model");

  say("\n\u2705 Done.");
  if (!take_models) {
    say("   (Model kept in ~/.zentrova/models/vlm \u2014 use --all to remove it too.)");
  }
  say("   Python deps (e.g. huggingface_hub) were left intact.");
  say("   Reinstall anytime with: zv-anpr mmc-setup");
}

}  // namespace zv::cli::setup
