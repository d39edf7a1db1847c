// `zv-anpr mmc-setup` and `zv-anpr mmc-backend`: preparing the local vehicle-attribute
// back-end, and choosing between it and the cloud service. The local runner's installer and
// the configuration module are loaded inside the commands, so every other command works on a
// machine where they (or their packages) are missing.

#include <string>

#include "cli/setup_commands.h"
#include "cli/setup_support.h"

namespace zv::cli::setup {

using namespace pybind11::literals;

namespace {

constexpr const char* kLocalModule = "zentrova_anpr.zentrova_anpr_mmc_local";
constexpr const char* kConfigModule = "zentrova_anpr.zentrova_anpr_server_config";
constexpr const char* kHubMirror = "https://hf-mirror.com";
constexpr const char* kLlamaReleases = "https://github.com/ggml-org/llama.cpp/releases";
constexpr const char* kConfigFileName = "server_config.yaml";

bool is_loopback(const py::object& host) {
  const std::string h = py::str(host).cast<std::string>();
  return h == "localhost" || h == "::1" || h == "[::1]" || h.rfind("127.", 0) == 0;
}

// What the configuration file itself holds.
struct ConfigFile {
  py::object path;
  bool unreadable = false;      // exists but cannot be read as a mapping
  py::object data = py::none();  // its mapping; None when missing or empty
};

ConfigFile read_config_file(const py::module_& config) {
  ConfigFile file;
  file.path =
      py::module_::import("pathlib").attr("Path")(config.attr("get_config_dir")(), kConfigFileName);
  if (!truthy(file.path.attr("exists")())) return file;
  try {
    py::object text = file.path.attr("read_text")();
    py::object data = py::module_::import("yaml").attr("safe_load")(text);
    if (py::isinstance<py::dict>(data)) {
      file.data = data;
    } else if (truthy(data)) {
      file.unreadable = true;
    }
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    file.unreadable = true;
  }
  return file;
}

// The cloud secret as the file holds it ("" when it holds none). A secret that only the
// environment supplies must not end up in the file in the clear.
py::object file_secret(const ConfigFile& file) {
  if (!file.data.is_none()) {
    py::object mmc = file.data.attr("get")("mmc");
    if (py::isinstance<py::dict>(mmc) && py::dict(mmc).contains("api_secret")) {
      return mmc["api_secret"];
    }
  }
  return py::str("");
}

// PUT /api/mmc/backend on a running server; prints one line whatever happens.
void live_switch(const py::object& args, const py::str& backend) {
  py::object host = arg_or(args, "host", py::none());
  if (!truthy(host)) host = py::str("127.0.0.1");
  py::object port = arg_or(args, "port", py::none());
  if (!truthy(port)) port = py::int_(8000);

  try {
    py::module_ request = py::module_::import("urllib.request");
    py::str url = (Text() << "http://" << host << ":" << port << "/api/mmc/backend").str();
    py::dict body;
    body["backend"] = backend;
    py::bytes data = py::module_::import("json").attr("dumps")(body).attr("encode")("utf-8");
    py::dict headers;
    headers["Content-Type"] = "application/json";
    py::object req =
        request.attr("Request")(url, "data"_a = data, "headers"_a = headers, "method"_a = "PUT");
    // A loopback server is never reached through a proxy from the environment.
    py::object opener = is_loopback(host)
                            ? request.attr("build_opener")(request.attr("ProxyHandler")(py::dict()))
                            : request.attr("build_opener")();
    py::object resp = opener.attr("open")(req, "timeout"_a = 120);
    py::object raw = zv::py::read_then_close(resp);
    py::object answer = py::module_::import("json").attr("loads")(raw.attr("decode")("utf-8"));
    if (!py::isinstance<py::dict>(answer)) {
      PyErr_SetString(PyExc_ValueError, "answer is not a JSON object");
      throw py::error_already_set();
    }
    py::dict reply = answer;
    if (truthy(reply.attr("get")("success"))) {
      py::object now = reply.attr("get")("backend");
      if (now.is_none()) now = backend;
      say(Text() << "   \u21bb Live server switched to '" << now << "' (no restart needed).");
    } else {
      say(Text() << "   " << kWarn << "  Live switch reported failure; check server logs.");
    }
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    say(Text() << "   (No running server on " << host << ":" << port
               << " \u2014 change applies on next `zv-anpr server start`.)");
  }
}

}  // namespace

void cmd_mmc_setup(py::object args) {
  say("\nZentrova ANPR \u2014 Local MMC Setup (on-device VLM)");
  say(rule('=', 50));
  py::object hf_endpoint = arg_or(args, "hf_endpoint", py::none());
  const bool no_download = truthy(arg_or(args, "no_download", py::bool_(false)));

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
  if (!truthy(variant)) variant = py::str("auto");
  py::object tag = arg_or(args, "llama_tag", py::none());
  const bool skip_llama = truthy(arg_or(args, "skip_llama", py::bool_(false)));
  bool ready = false;

  if (skip_llama) {
    py::object path = find_server_bin(arg_or(args, "server_bin", py::none()));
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

  py::object config = load_config();
  py::object section = config.attr("get")("mmc");
  const bool has_section = py::isinstance<py::dict>(section);
  py::object current = py::str("cloud");
  if (has_section) {
    py::object stored = section.attr("get")("backend");
    if (!stored.is_none()) current = stored;
  }

  py::object requested = arg_or(args, "backend", py::none());
  if (!truthy(requested)) {
    say(Text() << "\nCurrent MMC backend: " << current);
    say("Switch with: zv-anpr mmc-backend <cloud|local>");
    return;
  }
  py::str backend = py::str(requested).attr("lower")();
  const std::string name = backend.cast<std::string>();
  if (name != "cloud" && name != "local") {
    say("\u2717 backend must be 'cloud' or 'local'");
    return;
  }

  // A file that cannot be read would be replaced by the defaults: leave it alone.
  ConfigFile file = read_config_file(py::module_::import(kConfigModule));
  if (file.unreadable) {
    say(Text() << "\n\u2717 " << kConfigFileName
               << " could not be read; it was left unchanged and the MMC backend was not "
                  "switched.");
    say(Text() << "   Fix or remove " << file.path
               << ", then run: zv-anpr mmc-backend " << backend);
    return;
  }

  if (!has_section) {
    section = py::dict();
    config[py::str("mmc")] = section;
  }
  section[py::str("backend")] = backend;
  section[py::str("enabled")] = py::bool_(true);
  // The configuration module's override of the cloud secret.
  if (!py::module_::import("os").attr("environ").attr("get")("ANPR_MMC_SECRET").is_none()) {
    section[py::str("api_secret")] = file_secret(file);
  }
  save_config(config);
  say(Text() << "\n\u2705 MMC backend set to '" << backend << "' in " << kConfigFileName
             << " (was '" << current << "').");

  live_switch(args, backend);
}

}  // namespace zv::cli::setup
