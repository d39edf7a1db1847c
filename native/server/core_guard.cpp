/*
 * Decides whether an HTTP or WebSocket request reaches the wrapped application; other ASGI scopes
 * pass untouched. call() turns the headers into a map, then tests Host, Origin and sign-in in that
 * order, and the first failure is answered through deny(). The sign-in verdict is stored in the
 * scope's state, where is_authed() finds it later. The token, its digest and the allowed origins
 * are fixed when the guard is built. The last function exposes the guard and its helpers to
 * Python.
 */
#include "server/core_guard.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <cctype>

#include "common/flow.h"
#include "server/core_module.h"

namespace zv::server {

namespace {

// Fixed text in front of the token in the session digest: 21 printable characters and a NUL.
const std::string kSessionPrefix("zentrova-anpr-session\0", 22);

const std::unordered_set<std::string> kLoopbackNames = {"127.0.0.1", "localhost", "::1"};
// Paths served without a sign-in, matched whole: /login is listed, /login/ is not. Host and Origin
// are still checked for them.
const std::unordered_set<std::string> kPublicPaths = {"/api/health", "/login", "/api/login",
                                                      "/favicon.ico", "/"};

bool is_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

std::string strip(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string rstrip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Header bytes are Latin-1; the rest of the guard works on UTF-8 text.
std::string latin1_to_utf8(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  // A byte from 0x80 up becomes two: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string text_or_empty(py::handle value) {
  if (value.is_none()) return "";
  return py::str(value).cast<std::string>();
}

std::string header(const AccessGuard::Headers& headers, const char* name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Names are lower-cased here, so lookups must use lower case; a header sent twice keeps its last
// value.
AccessGuard::Headers headers_of(py::handle scope) {
  AccessGuard::Headers out;
  py::object raw = py::reinterpret_borrow<py::dict>(scope).attr("get")("headers");
  if (raw.is_none()) return out;
  for (py::handle pair : raw) {
    py::sequence kv = py::reinterpret_borrow<py::sequence>(pair);
    std::string name = lower(py::bytes(kv[0]).cast<std::string>());
    out[name] = latin1_to_utf8(py::bytes(kv[1]).cast<std::string>());
  }
  return out;
}

// Whether the connection itself comes from this machine. A scope without a client address is a
// local socket (a Unix socket); a peer address must be loopback, also in its IPv4-mapped form.
bool peer_is_local(const py::dict& scope) {
  py::object client = scope.attr("get")("client");
  if (client.is_none()) return true;
  py::sequence pair = py::reinterpret_borrow<py::sequence>(client);
  if (py::len(pair) == 0 || pair[0].is_none()) return true;
  std::string host = lower(strip(text_of(pair[0])));
  if (starts_with(host, "::ffff:")) host = host.substr(7);
  return host == "::1" || starts_with(host, "127.");
}

}  // namespace

bool is_loopback_host(const std::string& host) {
  std::string h = lower(strip(host));
  return kLoopbackNames.count(h) > 0 || starts_with(h, "127.");
}

// Takes the port off a Host value: localhost:8000 gives localhost, [::1]:8000 gives ::1. Two or
// more colons without brackets mean a bare IPv6 address, so ::1 comes back whole. An unclosed
// bracket is returned as it is and matches no loopback name.
std::string host_only(const std::string& value) {
  std::string v = lower(strip(value));
  if (starts_with(v, "[")) {
    std::size_t close = v.find(']');
    if (close == std::string::npos) return v;
    return v.substr(1, close - 1);
  }
  if (std::count(v.begin(), v.end(), ':') == 1) return v.substr(0, v.find(':'));
  return v;
}

bool same(const std::string& a, const std::string& b) {
  // Constant time over the compared text: every byte is looked at, whatever differs first.
  std::size_t n = std::max(a.size(), b.size());
  // A length difference is recorded up front, because missing bytes count as 0 below and a text
  // ending in NULs would otherwise equal its shorter form.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

// Returns the first cookie of that name, or an empty text when it is absent or has no equals sign.
// Only the first equals sign splits: in "a=1; id=x=y" the value of id is x=y.
std::string cookie_value(const std::string& header_text, const std::string& name) {
  std::size_t start = 0;
  while (start <= header_text.size()) {
    std::size_t end = header_text.find(';', start);
    if (end == std::string::npos) end = header_text.size();
    std::string piece = strip(header_text.substr(start, end - start));
    std::size_t eq = piece.find('=');
    std::string key = eq == std::string::npos ? piece : piece.substr(0, eq);
    if (key == name) return eq == std::string::npos ? std::string() : piece.substr(eq + 1);
    start = end + 1;
  }
  return "";
}

// has_token() compares the session cookie with this digest, so changing the prefix or the token
// invalidates cookies made before.
std::string session_value(const std::string& token) {
  py::bytes data(kSessionPrefix + token);
  return py::module_::import("hashlib").attr("sha256")(data).attr("hexdigest")().cast<std::string>();
}

AccessGuard::AccessGuard(py::object app_, py::object bind_host, py::object token_,
                         py::object allowed_origins)
    : app(std::move(app_)) {
  loopback = is_loopback_host(text_or_empty(bind_host));
  // None and an empty token both mean no token; the session stays empty too, and has_token() then
  // admits nobody.
  token = py::bool_(token_) ? py::str(token_).cast<std::string>() : std::string();
  session = token.empty() ? std::string() : session_value(token);
  if (py::bool_(allowed_origins)) {
    for (py::handle o : allowed_origins) {
      // The same form call() gives the Origin header. Without it, an entry written with a final
      // slash or a capital would match no request.
      py::object t = py::str(o).attr("rstrip")("/").attr("lower")();
      allowed.insert(t.cast<std::string>());
    }
  }
}

// Accepts the token as a bearer credential or in its own header, or its digest in the session
// cookie. The two headers work for any method. A browser attaches cookies by itself, possibly to
// requests another site starts, so the cookie alone is enough only for the reading methods.
bool AccessGuard::has_token(const Headers& headers, const std::string& method) const {
  // same() calls two empty texts equal; without this test a request with no token header would
  // pass when no token is set.
  if (token.empty()) return false;
  std::string auth = header(headers, "authorization");
  if (starts_with(lower(auth), "bearer ") && same(strip(auth.substr(7)), token)) return true;
  if (same(header(headers, "x-zv-anpr-token"), token)) return true;
  std::string c = cookie_value(header(headers, "cookie"), kSessionCookie);
  if (!c.empty() && same(c, session)) {
    if (method == "GET" || method == "HEAD" || method == "OPTIONS") return true;
    // A cookie alone cannot change anything: the page must also send the marker header.
    return header(headers, "x-zv-anpr") == "1";
  }
  return false;
}

// Returns the awaitable that sends the refusal, so the caller must return or await it. A WebSocket
// is closed with 1008, policy violation, and status and message go unused; anything else gets the
// message as JSON under "detail".
py::object AccessGuard::deny(py::object scope, py::object send, int status,
                             const std::string& message) {
  py::dict s = py::reinterpret_borrow<py::dict>(scope);
  if (s.contains("type") && text_of(s["type"]) == "websocket") {
    py::dict close;
    close["type"] = "websocket.close";
    close["code"] = 1008;
    return flow::flow([send, close](py::object) {
      return flow::FlowStep::await(send(close),
                                   [](py::object) { return flow::FlowStep::finish(py::none()); });
    });
  }
  py::dict body_obj;
  body_obj["detail"] = message;
  std::string body = py::module_::import("json").attr("dumps")(body_obj).attr("encode")("utf-8")
                         .cast<std::string>();
  py::dict start;
  start["type"] = "http.response.start";
  start["status"] = status;
  py::list hdrs;
  hdrs.append(py::make_tuple(py::bytes("content-type"), py::bytes("application/json")));
  hdrs.append(py::make_tuple(py::bytes("content-length"), py::bytes(std::to_string(body.size()))));
  start["headers"] = hdrs;
  py::dict msg;
  msg["type"] = "http.response.body";
  msg["body"] = py::bytes(body);
  // The body goes out in the continuation of the first send, since ASGI wants the start message
  // before it.
  return flow::flow([send, start, msg](py::object) {
    return flow::FlowStep::await(send(start), [send, msg](py::object) {
      return flow::FlowStep::await(send(msg),
                                   [](py::object) { return flow::FlowStep::finish(py::none()); });
    });
  });
}

py::object AccessGuard::call(py::object scope, py::object receive, py::object send) {
  py::dict s = py::reinterpret_borrow<py::dict>(scope);
  std::string type = s.contains("type") ? text_of(s["type"]) : std::string();
  if (type != "http" && type != "websocket") return app(scope, receive, send);

  Headers headers = headers_of(scope);
  std::string host = header(headers, "host");
  bool has_origin = headers.count("origin") > 0;
  std::string method = s.contains("method") ? text_of(s["method"]) : std::string("GET");
  std::string path = s.contains("path") ? text_of(s["path"]) : std::string();

  if (loopback && kLoopbackNames.count(host_only(host)) == 0) {
    return deny(scope, send, 403, "Host not allowed");
  }
  std::string origin;
  if (has_origin) {
    origin = lower(rstrip_slashes(header(headers, "origin")));
    std::string h = lower(host);
    // Same origin means the Host text, port included, behind either scheme: with Host
    // localhost:8000, an Origin on port 3000 must be in the allowed set. Requests without an
    // Origin header skip this test.
    if (origin != "http://" + h && origin != "https://" + h && allowed.count(origin) == 0) {
      return deny(scope, send, 403, "Cross-origin request refused");
    }
    // Browsers send preflights without credentials, so these must pass before the sign-in test; no
    // verdict is stored for them.
    if (method == "OPTIONS" && allowed.count(origin) > 0 &&
        headers.count("access-control-request-method") > 0) {
      return app(scope, receive, send);  // CORS preflight: the CORS layer answers it
    }
  }
  // A proxy, tunnel or port publisher in front of a loopback-bound server makes every remote
  // client look local; a request it forwarded must sign in like any remote one.
  bool forwarded = headers.count("forwarded") > 0 || headers.count("x-forwarded-for") > 0 ||
                   headers.count("x-real-ip") > 0;
  // The bound address alone does not make a request local: DNAT or route_localnet can hand a
  // loopback-bound socket a connection from another machine.
  bool authed = (loopback && !forwarded && peer_is_local(s)) || has_token(headers, method);
  // This is the caller's own dict, so the application sees the flag. It is written before the
  // refusal below because public paths are let in even when it is false.
  py::object st = s.attr("setdefault")("state", py::dict());
  st["zv_anpr_authed"] = py::bool_(authed);
  if (!authed && kPublicPaths.count(path) == 0) {
    return deny(scope, send, 401, "API token required. Run on the server: zv-anpr server token");
  }
  return app(scope, receive, send);
}

namespace {
// Unlike headers_of(), this keeps names as given, and has_token() finds them only in lower case.
AccessGuard::Headers headers_from_mapping(py::handle mapping) {
  AccessGuard::Headers out;
  for (auto item : py::reinterpret_borrow<py::dict>(mapping)) {
    out[text_of(item.first)] = text_of(item.second);
  }
  return out;
}

// A missing state or flag counts as not signed in.
bool is_authed(py::handle request) {
  py::object scope = request.attr("scope");
  py::object st = scope.attr("get")("state");
  if (st.is_none()) return false;
  py::object flag = st.attr("get")("zv_anpr_authed", false);
  return py::bool_(flag);
}
}  // namespace

void register_core_guard(py::module_& m) {
  // Python gets copies: changing these sets does not change what the guard admits.
  py::set loopback_names, public_paths;
  for (const auto& n : kLoopbackNames) loopback_names.add(n);
  for (const auto& p : kPublicPaths) public_paths.add(p);
  m.attr("_LOOPBACK_NAMES") = loopback_names;
  m.attr("_PUBLIC_PATHS") = public_paths;
  m.attr("_SESSION_COOKIE") = kSessionCookie;

  m.def("_is_loopback_host", [](py::object host) { return is_loopback_host(text_or_empty(host)); },
        py::arg("host"));
  m.def("_host_only", [](py::object value) { return host_only(text_or_empty(value)); },
        py::arg("value"));
  m.def("_same", [](py::object a, py::object b) {
          return same(text_or_empty(a), text_or_empty(b));
        }, py::arg("a"), py::arg("b"));
  m.def("_session_value", [](py::object token) {
          if (!py::isinstance<py::str>(token)) throw py::type_error("token must be text");
          return session_value(token.cast<std::string>());
        }, py::arg("token"));
  m.def("_cookie", [](py::object header_text, const std::string& name) {
          return cookie_value(text_or_empty(header_text), name);
        }, py::arg("header"), py::arg("name"));
  m.def("_is_authed", &is_authed, py::arg("request"));

  py::class_<AccessGuard>(m, "_AccessGuard", py::dynamic_attr())
      .def(py::init<py::object, py::object, py::object, py::object>(), py::arg("app"),
           py::arg("bind_host"), py::arg("token"), py::arg("allowed_origins"))
      .def("__call__", &AccessGuard::call, py::arg("scope"), py::arg("receive"), py::arg("send"))
      .def("_has_token", [](const AccessGuard& g, py::handle headers, const std::string& method) {
             return g.has_token(headers_from_mapping(headers), method);
           }, py::arg("headers"), py::arg("method"))
      .def("_deny", &AccessGuard::deny, py::arg("scope"), py::arg("send"), py::arg("status"),
           py::arg("message"))
      .def_readonly("app", &AccessGuard::app)
      .def_readonly("loopback", &AccessGuard::loopback)
      .def_readonly("token", &AccessGuard::token)
      .def_readonly("session", &AccessGuard::session)
      .def_property_readonly("allowed", [](const AccessGuard& g) {
        py::set out;
        for (const auto& o : g.allowed) out.add(o);
        return out;
      });
}

}  // namespace zv::server
