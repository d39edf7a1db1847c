// Helpers shared by the lifecycle manager's functions.

#include "lifecycle/daemon_common.h"

#include <cerrno>
#include <cstdlib>

namespace zv::daemon {

namespace {

// Besides the usual blanks this takes 0x1c to 0x1f, as Python's str.split() does.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
         c == '\x1c' || c == '\x1d' || c == '\x1e' || c == '\x1f';
}

// 0x1f is left out: it separates fields but does not end a line, as in Python's splitlines().
bool is_line_end(char c) {
  return c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' ||
         c == '\x1e';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string text(const py::handle& value) { return py::str(value).cast<std::string>(); }

void say(const std::string& line) { py::print(line); }

void say_error(const std::string& line) {
  py::print(line, py::arg("file") = py::module_::import("sys").attr("stderr"));
}

void say_part(const std::string& part) {
  // The flush shows the part at once, since text without a line end can stay in the buffer.
  py::print(part, py::arg("end") = "", py::arg("flush") = true);
}

void pause(double seconds) { py::module_::import("time").attr("sleep")(seconds); }

double clock_now() { return py::module_::import("time").attr("monotonic")().cast<double>(); }

std::string os_name() { return text(py::module_::import("platform").attr("system")()); }

bool on_windows() { return os_name() == "Windows"; }

py::object http_get_json(const std::string& url, double timeout) {
  py::module_ request = py::module_::import("urllib.request");
  // Loopback probes must not go through a proxy configured for the outside world.
  py::object opener = request.attr("build_opener")(request.attr("ProxyHandler")(py::dict()));
  py::object body = zv::py::read_then_close(opener.attr("open")(url, py::arg("timeout") = timeout));
  return py::module_::import("json").attr("loads")(body);
}

std::string health_url(const py::handle& host, const py::handle& port) {
  std::string h = text(host);
  // An IPv6 literal needs brackets in a URL; other hosts are written unchanged.
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  return "http://" + h + ":" + text(port) + "/api/health";
}

py::object fetch_health(const py::handle& host, const py::handle& port, double timeout) {
  return http_get_json(health_url(host, port), timeout);
}

py::object member(const py::handle& answer, const char* key) {
  // An answer of another shape, such as a JSON list, counts as lacking the key; a stored null
  // looks the same as a missing one.
  if (!py::isinstance<py::dict>(answer)) return py::none();
  py::dict d = py::reinterpret_borrow<py::dict>(answer);
  if (!d.contains(key)) return py::none();
  return d[key];
}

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
  // check is not passed, so a non-zero exit status raises nothing and reaches the caller in
  // returncode.
  py::object done = subprocess.attr("run")(args, **kw);
  ToolRun run;
  run.returncode = done.attr("returncode").cast<int>();
  py::object out = done.attr("stdout");
  if (!out.is_none()) run.out = out.cast<std::string>();
  return run;
}

// For example, "a\r\n\nb" gives "a", "" and "b"; a line end at the very end adds no empty line.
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
    // White space at the end of the line leaves start equal to i, so no empty field is added.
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
  // Digits at both ends rule out "_1", "1_" and "+-5", and they keep t[i + 1] below within range,
  // since an underscore cannot be last.
  if (t.empty() || !is_digit(t.front()) || !is_digit(t.back())) return std::nullopt;
  std::string digits;
  // "1_000" collects "1000", while "1__0" fails because the character after the first underscore
  // is not a digit.
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (is_digit(t[i])) {
      digits.push_back(t[i]);
    } else if (t[i] == '_' && is_digit(t[i + 1])) {
      // A single underscore between digits, as int() allows; the last character is a digit.
    } else {
      return std::nullopt;
    }
  }
  // strtoll does not clear errno on success, so a value left by an earlier call would look like an
  // overflow.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(digits.c_str(), &end, 10);
  if (errno == ERANGE || end == nullptr || *end != '\0') return std::nullopt;
  // v was parsed without its sign and is not negative, so negating it cannot overflow.
  return negative ? -v : v;
}

std::optional<long long> port_of(const std::string& field) {
  std::size_t colon = field.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return parse_int(std::string_view(field).substr(colon + 1));
}

py::object path_of(const py::object& p) { return py::module_::import("pathlib").attr("Path")(p); }

py::object pid_file() { return module_attr("get_pid_file")(); }

PidFileRead read_pid_file() {
  py::object path = path_of(pid_file());
  PidFileRead read;
  try {
    // A missing file returns here with unusable still false; an error while reading goes on to the
    // end, where the empty pid sets it.
    if (!path.attr("exists")().cast<bool>()) return read;
    std::string text = path.attr("read_text")().cast<std::string>();
    read.pid = parse_int(text);
  } catch (py::error_already_set& e) {
    // Exceptions outside Python's Exception class, such as KeyboardInterrupt, are passed on.
    if (!is_ordinary(e)) throw;
  }
  read.unusable = !read.pid.has_value();
  return read;
}

void remove_pid_file() {
  // The pid file goes first: if the second removal fails, read_record ignores the leftover record
  // because it finds no pid.
  path_of(pid_file()).attr("unlink")(py::arg("missing_ok") = true);
  address_file().attr("unlink")(py::arg("missing_ok") = true);
}

py::object address_file() { return path_of(pid_file()).attr("with_name")("server.address"); }

void record_server(const py::handle& pid, const py::handle& host, const py::handle& port) {
  // Between the two writes an older record may still be there; read_record returns None for it as
  // long as its pid differs from the new one.
  path_of(pid_file()).attr("write_text")(py::str(pid));
  py::dict record;
  record["pid"] = pid;
  record["host"] = host;
  record["port"] = port;
  address_file().attr("write_text")(py::module_::import("json").attr("dumps")(record));
}

py::object read_record() {
  PidFileRead held = read_pid_file();
  if (!held.pid) return py::none();
  try {
    py::object file = address_file();
    if (!truthy(file.attr("exists")())) return py::none();
    py::object record = py::module_::import("json").attr("loads")(file.attr("read_text")());
    if (!py::isinstance<py::dict>(record)) return py::none();
    // get() gives None for a missing member, which the type checks below turn into a None result.
    py::object pid = record.attr("get")("pid");
    py::object host = record.attr("get")("host");
    py::object port = record.attr("get")("port");
    // A record left from an earlier server does not describe the one in the pid file.
    if (!PyLong_Check(pid.ptr()) || !pid.equal(py::int_(*held.pid))) return py::none();
    if (!py::isinstance<py::str>(host) || !PyLong_Check(port.ptr())) return py::none();
    return record;
  } catch (py::error_already_set& e) {
    // Malformed JSON or a failed read counts as having no record.
    if (!is_ordinary(e)) throw;
  }
  return py::none();
}


}  // namespace zv::daemon
