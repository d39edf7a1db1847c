/*
 * Wraps the Python C API and builtins so that command code can format, compare, print and raise by
 * Python's own rules. say() picks its stream from one process-wide flag that ReportOnStderr
 * switches, while warn() uses standard error whatever the flag holds. Python failures leave as
 * error_already_set.
 */
#include "cli/cli_support.h"

namespace zv::cli {

py::str error_text(const py::error_already_set& e) { return py::str(e.value()); }

py::str format_value(const py::handle& value, const char* pattern) {
  return py::module_::import("builtins").attr("format")(value, pattern);
}

namespace entry {

bool compare(const py::handle& a, const py::handle& b, int op) {
  // The call answers 1, 0 or -1; -1 means a Python exception is already pending, which the throw
  // takes over.
  int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

namespace {
bool g_report_on_stderr = false;
}  // namespace

// The earlier setting is kept and put back, so nested objects must end in reverse order of
// creation.
ReportOnStderr::ReportOnStderr(bool on) : before_(g_report_on_stderr) { g_report_on_stderr = on; }
ReportOnStderr::~ReportOnStderr() { g_report_on_stderr = before_; }

void say(const py::handle& text, const char* end) {
  // Flushed, so a line begun before a slow step (a model load) shows at once.
  if (g_report_on_stderr) {
    py::print(text, py::arg("end") = end, py::arg("flush") = true,
              py::arg("file") = py::module_::import("sys").attr("stderr"));
    return;
  }
  py::print(text, py::arg("end") = end, py::arg("flush") = true);
}

void say(const std::string& text, const char* end) { say(py::str(text), end); }

void warn(const py::handle& text) {
  py::print(text, py::arg("file") = py::module_::import("sys").attr("stderr"),
            py::arg("flush") = true);
}

void warn(const std::string& text) { warn(py::str(text)); }

bool is_broken_pipe(const py::error_already_set& e) { return e.matches(PyExc_BrokenPipeError); }

[[noreturn]] void exit_with(int status) {
  PyErr_SetObject(PyExc_SystemExit, py::int_(status).ptr());
  throw py::error_already_set();
}

[[noreturn]] void raise_value_error(const py::handle& text) {
  PyObject* exc = PyObject_CallOneArg(PyExc_ValueError, text.ptr());
  if (exc == nullptr) throw py::error_already_set();
  PyException_SetCause(exc, nullptr);
  PyException_SetContext(exc, nullptr);
  PyErr_SetObject(PyExc_ValueError, exc);
  // PyErr_SetObject holds its own reference, so the one from the constructor call is released
  // here.
  Py_DECREF(exc);
  throw py::error_already_set();
}

}  // namespace entry

}  // namespace zv::cli
