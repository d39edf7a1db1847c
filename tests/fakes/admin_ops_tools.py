"""Stand-ins of the MCP tool server module for the tests of the /mcp mount: module objects
with the module's two names, `MCP_AVAILABLE` and `create_mcp_server`."""
from __future__ import annotations

import json
import types

MODULE = "zentrova_anpr.zentrova_anpr_server_mcp"


def echo_server():
    """A real low-level MCP tool server with one tool, `echo`, that answers its arguments."""
    import mcp_types as mt
    from mcp.server.lowlevel import Server

    async def list_tools(ctx, params):
        return mt.ListToolsResult(tools=[mt.Tool(
            name="echo", description="Answers its arguments.",
            inputSchema={"type": "object", "properties": {"text": {"type": "string"}}})])

    async def call_tool(ctx, params):
        text = json.dumps(params.arguments or {})
        return mt.CallToolResult(content=[mt.TextContent(type="text", text=text)])

    return Server("fake-tools", on_list_tools=list_tools, on_call_tool=call_tool)


def tool_module(available=True, make=echo_server, **drop):
    """A module like the tool server's. `make` builds what create_mcp_server returns (or
    raises); a name given in `drop` is left out."""
    mod = types.ModuleType(MODULE)
    mod.__file__ = "/fake/zentrova_anpr_server_mcp.py"
    mod.MCP_AVAILABLE = available
    mod.created = []

    def create_mcp_server():
        server = make()
        mod.created.append(server)
        return server

    mod.create_mcp_server = create_mcp_server
    for name in drop:
        delattr(mod, name)
    return mod


class RecordingManager:
    """Takes the place of the session manager: records each request and the run context's
    enter and exit."""

    def __init__(self, enter_error=None):
        self.requests = []
        self.events = []
        self.enter_error = enter_error

    async def handle_request(self, scope, receive, send):
        self.requests.append((scope, receive, send))
        return "handled"  # never passed on

    def run(self):
        manager = self

        class Ctx:
            async def __aenter__(self):
                manager.events.append("enter")
                if manager.enter_error is not None:
                    raise manager.enter_error
                return "entered"

            async def __aexit__(self, *exc):
                manager.events.append(("exit", exc))
                return False

        ctx = Ctx()
        manager.ctx = ctx
        return ctx
