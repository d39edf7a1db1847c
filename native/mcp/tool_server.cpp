// The tool server object: the catalogue of the five tools exactly as agents see it, and the
// list and call handlers. A tool's failure never fails the protocol call: the call handler
// answers it as an error result (isError true) holding {"error": message}. Arguments are held
// to the tool's input schema before the tool runs.

#include <utility>

#include "common/flow.h"
#include "mcp/mcp_tools.h"

namespace zv::mcp {

namespace {

using zv::flow::flow;
using zv::flow::FlowStep;

constexpr const char* kRegionHint = "Region hint: euplus, na, korea, china, japan, univ";

py::dict property(const char* type, const char* description) {
  py::dict p;
  p["type"] = type;
  p["description"] = description;
  return p;
}

py::dict property(const char* type, const char* description, py::object fallback) {
  py::dict p = property(type, description);
  p["default"] = std::move(fallback);
  return p;
}

// {"type": "object", "properties": ..., "required": [...]}, "required" only when given.
py::dict schema(py::dict properties, const char* required = nullptr) {
  py::dict s;
  s["type"] = "object";
  s["properties"] = std::move(properties);
  if (required != nullptr) {
    py::list names;
    names.append(required);
    s["required"] = names;
  }
  return s;
}

py::dict detection_schema(const char* image_key, const char* image_description) {
  py::dict props;
  props[image_key] = property("string", image_description);
  props["region"] = property("string", kRegionHint, py::str("univ"));
  return schema(props, image_key);
}

py::list build_tools(py::module_ types) {
  py::object tool = types.attr("Tool");
  auto make = [&tool](const char* name, const char* description, py::dict input_schema) {
    return tool(py::arg("name") = name, py::arg("description") = description,
                py::arg("inputSchema") = std::move(input_schema));
  };
  py::dict history_props;
  history_props["limit"] =
      property("integer", "Maximum number of results (default 20)", py::int_(20));

  py::list tools;
  tools.append(make("detect_plate",
                    "Detect license plates in an image. Provide the image as a base64-encoded "
                    "string. Returns plate text, confidence, and bounding box for each detection.",
                    detection_schema("image_base64", "Base64-encoded image data (JPEG or PNG)")));
  tools.append(make("detect_plate_url",
                    "Detect license plates from an image URL. The server will download the "
                    "image and run detection.",
                    detection_schema("image_url", "URL of the image to process")));
  tools.append(make("list_regions",
                    "List all supported regions and country aliases for ANPR recognition.",
                    schema(py::dict())));
  tools.append(make("server_status",
                    "Get the current ANPR server status including model info, uptime, and health.",
                    schema(py::dict())));
  tools.append(make("get_history", "Get recent ANPR detection history.", schema(history_props)));
  return tools;
}

py::object logger() {
  return py::module_::import("logging").attr("getLogger")(kModuleName);
}

// The tool answer: one text item carrying `text`, marked as an error when the tool failed.
py::object tool_answer(const py::object& text, bool failed = false) {
  py::module_ types = py::module_::import("mcp.types");
  py::list content;
  content.append(types.attr("TextContent")(py::arg("type") = "text", py::arg("text") = text));
  return types.attr("CallToolResult")(py::arg("content") = content,
                                      py::arg("isError") = failed);
}

[[noreturn]] void argument_error(const std::string& message) { throw py::value_error(message); }

// The arguments held to the tool's input schema: every required property present, every given
// property of its declared type; integers given as integral numbers or decimal text are
// converted. A property given as null counts as not given.
py::dict checked_arguments(const py::handle& input_schema, const py::dict& arguments) {
  py::dict out(arguments);
  py::dict properties = input_schema["properties"];
  py::object required = input_schema.attr("get")("required", py::list());
  for (py::handle name : required) {
    if (!out.contains(name) || out[name].is_none()) argument_error(text_of(name) + " is required");
  }
  for (auto item : properties) {
    if (!out.contains(item.first) || out[item.first].is_none()) continue;
    std::string name = text_of(item.first);
    std::string type = text_of(item.second["type"]);
    py::object value = out[item.first];
    if (type == "string" && !py::isinstance<py::str>(value)) {
      argument_error(name + " must be a string");
    } else if (type == "integer") {
      out[item.first] = integer_argument(value, name);
    }
  }
  return out;
}

// The readable text of a tool's failure: a missing key names the key instead of showing its repr.
std::string failure_text(const py::object& exc) {
  if (PyObject_IsInstance(exc.ptr(), PyExc_KeyError) == 1) {
    py::tuple args = exc.attr("args");
    if (py::len(args) == 1) return text_of(args[0]) + " is missing";
  }
  return text_of(exc);
}

py::object call_tool(py::object params, py::list tools) {
  py::object name = params.attr("name");
  py::object arguments = params.attr("arguments");
  // A call without an argument object reads as one with no arguments.
  if (arguments.is_none()) arguments = py::dict();
  logger().attr("info")("MCP: Tool call: " + text_of(name));

  // Checking, dispatch and encoding form one guarded block; only ordinary errors are
  // answered, a cancellation passes through.
  py::object block = flow([name, arguments, tools](py::object) {
    py::object args = arguments;
    for (py::handle tool : tools) {
      if (py::object(tool.attr("name")).equal(name)) {
        args = checked_arguments(tool.attr("input_schema"), py::dict(arguments));
        break;
      }
    }
    py::object run = this_module().attr("_dispatch_tool")(name, args);
    return FlowStep::await(run, [](py::object result) {
      py::object json = py::module_::import("json");
      py::object builtins = py::module_::import("builtins");
      return FlowStep::finish(json.attr("dumps")(result, py::arg("default") = builtins.attr("str")));
    });
  });
  return flow([block](py::object) {
    return FlowStep::await(
        block, [](py::object text) { return FlowStep::finish(tool_answer(text)); },
        [](py::object exc) {
          std::string message = failure_text(exc);
          logger().attr("error")("MCP tool error: " + message, py::arg("exc_info") = exc);
          py::dict error;
          error["error"] = message;
          py::object text = py::module_::import("json").attr("dumps")(error);
          return FlowStep::finish(tool_answer(text, true));
        });
  });
}

}  // namespace

bool probe_mcp_library() {
  try {
    py::module_::import("mcp.types");
    py::module_ lowlevel = py::module_::import("mcp.server.lowlevel");
    // As `from mcp.server.lowlevel import Server`: a missing name is an import failure too.
    return py::hasattr(lowlevel, "Server");
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError)) return false;
    throw;
  }
}

