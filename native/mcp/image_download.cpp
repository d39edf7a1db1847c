// The URL tool's download. An agent's URL gets the same guard as the server's own URL routes
// (the server module's `_reject_internal_url` and `_check_fetch_address`), so a tool call cannot
// make the server fetch from inside its network: the host is checked as written, every
// address it resolves to is checked, and the request goes to the vetted address itself, so a
// second lookup cannot lead elsewhere (common/guarded_fetch.h). One GET, 30-second limits, no
// redirect followed; the client is closed on every way out before the body is handed on.

#include <functional>

#include "common/flow.h"
#include "common/guarded_fetch.h"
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

FlowStep read_body(py::object client, py::object request, py::object url) {
  return FlowStep::await(client.attr("send")(request), [url](py::object response) {
    fetch::require_success(response, url);
    return FlowStep::finish(response.attr("content"));
  });
}

}  // namespace

py::object download_image(py::object url) {
  return flow([url](py::object) {
    server_module().attr("_reject_internal_url")(url);
    auto check = [](py::object address) {
      server_module().attr("_check_fetch_address")(py::str(fetch::bare_address(address)));
    };
    return fetch::pinned_get(url, kTimeoutSec, check, [url](py::object client,
                                                            py::object request) {
      py::object block = flow([client, request, url](py::object) {
        return read_body(client, request, url);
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
