// Deciding which server to stop: every server, the one on a port, one process, or by default
// the server of the current configuration. A process is stopped only when the health answer
// on its port names this system (the forced stop by PID is the one way past that test), and
// the pid file is kept in step with what was stopped.

#include "lifecycle/daemon_procs.h"
#include "lifecycle/daemon_common.h"

namespace zv::daemon::procs {

namespace {

bool given(const py::object& value) { return !value.is_none() && truthy(value); }

bool anpr_on(const py::object& port) { return truthy(module_attr("_is_anpr_server")(port)); }

bool anpr_on(const py::object& port, const py::object& host) {
  return truthy(module_attr("_is_anpr_server")(port, host));
}

void kill_with_signal(const py::object& pid, bool force) {
  module_attr("_kill_pid_with_signal")(pid, force);
}

// Another user's process is never stopped from here, even by root and even with --force.
bool own(const py::object& pid) { return truthy(module_attr("_is_own_process")(pid)); }

std::string other_user(const std::string& pid_text) {
  return "PID " + pid_text + " belongs to another user \u2014 refusing to stop it.";
}

// The server marked as this home's among several: stop it. The others belong to other homes
// and are left alone.
bool stop_marked(const py::object& server, bool force) {
  py::object pid = server["pid"];
  std::string pid_text = text(pid);
  say("Stopping current config server (PID " + pid_text + ", port " + text(server["port"]) +
      ")...");
  kill_with_signal(pid, force);
  remove_pid_file();
  say("Server stopped (PID: " + pid_text + ")");
  return true;
}

// Nothing of this home was stopped while servers of other homes run: name them, and what
// --all would do, so that nobody stops them all by accident.
void note_other_homes(const py::list& others) {
  std::string listed;
  for (auto item : others) {
    auto server = py::reinterpret_borrow<py::object>(item);
    if (!listed.empty()) listed += ", ";
    listed += "PID " + text(server["pid"]) + " (port " + text(server["port"]) + ")";
  }
  std::string n = std::to_string(py::len(others));
  say_error("Other ANPR servers of this user run from other homes: " + listed + ".");
  say_error("`zv-anpr server stop --port <port>` stops one of them; `--all` would stop all " + n +
            ".");
}

// One server or none: the process the pid file names, then whatever owns the port where the
// server was started (its recorded address, else the configured one).
bool stop_configured(bool force) {
  py::object record = read_record();
  py::object server = module_attr("load_config")()[py::str("server")];
  py::object host = record.is_none() ? py::object(server[py::str("host")]) : record["host"];
  py::object port = record.is_none() ? py::object(server[py::str("port")]) : record["port"];

  PidFileRead recorded = read_pid_file();
  if (recorded.pid && *recorded.pid != 0 &&
      truthy(module_attr("_is_process_alive")(py::int_(*recorded.pid)))) {
    py::int_ pid(*recorded.pid);
    py::object listening = module_attr("_port_for_pid")(pid, host);
    if (!listening.is_none() && own(pid) && anpr_on(listening, host)) {
      kill_with_signal(pid, force);
      remove_pid_file();
      say("Server stopped (PID: " + text(pid) + ", port " + text(listening) + ")");
      return true;
    }
    // The PID was reused by another program, or it is not a server of ours: leave it alone.
    say("Stale pid-file (PID " + text(pid) + " is not an ANPR server) \u2014 clearing it.");
  }
  remove_pid_file();

  py::object pid = module_attr("_find_pid_on_port")(port, host);
  if (!given(pid)) {
    say_error("Server is not running");
    return false;
  }
  std::string pid_text = text(pid);
  std::string port_text = text(port);
  if (!own(pid)) {
    say_error("Port " + port_text + " is in use by another user's process (PID " + pid_text + ").");
    say_error(other_user(pid_text));
    return false;
  }
  if (!anpr_on(port, host)) {
    say_error("Port " + port_text + " is in use by another application (PID " + pid_text + ").");
    say_error("Refusing to kill a non-ANPR process.");
    say_error("(If you're sure, use: zv-anpr server stop --pid " + pid_text + " --force)");
    return false;
  }
  kill_with_signal(pid, force);
  say("Server stopped (PID: " + pid_text + ", found on port " + port_text + ")");
  return true;
}

// Removes the pid file when it names the process just stopped.
void forget_if_recorded(const py::object& pid) {
  py::object ours = module_attr("_read_our_pid")();
  if (given(ours) && ours.equal(pid)) remove_pid_file();
}

}  // namespace

bool stop_server(bool force, const py::object& target_port, const py::object& target_pid,
                 bool stop_all) {
  if (stop_all) return truthy(module_attr("_stop_all_servers")(force));
  if (given(target_port)) return truthy(module_attr("_stop_by_port")(target_port, force));
  if (given(target_pid)) return truthy(module_attr("_stop_by_pid")(target_pid, force));
  py::list mine, others;
  for (auto item : module_attr("find_all_servers")()) {
    auto server = py::reinterpret_borrow<py::object>(item);
    (truthy(py::object(server["ours"])) && py::len(mine) == 0 ? mine : others).append(server);
  }
  // With one server the pid file and the configured port decide (it may be a stale record's).
  bool stopped = py::len(mine) == 1 && py::len(others) > 0 ? stop_marked(mine[0], force)
                                                            : stop_configured(force);
  if (!stopped && py::len(others) > 0) note_other_homes(others);
  return stopped;
}

bool stop_all_servers(bool force) {
  py::object servers = module_attr("find_all_servers")();
  std::size_t n = py::len(servers);
  if (n == 0) {
    say_error("No ANPR servers running.");
    return false;
  }
  say("Stopping " + std::to_string(n) + " server(s)...");
  for (auto item : servers) {
    auto server = py::reinterpret_borrow<py::object>(item);
    py::object pid = server["pid"];
    kill_with_signal(pid, force);
    say("  Stopped PID " + text(pid) + " (port " + text(server["port"]) + ")");
  }
  remove_pid_file();
  say("All " + std::to_string(n) + " server(s) stopped.");
  return true;
}

bool stop_by_port(const py::object& port, bool force) {
  std::string port_text = text(port);
  py::object pid = module_attr("_find_pid_on_port")(port);
  if (!given(pid)) {
    say_error("No server found on port " + port_text + ".");
    return false;
  }
  std::string pid_text = text(pid);
  if (!own(pid)) {
    say_error("Port " + port_text + " is in use by another user's process (PID " + pid_text + ").");
    say_error(other_user(pid_text));
    return false;
  }
  if (!anpr_on(port)) {
    say_error("No ANPR server found on port " + port_text + ".");
    say_error("(Port " + port_text +
              " is in use by another application \u2014 refusing to kill PID " + pid_text + ")");
    return false;
  }
  kill_with_signal(pid, force);
  forget_if_recorded(pid);
  say("Server stopped (PID: " + pid_text + ", port " + port_text + ")");
  return true;
}

bool stop_by_pid(const py::object& pid, bool force) {
  std::string pid_text = text(pid);
  if (!truthy(module_attr("_is_process_alive")(pid))) {
    say_error("No process found with PID " + pid_text + ".");
    return false;
  }
  if (!own(pid)) {
    say_error(other_user(pid_text));
    return false;
  }
  py::object port = module_attr("_port_for_pid")(pid);
  bool identified = !port.is_none() && anpr_on(port);
  if (!identified) {
    if (!force) {
      say_error("PID " + pid_text + " is not an ANPR server \u2014 refusing to kill.");
      say_error("(Use --force to override, but double-check the PID first:");
      say_error("   ps -p " + pid_text + " -o pid,user,command )");
      return false;
    }
    say("\u26a0\ufe0f  PID " + pid_text + " is not a known ANPR server, killing anyway (--force).");
  }
  kill_with_signal(pid, force);
  forget_if_recorded(pid);
  std::string suffix = given(port) ? ", port " + text(port) : "";
  say("Server stopped (PID: " + pid_text + suffix + ")");
  return true;
}

}  // namespace zv::daemon::procs