py::object create_server() {
  py::module_ types = py::module_::import("mcp.types");
  // Agents read the version from the initialisation handshake; the library reports '' without.
  py::object version = py::module_::import("zentrova_anpr._version").attr("__version__");
  py::object server = py::module_::import("mcp.server.lowlevel")
                          .attr("Server")("zentrova-anpr", py::arg("version") = version);
  py::list tools = build_tools(types);

  // The library awaits handler(ctx, params); both answers are ready values or C++ flows.
  py::cpp_function list_handler(
      [tools](py::object /*ctx*/, py::object /*params*/) {
        logger().attr("debug")("MCP: Tool list requested");
        py::object answer =
            py::module_::import("mcp.types").attr("ListToolsResult")(py::arg("tools") = tools);
        return zv::flow::ready(answer);
      },
      py::name("list_tools_handler"), py::arg("ctx"), py::arg("params"));
  py::cpp_function call_handler(
      [tools](py::object /*ctx*/, py::object params) {
        return call_tool(std::move(params), tools);
      },
      py::name("call_tool_handler"), py::arg("ctx"), py::arg("params"));

  server.attr("add_request_handler")("tools/list", types.attr("PaginatedRequestParams"),
                                     list_handler);
  server.attr("add_request_handler")("tools/call", types.attr("CallToolRequestParams"),
                                     call_handler);
  return server;
}

}  // namespace zv::mcp
