#include "common/guarded_fetch.h"

#include <stdexcept>
#include <utility>

namespace zv::fetch {

using flow::FlowStep;

namespace {

std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

}  // namespace

void require_success(py::handle response, py::handle url) {
  int status = response.attr("status_code").cast<int>();
  if (status < 200 || status > 299) {
    throw std::runtime_error("Download failed: HTTP " + std::to_string(status) + " " +
                             text_of(response.attr("reason_phrase")) + " for url '" +
                             text_of(url) + "'");
  }
}

std::string bare_address(py::handle address) {
  std::string ip = text_of(address);
  std::size_t zone = ip.find('%');
  if (zone != std::string::npos) ip.resize(zone);
  return ip;
}

FlowStep pinned_get(py::object url, double timeout_sec, AddressCheck check, WithRequest then) {
  py::module_ httpx = py::module_::import("httpx");
  py::object target = httpx.attr("URL")(url);
  std::string scheme = text_of(target.attr("scheme"));
  if (scheme != "http" && scheme != "https") {
    throw py::value_error("Unsupported URL scheme: '" + scheme + "'");
  }
  std::string host = text_of(target.attr("host"));
  if (host.empty()) throw py::value_error("The URL names no host");
  py::object port = target.attr("port");
  if (port.is_none()) port = py::int_(scheme == "https" ? 443 : 80);

  py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
  py::object lookup = loop.attr("getaddrinfo")(
      host, port, py::arg("type") = py::module_::import("socket").attr("SOCK_STREAM"));
  return FlowStep::await(lookup, [target, host, scheme, timeout_sec, check = std::move(check),
                                  then = std::move(then)](py::object infos) {
    py::object first;
    for (py::handle info : infos) {
      py::object address = py::reinterpret_borrow<py::object>(info)[py::int_(4)][py::int_(0)];
      check(address);
      if (!first) first = address;
    }
    if (!first) throw py::value_error("The URL's host does not resolve: " + host);

    py::module_ httpx = py::module_::import("httpx");
    py::object client =
        httpx.attr("AsyncClient")(py::arg("timeout") = timeout_sec, py::arg("trust_env") = false);
    py::dict headers;
    headers["Host"] = target.attr("netloc").attr("decode")("ascii");
    py::dict extensions;
    if (scheme == "https") extensions["sni_hostname"] = host;
    py::object pinned = target.attr("copy_with")(py::arg("host") = bare_address(first));
    py::object request = client.attr("build_request")(
        "GET", pinned, py::arg("headers") = headers, py::arg("extensions") = extensions);
    return then(client, request);
  });
}

}  // namespace zv::fetch
