#pragma once
// Helpers of the set-up commands (GPU information, GPU back-end switch and verification,
// vehicle-attribute set-up, switch and removal).
//
// Everything the commands print goes through Python's print, so redirections of sys.stdout
// and the console encoding apply. Texts that come from outside (paths, error messages, child
// output) stay Python objects: a path with bytes that are not UTF-8 must not break a report.
// Facilities that tests replace (subprocess.run, sys.executable, platform.system, input,
// importlib.metadata.distributions, ctypes.CDLL) are looked up on every call.

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_support.h"

namespace zv::cli::setup {

namespace py = pybind11;

// Status marks. The warning sign and the down arrow carry the emoji variation selector.
inline constexpr const char* kWarn = "\u26a0\ufe0f";
inline constexpr const char* kDown = "\u2b07\ufe0f";

// Appends pieces to one Python text: C++ texts are UTF-8, Python objects are taken as str().
class Text {
 public:
  Text() = default;
  Text& operator<<(const char* s);
  Text& operator<<(const std::string& s);
  Text& operator<<(py::handle obj);
  Text& operator<<(long long n);
  py::str str() const;

 private:
  py::list parts_;
};

// One line on standard output (a text beginning with "\n" is preceded by an empty line).
using entry::say;
void say(const Text& text);
// The same on standard error: failures.
using entry::warn;
void warn(const Text& text);
// "=" * 50 and friends.
std::string rule(char c, int n);

// getattr(args, name, fallback)
py::object arg_or(const py::object& args, const char* name, py::object fallback);

// `from <module> import <names>`: the bound objects in the order asked (see import_from).
std::vector<py::object> import_names(const char* module, std::initializer_list<const char*> names);

// The running interpreter's own executable, read from sys at call time.
py::object interpreter();

// A finished child process: its exit status and its captured output as text.
struct ChildResult {
  long long returncode = 0;
  py::str out;
  py::str err;
};

// Runs `argv` with subprocess.run, no time limit, output captured as text (bytes that are not
// valid in the locale's encoding are replaced instead of failing the command). A failure to
// start the program reaches the caller.
ChildResult run_child(const py::list& argv);
// <interpreter> -P: the start of every child interpreter's command line. `-P` keeps the working
// directory (and a script's directory) off the module path, so a file there named like a
// module the child imports (onnxruntime.py, json.py, pip/) is never run.
py::list safe_interpreter();
// <interpreter> -P -c <program>
ChildResult run_python(const char* program);

// s.strip()
py::str stripped(const py::handle& s);
// The first n characters of s.
py::str head(const py::handle& s, long long n);
// The last of s's lines; the empty text when s has none.
py::str last_line(const py::handle& s);

}  // namespace zv::cli::setup
