// `server status`, `server token` and `server logs`.

#include <string>

#include "cli/server_commands.h"

namespace zv::cli::server {

namespace {

constexpr int kStatusTimeout = 5;

// One GET without the token; the status report works with whatever the server shows to an
// unsigned caller.
py::object status_get(const py::object& url) {
  py::object request = py::module_::import("urllib.request").attr("Request")(url);
  return fetch_json(request, py::int_(kStatusTimeout));
}

void mmc_line(const py::object& base) {
  try {
    py::object s = status_get(base + py::str("/api/mmc/status"));
    if (s.contains("mmc_calls_today")) {
      say("  MMC:      Available (", get(s, "mmc_calls_today", py::int_(0)), "/",
          get(s, "mmc_daily_limit", py::int_(0)), " today, ", get(s, "mmc_remaining", py::int_(0)),
          " remaining)");
    } else {
      say("  MMC:      Error - ", get(s, "error", py::str("unknown")));
    }
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    say("  MMC:      Available (quota unknown)");
  }
}

void live_report(const py::object& url, const Bound& b) {
  py::object q = py::str("?");
  py::object zero = py::int_(0);
  py::object h = status_get(url + py::str("/api/health?detailed=true"));
  py::object running = get(h, "version", q);
  say("  Version:  ", running);
  say("  Detector: ", get(h, "detector_version", q), " (", get(h, "sdk_version", q), ")");
  say("  OCR:      ", get(h, "ocr_version", q));
  say("  Region:   ", get(h, "region", q));
  say("  Threads:  ", get(h, "threads", q));
  say("  Requests: ", get(h, "requests_served", zero));
  say("  Errors:   ", get(h, "errors", zero));
  say("  Uptime:   ", uptime_text(get(h, "uptime", zero)));

  py::object hc = get(h, "health_check", py::dict());
  if (truthy(hc)) {
    say("  Health:   ", truthy(get(hc, "healthy", py::bool_(false))) ? "OK" : "UNHEALTHY");
    py::object mem = get(hc, "memory_mb", zero);
    if (truthy(mem)) say("  Memory:   ", format_value(mem, ".0f"), " MB");
  }

  py::object loaded = get(h, "mmc_available", get(h, "mmc_enabled", py::bool_(false)));
  if (truthy(loaded)) {
    mmc_line(url);
  } else {
    say("  MMC:      Unavailable");
  }

  py::object installed = b.get_installed_version();
  if (running.not_equal(q) && installed.not_equal(py::str("unknown")) &&
      running.not_equal(installed)) {
    say("");
    say("  WARNING: Version mismatch!");
    say("    Running server:    ", running);
    say("    Installed package: ", installed);
    say("    Run: zv-anpr server upgrade");
  }
}

bool explicit_address(const py::object& args) {
  return truthy(attr_or(args, "host", py::none())) || truthy(attr_or(args, "port", py::none()));
}

// The status of the server at the address the user gave, found the way `stop --port` finds it.
py::dict status_at(const py::object& args) {
  auto [host, port] = server_address(args);
  const char* daemon = "zentrova_anpr.zentrova_anpr_server_daemon";
  py::dict st;
  st["running"] = import_from(daemon, "_is_anpr_server")(port, host);
  st["pid"] = import_from(daemon, "_find_pid_on_port")(port, host);
  st["url"] = py::str("http://{}:{}").format(host, port);
  return st;
}

}  // namespace

void server_status(const py::object& args, const Bound& b) {
  py::object st = explicit_address(args) ? status_at(args) : b.get_status();
  if (!truthy(get(st, "running", py::bool_(false)))) {
    say_err("Server is not running");
    say("  Installed version: ", b.get_installed_version());
    say("  Start with: zv-anpr server start --daemon");
    fail();
  }
  py::object url = st["url"];
  py::object pid = get(st, "pid", py::none());
  say("Server running (PID: ", pid.is_none() ? py::object(py::str("?")) : pid, ")");
  say("  URL: ", url);
  try {
    live_report(url, b);
  } catch (py::error_already_set& e) {
    // The process holds the port but the report could not be read: that is no healthy server.
    rethrow_fatal(e);
    py::module_::import("sys").attr("stdout").attr("flush")();
    say_err("Error: the server at ", url, " did not answer the status request (",
            failure_text(e, url), ")");
    fail();
  }
}

void server_token(const py::object& args) {
  const char* config = "zentrova_anpr.zentrova_anpr_server_config";
  py::object ensure_api_token = import_from(config, "ensure_api_token");

  py::object rotate = attr_or(args, "rotate", py::bool_(false));
  py::object token = ensure_api_token(py::arg("rotate") = rotate);
  // The running server's address as the other commands find it (a wildcard bind address,
  // which a browser cannot open, becomes 127.0.0.1).
  auto [host, port] = server_address(args);

  say("API token: ", token);
  say("Dashboard sign-in: http://", host, ":", port, "/login#t=", token);
  say("Scripts from other machines send it as:  Authorization: Bearer <token>");
  if (truthy(rotate)) {
    say("New token written. Restart the server to use it: zv-anpr server restart");
  }
}

void server_logs(const py::object& args, const Bound& b) {
  py::module_ os = py::module_::import("os");
  py::object path = os.attr("path").attr("join")(b.get_config_dir(), "logs", "server.log");
  if (!truthy(os.attr("path").attr("exists")(path))) {
    say("No log file found");
    return;
  }

  if (truthy(attr_or(args, "follow", py::bool_(false)))) {
    py::module_::import("sys").attr("stdout").attr("flush")();
    try {
      py::module_::import("subprocess").attr("call")(py::make_tuple("tail", "-f", path));
    } catch (py::error_already_set& e) {
      // Ctrl-C ends the follow; tail gets the same interrupt from the terminal.
      if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    }
    return;
  }

  // Universal newlines: "\n", "\r" and "\r\n" all end a line; a final break adds no line.
  py::object text = zv::py::read_file(path);
  py::list lines = text.attr("split")("\n");
  if (truthy(text.attr("endswith")("\n")) || !truthy(text)) lines.attr("pop")();

  // The last N lines as lines[-N:] takes them: 0 gives all, a negative N drops the first -N.
  py::object n = attr_or(args, "lines", py::int_(50));
  py::object start = py::reinterpret_steal<py::object>(PyNumber_Negative(n.ptr()));
  if (!start) throw py::error_already_set();
  py::object tail = lines[py::slice(start, py::none(), py::none())];
  for (auto line : tail) say(line);
}

}  // namespace zv::cli::server
