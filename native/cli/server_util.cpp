// Small Python helpers shared by the branches of the `server` command group.

#include "cli/server_commands.h"

namespace zv::cli::server {

// Bridges the `server` commands to Python for exiting, re-raising, default lookups and uptime
// text.
void fail() { entry::exit_with(1); }

// The bare `throw` re-raises the exception in flight, so call this only inside a catch block.
void rethrow_fatal(const py::error_already_set& e) {
  if (!is_ordinary(e) || entry::is_broken_pipe(e)) throw;
}

py::object get(const py::handle& mapping, const char* key, const py::object& dflt) {
  return mapping.attr("get")(key, dflt);
}

py::object attr_or(const py::handle& obj, const char* name, const py::object& dflt) {
  return py::module_::import("builtins").attr("getattr")(obj, name, dflt);
}

// Limits are tested before rounding: 59.7 gives 60s, not 1m; 5400 gives 1.5h.
py::object uptime_text(const py::object& seconds) {
  if (seconds < py::int_(60)) return format_value(seconds, ".0f") + py::str("s");
  if (seconds < py::int_(3600)) {
    return format_value(seconds / py::int_(60), ".0f") + py::str("m");
  }
  return format_value(seconds / py::int_(3600), ".1f") + py::str("h");
}

}  // namespace zv::cli::server
