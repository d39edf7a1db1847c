#include "lifecycle/daemon_procs_support.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace zv::daemon::procs {

namespace {

std::string& module_name() {
  static std::string name = "zentrova_anpr.zentrova_anpr_server_daemon";
  return name;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
         c == '\x1c' || c == '\x1d' || c == '\x1e' || c == '\x1f';
}

bool is_line_end(char c) {
  return c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' ||
         c == '\x1e';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void set_module_name(std::string name) { module_name() = std::move(name); }

py::object module_attr(const char* name) {
  return py::module_::import(module_name().c_str()).attr(name);
}

std::string os_name() {
  return py::module_::import("platform").attr("system")().cast<std::string>();
}

bool on_windows() { return os_name() == "Windows"; }

bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

bool is_os_error(const py::error_already_set& e) { return e.matches(PyExc_OSError); }

ToolRun run_tool(const std::vector<std::string>& argv, double timeout, bool lenient) {
  py::module_ subprocess = py::module_::import("subprocess");
  py::list args;
  for (const auto& a : argv) args.append(a);
  py::dict kw;
  kw["stdin"] = subprocess.attr("DEVNULL");
  kw["stdout"] = subprocess.attr("PIPE");
  kw["stderr"] = subprocess.attr("DEVNULL");
  kw["text"] = true;
  if (lenient) kw["errors"] = "replace";
  if (timeout > 0) kw["timeout"] = timeout;
  py::object done = subprocess.attr("run")(args, **kw);
  ToolRun run;
  run.returncode = done.attr("returncode").cast<int>();
  py::object out = done.attr("stdout");
  if (!out.is_none()) run.out = out.cast<std::string>();
  return run;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_line_end(text[i])) {
      lines.emplace_back(text.substr(start, i - start));
      // "\r\n" is one line end.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::vector<std::string> split_fields(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) fields.emplace_back(line.substr(start, i - start));
  }
  return fields;
}

std::optional<long long> parse_int(std::string_view text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  std::string_view t = text.substr(b, e - b);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || !is_digit(t.front()) || !is_digit(t.back())) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (is_digit(t[i])) {
      digits.push_back(t[i]);
    } else if (t[i] == '_' && is_digit(t[i + 1])) {
      // A single underscore between digits, as int() allows; the last character is a digit.
    } else {
      return std::nullopt;
    }
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(digits.c_str(), &end, 10);
  if (errno == ERANGE || end == nullptr || *end != '\0') return std::nullopt;
  return negative ? -v : v;
}

std::optional<long long> port_of(const std::string& field) {
  std::size_t colon = field.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return parse_int(std::string_view(field).substr(colon + 1));
}

void say(const std::string& text) { py::print(py::str(text)); }

std::string text_of(const py::handle& obj) { return py::str(obj).cast<std::string>(); }

void pause(double seconds) { py::module_::import("time").attr("sleep")(seconds); }

py::object pid_file() { return module_attr("get_pid_file")(); }

PidFileRead read_pid_file() {
  py::object path = py::module_::import("pathlib").attr("Path")(pid_file());
  PidFileRead read;
  try {
    if (!path.attr("exists")().cast<bool>()) return read;
    std::string text = path.attr("read_text")().cast<std::string>();
    read.pid = parse_int(text);
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
  }
  read.unusable = !read.pid.has_value();
  return read;
}

void remove_pid_file() {
  py::module_::import("pathlib").attr("Path")(pid_file()).attr("unlink")(
      py::arg("missing_ok") = true);
}

py::object fetch_health(const py::handle& host, const py::handle& port, double timeout) {
  std::string h = text_of(host);
  // An IPv6 literal needs brackets in a URL; other hosts are written unchanged.
  if (h.find(':') != std::string::npos && (h.empty() || h.front() != '[')) h = "[" + h + "]";
  std::string url = "http://" + h + ":" + text_of(port) + "/api/health";
  py::module_ request = py::module_::import("urllib.request");
  // Loopback probes never go through a proxy from the environment.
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

bool truthy(const py::handle& value) {
  int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

}  // namespace zv::daemon::procs
