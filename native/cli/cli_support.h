#pragma once
// Small bridges to the host runtime shared by the entry, reading and report commands.

#include <pybind11/pybind11.h>

#include <string>

namespace zv::cli::entry {

namespace py = pybind11;

// Records the name the module was imported under, so that functions call each other (and the
// commands of the other halves) through the module namespace: a name replaced there by a caller
// or a test is the one that runs.
void set_module_name(std::string name);

// The module attribute `name`, looked up at the time of the call.
py::object module_attr(const char* name);

// True when `e` is an ordinary error: an Exception, not KeyboardInterrupt or SystemExit.
bool is_ordinary(const py::error_already_set& e);

// Truth value by the host's rules; errors propagate.
bool truthy(const py::handle& value);

// Rich comparison `a <op> b` by the host's rules (Py_GE, Py_GT, ...); errors propagate.
bool compare(const py::handle& a, const py::handle& b, int op);

// print(text) on the host's current standard output; `end` replaces the line break.
void say(const py::handle& text, const char* end = "\n");
void say(const std::string& text, const char* end = "\n");

// Raises SystemExit(status) as the host's sys.exit does.
[[noreturn]] void exit_with(int status);

// Raises ValueError(text), chained to nothing.
[[noreturn]] void raise_value_error(const py::handle& text);

// format(value, spec), e.g. ".2f".
py::str format_value(const py::handle& value, const char* spec);

}  // namespace zv::cli::entry
