// _BodyLimit: request bodies over `server.max_body_mb` (`server.max_batch_mb` for the batch
// routes, whose one request carries several photos) are refused with 413 before they are held.
// A declared Content-Length over the limit is refused at once; a body without one (sent in
// chunks) is counted as it arrives and refused as soon as it passes the limit, so no route, form
// parser or sub-application ever holds more than the limit. The MCP endpoint's clients get the
// refusal as an MCP (JSON-RPC) error.

#include <cstdio>
#include <memory>

#include "server/app_flow.h"
#include "server/app_module.h"
#include "server/core_limits.h"
#include "server/core_module.h"

namespace zv::server::app {

namespace {

bool is_batch_path(const std::string& path) {
  return path == "/api/anpr/batch" || path == "/api/anpr/mmc/batch";
}

bool is_mcp_path(const std::string& path) { return path == "/mcp" || path.rfind("/mcp/", 0) == 0; }

double limit_mb(const std::string& path) {
  double mb = server_setting("max_body_mb", kDefaultMaxBodyMb);
  if (mb <= 0) mb = kDefaultMaxBodyMb;
  if (!is_batch_path(path)) return mb;
  double batch = server_setting("max_batch_mb", kDefaultMaxBatchMb);
  return batch <= 0 ? kDefaultMaxBatchMb : batch;
}

std::string refusal(double mb) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "Request body too large: the limit is %g MB", mb);
  return buf;
}

}  // namespace

py::object mcp_error_response(int status, const std::string& message) {
  py::dict error;
  error["code"] = -32600;  // invalid request
  error["message"] = message;
  py::dict content;
  content["jsonrpc"] = "2.0";
  content["id"] = py::none();
  content["error"] = error;
  return py::module_::import("fastapi.responses").attr("JSONResponse")(
      content, py::arg("status_code") = status);
}

namespace {

// The `receive` handed to the application: counts body bytes and refuses past the limit.
class CountingReceive {
 public:
  CountingReceive(py::object receive, std::size_t limit, double mb)
      : receive_(std::move(receive)), limit_(limit), mb_(mb) {}

  py::object call() {
    py::object awaitable = receive_();
    std::shared_ptr<std::size_t> seen = seen_;
    std::size_t limit = limit_;
    double mb = mb_;
    return flow([awaitable, seen, limit, mb](py::object) {
      return FlowStep::await(awaitable, [seen, limit, mb](py::object message) {
        py::dict m = py::reinterpret_borrow<py::dict>(message);
        if (m.contains("body") && text_of(m["type"]) == "http.request") {
          *seen += static_cast<std::size_t>(py::len(m["body"]));
          if (*seen > limit) raise_http(413, refusal(mb));
        }
        return FlowStep::finish(message);
      });
    });
  }

 private:
  py::object receive_;
  std::size_t limit_;
  double mb_;
  std::shared_ptr<std::size_t> seen_ = std::make_shared<std::size_t>(0);
};

class BodyLimit {
 public:
  explicit BodyLimit(py::object app) : app(std::move(app)) {}

  py::object call(py::object scope, py::object receive, py::object send) {
    py::dict s = py::reinterpret_borrow<py::dict>(scope);
    if (!s.contains("type") || text_of(s["type"]) != "http") return app(scope, receive, send);
    std::string path = s.contains("path") ? text_of(s["path"]) : std::string();
    double mb = limit_mb(path);
    auto limit = static_cast<std::size_t>(mb * 1024.0 * 1024.0);
    for (py::handle pair : s.attr("get")("headers", py::list())) {
      py::sequence kv = py::reinterpret_borrow<py::sequence>(pair);
      std::string name = py::bytes(kv[0]).cast<std::string>();
      if (name.size() != 14) continue;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name != "content-length") continue;
      std::string value = py::bytes(kv[1]).cast<std::string>();
      unsigned long long declared = 0;
      try {
        declared = std::stoull(value);
      } catch (const std::logic_error&) {
        continue;  // an unreadable length is counted as the body arrives
      }
      if (declared > limit) {
        if (is_mcp_path(path)) return mcp_error_response(413, refusal(mb))(scope, receive, send);
        py::dict content;
        content["detail"] = refusal(mb);
        py::object response = py::module_::import("fastapi.responses").attr("JSONResponse")(
            content, py::arg("status_code") = 413);
        return response(scope, receive, send);
      }
    }
    py::object counting =
        py::cast(CountingReceive(receive, limit, mb), py::return_value_policy::move);
    return app(scope, counting, send);
  }

  py::object app;
};

}  // namespace

void register_body_limit(py::module_& m) {
  py::class_<CountingReceive>(m, "_CountingReceive").def("__call__", &CountingReceive::call);
  py::class_<BodyLimit>(m, "_BodyLimit", py::dynamic_attr())
      .def(py::init<py::object>(), py::arg("app"))
      .def_readwrite("app", &BodyLimit::app)
      .def("__call__", &BodyLimit::call, py::arg("scope"), py::arg("receive"), py::arg("send"));
}

}  // namespace zv::server::app
