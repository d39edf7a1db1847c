// Liveness test and stopping of a process by PID: POSIX signals, or tasklist and taskkill on
// Windows. Operating-system errors (the process is gone, not ours to signal, a tool that
// cannot be started) end a stop silently; callers ask `_is_process_alive` when they must know.

#include "lifecycle/daemon_procs.h"
#include "lifecycle/daemon_common.h"

#include <optional>

namespace zv::daemon::procs {

namespace {

// PID 0 and negative PIDs address process groups (or every process the user may signal), never
// one server: they are never probed or signalled.
bool addresses_group(const py::object& pid) {
  if (!PyLong_Check(pid.ptr())) return false;
  int le = PyObject_RichCompareBool(pid.ptr(), py::int_(0).ptr(), Py_LE);
  if (le < 0) throw py::error_already_set();
  return le == 1;
}

void send_signal(const py::object& pid, const char* name) {
  py::object sig = py::module_::import("signal").attr(name);
  py::module_::import("os").attr("kill")(pid, sig);
}

void taskkill(const py::object& pid, bool force) {
  std::vector<std::string> argv{"taskkill"};
  if (force) argv.emplace_back("/F");
  argv.emplace_back("/PID");
  argv.emplace_back(text(pid));
  run_tool(argv, 0, true);
}

bool alive(const py::object& pid) { return truthy(module_attr("_is_process_alive")(pid)); }

bool own(const py::object& pid) { return truthy(module_attr("_is_own_process")(pid)); }

// The real user id that owns `pid`, or none when it cannot be told (the process is gone).
std::optional<long long> owner_uid(const py::object& pid) {
  try {
    if (truthy(path_of(py::str("/proc/self")).attr("exists")())) {
      // /proc/<pid>/status: "Uid:\t<real>\t<effective>\t<saved>\t<fs>".
      py::object file = path_of(py::str("/proc/{}/status").format(pid));
      std::string status = file.attr("read_text")().cast<std::string>();
      for (const auto& line : split_lines(status)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        auto fields = split_fields(line);
        if (fields.size() >= 2) return parse_int(fields[1]);
      }
      return std::nullopt;
    }
    ToolRun run = run_tool({"ps", "-o", "uid=", "-p", text(pid)}, 20, true);
    if (run.returncode != 0) return std::nullopt;
    return parse_int(run.out);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
  }
  return std::nullopt;
}

// Up to `tests` liveness tests, each followed by a pause while the process lives. True when
// the process was seen gone.
bool wait_gone(const py::object& pid, int tests, double each) {
  for (int i = 0; i < tests; ++i) {
    if (!alive(pid)) return true;
    pause(each);
  }
  return false;
}

}  // namespace

bool is_own_process(const py::object& pid) {
  if (addresses_group(pid)) return false;
  if (on_windows()) return true;  // taskkill itself refuses what the user may not end
  auto uid = owner_uid(pid);
  return uid && *uid == py::module_::import("os").attr("getuid")().cast<long long>();
}

bool is_process_alive(const py::object& pid) {
  if (addresses_group(pid)) return false;
  if (on_windows()) {
    ToolRun run = run_tool({"tasklist", "/FI", "PID eq " + text(pid)}, 0, true);
    return run.out.find(text(pid)) != std::string::npos;
  }
  // Signal 0 delivers nothing; it only asks whether the process exists and may be signalled.
  try {
    py::module_::import("os").attr("kill")(pid, 0);
    return true;
  } catch (py::error_already_set& e) {
    if (!is_os_error(e)) throw;
    return false;
  }
}

void kill_pid_with_signal(const py::object& pid, bool force) {
  // Even root never stops another user's process from here.
  if (addresses_group(pid) || !own(pid)) return;
  try {
    if (on_windows()) {
      if (force) {
        taskkill(pid, true);
        return;
      }
      taskkill(pid, false);
      if (wait_gone(pid, 10, 0.5)) return;
      taskkill(pid, true);
      return;
    }
    send_signal(pid, force ? "SIGKILL" : "SIGTERM");
    if (wait_gone(pid, 10, 0.5) || force) return;
    try {
      send_signal(pid, "SIGKILL");
    } catch (py::error_already_set& e) {
      if (!is_os_error(e)) throw;
    }
  } catch (py::error_already_set& e) {
    if (!is_os_error(e)) throw;
  }
}

void kill_pid(const py::object& pid) {
  if (pid.is_none() || addresses_group(pid) || !own(pid)) return;
  try {
    if (on_windows()) {
      taskkill(pid, true);
      return;
    }
    send_signal(pid, "SIGTERM");
    if (wait_gone(pid, 10, 0.3)) return;
    send_signal(pid, "SIGKILL");
  } catch (py::error_already_set& e) {
    if (!is_os_error(e)) throw;
  }
}

}  // namespace zv::daemon::procs
