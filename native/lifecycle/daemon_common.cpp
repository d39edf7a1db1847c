// Helpers shared by the lifecycle manager's functions.

#include "lifecycle/daemon_common.h"

#include <utility>

namespace zv::daemon {

namespace {
// Plain text, not a Python object: nothing here outlives the interpreter.
std::string& module_name() {
  static std::string name = "zentrova_anpr.zentrova_anpr_server_daemon";
  return name;
}
}  // namespace

void set_module_name(std::string name) { module_name() = std::move(name); }

py::object module_attr(const char* name) {
  return py::module_::import(module_name().c_str()).attr(name);
}

std::string text(const py::handle& value) { return py::str(value).cast<std::string>(); }

void say(const std::string& line) { py::print(line); }

void say_part(const std::string& part) {
  py::print(part, py::arg("end") = "", py::arg("flush") = true);
}

void pause(double seconds) { py::module_::import("time").attr("sleep")(seconds); }

double clock_now() { return py::module_::import("time").attr("monotonic")().cast<double>(); }

bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

bool truthy(const py::handle& value) {
  int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

bool on_windows() {
  return text(py::module_::import("platform").attr("system")()) == "Windows";
}

py::object http_get_json(const std::string& url, double timeout) {
  py::module_ request = py::module_::import("urllib.request");
  // Loopback probes must not go through a proxy configured for the outside world.
  py::object opener = request.attr("build_opener")(request.attr("ProxyHandler")(py::dict()));
  py::object response = opener.attr("open")(url, py::arg("timeout") = timeout);
  py::object body;
  try {
    body = response.attr("read")();
  } catch (...) {
    response.attr("close")();
    throw;
  }
  response.attr("close")();
  return py::module_::import("json").attr("loads")(body);
}

std::string health_url(const py::handle& host, const py::handle& port) {
  return "http://" + text(host) + ":" + text(port) + "/api/health";
}

py::object member(const py::handle& answer, const char* key) {
  if (!py::isinstance<py::dict>(answer)) return py::none();
  py::dict d = py::reinterpret_borrow<py::dict>(answer);
  if (!d.contains(key)) return py::none();
  return d[key];
}

}  // namespace zv::daemon
