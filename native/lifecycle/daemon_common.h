#pragma once
// Helpers of the lifecycle manager, shared by both halves of the module: module lookups at call
// time, console lines, pauses and clocks, running the operating system's tools, line and field
// parsing, the pid file and the loopback health request.
//
// Every name of the module is reached through the module object at call time, so that a
// function a caller or a test replaces there is the one that runs. Printing goes through the
// host's print (tests and the console program see sys.stdout as it is at the time), and pauses
// and clocks go through the host's time module, so Ctrl+C interrupts a wait.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/pycalls.h"

namespace zv::daemon {

namespace py = pybind11;

// The module as it was imported; its name is recorded while the module loads.
inline zv::py::ModuleRef this_module{"zentrova_anpr.zentrova_anpr_server_daemon"};

// The module attribute `name`, looked up now.
inline py::object module_attr(const char* name) { return this_module.attr(name); }

// Truth value by the host's rules; ordinary errors (Exception) and OSError.
using zv::py::is_ordinary;
using zv::py::is_os_error;
using zv::py::truthy;

// str(value) as UTF-8 text.
std::string text(const py::handle& value);

// print(line) / print(part, end="", flush=True).
void say(const std::string& line);
// print(line, file=sys.stderr): a failure or a refusal, which the console reports as an error.
void say_error(const std::string& line);
void say_part(const std::string& part);

// time.sleep(seconds) and time.monotonic().
void pause(double seconds);
double clock_now();

// platform.system(), read on every call.
std::string os_name();
bool on_windows();

// GET `url` without a token and without any proxy, with `timeout` seconds for connecting and for
// each read; returns the body decoded as JSON. Any failure (connection, time-out, HTTP error
// status, undecodable body) raises.
py::object http_get_json(const std::string& url, double timeout);

// "http://" + host + ":" + port + "/api/health", both written as str() gives them; an IPv6
// literal host is written in brackets.
std::string health_url(const py::handle& host, const py::handle& port);

// GET health_url(host, port) as http_get_json does.
py::object fetch_health(const py::handle& host, const py::handle& port, double timeout);

// The health answer's member `key` when `answer` is a dict holding it, else None.
py::object member(const py::handle& answer, const char* key);

struct ToolRun {
  int returncode = 0;
  std::string out;  // standard output as text; standard error is discarded
};

// Runs `argv` (no shell; the program is looked up on the executable search path at the time
// of the call), stdin closed, both streams captured. `timeout` <= 0 waits without limit.
// `lenient` decodes undecodable bytes as replacement characters instead of failing.
// Raises the host's error (OSError for a program that cannot be started, TimeoutExpired,
// UnicodeDecodeError).
ToolRun run_tool(const std::vector<std::string>& argv, double timeout, bool lenient);

// Lines of a text, split at line ends (the last line needs none).
std::vector<std::string> split_lines(const std::string& text);
// Fields of a line, split at runs of white space.
std::vector<std::string> split_fields(std::string_view line);

// A base-10 integer written the way int() accepts it from ASCII text (white space around,
// optional sign, underscores between digits); none when the text is not one or does not fit.
std::optional<long long> parse_int(std::string_view text);
// The port of an address field: the text after its last colon as an integer; none when the
// field has no colon or the text is not an integer.
std::optional<long long> port_of(const std::string& field);

// pathlib.Path(p).
py::object path_of(const py::object& p);

// The pid file's path from get_pid_file().
py::object pid_file();
// What the pid file holds: whole text, white space trimmed, parsed as a base-10 integer.
// `pid` is none when the file is missing, unreadable or not an integer; `unusable` tells the
// last two apart from a missing file.
struct PidFileRead {
  std::optional<long long> pid;
  bool unusable = false;
};
PidFileRead read_pid_file();
// Removes the pid file and the address record beside it; a missing file is fine, any other
// failure is raised.
void remove_pid_file();

// The address record "server.address" beside the pid file: where the background server that
// the pid file names listens, as JSON {"pid": ..., "host": ..., "port": ...}. The pid file
// keeps its one-number format for every reader; the record is written and removed with it.
py::object address_file();
// Writes the pid file and the record of the server `pid` listening on host:port.
void record_server(const py::handle& pid, const py::handle& host, const py::handle& port);
// The record as a dict (pid, host, port) when it is readable and names the pid that the pid
// file holds; None otherwise. Liveness is not tested here.
py::object read_record();

}  // namespace zv::daemon
