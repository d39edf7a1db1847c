#pragma once
// The local API token: the shared secret of the server and the clients on this machine.

#include <pybind11/pybind11.h>

#include <string>

namespace zv::config {

namespace py = pybind11;

// Base64url text without "=" padding.
std::string base64url(const std::string& bytes);

// Server side: the stored token when it is usable (32 characters or more once stripped and
// `rotate` is false), else a new one of 43 characters, stored with mode 0600.
py::str ensure_api_token(const py::object& rotate);

// Client side: ZENTROVA_ANPR_API_TOKEN when not blank, else the stored token, else "".
py::str local_api_token();

}  // namespace zv::config
