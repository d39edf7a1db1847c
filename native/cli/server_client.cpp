// The small HTTP client through which the API sub-commands talk to a running server: the
// base address from --host/--port, and one request with the parsed JSON answer.

#include <string>
#include <utility>

#include "cli/server_commands.h"

namespace zv::cli::server {

namespace {

constexpr const char* kDefaultHost = "127.0.0.1";
constexpr int kDefaultPort = 8000;

// Whether the URL's host is this machine: a loopback name or address, or the wildcard address
// (a connection to 0.0.0.0 or :: reaches the local machine).
bool is_loopback_host(const py::object& url) {
  py::object host = py::module_::import("urllib.parse").attr("urlsplit")(url).attr("hostname");
  if (host.is_none()) return false;
  std::string h = py::str(host).cast<std::string>();
  if (h == "localhost") return true;
  try {
    py::object ip = py::module_::import("ipaddress").attr("ip_address")(host);
    return truthy(ip.attr("is_loopback")) || truthy(ip.attr("is_unspecified"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  return false;
}

// A redirect would carry the token header to wherever the answer points; no route of the
// server redirects, so a 3xx answer is reported as an HTTP error instead of being followed.
py::object no_redirect_handler() {
  py::module_ ur = py::module_::import("urllib.request");
  py::dict body;
  body["redirect_request"] = py::cpp_function([](py::args) { return py::none(); });
  py::object cls = py::module_::import("builtins")
                       .attr("type")("_NoRedirect", py::make_tuple(ur.attr("HTTPRedirectHandler")),
                                     body);
  return cls();
}

py::bytes utf8(const py::handle& value) {
  return py::str(value).attr("encode")("utf-8").cast<py::bytes>();
}

std::string raw(const py::bytes& b) { return std::string(b); }

// A name inside a quoted header parameter, percent-encoded the way browsers send file names:
// quotes, backslashes, control characters (CR and LF among them), "%" itself and every
// non-ASCII byte, so that no name can end the parameter, the header or the part.
std::string header_param(const py::handle& value) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : raw(utf8(value))) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string file_content(const py::handle& content) {
  if (py::isinstance<py::bytes>(content)) {
    return std::string(py::reinterpret_borrow<py::bytes>(content));
  }
  if (PyByteArray_Check(content.ptr()) || PyMemoryView_Check(content.ptr())) {
    return std::string(py::bytes(py::module_::import("builtins").attr("bytes")(content)));
  }
  throw py::type_error("file content must be bytes");
}

// The multipart/form-data body: the file parts, then the plain fields, then the closing line.
std::string multipart_body(const std::string& boundary, const py::object& files,
                           const py::object& data) {
  std::string body;
  const std::string delim = "--" + boundary + "\r\n";
  for (auto item : py::dict(files)) {
    py::object value = py::reinterpret_borrow<py::object>(item.second);
    if (!PySequence_Check(value.ptr()) || py::isinstance<py::str>(value) ||
        py::isinstance<py::bytes>(value) || py::len(value) != 3) {
      throw py::value_error("files entries must be (filename, content, content_type) triples");
    }
    py::sequence triple = value.cast<py::sequence>();
    body += delim;
    body += "Content-Disposition: form-data; name=\"" + header_param(item.first) +
            "\"; filename=\"" + header_param(triple[0]) + "\"\r\n";
    body += "Content-Type: " + header_param(triple[2]) + "\r\n\r\n";
    body += file_content(triple[1]);
    body += "\r\n";
  }
  if (truthy(data)) {
    for (auto item : py::dict(data)) {
      body += delim;
      body += "Content-Disposition: form-data; name=\"" + header_param(item.first) +
              "\"\r\n\r\n";
      body += raw(utf8(item.second)) + "\r\n";
    }
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

// The token the user gave explicitly: ZENTROVA_ANPR_API_TOKEN, trimmed, when not empty.
py::object explicit_token() {
  py::object value = py::module_::import("os").attr("environ").attr("get")(
      "ZENTROVA_ANPR_API_TOKEN", "");
  py::object trimmed = value.attr("strip")();
  return truthy(trimmed) ? trimmed : py::none();
}

// The token to send to `url`, read afresh. The stored local token goes only to this machine;
// another host gets a token only when the user supplied one. Any failure means no token.
py::object token_for(const py::object& url) {
  if (!is_loopback_host(url)) return explicit_token();
  try {
    py::object token =
        py::module_::import("zentrova_anpr.zentrova_anpr_server_config").attr("local_api_token")();
    if (truthy(token)) return token;
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
  }
  return py::none();
}

// Longest error body read for its `detail`; a refusal explains itself in a few lines.
constexpr Py_ssize_t kDetailBytes = 64 * 1024;

// The `detail` of an error answer as one line of text, stored on the error as `zv_detail`
// (absent when the body is not JSON or has none). The answer is closed in every case.
void keep_error_detail(const py::object& error) {
  try {
    py::object body = error.attr("read")(kDetailBytes);
    py::object answer = py::module_::import("json").attr("loads")(body);
    py::object detail = py::isinstance<py::dict>(answer) ? answer.attr("get")("detail")
                                                         : py::object(py::none());
    if (!detail.is_none()) {
      py::str text = py::isinstance<py::str>(detail)
                         ? py::str(detail)
                         : py::str(py::module_::import("json").attr("dumps")(detail));
      error.attr("zv_detail") = py::str(" ").attr("join")(text.attr("split")());
    }
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
  }
  try {
    error.attr("close")();
  } catch (py::error_already_set&) {
  }
}

}  // namespace

py::str failure_text(const py::error_already_set& e, const py::object& url) {
  py::module_ errors = py::module_::import("urllib.error");
  if (e.matches(errors.attr("HTTPError"))) {
    py::object error = e.value();
    py::str text = py::str("HTTP {} {}").format(error.attr("code"), error.attr("reason"));
    py::object detail = py::getattr(error, "zv_detail", py::none());
    if (truthy(detail)) text = py::str("{}: {}").format(text, detail);
    if (py::object(error.attr("code")).equal(py::int_(401)) && !is_loopback_host(url)) {
      // The stored token never leaves this machine; another host needs one given explicitly.
      const char* hint = explicit_token().is_none()
                             ? " (a server on another host needs its API token in "
                               "ZENTROVA_ANPR_API_TOKEN)"
                             : " (the token in ZENTROVA_ANPR_API_TOKEN was refused)";
      text = py::str(text + py::str(hint));
    }
    return text;
  }
  if (e.matches(errors.attr("URLError"))) {
    return py::str("server not reachable ({})").format(e.value().attr("reason"));
  }
  return error_text(e);
}

bool refused(const py::error_already_set& e) {
  return e.matches(py::module_::import("urllib.error").attr("HTTPError"));
}

py::object fetch_json(const py::object& request, const py::object& timeout) {
  py::module_ ur = py::module_::import("urllib.request");
  py::list handlers;
  handlers.append(no_redirect_handler());
  if (is_loopback_host(request.attr("full_url"))) {
    handlers.append(ur.attr("ProxyHandler")(py::dict()));
  }
  py::object opener = ur.attr("build_opener")(*handlers);
  py::object answer;
  try {
    answer = opener.attr("open")(request, py::arg("timeout") = timeout);
  } catch (py::error_already_set& e) {
    // An error status carries the open answer: keep the server's reason, then release its
    // connection now, not at collection.
    if (e.matches(py::module_::import("urllib.error").attr("HTTPError"))) {
      keep_error_detail(e.value());
    }
    throw;
  }
  return py::module_::import("json").attr("loads")(zv::py::read_then_close(answer));
}

std::pair<py::object, py::object> server_address(const py::object& args) {
  py::object host = attr_or(args, "host", py::none());
  py::object port = attr_or(args, "port", py::none());
  // Then the server that `server start` recorded, then the configuration: the command talks
  // to the server the user started, wherever that listens.
  auto fill = [&](const py::object& from) {
    if (!py::isinstance<py::dict>(from)) return;
    py::object h = from.attr("get")("host");
    py::object p = from.attr("get")("port");
    // A wildcard bind address is reached through loopback.
    if (py::isinstance<py::str>(h)) {
      std::string t = h.cast<std::string>();
      if (t == "0.0.0.0" || t == "::" || t.empty()) h = py::str(kDefaultHost);
    }
    if (!truthy(host) && truthy(h)) host = h;
    if (!truthy(port) && truthy(p)) port = p;
  };
  if (!truthy(host) || !truthy(port)) {
    try {
      fill(import_from("zentrova_anpr.zentrova_anpr_server_daemon", "_recorded_server")());
    } catch (py::error_already_set& e) {
      // Without the lifecycle manager there is no record to follow.
      if (!is_ordinary(e)) throw;
    }
  }
  if (!truthy(host) || !truthy(port)) {
    // A configuration that cannot be used is reported, not replaced by the defaults.
    py::object config = import_from("zentrova_anpr.zentrova_anpr_server_config", "load_config")();
    fill(py::object(config.attr("get")("server")));
  }
  if (!truthy(host)) host = py::str(kDefaultHost);
  if (!truthy(port)) port = py::int_(kDefaultPort);
  return {host, port};
}

py::str server_base_url(const py::object& args) {
  auto [host, port] = server_address(args);
  return py::str("http://{}:{}").format(host, port);
}

py::object server_api(const py::object& url, const py::object& method, const py::object& data,
                      const py::object& files, const py::object& timeout) {
  py::module_ ur = py::module_::import("urllib.request");
  py::object request;
  if (truthy(files)) {
    // Same boundary for two calls in one millisecond; it is never checked against the content.
    py::object now = py::module_::import("time").attr("time")();
    py::object ms = py::module_::import("builtins").attr("int")(now * py::int_(1000));
    std::string boundary = "----Boundary" + py::str(ms).cast<std::string>();
    std::string body = multipart_body(boundary, files, data);
    request =
        ur.attr("Request")(url, py::arg("data") = py::bytes(body), py::arg("method") = "POST");
    request.attr("add_header")("Content-Type", "multipart/form-data; boundary=" + boundary);
  } else if (truthy(data) && py::isinstance<py::str>(method) &&
             (method.cast<std::string>() == "POST" || method.cast<std::string>() == "PUT")) {
    py::object body = py::module_::import("json").attr("dumps")(data).attr("encode")("utf-8");
    request = ur.attr("Request")(url, py::arg("data") = body, py::arg("method") = method);
    request.attr("add_header")("Content-Type", "application/json");
  } else {
    request = ur.attr("Request")(url, py::arg("method") = method);
  }
  py::object token = token_for(url);
  if (!token.is_none()) request.attr("add_header")("X-ZV-ANPR-Token", token);
  return fetch_json(request, timeout);
}

}  // namespace zv::cli::server
