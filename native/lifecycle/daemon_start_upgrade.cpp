// Seamless upgrade: install the new package while the old server serves, prove the new code on
// the next port, then swap it onto the real port; and the installed and running versions.

#include <string>
#include <vector>

#include "lifecycle/daemon_common.h"
#include "lifecycle/daemon_start.h"

namespace zv::daemon {

namespace {

const std::string kRule(60, '=');
constexpr const char* kGpuVariant = "onnxruntime-gpu";
constexpr const char* kDirectmlVariant = "onnxruntime-directml";

// The GPU build of the inference runtime that is installed, if any. The package's own upgrade
// pulls in the CPU build, which shadows it, so it is put back afterwards.
py::object installed_gpu_variant() {
  try {
    bool gpu = false;
    bool directml = false;
    py::object dists = py::module_::import("importlib.metadata").attr("distributions")();
    for (py::handle dist : dists) {
      py::object name = dist.attr("metadata").attr("get")("Name");
      if (!py::isinstance<py::str>(name)) continue;
      std::string lower = text(name.attr("lower")());
      if (lower.rfind("onnxruntime", 0) != 0) continue;
      gpu = gpu || lower == kGpuVariant;
      directml = directml || lower == kDirectmlVariant;
    }
    if (gpu) return py::str(kGpuVariant);
    if (directml) return py::str(kDirectmlVariant);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
  }
  return py::none();
}

py::object run_captured(const py::list& argv) {
  return py::module_::import("subprocess")
      .attr("run")(argv, py::arg("capture_output") = true, py::arg("text") = true);
}

py::list pip_command(std::initializer_list<const char*> words) {
  py::list argv;
  argv.append(py::module_::import("sys").attr("executable"));
  argv.append("-m");
  argv.append("pip");
  for (const char* w : words) argv.append(w);
  return argv;
}

// True when the GPU build is back in place.
bool restore_gpu_variant(const py::object& variant) {
  std::string name = text(variant);
  say("  Restoring GPU backend (" + name + ")...");
  run_captured(pip_command({"uninstall", "onnxruntime", "-y"}));
  py::list reinstall = pip_command({"install", "--force-reinstall"});
  reinstall.append(variant);
  py::object done = run_captured(reinstall);
  if (done.attr("returncode").cast<int>() == 0) {
    say("  ✅ " + name + " restored");
    return true;
  }
  say_error("  ⚠️  Failed to restore " + name + ". Run: zv-anpr gpu-setup cuda");
  return false;
}

// `port` when nothing is bound at host:port, else a port the system picks as free there. The
// temporary server must not land on another program's port (or fail to bind and be mistaken
// for a broken upgrade).
py::object free_port(const py::object& host, const py::object& port) {
  py::module_ socket = py::module_::import("socket");
  auto bindable = [&](const py::object& p) -> py::object {
    py::object s = socket.attr("socket")();
    try {
      s.attr("bind")(py::make_tuple(host, p));
      py::object got = s.attr("getsockname")()[py::int_(1)];
      s.attr("close")();
      return got;
    } catch (py::error_already_set& e) {
      s.attr("close")();
      if (!is_os_error(e)) throw;
    }
    return py::none();
  };
  py::object ok = bindable(port);
  if (!ok.is_none()) return ok;
  py::object other = bindable(py::int_(0));
  return other.is_none() ? port : other;
}

// The version in the health answer at `url`: "unknown" when the answer has none, None when
// there is no answer object (no connection, time-out, error status, not JSON).
py::object version_from(const std::string& url) {
  try {
    py::object answer = http_get_json(url, 5);
    if (!py::isinstance<py::dict>(answer)) return py::none();
    py::dict d = answer.cast<py::dict>();
    return d.contains("version") ? py::object(d["version"]) : py::str("unknown");
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
  }
  return py::none();
}

py::object version_at(const py::object& host, const py::object& port) {
  return version_from(health_url(host, port));
}

// The version the installer has just put on disk: the version module is read again from the
// installed files, not taken from the copy this process loaded earlier.
py::object reread_version() {
  try {
    py::module_ importlib = py::module_::import("importlib");
    importlib.attr("invalidate_caches")();
    py::object mod = importlib.attr("import_module")("zentrova_anpr._version");
    mod = importlib.attr("reload")(mod);
    return mod.attr("__version__");
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
  }
  return py::str("unknown");
}

}  // namespace

py::object query_version(py::object host, py::object port) {
  py::object version = version_at(host, port);
  return version.is_none() ? py::str("unknown") : version;
}

py::object get_running_version() {
  py::object status = module_attr("get_status")();
  if (!truthy(status["running"])) return py::none();
  return version_from(text(status["url"]) + "/api/health");
}

py::object get_installed_version() {
  try {
    py::object mod =
        py::module_::import("importlib").attr("import_module")("zentrova_anpr._version");
    return mod.attr("__version__");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
  }
  return py::str("unknown");
}

bool upgrade_server(py::object host, py::object port, py::object pip_args) {
  py::object installed = module_attr("get_installed_version")();
  // The server of this configuration, where it was started (or as configured)...
  py::object status = module_attr("get_status")();
  bool running = truthy(status["running"]);
  py::object old_pid = status["pid"];
  py::object target_host = truthy(host) ? host : py::object(status["host"]);
  py::object target_port = truthy(port) ? port : py::object(status["port"]);
  // ...unless the caller names another address: then the server there is the one upgraded.
  bool elsewhere = !target_host.equal(status["host"]) || !target_port.equal(status["port"]);
  if (elsewhere) {
    old_pid = module_attr("_find_pid_on_port")(target_port, py::arg("host") = target_host);
    running = !old_pid.is_none() && truthy(old_pid) &&
              truthy(module_attr("_is_process_alive")(old_pid)) &&
              truthy(module_attr("_is_anpr_server")(target_port, target_host));
    if (!running) old_pid = py::none();
  }
  py::object temp_port = target_port + py::int_(1);

  say(kRule);
  say("  Zentrova ANPR Server — Seamless Upgrade");
  say(kRule);
  say("  Installed version:  " + text(installed));
  if (running) {
    py::object version = elsewhere ? version_at(target_host, target_port)
                                   : module_attr("get_running_version")();
    say("  Running version:    " + text(version) + " (PID: " + text(old_pid) + ")");
    say("  Old server stays live during upgrade");
  } else {
    say("  Running version:    (not running)");
  }
  py::object variant = installed_gpu_variant();
  if (!variant.is_none()) {
    say("  GPU backend:        " + text(variant) + " (will restore after upgrade)");
  }

  // [1/5] The installer runs while the old server keeps serving.
  say("");
  say("[1/5] Upgrading package (old server still serving)...");
  py::list install = pip_command({"install", "--upgrade", "zentrova-anpr"});
  if (truthy(pip_args)) {
    for (py::handle word : pip_args.attr("split")()) install.append(word);
  }
  py::object done = run_captured(install);
  py::object code = done.attr("returncode");
  if (!code.equal(py::int_(0))) {
    say_error("  pip upgrade FAILED (exit code " + text(code) + ")");
    py::object err = done.attr("stderr");
    if (truthy(err)) {
      py::list pieces = err.attr("strip")().attr("split")("\n");
      size_t n = pieces.size();
      for (size_t i = n > 5 ? n - 5 : 0; i < n; ++i) say_error("    " + text(pieces[i]));
    }
    say_error("  Old server unchanged — no downtime.");
    return false;
  }
  if (!variant.is_none() && !restore_gpu_variant(variant)) {
    // Without its runtime a new server cannot run; the old one keeps serving from memory.
    say_error("  Upgrade not finished: no server was restarted; the old one keeps serving.");
    return false;
  }

  py::object fresh = reread_version();
  if (fresh.equal(installed)) {
    say("  Already at latest version (" + text(fresh) + ")");
  } else {
    say("  Upgraded: " + text(installed) + " -> " + text(fresh));
  }

  if (!running) {
    say("");
    say("[2/5] Server was not running — skip seamless swap");
    say("[3/5] Skip");
    say("[4/5] Skip");
    say("[5/5] Package upgraded to " + text(fresh));
    say("  Start with: zv-anpr server start --daemon");
    say(kRule);
    return true;
  }

  // [2/5] and [3/5]: the new code proves itself beside the old server.
  temp_port = free_port(target_host, temp_port);
  say("[2/5] Starting new server on temp port " + text(temp_port) + " (old still on " +
      text(target_port) + ")...");
  py::object temp_pid = module_attr("_start_daemon_raw")(target_host, temp_port);
  if (temp_pid.is_none()) {
    say_error("  Failed to start new server on temp port.");
    say_error("  Old server unchanged — no downtime.");
    return false;
  }
  say("[3/5] Waiting for new server to load models...");
  if (!truthy(module_attr("_wait_for_health")(target_host, temp_port, py::arg("timeout") = 120))) {
    say_error("  New server failed health check. Killing it.");
    module_attr("_kill_pid")(temp_pid);
    say_error("  Old server unchanged — no downtime.");
    return false;
  }
  py::object temp_version = module_attr("_query_version")(target_host, temp_port);
  say("  New server healthy! (version: " + text(temp_version) + ")");

  // [4/5] From here until the new server answers, nothing listens on the real port.
  say("[4/5] Swapping: kill old (PID " + text(old_pid) + "), restart new on port " +
      text(target_port) + "...");
  module_attr("_kill_pid")(temp_pid);
  module_attr("_kill_pid")(old_pid);
  // The pid file goes with the old server; one that names another server (the upgrade was
  // asked for another address) stays with it.
  py::object recorded = module_attr("_read_our_pid")();
  if (!elsewhere || recorded.is_none() || recorded.equal(old_pid)) remove_pid_file();
  for (int i = 0; i < 10; ++i) {
    if (!truthy(module_attr("_is_process_alive")(old_pid))) break;
    pause(0.3);
  }
  if (!truthy(module_attr("_start_daemon")(target_host, target_port))) {
    say_error("  CRITICAL: Failed to start on real port after swap!");
    say_error("  Try manually: zv-anpr server start --daemon");
    return false;
  }

  // [5/5]
  say("[5/5] Verifying on port " + text(target_port) + "...");
  if (truthy(module_attr("_wait_for_health")(target_host, target_port, py::arg("timeout") = 120))) {
    py::object final_version = module_attr("_query_version")(target_host, target_port);
    say("  Server live! Version: " + text(final_version));
    if (!final_version.equal(fresh)) {
      say("  Version mismatch (expected " + text(fresh) + ", got " + text(final_version) + ")");
    } else {
      say("  Upgrade verified — zero downtime!");
    }
  } else {
    say("  Server not responding yet (may still be loading models).");
    say("  Check: zv-anpr server status");
  }
  say(kRule);
  return true;
}

}  // namespace zv::daemon
