// The Python surface of zentrova_anpr.zentrova_anpr_server_mcp: the flag the server reads
// before it mounts anything, the factory of the tool server, and the dispatcher with its
// detection record (module globals, so the call handler finds a replaced dispatcher).

#include <pybind11/pybind11.h>

#include "common/flow.h"
#include "common/init_guard.h"
#include "mcp/mcp_tools.h"

namespace zv::mcp {

py::module_ this_module() { return py::module_::import(kModuleName); }

py::module_ server_module() { return py::module_::import(kServerModuleName); }

py::object py_round(py::handle value, int ndigits) {
  return py::module_::import("builtins").attr("round")(value, ndigits);
}

std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

}  // namespace zv::mcp

PYBIND11_MODULE(zentrova_anpr_server_mcp, m) {
  namespace py = pybind11;
  m.doc() = "MCP tool server: plate detection, regions, server status and history for AI agents.";
  zv::flow::register_flow(m);

  m.attr("MCP_AVAILABLE") = py::bool_(zv::mcp::probe_mcp_library());
  m.attr("_logger") = py::module_::import("logging").attr("getLogger")(zv::mcp::kModuleName);

  m.def(
      "create_mcp_server",
      []() -> py::object {
        bool available = py::bool_(zv::mcp::this_module().attr("MCP_AVAILABLE"));
        if (!available) return py::none();
        return zv::mcp::create_server();
      },
      "The MCP tool server with the five tools, or None when the MCP library is missing.");
  m.def("_dispatch_tool", &zv::mcp::dispatch_tool, py::arg("name"), py::arg("arguments"),
        "Awaitable run of one tool call; its result is the tool's JSON-ready value.");
  m.def("_format_detection", &zv::mcp::format_detection, py::arg("result"),
        "The compact detection record of a process_image result.");
  zv::py::refuse_uninitialized(m);
}
