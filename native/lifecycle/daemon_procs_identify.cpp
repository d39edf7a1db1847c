// Which listeners are servers of this system (by their health answer alone), the listing of
// every running server, and the status of the configured server.

#include <cmath>
#include <cstdio>

#include "lifecycle/daemon_procs.h"
#include "lifecycle/daemon_common.h"

namespace zv::daemon::procs {

namespace {

constexpr const char* kServerId = "zentrova-anpr";
constexpr double kHealthTimeout = 3.0;

bool is_our_answer(const py::handle& info) {
  if (!py::isinstance<py::dict>(info)) return false;
  py::object id = info.attr("get")("server_id");
  return py::isinstance<py::str>(id) && id.cast<std::string>() == kServerId;
}

// Whole number of a double as decimal text (exact, however large).
std::string whole(double value) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", value + 0.0);
  return buf;
}

std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Left-aligned in a cell of `width` characters; a longer value is kept whole.
std::string cell(const std::string& value, std::size_t width) {
  std::size_t n = code_points(value);
  return n >= width ? value : value + std::string(width - n, ' ');
}

std::string table_line(const std::string& c1, const std::string& c2, const std::string& c3,
                        const std::string& c4, const std::string& c5) {
  return "  " + cell(c1, 3) + " " + cell(c2, 8) + " " + cell(c3, 7) + " " + cell(c4, 10) + " " +
         cell(c5, 10);
}

py::object configured_port(const py::object& config) {
  py::object server = py::none();
  if (py::isinstance<py::dict>(config)) server = config.attr("get")("server");
  if (py::isinstance<py::dict>(server)) return server.attr("get")("port", 8000);
  return py::int_(8000);
}

}  // namespace

py::object query_health(const py::object& port, const py::object& host) {
  try {
    return fetch_health(host, port, kHealthTimeout);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return py::none();
  }
}

bool is_anpr_server(const py::object& port, const py::object& host) {
  try {
    return is_our_answer(fetch_health(host, port, kHealthTimeout));
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return false;
  }
}

py::list find_all_servers(const py::object& host) {
  py::object our_pid = module_attr("_read_our_pid")();
  bool have_pid = !our_pid.is_none() && truthy(our_pid);
  py::object our_port = configured_port(module_attr("load_config")());
  py::list servers;
  py::object table = module_attr("_list_listening_ports")();
  py::set probed;
  for (auto pair : table) {
    py::object port = py::reinterpret_borrow<py::object>(pair)[py::int_(0)];
    if (probed.contains(port)) continue;
    probed.add(port);
    // The health query reaches whichever socket answers on host:port; that socket's owner is
    // the process the answer speaks for.
    py::object entry = listener_for(table, port, host);
    if (entry.is_none()) continue;
    py::object pid = entry[py::int_(1)];
    // Only the current user's servers are listed (and so stopped by --all), even for root.
    if (!truthy(module_attr("_is_own_process")(pid))) continue;
    py::object info = module_attr("_query_health")(port, host);
    // Answers that are not JSON objects are not our servers either.
    if (!is_our_answer(info)) continue;
    py::object uptime = info.attr("get")("uptime", 0);
    bool ours = have_pid ? pid.equal(our_pid) : port.equal(our_port);
    py::dict server;
    server["pid"] = pid;
    server["port"] = port;
    server["version"] = info.attr("get")("version", "?");
    server["uptime"] = uptime;
    server["uptime_str"] = module_attr("_fmt_uptime")(uptime);
    server["ours"] = ours;
    servers.append(server);
  }
  return servers;
}

std::string fmt_uptime(double seconds) {
  if (seconds < 60) return whole(std::nearbyint(seconds)) + "s";  // ties to even
  if (seconds < 3600) return whole(std::nearbyint(seconds / 60)) + "m";
  if (seconds < 86400) {
    double h = std::floor(seconds / 3600);
    double m = std::floor(std::fmod(seconds, 3600) / 60);
    return m == 0 ? whole(h) + "h" : whole(h) + "h " + whole(m) + "m";
  }
  double d = std::floor(seconds / 86400);
  double h = std::floor(std::fmod(seconds, 86400) / 3600);
  return h == 0 ? whole(d) + "d" : whole(d) + "d " + whole(h) + "h";
}

void print_server_table(const py::object& servers) {
  say("");
  say(table_line("#", "PID", "Port", "Version", "Uptime"));
  std::size_t n = 0;
  bool any_ours = false;
  for (auto item : servers) {
    auto server = py::reinterpret_borrow<py::object>(item);
    ++n;
    bool ours = truthy(py::object(server["ours"]));
    any_ours = any_ours || ours;
    say(table_line(std::to_string(n), text(server["pid"]), text(server["port"]),
                   text(server["version"]), text(server["uptime_str"])) +
        " " + (ours ? "* (current)" : ""));
  }
  say("");
  say(std::to_string(n) + " ANPR server(s) running." +
      (any_ours ? " * = matches current config." : ""));
}

py::dict get_status() {
  py::object config = module_attr("load_config")();
  py::object host = config[py::str("server")][py::str("host")];
  py::object port = config[py::str("server")][py::str("port")];
  // A server started with its own --host/--port is looked for where it listens.
  py::object record = module_attr("_recorded_server")();
  if (!record.is_none()) {
    host = record["host"];
    port = record["port"];
  }
  std::string url = "http://" + text(host) + ":" + text(port);

  PidFileRead recorded = read_pid_file();
  if (recorded.unusable) remove_pid_file();

  py::object live = module_attr("_find_pid_on_port")(port, host);
  py::object candidate = py::none();
  if (!live.is_none() && truthy(live)) {
    candidate = live;
  } else if (recorded.pid) {
    candidate = py::int_(*recorded.pid);
  }

  bool running = !candidate.is_none() && truthy(candidate) &&
                 truthy(module_attr("_is_process_alive")(candidate)) &&
                 truthy(module_attr("_is_anpr_server")(port, host));
  if (!running) {
    // A recorded process that lives and does not listen yet may still be starting: its pid
    // file stays. One that holds the port without answering as our server is not ours.
    py::int_ held(recorded.pid.value_or(0));
    bool starting = recorded.pid && *recorded.pid > 0 && !held.equal(live) &&
                    truthy(module_attr("_is_process_alive")(held));
    if (!starting) remove_pid_file();
    candidate = py::none();
  }
  py::dict status;
  status["running"] = running;
  status["pid"] = candidate;
  status["host"] = host;
  status["port"] = port;
  status["url"] = url;
  return status;
}

}  // namespace zv::daemon::procs
