// The MCP endpoint at /mcp: the tool server behind the MCP library's streamable-HTTP session
// manager, mounted while the application is built and run for the application's lifetime.

#include <pybind11/pybind11.h>

#include <string>

#include "server/admin_module.h"
#include "server/admin_ops.h"
#include "server/app_flow.h"
#include "server/app_module.h"
#include "server/core_module.h"

namespace zv::server::admin {

namespace {

using app::flow;
using app::FlowStep;
using app::ready;

const char* kToolModule = "zentrova_anpr.zentrova_anpr_server_mcp";
const char* kManagerModule = "mcp.server.streamable_http_manager";

// `from <module> import <name>`: an absent name is an ImportError, as the statement has it.
py::object import_name(const char* module_name, const char* name) {
  py::module_ mod = py::module_::import(module_name);
  if (py::hasattr(mod, name)) return mod.attr(name);
  py::object file = py::getattr(mod, "__file__", py::none());
  std::string where = file.is_none() ? "unknown location" : text_of(file);
  std::string text = std::string("cannot import name '") + name + "' from '" + module_name +
                     "' (" + where + ")";
  PyErr_SetString(PyExc_ImportError, text.c_str());
  throw py::error_already_set();
}

void mount_steps(py::object app) {
  py::object create = import_name(kToolModule, "create_mcp_server");
  py::object available = import_name(kToolModule, "MCP_AVAILABLE");
  if (!py::bool_(available)) return;
  py::object manager_class = import_name(kManagerModule, "StreamableHTTPSessionManager");
  py::object server = create();
  if (server.is_none()) return;
  py::module_ m = this_module();
  // The server's own body limit (in front of every route) governs /mcp too, so a photo that
  // the recognition routes take is not refused here by the library's smaller default.
  constexpr long long kUnbounded = 1LL << 62;
  m.attr("_mcp_session_mgr") =
      manager_class(py::arg("app") = server, py::arg("max_request_body_size") = kUnbounded);
  app.attr("mount")("/mcp", m.attr("_mcp_asgi"));
  log("MCP endpoint mounted at /mcp/", "info");
}

void mount_mcp(py::object app) {
  try {
    mount_steps(std::move(app));
  } catch (py::error_already_set& e) {
    // Interruptions and exits go on; any ordinary error only costs the MCP endpoint.
    if (!e.matches(PyExc_Exception)) throw;
    global("add_log")(py::str("MCP mount skipped: ") + py::str(e.value()), "warning");
  } catch (const std::exception& e) {
    log(std::string("MCP mount skipped: ") + e.what(), "warning");
  }
}

// Awaits `awaitable` and gives None.
py::object await_then_none(py::object awaitable) {
  return flow([awaitable](py::object) {
    return FlowStep::await(awaitable, [](py::object) { return FlowStep::finish(py::none()); });
  });
}

py::object mcp_asgi(py::args args) {
  // The manager in charge now, not the one present when the endpoint was mounted.
  py::object manager = global("_mcp_session_mgr");
  py::object scope = args[0], receive = args[1], send = args[2];
  py::object handled = manager.attr("handle_request")(scope, receive, send);
  return flow([handled, scope, receive, send](py::object) {
    return FlowStep::await(
        handled, [](py::object) { return FlowStep::finish(py::none()); },
        [scope, receive, send](py::object exc) {
          // A body that grew past the limit while it arrived: the library reads the whole body
          // before it answers, so nothing has been sent yet and an MCP error can still go out.
          if (!app::is_http_error(exc) || exc.attr("status_code").cast<int>() != 413) {
            app::reraise(exc);
          }
          py::object answer = app::mcp_error_response(413, text_of(exc.attr("detail")));
          return FlowStep::await(answer(scope, receive, send),
                                 [](py::object) { return FlowStep::finish(py::none()); });
        });
  });
}

py::object mcp_startup(py::args) {
  py::object manager = global("_mcp_session_mgr");
  if (manager.is_none()) return ready(py::none());
  py::object ctx = manager.attr("run")();
  this_module().attr("_mcp_ctx") = ctx;
  // Entered in the awaiting task (the lifespan's), which is where it must be left again.
  return await_then_none(ctx.attr("__aenter__")());
}

py::object mcp_shutdown(py::args) {
  py::object ctx = global("_mcp_ctx");
  if (ctx.is_none()) return ready(py::none());
  return await_then_none(ctx.attr("__aexit__")(py::none(), py::none(), py::none()));
}

}  // namespace

void register_mcp(py::module_& m) {
  m.attr("_mcp_session_mgr") = py::none();
  m.attr("_mcp_ctx") = py::none();
  m.def("_mount_mcp", &mount_mcp, py::arg("app"),
        "Mounts the MCP endpoint at /mcp when the tool server is available; logs the outcome.");
  m.attr("_mcp_asgi") = async_callable("_mcp_asgi", 3, mcp_asgi);
  m.attr("_mcp_startup") = async_callable("_mcp_startup", 0, mcp_startup);
  m.attr("_mcp_shutdown") = async_callable("_mcp_shutdown", 0, mcp_shutdown);
}

}  // namespace zv::server::admin
