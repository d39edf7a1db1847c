"""Set-up for the MCP tool server tests: a fresh server `state` per test, no health monitor,
and a tool server object built against it."""
import importlib

import pytest

pytest.importorskip("mcp.types")


@pytest.fixture
def srv(monkeypatch):
    mod = importlib.import_module("zentrova_anpr.zentrova_anpr_server_app")
    monkeypatch.setattr(mod, "state", mod.ServerState())
    monkeypatch.setattr(mod, "_sse_subscribers", [])
    monkeypatch.setattr(mod, "health_monitor", None)
    return mod


@pytest.fixture
def mcp_mod():
    return importlib.import_module("zentrova_anpr.zentrova_anpr_server_mcp")


@pytest.fixture
def tool_server(mcp_mod, srv):
    return mcp_mod.create_mcp_server()
