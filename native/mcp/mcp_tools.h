#pragma once
// The MCP tool server of zentrova_anpr.zentrova_anpr_server_mcp: the tool catalogue and the two
// protocol handlers (tool_server.cpp), what each tool does (tool_dispatch.cpp) and the guarded
// image download of the URL tool (image_download.cpp).
//
// Everything the tools touch of the running server (state, process_image, health_monitor, the
// URL guard) is looked up in the server module at call time, so replacements made by tests or
// by the server itself are always seen.

#include <pybind11/pybind11.h>

#include <string>

namespace zv::mcp {

namespace py = pybind11;

inline constexpr const char* kModuleName = "zentrova_anpr.zentrova_anpr_server_mcp";
inline constexpr const char* kServerModuleName = "zentrova_anpr.zentrova_anpr_server_app";

// True when the MCP library's types and its low-level server class both import; an import
// failure gives false, any other failure propagates. Needs the GIL.
bool probe_mcp_library();

// A new low-level MCP server named "zentrova-anpr" with the five tools and both handlers
// registered. Needs the GIL and the MCP library.
py::object create_server();

// The awaitable run of one tool call; its result is the tool's JSON-ready value.
py::object dispatch_tool(py::object name, py::object arguments);

// The compact detection record the two detection tools answer, from a process_image result.
py::dict format_detection(py::object result);

// Awaitable download of an image URL: the server's URL guard first, then one GET to the vetted
// address with 30-second limits, no redirects followed; the result is the body as bytes.
py::object download_image(py::object url);

// This module and the server module as found now (imported on first use).
py::module_ this_module();
py::module_ server_module();

// An integer argument: a whole number (not a truth value), an integral real number or a text
// of decimal digits, as a Python int; anything else raises ValueError("<name> must be an
// integer").
py::object integer_argument(py::handle value, const std::string& name);

// Python's round(value, ndigits): ties to even, whole numbers stay integers.
py::object py_round(py::handle value, int ndigits);
// str(value).
std::string text_of(py::handle value);

}  // namespace zv::mcp
