"""Calls into an MCP tool server object the way the MCP library makes them: the registered
handler of "tools/list" or "tools/call", awaited with a context and the typed parameters."""
from __future__ import annotations

import asyncio
import json

import mcp.types as mcp_types

# The tool catalogue exactly as agents must see it (names, texts, schemas, key order).
REGION_HINT = {"type": "string", "description": "Region hint: euplus, na, korea, china, japan, univ",
               "default": "univ"}

EXPECTED_TOOLS = [
    {"name": "detect_plate",
     "description": "Detect license plates in an image. Provide the image as a base64-encoded "
                    "string. Returns plate text, confidence, and bounding box for each detection.",
     "inputSchema": {"type": "object",
                     "properties": {"image_base64": {"type": "string",
                                                     "description": "Base64-encoded image data (JPEG or PNG)"},
                                    "region": REGION_HINT},
                     "required": ["image_base64"]}},
    {"name": "detect_plate_url",
     "description": "Detect license plates from an image URL. The server will download the image "
                    "and run detection.",
     "inputSchema": {"type": "object",
                     "properties": {"image_url": {"type": "string",
                                                  "description": "URL of the image to process"},
                                    "region": REGION_HINT},
                     "required": ["image_url"]}},
    {"name": "list_regions",
     "description": "List all supported regions and country aliases for ANPR recognition.",
     "inputSchema": {"type": "object", "properties": {}}},
    {"name": "server_status",
     "description": "Get the current ANPR server status including model info, uptime, and health.",
     "inputSchema": {"type": "object", "properties": {}}},
    {"name": "get_history",
     "description": "Get recent ANPR detection history.",
     "inputSchema": {"type": "object",
                     "properties": {"limit": {"type": "integer",
                                              "description": "Maximum number of results (default 20)",
                                              "default": 20}}}},
]


def list_tools(server):
    entry = server.get_request_handler("tools/list")
    return asyncio.run(entry.handler(None, mcp_types.PaginatedRequestParams()))


def call_async(server, name, arguments=None):
    """The awaitable of one tools/call (for tests that run other work beside it)."""
    entry = server.get_request_handler("tools/call")
    params = mcp_types.CallToolRequestParams(name=name, arguments=arguments)
    return entry.handler(None, params)


def call_raw(server, name, arguments=None):
    """The CallToolResult of one tools/call."""
    return asyncio.run(call_async(server, name, arguments))


def answer_of(result):
    """The decoded JSON of a tool answer, after checking it is exactly one text item."""
    assert len(result.content) == 1
    item = result.content[0]
    assert item.type == "text"
    return json.loads(item.text)


def call(server, name, arguments=None):
    return answer_of(call_raw(server, name, arguments))
