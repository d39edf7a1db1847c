// Starting servers in the foreground or as detached children, waiting for their models, and
// restarting them. The module's names are registered here for this half of the module.

#include "lifecycle/daemon_start.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "lifecycle/daemon_common.h"
#include "lifecycle/daemon_module.h"

namespace zv::daemon {

namespace {

const std::string kRule(60, '=');

// Seconds uvicorn waits for open responses (an event stream never ends by itself) before it
// cancels them and runs the application's shut-down; shorter than the stop rules' wait before
// a hard kill, so a stopped server still closes its database and back-ends in order.
constexpr int kGracefulShutdownSec = 2;

constexpr int kNoConsoleWindow = 0x08000000;

bool uvicorn_available() {
  try {
    py::module_::import("uvicorn");
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  say_error("Error: uvicorn not installed. Run: pip install uvicorn");
  return false;
}

struct Child {
  py::object proc;
  py::object pid;
  std::string log_file;
  long long log_offset = 0;  // where this child's output begins in the shared log
};

// The detached child `<interpreter> -u -m zentrova_anpr.server --host H --port P [--config C]`
// with its output appended to logs/server.log. A threads override travels in the environment,
// as the configuration loader's own override, so the command line stays as it is.
Child launch_child(const py::object& host, const py::object& port, const py::object& config_path,
                   const py::object& threads) {
  py::module_ subprocess = py::module_::import("subprocess");
  py::list argv;
  argv.append(py::module_::import("sys").attr("executable"));
  for (const char* a : {"-u", "-m", "zentrova_anpr.server", "--host"}) argv.append(a);
  argv.append(host);
  argv.append("--port");
  argv.append(py::str(port));
  if (truthy(config_path)) {
    argv.append("--config");
    argv.append(config_path);
  }

  py::object dir = path_of(module_attr("get_config_dir")());
  dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  py::object logs = dir.attr("__truediv__")("logs");
  logs.attr("mkdir")(py::arg("exist_ok") = true);
  py::object log_path = logs.attr("__truediv__")("server.log");

  py::object env = module_attr("_launcher_env")();
  if (truthy(threads)) env[py::str("ANPR_THREADS")] = py::str(threads);

  py::dict options;
  options["stderr"] = subprocess.attr("STDOUT");
  options["env"] = env;
  if (on_windows()) {
    options["creationflags"] = kNoConsoleWindow;
  } else {
    options["start_new_session"] = true;
  }
  long long offset = 0;
  if (truthy(log_path.attr("exists")())) {
    offset = log_path.attr("stat")().attr("st_size").cast<long long>();
  }
  py::object log = py::module_::import("builtins").attr("open")(log_path, "a");
  options["stdout"] = log;
  py::object proc;
  try {
    proc = subprocess.attr("Popen")(argv, **options);
  } catch (...) {
    log.attr("close")();
    throw;
  }
  log.attr("close")();
  return Child{proc, proc.attr("pid"), text(log_path), offset};
}

// Why a child ended, as its own output says: the last line of it that names a failure (for
// example "address already in use"); empty when it wrote none.
std::string failure_reason(const Child& child) {
  constexpr long long kTail = 64 * 1024;
  try {
    py::object f = py::module_::import("builtins").attr("open")(child.log_file, "rb");
    py::object size = f.attr("seek")(0, 2);
    long long end = size.cast<long long>();
    f.attr("seek")(std::max(child.log_offset, end - kTail));
    py::object data = zv::py::read_then_close(f);
    std::string out = data.attr("decode")("utf-8", "replace").cast<std::string>();
    std::string reason;
    for (const auto& line : split_lines(out)) {
      std::string lower = line;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (const char* word : {"error", "exception", "cannot", "can't", "failed", "in use",
                               "denied"}) {
        if (lower.find(word) != std::string::npos) {
          reason = line;
          break;
        }
      }
    }
    std::size_t b = reason.find_first_not_of(" \t");
    return b == std::string::npos ? "" : reason.substr(b);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
  }
  return "";
}

// The failure lines of a start whose child ended: the message, the reason from the log, and
// where the log is.
void report_child_death(const Child& child, const std::string& message) {
  say_error(message);
  say_error("  " + child.log_file);
  std::string reason = failure_reason(child);
  if (!reason.empty()) say_error("  Reason: " + reason);
}

// A child that has exited stays a zombie of this process until it is reaped, and a zombie
// still answers the liveness probe; reap it first so that a dead child is seen as dead.
bool child_alive(const Child& child) {
  child.proc.attr("poll")();
  return truthy(module_attr("_is_process_alive")(child.pid));
}

}  // namespace

py::object start_server(py::object host, py::object port, py::object daemon, py::object threads,
                        py::object config_path) {
  py::object load = module_attr("load_config");
  py::object config = truthy(config_path) ? load(path_of(config_path)) : load();
  py::object server = config["server"];
  if (truthy(host)) server["host"] = host;
  if (truthy(port)) server["port"] = port;
  if (truthy(threads)) server["threads"] = threads;
  py::object use_host = server["host"];
  py::object use_port = server["port"];

  // The status concerns the server of the default configuration, whatever was asked for.
  py::object status = module_attr("get_status")();
  if (truthy(status["running"])) {
    say_error("Server already running (PID: " + text(status["pid"]) + ")");
    // Where the running server is, not where this start would have put it.
    say_error("URL: " + text(status["url"]));
    return py::bool_(false);
  }
  if (truthy(daemon)) {
    py::object start = module_attr("_start_daemon");
    if (truthy(threads)) {
      return start(use_host, use_port, config_path, py::arg("threads") = threads);
    }
    return start(use_host, use_port, config_path);
  }
  return module_attr("_start_foreground")(use_host, use_port, config);
}

py::object restart_server(py::kwargs options) {
  // The server comes back where it listened before, unless the caller says otherwise.
  py::object record = module_attr("_recorded_server")();
  if (!record.is_none()) {
    for (const char* key : {"host", "port"}) {
      if (!options.contains(key) || !truthy(options[key])) options[key] = record[key];
    }
  }
  module_attr("stop_server")();
  pause(1);
  // A "daemon" option of the caller collides with this one and is refused by the call itself.
  return module_attr("start_server")(py::arg("daemon") = true, **options);
}

bool start_foreground(py::object host, py::object port, py::object config) {
  if (!uvicorn_available()) return false;
  py::module_ uvicorn = py::module_::import("uvicorn");
  std::string address = "http://" + text(host) + ":" + text(port);
  say(kRule);
  say("  Zentrova ANPR Server");
  say(kRule);
  say("  Dashboard: " + address);
  say("  API Docs:  " + address + "/docs");
  say("  Threads:   " + text(config["server"]["threads"]));
  say(kRule);
  say("  Press Ctrl+C to stop\n");

  py::module_::import("os").attr("environ").attr("setdefault")("ZENTROVA_ANPR_STARTED_BY",
                                                               "sdk-cli");
  py::object app =
      py::module_::import("zentrova_anpr.zentrova_anpr_server_app").attr("create_app")(config);
  // uvicorn's pure-Python HTTP reader, which refuses a request head beyond 16 KiB (the C reader
  // it prefers when installed keeps reading header lines for as long as a client sends them),
  // with our read time-out for clients that trickle a request in.
  py::object reader =
      py::module_::import("zentrova_anpr.server._http").attr("TimedH11Protocol");
  uvicorn.attr("run")(app, py::arg("host") = host, py::arg("port") = port,
                      py::arg("log_level") = "warning", py::arg("access_log") = false,
                      py::arg("http") = reader,
                      py::arg("timeout_graceful_shutdown") = kGracefulShutdownSec);
  return true;
}

bool start_daemon(py::object host, py::object port, py::object config_path, py::object threads) {
  if (!uvicorn_available()) return false;
  Child child = launch_child(host, port, config_path, threads);
  // The commands that come later follow this server to where it listens.
  record_server(child.pid, host, port);
  pause(2);
  if (!child_alive(child)) {
    remove_pid_file();
    report_child_death(child, "Error: Server failed to start. Check logs:");
    return false;
  }
  say("Starting server (PID: " + text(child.pid) + ")...");
  say_part("  Loading models");

  std::string url = health_url(host, port);
  double deadline = clock_now() + 120;
  py::object ready = py::none();
  while (clock_now() < deadline) {
    if (!child_alive(child)) {
      say("");  // ends the progress line
      report_child_death(child, "Error: Server process died during startup. Check logs:");
      remove_pid_file();
      return false;
    }
    try {
      py::object answer = http_get_json(url, 3);
      if (truthy(member(answer, "models_loaded"))) {
        ready = answer;
        break;
      }
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;  // not ready yet; Ctrl+C still ends the wait
    }
    say_part(".");
    pause(2);
  }
  if (ready.is_none()) {
    say("\n  Timeout waiting for models (server may still be loading).");
    say("  Check: zv-anpr server status");
    say("  Logs:  " + child.log_file);
    return true;
  }

  // The process that listens is the one to stop later, when it is not the child itself.
  py::object listener = module_attr("_find_pid_on_port")(port, py::arg("host") = host);
  if (!listener.is_none() && truthy(listener) && !listener.equal(child.pid)) {
    record_server(listener, host, port);
  }
  py::dict answer = ready.cast<py::dict>();
  py::object mmc = answer.contains("mmc_available") ? py::object(answer["mmc_available"])
                                                     : member(answer, "mmc_enabled");
  say(std::string(" done!") + (truthy(mmc) ? " · MMC On" : ""));
  std::string address = "http://" + text(host) + ":" + text(port);
  say("  Dashboard: " + address);
  say("  API Docs:  " + address + "/docs");
  say("  Logs:      " + child.log_file);
  return true;
}

py::object start_daemon_raw(py::object host, py::object port, py::object config_path) {
  Child child = launch_child(host, port, config_path, py::none());
  pause(2);
  if (child_alive(child)) return child.pid;
  return py::none();
}

bool wait_for_health(py::object host, py::object port, double timeout) {
  std::string url = health_url(host, port);
  double deadline = clock_now() + timeout;
  while (clock_now() < deadline) {
    try {
      py::object answer = http_get_json(url, 5);
      if (py::isinstance<py::dict>(answer)) {
        if (truthy(member(answer, "models_loaded"))) return true;
        double elapsed = timeout - (deadline - clock_now());
        say("    ... models loading (" + text(py::str("{:.0f}").format(elapsed)) + "s)");
      }
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
    }
    pause(2);
  }
  return false;
}

void register_start(py::module_& m) {
  setup_module(m);

  m.def("get_pid_file", &get_pid_file,
        "Path of server.pid in the server directory; creates nothing.");
  m.def("_read_our_pid", &read_our_pid, "The pid held by the pid file, or None.");
  m.def("_recorded_server", &recorded_server,
        "Where the background server of this configuration listens ({'pid', 'host', 'port'}) "
        "while it lives, else None.");
  m.def("_launcher_env", &launcher_env,
        "A copy of the environment with ZENTROVA_ANPR_STARTED_BY set to 'sdk-cli' when unset.");

  m.def("start_server", &start_server, py::arg("host") = py::none(), py::arg("port") = py::none(),
        py::arg("daemon") = false, py::arg("threads") = py::none(),
        py::arg("config_path") = py::none(),
        "Start the configured server in the foreground or, with daemon, in the background.");
  m.def("restart_server", &restart_server,
        "Stop the current server and start it again in the background (keyword options of "
        "start_server).");
  m.def("_start_foreground", &start_foreground, py::arg("host"), py::arg("port"),
        py::arg("config"));
  m.def("_start_daemon", &start_daemon, py::arg("host"), py::arg("port"),
        py::arg("config_path") = py::none(), py::kw_only(), py::arg("threads") = py::none());
  m.def("_start_daemon_raw", &start_daemon_raw, py::arg("host"), py::arg("port"),
        py::arg("config_path") = py::none());
  m.def("_wait_for_health", &wait_for_health, py::arg("host"), py::arg("port"),
        py::arg("timeout") = 120);

  m.def("upgrade_server", &upgrade_server, py::arg("host") = py::none(),
        py::arg("port") = py::none(), py::arg("pip_args") = py::none(),
        "Upgrade the package while the old server serves, prove the new code on port+1, then "
        "swap.");
  m.def("get_running_version", &get_running_version);
  m.def("get_installed_version", &get_installed_version);
  m.def("_query_version", &query_version, py::arg("host"), py::arg("port"));
}

}  // namespace zv::daemon
