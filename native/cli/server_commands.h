#pragma once
// The `server` command group: shared helpers of its branches, the HTTP client of a running
// server, and the branch functions. Everything here needs the GIL.

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "cli/cli_support.h"

namespace zv::cli::server {

namespace py = pybind11;

// ---- small Python helpers (server_util.cpp) ----

// print(*parts, sep="") on the current sys.stdout.
template <typename... Parts>
void say(Parts&&... parts) {
  py::print(std::forward<Parts>(parts)..., py::arg("sep") = "");
}

// print(*parts, sep="", file=sys.stderr): an error line.
template <typename... Parts>
void say_err(Parts&&... parts) {
  py::print(std::forward<Parts>(parts)..., py::arg("sep") = "",
            py::arg("file") = py::module_::import("sys").attr("stderr"));
}

// Ends the command with exit status 1 (SystemExit passes the entry's error handling).
[[noreturn]] void fail();

// mapping.get(key, default), so that a non-mapping answer fails like a dict lookup would.
py::object get(const py::handle& mapping, const char* key, const py::object& dflt);

// getattr(obj, name, dflt).
py::object attr_or(const py::handle& obj, const char* name, const py::object& dflt);

// "<n>s", "<n>m" or "<n.n>h" for an uptime in seconds; the range test uses the value itself.
py::object uptime_text(const py::object& seconds);

// ---- HTTP (server_client.cpp) ----

// Opens `request` (a urllib Request) with `timeout`, reads the whole body, closes the
// answer and returns the body parsed as JSON. Status 400 and above raise HTTPError; the
// proxy is bypassed for loopback hosts and redirects are not followed.
py::object fetch_json(const py::object& request, const py::object& timeout);

// One line on a failed request to `url`: "HTTP <code> <reason>: <detail>" for a refusal (with
// what a server on another host needs after a 401), "server not reachable (<reason>)" when no
// answer came, else the error's own text.
py::str failure_text(const py::error_already_set& e, const py::object& url);

// Whether the server answered with an error status (it was reached, and refused).
bool refused(const py::error_already_set& e);

// Rethrows what must end the command at once: interruptions and a closed standard output.
void rethrow_fatal(const py::error_already_set& e);

// Host and port of the server a command talks to: the --host/--port given, else the server that
// `server start` recorded, else the configuration, else 127.0.0.1 and 8000.
std::pair<py::object, py::object> server_address(const py::object& args);
py::str server_base_url(const py::object& args);
py::object server_api(const py::object& url, const py::object& method, const py::object& data,
                      const py::object& files, const py::object& timeout);

// ---- branches ----

// Lifecycle and configuration names bound by the group before it dispatches.
struct Bound {
  py::object start_server, stop_server, restart_server, get_status, upgrade_server,
      get_installed_version, find_all_servers, print_server_table, get_config_dir;
};

void cmd_server(const py::object& args);
void server_status(const py::object& args, const Bound& b);
void server_token(const py::object& args);
void server_logs(const py::object& args, const Bound& b);

// The API commands: true when everything asked for was done, false after a failure (already
// reported on standard error).
bool cmd_server_detect(const py::object& args);
bool cmd_server_health(const py::object& args);
bool cmd_server_mmc(const py::object& args);
bool cmd_server_region(const py::object& args);

}  // namespace zv::cli::server
