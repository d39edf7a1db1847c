#pragma once
// The access guard: pure ASGI middleware in front of the whole application. It checks the Host
// header (loopback-bound servers), the Origin, and the API token or session cookie, and marks
// each admitted request as signed in or not.

#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace zv::server {

namespace py = pybind11;

inline constexpr const char* kSessionCookie = "zv_anpr_session";

bool is_loopback_host(const std::string& host);
std::string host_only(const std::string& value);
bool same(const std::string& a, const std::string& b);
std::string cookie_value(const std::string& header, const std::string& name);
// SHA-256 (hex) of the fixed session prefix followed by the token. Needs the GIL.
std::string session_value(const std::string& token);

class AccessGuard {
 public:
  using Headers = std::unordered_map<std::string, std::string>;

  AccessGuard(py::object app, py::object bind_host, py::object token,
              py::object allowed_origins);

  py::object call(py::object scope, py::object receive, py::object send);
  bool has_token(const Headers& headers, const std::string& method) const;
  py::object deny(py::object scope, py::object send, int status, const std::string& message);

  py::object app;
  bool loopback = false;
  std::string token;
  std::string session;
  std::unordered_set<std::string> allowed;
};

}  // namespace zv::server
