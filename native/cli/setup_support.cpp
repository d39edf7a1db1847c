/*
 * Builds the commands' messages, starts child interpreters and trims what they print. A message is
 * gathered piece by piece in a `Text`, joined once and handed to `say` or `warn`. A check goes
 * from `run_python` through `safe_interpreter` to `run_child`, and its output can then be cut down
 * with `stripped`, `last_line` and `head`.
 */
#include "cli/setup_support.h"

namespace zv::cli::setup {

using namespace pybind11::literals;

Text& Text::operator<<(const char* s) {
  parts_.append(py::str(s));
  return *this;
}

Text& Text::operator<<(const std::string& s) {
  // Decoded strictly: bytes that are not UTF-8 throw here, so outside texts belong in the handle
  // overload.
  parts_.append(py::str(s));
  return *this;
}

Text& Text::operator<<(py::handle obj) {
  parts_.append(py::str(obj));
  return *this;
}

Text& Text::operator<<(long long n) {
  parts_.append(py::str(py::int_(n)));
  return *this;
}

py::str Text::str() const { return py::str("").attr("join")(parts_); }

void say(const Text& text) { say(text.str()); }

void warn(const Text& text) { warn(text.str()); }

// `n` must not be negative: the cast would turn it into a huge length and the constructor would
// throw.
std::string rule(char c, int n) { return std::string(static_cast<size_t>(n), c); }

py::object arg_or(const py::object& args, const char* name, py::object fallback) {
  return py::getattr(args, name, fallback);
}

std::vector<py::object> import_names(const char* module,
                                     std::initializer_list<const char*> names) {
  std::vector<py::object> bound;
  bound.reserve(names.size());
  for (const char* name : names) bound.push_back(import_from(module, name));
  return bound;
}

py::object interpreter() { return py::module_::import("sys").attr("executable"); }

ChildResult run_child(const py::list& argv) {
  py::object run = py::module_::import("subprocess").attr("run");
  py::object done =
      run(argv, "capture_output"_a = true, "text"_a = true, "errors"_a = "replace");
  ChildResult result;
  // Signed, because on POSIX a child killed by a signal reports its negative number, such as -9
  // for SIGKILL.
  result.returncode = done.attr("returncode").cast<long long>();
  py::object out = done.attr("stdout");
  py::object err = done.attr("stderr");
  result.out = out.is_none() ? py::str("") : py::str(out);
  result.err = err.is_none() ? py::str("") : py::str(err);
  return result;
}

py::list safe_interpreter() {
  py::list argv;
  argv.append(interpreter());
  argv.append("-P");
  return argv;
}

ChildResult run_python(const char* program) {
  py::list argv = safe_interpreter();
  argv.append("-c");
  argv.append(program);
  return run_child(argv);
}

py::str stripped(const py::handle& s) { return s.attr("strip")(); }

py::str head(const py::handle& s, long long n) {
  return py::str(s)[py::slice(0, static_cast<py::ssize_t>(n), 1)];
}

py::str last_line(const py::handle& s) {
  py::list lines = py::str(s).attr("splitlines")();
  // A trailing newline adds no line, but a blank last line counts, so callers strip first.
  if (lines.empty()) return py::str("");
  return lines[lines.size() - 1];
}

}  // namespace zv::cli::setup
