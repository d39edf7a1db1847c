#pragma once
// Small helpers for the vehicle modules: argument checks that name the argument, the exact
// Python exception classes the API promises, and scrubbing of secrets from error texts.

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/pycalls.h"

namespace zv::vehicle {

namespace py = pybind11;

// Raises TypeError "<name> must be <what>, not <type>".
[[noreturn]] void raise_type(const char* name, const char* what, const py::handle& value);

// Raises `exc_type(message)` (FileNotFoundError, TimeoutError, ...).
[[noreturn]] void raise_exc(PyObject* exc_type, const std::string& message);

// True when `value` is None or a str.
bool is_text_or_none(const py::handle& value);

// True for a Python int that is not a bool.
bool is_whole_number(const py::handle& value);

// Python's round(x, ndigits): ties go to the even digit, as the stored durations require.
double py_round(double x, int ndigits);

// str(obj) as UTF-8 text; lone surrogates are written with backslash escapes.
std::string to_text(const py::handle& obj);

// Replaces every occurrence of each non-empty secret (at least 4 characters: shorter values
// would garble ordinary words) by "***".
std::string redact(std::string text, const std::vector<std::string>& secrets);

// Truth value by the host's rules; errors propagate.
using zv::py::truthy;

// Wall-clock seconds (time.time()) and monotonic seconds (time.perf_counter()).
double wall_seconds();
double perf_seconds();

}  // namespace zv::vehicle
