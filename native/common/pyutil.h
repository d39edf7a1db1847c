#pragma once
// Small Python-facing helpers shared by the modules: environment-driven verbosity, tagged
// console lines, and raising the exact exception classes the API promises.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>

namespace zv::py {

namespace pyb = pybind11;

// Integer value of ZENTROVA_VERBOSE read the way Python's int() reads text (surrounding white
// space allowed); unset or not an integer gives 0. A value outside the 32-bit signed range
// raises OverflowError. Needs the GIL.
int verbose_level();

// Prints ESC[<color>m + tag + message + ESC[0m on standard output through Python's print, so
// redirections of sys.stdout see it. Needs the GIL.
void print_tagged(const char* color, const std::string& tag, const std::string& message);

// Raises `exc_type(message)` with neither __cause__ nor __context__ set, for errors that
// replace an earlier one without chaining to it. Call it inside a catch block.
[[noreturn]] void raise_unchained(PyObject* exc_type, const std::string& message);

// `value` with every float that is NaN or infinite, inside dicts and lists too, replaced by None
// (containers are changed in place). JSON has no such numbers: answers that carried them fail.
pyb::object finite_or_none(pyb::object value);

// Text of a Python exception value as str() gives it.
std::string exception_text(const pyb::error_already_set& e);

// Gives up the GIL for the rest of the scope only when the native work ahead is large enough
// (`values` elements touched). Under load a thread that gives the GIL up waits for it again
// behind every other thread that holds it, often for milliseconds; for a few microseconds of
// work (one plate's scores, one crop) keeping it costs the others less than that wait costs us.
class ReleaseGilFor {
 public:
  static constexpr std::size_t kWorthReleasing = std::size_t{1} << 16;
  explicit ReleaseGilFor(std::size_t values) {
    if (values >= kWorthReleasing) release_.emplace();
  }

 private:
  std::optional<pyb::gil_scoped_release> release_;
};

}  // namespace zv::py
