// The listener table: every listening TCP port with the process that owns it, read afresh from
// the operating system's tools on every call (netstat on Windows, lsof on macOS, ss, then
// netstat, then lsof elsewhere).

#include "lifecycle/daemon_procs.h"
#include "lifecycle/daemon_common.h"

namespace zv::daemon::procs {

namespace {

// A tool that never exits must not hang the command that asked: its table counts as unread.
constexpr double kToolTimeout = 20.0;

bool blank(const std::string& text) {
  for (char c : text) {
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) return false;
  }
  return true;
}

bool contains(const std::string& text, const char* what) {
  return text.find(what) != std::string::npos;
}

// The local address of a Windows socket line: the first field that holds a colon.
const std::string* windows_local_address(const std::vector<std::string>& fields) {
  for (const auto& f : fields) {
    if (f.find(':') != std::string::npos) return &f;
  }
  return nullptr;
}

void parse_windows_listeners(const std::string& out, py::list& pairs) {
  for (const auto& line : split_lines(out)) {
    if (!contains(line, "LISTENING")) continue;
    auto fields = split_fields(line);
    const std::string* local = windows_local_address(fields);
    if (local == nullptr) continue;
    auto port = port_of(*local);
    auto pid = parse_int(fields.back());
    if (port && pid && *port > 0) pairs.append(py::make_tuple(*port, *pid));
  }
}

void parse_ss_listeners(const std::string& out, py::list& pairs) {
  for (const auto& line : split_lines(out)) {
    if (!contains(line, "LISTEN")) continue;
    const std::string* local = nullptr;
    auto fields = split_fields(line);
    for (const auto& f : fields) {
      if (f.find(':') != std::string::npos && f.front() != '(') {
        local = &f;
        break;
      }
    }
    if (local == nullptr) continue;
    auto port = port_of(*local);
    if (!port || *port <= 0) continue;
    py::object pid = module_attr("_extract_pid_from_ss_line")(line);
    if (!pid.is_none() && truthy(pid)) {
      pairs.append(py::make_tuple(*port, pid));
    }
  }
}

void append_all(py::list& pairs, const py::object& more) {
  for (auto pair : more) pairs.append(pair);
}

}  // namespace

py::list lsof_listeners() {
  py::list pairs;
  try {
    ToolRun run = run_tool({"lsof", "-nP", "-iTCP", "-sTCP:LISTEN"}, kToolTimeout, false);
    if (run.returncode != 0) return pairs;
    auto lines = split_lines(run.out);
    // The first line is the column header, whatever it holds.
    for (std::size_t i = 1; i < lines.size(); ++i) {
      auto fields = split_fields(lines[i]);
      if (fields.size() < 9) continue;
      auto pid = parse_int(fields[1]);
      if (!pid) continue;
      const std::string& name = fields[8];
      if (name.find(':') == std::string::npos) continue;
      auto port = port_of(name);
      if (!port || *port <= 0) continue;
      pairs.append(py::make_tuple(*port, *pid));
    }
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
  }
  return pairs;
}

py::list list_listening_ports() {
  py::list pairs;
  try {
    std::string os = os_name();
    if (os == "Windows") {
      ToolRun run = run_tool({"netstat", "-ano"}, kToolTimeout, false);
      parse_windows_listeners(run.out, pairs);
    } else if (os == "Darwin") {
      append_all(pairs, module_attr("_lsof_listeners")());
    } else {
      ToolRun run = run_tool({"ss", "-tlnp"}, kToolTimeout, false);
      if (run.returncode != 0 || blank(run.out)) {
        run = run_tool({"netstat", "-tlnp"}, kToolTimeout, false);
      }
      if (run.returncode == 0 && !blank(run.out)) {
        parse_ss_listeners(run.out, pairs);
      } else {
        append_all(pairs, module_attr("_lsof_listeners")());
      }
    }
  } catch (py::error_already_set& e) {
    // Whatever was gathered before the failure stays; no further tool is tried.
    if (!is_ordinary(e)) throw;
  }
  // One pair per port: the first listed wins (IPv4 before IPv6, first process of a shared
  // socket).
  py::list table;
  py::set seen;
  for (auto pair : pairs) {
    py::object port = py::reinterpret_borrow<py::object>(pair)[py::int_(0)];
    if (seen.contains(port)) continue;
    seen.add(port);
    table.append(pair);
  }
  return table;
}

py::object extract_pid_from_ss_line(const std::string& line) {
  std::size_t at = 0;
  while ((at = line.find("pid=", at)) != std::string::npos) {
    std::size_t start = at + 4;
    std::size_t end = start;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    if (end > start) {
      // int() of any run of digits, however long.
      return py::module_::import("builtins").attr("int")(line.substr(start, end - start));
    }
    at = start;
  }
  auto fields = split_fields(line);
  if (!fields.empty()) {
    const std::string& last = fields.back();
    // netstat's "PID/Program name" column.
    auto pid = parse_int(std::string_view(last).substr(0, last.find('/')));
    if (pid) return py::int_(*pid);
  }
  return py::none();
}

py::object find_pid_on_port(const py::object& port) {
  try {
    if (on_windows()) {
      ToolRun run = run_tool({"netstat", "-ano"}, kToolTimeout, false);
      for (const auto& line : split_lines(run.out)) {
        if (!contains(line, "LISTENING")) continue;
        auto fields = split_fields(line);
        const std::string* local = windows_local_address(fields);
        if (local == nullptr) continue;
        auto line_port = port_of(*local);
        if (!line_port || !py::int_(*line_port).equal(port)) continue;
        // The first matching line decides, even when its PID column is unreadable.
        auto pid = parse_int(fields.back());
        if (!pid) return py::none();
        return py::int_(*pid);
      }
      return py::none();
    }
    for (auto pair : module_attr("_list_listening_ports")()) {
      auto entry = py::reinterpret_borrow<py::object>(pair);
      py::object entry_port = entry[py::int_(0)];
      if (entry_port.equal(port)) return entry[py::int_(1)];
    }
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
  }
  return py::none();
}

py::object port_for_pid(const py::object& pid) {
  for (auto pair : module_attr("_list_listening_ports")()) {
    auto entry = py::reinterpret_borrow<py::object>(pair);
    py::object entry_pid = entry[py::int_(1)];
    if (entry_pid.equal(pid)) return entry[py::int_(0)];
  }
  return py::none();
}

}  // namespace zv::daemon::procs
