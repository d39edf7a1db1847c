// PrettyJSONMiddleware: JSON answers leave the server indented by 2 with non-ASCII characters
// as they are, unless the request says pretty=false. Written as pure ASGI middleware: the
// answer's start and body messages are held back only when the answer is JSON, so other
// answers (pages, images, the event stream) pass through as they come.

#include <memory>

#include "server/app_flow.h"
#include "server/app_module.h"
#include "server/core_module.h"

namespace zv::server::app {

namespace {

bool starts_with(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// True unless the query's `pretty` (the last one given) is exactly "false".
bool wants_pretty(py::handle scope) {
  py::object qs = py::reinterpret_borrow<py::dict>(scope).attr("get")("query_string", py::bytes(""));
  std::string raw = qs.cast<std::string>();
  if (raw.find("pretty") == std::string::npos) return true;
  py::object params = py::module_::import("starlette.datastructures").attr("QueryParams")(qs);
  py::object value = params.attr("get")("pretty", "true");
  return value.cast<std::string>() != "false";
}

// The `send` given to the inner application.
class PrettySend {
 public:
  explicit PrettySend(py::object send) : send_(std::move(send)) {}

  py::object call(py::object message) {
    std::string type = text_of(message["type"]);
    if (type == "http.response.start") {
      if (is_json(message)) {
        start_ = message;
        buffering_ = true;
        return ready(py::none());
      }
      return send_(message);
    }
    if (type == "http.response.body" && buffering_) {
      py::object chunk = message.attr("get")("body", py::bytes(""));
      body_ += chunk.cast<std::string>();
      if (py::bool_(message.attr("get")("more_body", false))) return ready(py::none());
      buffering_ = false;
      return flush();
    }
    return send_(message);
  }

 private:
  // A JSON answer of known length. A streamed one (no Content-Length, such as the history
  // export) is laid out by its producer and passes as it comes, never held whole.
  static bool is_json(py::handle message) {
    py::object headers = message.attr("get")("headers", py::list());
    bool json = false, sized = false;
    for (py::handle pair : headers) {
      py::sequence kv = py::reinterpret_borrow<py::sequence>(pair);
      std::string name = lower(py::bytes(kv[0]).cast<std::string>());
      if (name == "content-type") {
        json = starts_with(py::bytes(kv[1]).cast<std::string>(), "application/json");
      } else if (name == "content-length") {
        sized = true;
      }
    }
    return json && sized;
  }

  // The rewritten answer, or the original one whole when its body does not re-serialise.
  py::object flush() {
    py::object start = start_;
    py::bytes body;
    try {
      py::module_ json = py::module_::import("json");
      py::object value = json.attr("loads")(py::bytes(body_));
      py::object text = json.attr("dumps")(value, py::arg("indent") = 2,
                                           py::arg("ensure_ascii") = false);
      body = text.attr("encode")("utf-8");
      py::list headers;
      headers.append(py::make_tuple(py::bytes("content-length"),
                                    py::bytes(std::to_string(py::len(body)))));
      headers.append(py::make_tuple(py::bytes("content-type"), py::bytes("application/json")));
      for (py::handle pair : start_.attr("get")("headers", py::list())) {
        py::sequence kv = py::reinterpret_borrow<py::sequence>(pair);
        std::string name = lower(py::bytes(kv[0]).cast<std::string>());
        if (name == "content-length" || name == "content-type") continue;
        headers.append(pair);
      }
      py::dict rewritten(start_);
      rewritten["headers"] = headers;
      start = rewritten;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      start = start_;
      body = py::bytes(body_);
    }
    body_.clear();
    py::dict message;
    message["type"] = "http.response.body";
    message["body"] = body;
    py::object send = send_;
    return flow([send, start, message](py::object) {
      return FlowStep::await(send(start), [send, message](py::object) {
        return FlowStep::await(send(message), [](py::object) {
          return FlowStep::finish(py::none());
        });
      });
    });
  }

  py::object send_;
  py::object start_;
  std::string body_;
  bool buffering_ = false;
};

class PrettyJSONMiddleware {
 public:
  explicit PrettyJSONMiddleware(py::object app) : app(std::move(app)) {}

  py::object call(py::object scope, py::object receive, py::object send) {
    py::dict s = py::reinterpret_borrow<py::dict>(scope);
    if (!s.contains("type") || text_of(s["type"]) != "http" || !wants_pretty(scope)) {
      return app(scope, receive, send);
    }
    return app(scope, receive, py::cast(PrettySend(send), py::return_value_policy::move));
  }

  py::object app;
};

}  // namespace

void register_pretty(py::module_& m) {
  py::class_<PrettySend>(m, "_PrettySend").def("__call__", &PrettySend::call, py::arg("message"));
  py::class_<PrettyJSONMiddleware>(m, "PrettyJSONMiddleware", py::dynamic_attr())
      .def(py::init<py::object>(), py::arg("app"))
      .def("__call__", &PrettyJSONMiddleware::call, py::arg("scope"), py::arg("receive"),
           py::arg("send"))
      .def_readonly("app", &PrettyJSONMiddleware::app);
}

}  // namespace zv::server::app
