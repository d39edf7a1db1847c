// `zv-anpr mmc-setup` and `zv-anpr mmc-backend`: preparing the local vehicle-attribute
// back-end, and choosing between it and the cloud service. The local runner's installer and
// the configuration module are loaded inside the commands, so every other command works on a
// machine where they (or their packages) are missing.

#include <string>

#include "cli/server_commands.h"
#include "cli/setup_commands.h"
#include "cli/setup_support.h"

namespace zv::cli::setup {

using namespace pybind11::literals;

namespace {

// Implements two commands. The set-up command makes sure huggingface_hub imports, obtains the
// model files, then finds or installs llama-server; a failure in the first two stages ends it
// early, while a missing llama-server still reaches the closing advice. The back-end command
// reports the current choice or writes a new one to the configuration file, and only then asks a
// running server to switch. Set-up prints ordinary errors of its guarded steps and returns,
// whereas the back-end command exits with status 1 on an invalid name, an unreadable file or a
// failed live switch.
constexpr const char* kLocalModule = "zentrova_anpr.zentrova_anpr_mmc_local";
constexpr const char* kConfigModule = "zentrova_anpr.zentrova_anpr_server_config";
constexpr const char* kHubMirror = "https://hf-mirror.com";
constexpr const char* kLlamaReleases = "https://github.com/ggml-org/llama.cpp/releases";
constexpr const char* kConfigFileName = "server_config.yaml";

// What the configuration file itself holds.
struct ConfigFile {
  // Filled in even when the file does not exist, because the new settings are saved to this same
  // path.
  py::object path;
  bool unreadable = false;      // exists but cannot be read as a mapping
  py::object data = py::none();  // its mapping; None when missing or empty
};

ConfigFile read_config_file(const py::module_& config) {
  ConfigFile file;
  file.path =
      py::module_::import("pathlib").attr("Path")(config.attr("get_config_dir")(), kConfigFileName);
  // A missing file is no error: data stays None and the caller starts from an empty mapping.
  if (!truthy(file.path.attr("exists")())) return file;
  try {
    py::object text = file.path.attr("read_text")();
    py::object data = py::module_::import("yaml").attr("safe_load")(text);
    if (py::isinstance<py::dict>(data)) {
      file.data = data;
    } else if (truthy(data)) {
      // A non-empty list or plain text lands here, since it has no place for settings. An empty
      // file loads as None, which is falsy, and counts as having no content.
      file.unreadable = true;
    }
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    file.unreadable = true;
  }
  return file;
}

// PUT /api/mmc/backend on the running server: the one given by --host/--port, else the one
// `server start` recorded, else the configured address. True when the switch is done or there
// is no server to switch (the file applies at its next start); false when the server refused
// or failed it.
bool live_switch(const py::object& args, const py::str& backend) {
  auto [host, port] = server::server_address(args);
  py::object url = py::str("http://{}:{}/api/mmc/backend").format(host, port);
  py::dict body;
  body["backend"] = backend;
  py::object answer;
  try {
    answer = module_attr("_server_api")(url, "method"_a = "PUT", "data"_a = body,
                                        "timeout"_a = 120);
  } catch (py::error_already_set& e) {
    // Must stay first in this handler: it re-raises the exception in flight when that is fatal,
    // before the code below turns it into a message.
    server::rethrow_fatal(e);
    // urllib's HTTPError derives from URLError, so the type alone does not show that no server was
    // reached. An error that `refused` accepts is therefore reported as a failure below.
    if (!server::refused(e) &&
        e.matches(py::module_::import("urllib.error").attr("URLError"))) {
      say(Text() << "   (No running server on " << host << ":" << port
                 << " \u2014 change applies on next `zv-anpr server start`.)");
      // Counts as success because the caller has already saved the file.
      return true;
    }
    warn(Text() << "   \u2717 Live switch failed: " << server::failure_text(e, url));
    return false;
  }
  // Success needs a mapping with a truthy "success"; any other answer is reported as a failure.
  if (py::isinstance<py::dict>(answer) && truthy(answer.attr("get")("success"))) {
    // The server's own name for the active back-end is preferred; the requested one stands in when
    // the answer has none.
    py::object now = answer.attr("get")("backend");
    if (now.is_none()) now = backend;
    say(Text() << "   \u21bb Live server switched to '" << now << "' (no restart needed).");
    return true;
  }
  warn(Text() << "   " << kWarn << "  Live switch reported failure; check server logs.");
  return false;
}

}  // namespace

void cmd_mmc_setup(py::object args) {
  say("\nZentrova ANPR \u2014 Local MMC Setup (on-device VLM)");
  say(rule('=', 50));
  py::object hf_endpoint = arg_or(args, "hf_endpoint", py::none());
  const bool no_download = truthy(arg_or(args, "no_download", py::bool_(false)));

  // Any ordinary import error, not just a missing package, leads to the pip install below.
  bool hub_present = true;
  try {
    py::module_::import("huggingface_hub");
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    hub_present = false;
  }
  if (hub_present) {
    say("\n\U0001f4e6 huggingface_hub already installed.");
  } else {
    say("\n\U0001f527 Installing huggingface_hub (for model download)...");
    py::list pip_args;
    pip_args.append("install");
    pip_args.append("huggingface_hub");
    if (!truthy(module_attr("_pip_run")(pip_args))) {
      say("\n\u2717 Failed to install huggingface_hub.");
      say("   Manual retry: pip install huggingface_hub");
      return;
    }
  }

  py::object ensure_models, find_server_bin, download_server_bin, server_bin_runs;
  try {
    // The results are picked by index, so the order of these names must match the assignments
    // below.
    auto bound = import_names(kLocalModule, {"ensure_models", "find_server_bin",
                                             "download_server_bin", "_server_bin_runs"});
    ensure_models = bound[0];
    find_server_bin = bound[1];
    download_server_bin = bound[2];
    server_bin_runs = bound[3];
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    say(Text() << "\n\u2717 Local MMC module unavailable: " << error_text(e));
    return;
  }

  say(Text() << "\n" << kDown
             << "  Downloading Qwen3-VL-2B GGUF model (~1.5 GB, cached in "
                "~/.zentrova/models/vlm)...");
  py::object files;
  try {
    // With `no_download` the call is still made, but with downloading disallowed; an exception
    // from it then ends the command through the same failure message.
    files = ensure_models("hf_endpoint"_a = hf_endpoint, "allow_download"_a = !no_download);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    say(Text() << "\n\u2717 Model download failed: " << error_text(e));
    say(Text() << "   Retry later or set --hf-endpoint " << kHubMirror);
    return;
  }
  say(Text() << "   \u2713 LLM    : " << files["llm"]);
  say(Text() << "   \u2713 mmproj : " << files["mmproj"]);

  say("\n\U0001f50e Setting up llama.cpp `llama-server` binary...");
  py::object variant = arg_or(args, "llama_variant", py::none());
  // Both None and an empty string become "auto"; the tag, in contrast, is passed on as it is, None
  // included.
  if (!truthy(variant)) variant = py::str("auto");
  py::object tag = arg_or(args, "llama_tag", py::none());
  const bool skip_llama = truthy(arg_or(args, "skip_llama", py::bool_(false)));
  bool ready = false;

  if (skip_llama) {
    py::object path = find_server_bin(arg_or(args, "server_bin", py::none()));
    // The bare name "llama-server" counts as not found, and the comparison comes first so that it
    // is not test-run. Another result, such as /opt/llama-server, must also pass server_bin_runs.
    ready = !path.equal(py::str("llama-server")) && truthy(server_bin_runs(path));
    if (ready) {
      say(Text() << "   \u2713 Found: " << path);
    } else {
      say("   \u2717 not installed (skipped by --skip-llama)");
    }
  } else {
    py::object info;
    try {
      info = download_server_bin("variant"_a = variant, "tag"_a = tag);
      // Set only after the call has returned, so `info` holds a result whenever the block below
      // reads it.
      ready = true;
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      say(Text() << "   \u2717 auto-install failed: " << error_text(e));
      say("\n   Manual install:");
      say(Text() << "     \u2022 prebuilt: " << kLlamaReleases);
      say("     \u2022 or build: cmake -B build -DGGML_CUDA=ON && cmake --build build -j");
      say("     Then:  export ZENTROVA_LLAMA_SERVER=/path/to/llama-server");
    }
    if (ready) {
      say(Text() << "   \u2713 llama-server ready (" << info["variant"] << "): " << info["path"]);
      py::object note = info.attr("get")("note");
      if (truthy(note)) say(Text() << "     note: " << note);
    }
  }

  // The model files are in hand on both branches; only the state of llama-server differs.
  if (ready) {
    say("\n\u2705 Local MMC ready. Switch backend with:");
  } else {
    say(Text() << "\n" << kWarn
               << "  Model is ready but llama-server is not \u2014 install it (above), then:");
  }
  say("   zv-anpr mmc-backend local");
  say("\n   To remove later: zv-anpr mmc-uninstall [--all]");
}

void cmd_mmc_backend(py::object args) {
  auto bound = import_names(kConfigModule, {"load_config", "save_config"});
  py::object load_config = bound[0];
  py::object save_config = bound[1];

  // The effective configuration, used here only to show the current choice. What gets saved is
  // built from the file itself further down.
  py::object config = load_config();
  py::object section = config.attr("get")("mmc");
  const bool has_section = py::isinstance<py::dict>(section);
  // Shown as the current choice when there is no mmc mapping or it names no back-end.
  py::object current = py::str("cloud");
  if (has_section) {
    py::object stored = section.attr("get")("backend");
    if (!stored.is_none()) current = stored;
  }

  py::object requested = arg_or(args, "backend", py::none());
  // Without a name the command only reports, and neither the file nor a server is touched.
  if (!truthy(requested)) {
    say(Text() << "\nCurrent MMC backend: " << current);
    say("Switch with: zv-anpr mmc-backend <cloud|local>");
    return;
  }
  // Lower-cased first, so "Local" is accepted and "local" is what gets written and sent.
  py::str backend = py::str(requested).attr("lower")();
  const std::string name = backend.cast<std::string>();
  if (name != "cloud" && name != "local") {
    warn("\u2717 backend must be 'cloud' or 'local'");
    // The steps below take the name as valid, so this call must not return.
    entry::exit_with(1);
  }

  // A file that cannot be read would be replaced: leave it alone.
  py::module_ config_module = py::module_::import(kConfigModule);
  ConfigFile file = read_config_file(config_module);
  if (file.unreadable) {
    warn(Text() << "\n\u2717 " << kConfigFileName
                << " could not be read; it was left unchanged and the MMC backend was not "
                   "switched.");
    warn(Text() << "   Fix or remove " << file.path << ", then run: zv-anpr mmc-backend "
                << backend);
    entry::exit_with(1);
  }

  // Only the file's own content changes, as the server's switch writes it: the effective
  // configuration also holds environment values and absolute paths, which must not become
  // settings of the file.
  py::object own = file.data.is_none() ? py::object(py::dict()) : file.data;
  py::object own_section = own.attr("get")("mmc");
  // An mmc entry that is not a mapping, such as `mmc: local`, is replaced by a fresh one. An
  // existing mapping is edited in place, so its other keys survive.
  if (!py::isinstance<py::dict>(own_section)) {
    own_section = py::dict();
    own[py::str("mmc")] = own_section;
  }
  own_section[py::str("backend")] = backend;
  // Choosing either back-end also switches the feature on, even if the file had `enabled: false`.
  own_section[py::str("enabled")] = py::bool_(true);
  // Saved before the live switch: if the server then fails it, the file keeps the new choice
  // although the command exits with status 1.
  save_config(own, file.path);
  say(Text() << "\n\u2705 MMC backend set to '" << backend << "' in " << kConfigFileName
             << " (was '" << current << "').");

  if (!live_switch(args, backend)) entry::exit_with(1);
}

}  // namespace zv::cli::setup
