"""The tool server as agents reach it: JSON-RPC over the streamable-HTTP endpoint /mcp/ of a
served application (`python -m zentrova_anpr.server` in its own process) with the real engine,
SDK and history database on contract-only model files that read "AB123"."""
import base64
import json

import pytest

httpx = pytest.importorskip("httpx")
pytest.importorskip("onnx")
from fakes.app_served import needs_server_stack, served_process  # noqa: E402
from fakes.app_support import plate_scene  # noqa: E402
from fakes.mcp_calls import EXPECTED_TOOLS  # noqa: E402


class McpClient:
    """One MCP session over plain JSON-RPC requests."""

    def __init__(self, base):
        self.http = httpx.Client(base_url=base, timeout=30)
        self.session_id = None
        self.version = None
        self.last_id = 0

    def _headers(self):
        headers = {"Accept": "application/json, text/event-stream"}
        if self.session_id:
            headers["Mcp-Session-Id"] = self.session_id
        if self.version:
            headers["MCP-Protocol-Version"] = self.version
        return headers

    def notify(self, method):
        r = self.http.post("/mcp/", json={"jsonrpc": "2.0", "method": method},
                           headers=self._headers())
        assert r.status_code == 202, r.text

    def request(self, method, params=None):
        self.last_id += 1
        body = {"jsonrpc": "2.0", "id": self.last_id, "method": method}
        if params is not None:
            body["params"] = params
        r = self.http.post("/mcp/", json=body, headers=self._headers())
        assert r.status_code == 200, r.text
        self.session_id = r.headers.get("mcp-session-id", self.session_id)
        if r.headers["content-type"].startswith("text/event-stream"):
            messages = [json.loads(line[5:]) for line in r.text.splitlines()
                        if line.startswith("data:") and line[5:].strip()]
        else:
            messages = [r.json()]
        (reply,) = [m for m in messages if m.get("id") == self.last_id]
        assert "error" not in reply, reply
        return reply["result"]

    def start(self):
        result = self.request("initialize", {
            "protocolVersion": "2025-06-18", "capabilities": {},
            "clientInfo": {"name": "endpoint-test", "version": "1"}})
        self.version = result["protocolVersion"]
        self.notify("notifications/initialized")
        return result

    def tool(self, name, arguments=None):
        result = self.request("tools/call", {"name": name, "arguments": arguments or {}})
        (item,) = result["content"]
        assert item["type"] == "text"
        return json.loads(item["text"])


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    needs_server_stack("_mount_mcp")
    with served_process(tmp_path_factory.mktemp("mcp-served")) as (_, base):
        yield base


def test_agent_session_over_the_endpoint(served):
    agent = McpClient(served)
    hello = agent.start()
    assert hello["serverInfo"]["name"] == "zentrova-anpr"
    # agents read the server's version here; it is the package's, never empty
    from zentrova_anpr._version import __version__
    assert hello["serverInfo"]["version"] == __version__ != ""
    assert "tools" in hello["capabilities"]

    tools = agent.request("tools/list")["tools"]
    assert [{k: t[k] for k in ("name", "description", "inputSchema")} for t in tools] == \
        EXPECTED_TOOLS

    found = agent.tool("detect_plate",
                       {"image_base64": base64.b64encode(plate_scene()).decode("ascii")})
    assert [p["plate_text"] for p in found["plates"]] == ["AB123"]
    assert found["count"] == 1

    # The detection went through the server like any recognition request.
    history = agent.tool("get_history", {"limit": 5})
    assert [row["plates"] for row in history] == [["AB123"]]
    status = agent.tool("server_status")
    assert status["models_loaded"] is True
    assert status["requests_served"] == 1
    assert "health" in status

    assert agent.tool("no_such_tool") == {"error": "Unknown tool: no_such_tool"}
