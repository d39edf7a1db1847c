// The URL tool's download. An agent's URL gets the same guard as the server's own URL routes
// (the server module's `_reject_internal_url` and `_check_fetch_address`), so a tool call cannot
// make the server fetch from inside its network: the host is checked as written, every
// address it resolves to is checked, and the request goes to the vetted address itself, so a
// second lookup cannot lead elsewhere. One GET, 30-second limits, no redirect followed; the
// client is closed on every way out before the body is handed on.

#include <functional>
#include <stdexcept>
#include <string>

#include "common/flow.h"
#include "mcp/mcp_tools.h"

namespace zv::mcp {

namespace {

using zv::flow::flow;
using zv::flow::FlowStep;
using zv::flow::reraise;

constexpr double kTimeoutSec = 30.0;

// After the client is closed, go on with `after`.
FlowStep close_then(py::object client, std::function<FlowStep()> after) {
  return FlowStep::await(client.attr("aclose")(), [after](py::object) { return after(); });
}

FlowStep fetch(py::object client, py::object request, py::object url) {
  return FlowStep::await(client.attr("send")(request), [url](py::object response) {
    int status = response.attr("status_code").cast<int>();
    if (status < 200 || status > 299) {
      throw std::runtime_error("Download failed: HTTP " + std::to_string(status) + " " +
                               text_of(response.attr("reason_phrase")) + " for url '" +
                               text_of(url) + "'");
    }
    return FlowStep::finish(response.attr("content"));
  });
}

// Strips an IPv6 zone ("fe80::1%eth0") before the address is checked or used.
std::string bare_address(py::handle address) {
  std::string ip = text_of(address);
  std::size_t zone = ip.find('%');
  if (zone != std::string::npos) ip.resize(zone);
  return ip;
}

}  // namespace

py::object download_image(py::object url) {
  return flow([url](py::object) {
    py::module_ srv = server_module();
    srv.attr("_reject_internal_url")(url);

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
    return FlowStep::await(lookup, [url, target, host, scheme](py::object infos) {
      py::module_ srv = server_module();
      std::string first;
      for (py::handle info : infos) {
        py::object address = py::reinterpret_borrow<py::object>(info)[py::int_(4)][py::int_(0)];
        srv.attr("_check_fetch_address")(py::str(bare_address(address)));
        if (first.empty()) first = bare_address(address);
      }
      if (first.empty()) throw py::value_error("The URL's host does not resolve: " + host);

      py::module_ httpx = py::module_::import("httpx");
      // No proxy from the environment: the connection goes to the vetted address itself.
      py::object client =
          httpx.attr("AsyncClient")(py::arg("timeout") = kTimeoutSec, py::arg("trust_env") = false);
      // The request keeps the URL's own host for the Host header and the TLS name check.
      py::dict headers;
      headers["Host"] = target.attr("netloc").attr("decode")("ascii");
      py::dict extensions;
      if (scheme == "https") extensions["sni_hostname"] = host;
      py::object pinned = target.attr("copy_with")(py::arg("host") = first);
      py::object request = client.attr("build_request")(
          "GET", pinned, py::arg("headers") = headers, py::arg("extensions") = extensions);
      py::object block = flow([client, request, url](py::object) {
        return fetch(client, request, url);
      });
      return FlowStep::await(
          block,
          [client](py::object body) {
            return close_then(client, [body]() { return FlowStep::finish(body); });
          },
          [client](py::object exc) {
            return close_then(client, [exc]() -> FlowStep { reraise(exc); });
          });
    });
  });
}

}  // namespace zv::mcp
