#pragma once
// Helpers shared by the process side of the lifecycle manager: module lookups at call time,
// running the operating system's tools, line and field parsing, console lines, the pid file
// and the loopback health request.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::daemon::procs {

namespace py = pybind11;

// Records the name the module was imported under (plain text, nothing that outlives the
// interpreter).
void set_module_name(std::string name);

// The module attribute `name`, looked up when called, so that a function replaced on the
// module (by the other half of the module, a caller or a test) is the one that runs.
py::object module_attr(const char* name);

// platform.system(), read on every call.
std::string os_name();
bool on_windows();

// True for ordinary errors (Exception), false for KeyboardInterrupt, SystemExit and the like.
bool is_exception(const py::error_already_set& e);
bool is_os_error(const py::error_already_set& e);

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

// print(text) through the host, so redirections of sys.stdout see it.
void say(const std::string& text);
// str(obj) as UTF-8 text.
std::string text_of(const py::handle& obj);
// time.sleep(seconds): looked up at call time, interruptible with Ctrl+C.
void pause(double seconds);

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
// Removes the pid file; a missing file is fine, any other failure is raised.
void remove_pid_file();

// GET http://host:port/api/health without a token or proxy, read whole and decoded as JSON.
// Raises on any failure. An IPv6 literal host is written in brackets.
py::object fetch_health(const py::handle& host, const py::handle& port, double timeout);

// Truth value by the host's rules; errors propagate.
bool truthy(const py::handle& value);

}  // namespace zv::daemon::procs
