// Module set-up, the pid file and the launcher environment.

#include "lifecycle/daemon_common.h"
#include "lifecycle/daemon_start.h"

namespace zv::daemon {

void setup_module(py::module_& m) {
  py::module_ config = py::module_::import("zentrova_anpr.zentrova_anpr_server_config");
  m.attr("get_config_dir") = config.attr("get_config_dir");
  m.attr("load_config") = config.attr("load_config");
  // On Windows the console may use a code page that cannot show the status marks; UTF-8 with
  // backslash escapes for the rest keeps every print from failing.
  try {
    if (on_windows()) zv::py::utf8_console_streams();
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
  }
}

py::object get_pid_file() {
  py::object dir = path_of(module_attr("get_config_dir")());
  return dir.attr("__truediv__")("server.pid");
}

py::object read_our_pid() {
  py::object path = path_of(pid_file());
  try {
    if (!truthy(path.attr("exists")())) return py::none();
    py::object content = path.attr("read_text")().attr("strip")();
    return py::module_::import("builtins").attr("int")(content, 10);
  } catch (py::error_already_set& e) {
    // Unreadable or not a number: no pid, and nothing to report.
    if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError)) return py::none();
    throw;
  }
}

py::object recorded_server() {
  py::object record = read_record();
  if (record.is_none() || !truthy(module_attr("_is_process_alive")(record["pid"]))) {
    return py::none();
  }
  return record;
}

py::dict launcher_env() {
  py::dict env = py::dict(py::module_::import("os").attr("environ"));
  if (!env.contains("ZENTROVA_ANPR_STARTED_BY")) env["ZENTROVA_ANPR_STARTED_BY"] = "sdk-cli";
  return env;
}

}  // namespace zv::daemon
