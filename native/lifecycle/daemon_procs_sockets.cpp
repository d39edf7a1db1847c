// The listener table: every listening TCP socket (local address and port) with the process that
// owns it, read afresh from the operating system's tools on every call (netstat on Windows, lsof
// on macOS, ss, then netstat, then lsof elsewhere).
//
// Two processes may listen on the same port at different addresses (127.0.0.1:P and
// 127.0.0.2:P), so the table is keyed by address and port, and a lookup names the host it will
// talk to: the owner is the process whose socket answers a connection to that host.

#include "lifecycle/daemon_procs.h"
#include "lifecycle/daemon_common.h"

#include <optional>
#include <vector>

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

// The address of a local-address field: the text before its last colon, without the brackets of
// an IPv6 literal ("[::1]:80" gives "::1", ":::80" gives "::", "*:80" gives "*").
std::string address_of(const std::string& field) {
  std::string a = field.substr(0, field.rfind(':'));
  if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  return a;
}

py::tuple entry(long long port, const py::object& pid, const std::string& address) {
  return py::make_tuple(port, pid, address);
}

// One Windows listening line: port, the PID column (none when it is not a number) and address.
struct WindowsLine {
  long long port;
  std::optional<long long> pid;
  std::string address;
};

std::vector<WindowsLine> windows_lines(const std::string& out) {
  std::vector<WindowsLine> lines;
  for (const auto& line : split_lines(out)) {
    if (!contains(line, "LISTENING")) continue;
    auto fields = split_fields(line);
    const std::string* local = windows_local_address(fields);
    if (local == nullptr) continue;
    auto port = port_of(*local);
    if (!port) continue;
    lines.push_back({*port, parse_int(fields.back()), address_of(*local)});
  }
  return lines;
}

void parse_windows_listeners(const std::string& out, py::list& pairs) {
  for (const auto& l : windows_lines(out)) {
    if (l.pid && l.port > 0) pairs.append(entry(l.port, py::int_(*l.pid), l.address));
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
      pairs.append(entry(*port, pid, address_of(*local)));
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
      pairs.append(entry(*port, py::int_(*pid), address_of(name)));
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
  // One entry per socket (address and port): the first listed wins (the first process of a
  // shared socket).
  py::list table;
  py::set seen;
  for (auto pair : pairs) {
    auto e = py::reinterpret_borrow<py::object>(pair);
    py::tuple key = py::make_tuple(e[py::int_(0)], e[py::int_(2)]);
    if (seen.contains(key)) continue;
    seen.add(key);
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

namespace {

// An address as the ipaddress module writes it, an IPv4-mapped IPv6 address as its IPv4 form;
// none when the text is no IP address.
std::optional<std::string> normal_ip(const std::string& text) {
  try {
    py::object ip = py::module_::import("ipaddress").attr("ip_address")(text);
    py::object mapped = py::getattr(ip, "ipv4_mapped", py::none());
    if (!mapped.is_none()) ip = mapped;
    return ip.attr("compressed").cast<std::string>();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  return std::nullopt;
}

bool is_v4(const std::string& ip) { return ip.find(':') == std::string::npos; }

// The addresses a connection to `host` goes to. A wildcard bind address is reached through
// loopback; a name is resolved as the connection itself would resolve it.
std::vector<std::string> host_addresses(const py::object& host) {
  std::string h = host.is_none() ? "" : text(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty() || h == "0.0.0.0" || h == "*") return {"127.0.0.1"};
  if (h == "::") return {"::1"};
  if (h == "localhost") return {"127.0.0.1", "::1"};
  if (auto ip = normal_ip(h)) return {*ip};
  std::vector<std::string> out;
  try {
    for (auto info : py::module_::import("socket").attr("getaddrinfo")(h, py::none())) {
      auto sockaddr = py::reinterpret_borrow<py::tuple>(info)[4];
      if (auto ip = normal_ip(text(sockaddr[py::int_(0)]))) out.push_back(*ip);
    }
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
  }
  return out;
}

// How well a socket bound to `address` answers a connection to one of `targets`: 2 for the
// address itself (a specific bind takes the connection before a wildcard one), 1 for a
// wildcard of the right family, 0 when it does not answer at all. An entry without an address
// (a table built elsewhere) counts as a wildcard.
int rank(const std::optional<std::string>& address, const std::vector<std::string>& targets) {
  if (!address || address->empty() || *address == "*") return targets.empty() ? 0 : 1;
  std::string a = address->substr(0, address->find('%'));  // interface suffix
  auto ip = normal_ip(a);
  for (const auto& t : targets) {
    if (ip ? *ip == t : a == t) return 2;
  }
  if (!ip) return 0;
  for (const auto& t : targets) {
    if (*ip == "0.0.0.0" && is_v4(t)) return 1;
    if (*ip == "::") return 1;  // a dual-stack socket takes IPv4 too
  }
  return 0;
}

std::optional<std::string> entry_address(const py::object& e) {
  if (py::len(e) < 3) return std::nullopt;
  py::object a = e[py::int_(2)];
  if (a.is_none()) return std::nullopt;
  return text(a);
}

}  // namespace

py::object listener_for(const py::object& table, const py::object& port, const py::object& host) {
  auto targets = host_addresses(host);
  py::object best = py::none();
  int best_rank = 0;
  for (auto item : table) {
    auto e = py::reinterpret_borrow<py::object>(item);
    if (!py::object(e[py::int_(0)]).equal(port)) continue;
    int r = rank(entry_address(e), targets);
    if (r > best_rank) {
      best = e;
      best_rank = r;
    }
  }
  return best;
}

py::object find_pid_on_port(const py::object& port, const py::object& host) {
  try {
    if (on_windows()) {
      // The first line that answers best decides, even when its PID column is unreadable.
      ToolRun run = run_tool({"netstat", "-ano"}, kToolTimeout, false);
      auto targets = host_addresses(host);
      const WindowsLine* best = nullptr;
      int best_rank = 0;
      auto lines = windows_lines(run.out);
      for (const auto& l : lines) {
        if (!py::int_(l.port).equal(port)) continue;
        int r = rank(l.address, targets);
        if (r > best_rank) {
          best = &l;
          best_rank = r;
        }
      }
      if (best == nullptr || !best->pid) return py::none();
      return py::int_(*best->pid);
    }
    py::object e = listener_for(module_attr("_list_listening_ports")(), port, host);
    if (!e.is_none()) return e[py::int_(1)];
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
  }
  return py::none();
}

py::object port_for_pid(const py::object& pid, const py::object& host) {
  // A port counts only when this process's socket is the one that answers there: another
  // process may listen on the same port at another address.
  py::object table = module_attr("_list_listening_ports")();
  for (auto item : table) {
    auto e = py::reinterpret_borrow<py::object>(item);
    if (!py::object(e[py::int_(1)]).equal(pid)) continue;
    py::object port = e[py::int_(0)];
    py::object owner = listener_for(table, port, host);
    if (!owner.is_none() && py::object(owner[py::int_(1)]).equal(pid)) return port;
  }
  return py::none();
}

}  // namespace zv::daemon::procs
