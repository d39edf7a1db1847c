"""Calls into an MCP tool server object the way the MCP library makes them: the registered
handler of "tools/list" or "tools/call", awaited with a context and the typed parameters."""
from __future__ import annotations

import asyncio
import json

import mcp.types as mcp_types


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
