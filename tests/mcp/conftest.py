"""Set-up for the MCP tool server tests: a fresh server `state` per test, no health monitor,
and a tool server object built against it."""
import importlib

import pytest

pytest.importorskip("mcp.types")

from fakes.app_state import srv  # noqa: E402,F401  (the fixture)


@pytest.fixture
def mcp_mod():
    return importlib.import_module("zentrova_anpr.zentrova_anpr_server_mcp")


@pytest.fixture
def tool_server(mcp_mod, srv):  # noqa: F811
    return mcp_mod.create_mcp_server()
