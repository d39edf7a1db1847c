#pragma once
// Small bridges to the host runtime. The first group is shared by all three parts of the
// console module (entry, set-up commands, `server` group); the second by the entry, reading
// and report commands.

#include <pybind11/pybind11.h>

#include <string>

#include "common/pycalls.h"

namespace zv::cli {

namespace py = pybind11;

// The module as it was imported; its name is recorded while the module loads. Functions call
// each other (and the commands of the other parts) through the module namespace: a name
// replaced there by a caller or a test is the one that runs.
inline zv::py::ModuleRef this_module{"zentrova_anpr.zentrova_anpr_cli"};

// The module attribute `name`, looked up at the time of the call.
inline py::object module_attr(const char* name) { return this_module.attr(name); }

// Truth value by the host's rules; ordinary errors (an Exception, not KeyboardInterrupt or
// SystemExit); `from <module> import <name>`.
using zv::py::import_from;
using zv::py::is_ordinary;
using zv::py::truthy;

// str() of the error's value.
py::str error_text(const py::error_already_set& e);

// format(value, pattern), e.g. ".2f": fixed decimals rounded half to even; fails on text.
py::str format_value(const py::handle& value, const char* pattern);

namespace entry {

// Rich comparison `a <op> b` by the host's rules (Py_GE, Py_GT, ...); errors propagate.
bool compare(const py::handle& a, const py::handle& b, int op);

// print(text) on the host's current standard output; `end` replaces the line break.
void say(const py::handle& text, const char* end = "\n");
void say(const std::string& text, const char* end = "\n");

// While one lives (and `on`), say() writes to standard error: standard output then carries
// data only, such as JSON results written to "-".
class ReportOnStderr {
 public:
  explicit ReportOnStderr(bool on);
  ~ReportOnStderr();
  ReportOnStderr(const ReportOnStderr&) = delete;
  ReportOnStderr& operator=(const ReportOnStderr&) = delete;

 private:
  bool before_;
};

// The same on the host's current standard error: failures and notes, so that the plate lines
// on standard output stay clean for a pipe.
void warn(const py::handle& text);
void warn(const std::string& text);

// A write to a closed pipe (`zv-anpr ... | head`): it ends the run quietly, never as a failure
// of one image.
bool is_broken_pipe(const py::error_already_set& e);

// Raises SystemExit(status) as the host's sys.exit does.
[[noreturn]] void exit_with(int status);

// Raises ValueError(text), chained to nothing.
[[noreturn]] void raise_value_error(const py::handle& text);

}  // namespace entry

}  // namespace zv::cli
