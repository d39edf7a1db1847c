// The URL tool's download. An agent's URL gets the same guard and the same bounds as the
// server's own URL routes (the server module's `_reject_internal_url`, `_check_fetch_address`
// and `_download_limits`), so a tool call cannot make the server fetch from inside its network,
// hold more than the size cap or wait past the overall deadline: the host is checked as
// written, every address it resolves to and the peer it reached are checked, and the request
// goes to the vetted address itself (common/guarded_fetch.h). No redirect is followed; the
// client is closed on every way out before the body is handed on.

#include "common/flow.h"
#include "common/guarded_fetch.h"
#include "mcp/mcp_tools.h"

namespace zv::mcp {

using zv::flow::flow;
using zv::flow::FlowStep;

py::object download_image(py::object url) {
  return flow([url](py::object) {
    py::module_ srv = server_module();
    srv.attr("_reject_internal_url")(url);
    py::tuple bounds = srv.attr("_download_limits")();
    fetch::DownloadLimits limits;
    limits.timeout_sec = bounds[0].cast<double>();
    limits.max_mb = bounds[1].cast<double>();
    auto check = [](py::object address) {
      server_module().attr("_check_fetch_address")(py::str(fetch::bare_address(address)));
    };
    return FlowStep::await(fetch::download(url, limits, check),
                           [](py::object body) { return FlowStep::finish(body); });
  });
}

}  // namespace zv::mcp
