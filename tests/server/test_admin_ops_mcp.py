"""The MCP endpoint at /mcp: mounting, the forwarding endpoint, and its start and stop with the
application's lifespan."""
import asyncio
import inspect
import json
import sys

import pytest
from fastapi.testclient import TestClient

from fakes import admin_ops_tools as tools
from fakes.app_support import install_fake_models, make_config

LOCAL = "http://127.0.0.1:8000"
ACCEPT = {"Accept": "application/json, text/event-stream"}
MANAGER_MODULE = "mcp.server.streamable_http_manager"


@pytest.fixture
def env(srv, tmp_path, monkeypatch):
    monkeypatch.setenv("ZENTROVA_ANPR_HOME", str(tmp_path / "home"))
    monkeypatch.setattr(srv, "executor", None)
    monkeypatch.setattr(srv, "_mcp_session_mgr", None)
    monkeypatch.setattr(srv, "_mcp_ctx", None)
    install_fake_models(srv, monkeypatch)

    def install(module):
        monkeypatch.setitem(sys.modules, tools.MODULE, module)
        return module

    yield srv, install
    if srv.executor is not None:
        srv.executor.shutdown(wait=False)


def mcp_lines(srv):
    return [(e["level"], e["message"]) for e in srv.state.log_queue if "MCP" in e["message"]]


def sse_result(response):
    """The JSON-RPC message of a one-message event-stream (or JSON) answer."""
    if response.headers["content-type"].startswith("application/json"):
        return response.json()
    (line,) = [l for l in response.text.splitlines() if l.startswith("data: ")]
    return json.loads(line[len("data: "):])


def initialize(client):
    r = client.post("/mcp/", headers=ACCEPT, json={
        "jsonrpc": "2.0", "id": 1, "method": "initialize",
        "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                   "clientInfo": {"name": "tests", "version": "1"}}})
    assert r.status_code == 200, r.text
    session = r.headers["mcp-session-id"]
    headers = dict(ACCEPT, **{"mcp-session-id": session, "mcp-protocol-version": "2025-06-18"})
    assert client.post("/mcp/", headers=headers,
                       json={"jsonrpc": "2.0", "method": "notifications/initialized"}
                       ).status_code == 202
    return sse_result(r), headers


def test_tool_server_is_served_at_mcp_for_the_lifespan(env):
    from mcp.server.streamable_http_manager import StreamableHTTPSessionManager

    srv, install = env
    module = install(tools.tool_module())
    app = srv.create_app(make_config())
    assert mcp_lines(srv) == [("info", "MCP endpoint mounted at /mcp/")]
    manager = srv._mcp_session_mgr
    assert isinstance(manager, StreamableHTTPSessionManager)
    assert manager.app is module.created[0]
    assert srv._mcp_ctx is None  # started only by the lifespan
    with TestClient(app, base_url=LOCAL) as client:
        ctx = srv._mcp_ctx
        assert ctx is not None
        hello, headers = initialize(client)
        assert hello["result"]["serverInfo"]["name"] == "fake-tools"
        listed = client.post("/mcp/", headers=headers,
                             json={"jsonrpc": "2.0", "id": 2, "method": "tools/list"})
        assert [t["name"] for t in sse_result(listed)["result"]["tools"]] == ["echo"]
        called = client.post("/mcp/", headers=headers, json={
            "jsonrpc": "2.0", "id": 3, "method": "tools/call",
            "params": {"name": "echo", "arguments": {"text": "AB123"}}})
        content = sse_result(called)["result"]["content"]
        assert json.loads(content[0]["text"]) == {"text": "AB123"}
        assert client.get("/api/threads").status_code == 200
    # stopped with the application; the context stays recorded
    assert srv._mcp_ctx is ctx
    assert manager._task_group is None


def _chunks(data, size=65536):
    for i in range(0, len(data), size):
        yield data[i:i + size]


def test_mcp_takes_bodies_up_to_the_servers_own_limit_and_refuses_in_mcp_form(env):
    srv, install = env
    install(tools.tool_module())
    with TestClient(srv.create_app(make_config()), base_url=LOCAL) as client:
        _, headers = initialize(client)
        photo = "A" * (5 * 1024 * 1024)  # past the MCP library's own 4 MiB default
        called = client.post("/mcp/", headers=headers, json={
            "jsonrpc": "2.0", "id": 3, "method": "tools/call",
            "params": {"name": "echo", "arguments": {"text": photo}}})
        assert called.status_code == 200, called.text[:200]
        assert json.loads(sse_result(called)["result"]["content"][0]["text"]) == {"text": photo}

        srv.state.config["server"]["max_body_mb"] = 1
        body = json.dumps({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {
            "name": "echo", "arguments": {"text": "A" * (2 * 1024 * 1024)}}}).encode()
        headers = dict(headers, **{"content-type": "application/json"})
        for content in (body, _chunks(body)):  # declared length, then chunks without one
            r = client.post("/mcp/", headers=headers, content=content)
            assert r.status_code == 413
            assert r.json() == {"jsonrpc": "2.0", "id": None, "error": {
                "code": -32600, "message": "Request body too large: the limit is 1 MB"}}


@pytest.mark.parametrize("module", [
    tools.tool_module(available=False),
    tools.tool_module(make=lambda: None),
], ids=["library missing", "no tool server"])
def test_nothing_is_mounted_or_logged_without_a_tool_server(env, module):
    srv, install = env
    install(module)
    app = srv.create_app(make_config())
    assert mcp_lines(srv) == []
    assert srv._mcp_session_mgr is None
    with TestClient(app, base_url=LOCAL) as client:
        assert srv._mcp_ctx is None
        assert client.post("/mcp/", headers=ACCEPT, json={}).status_code == 404
        assert client.get("/mcp").status_code == 404
        assert client.get("/api/threads").status_code == 200


def expected_import_error(module_name, *names):
    """The text Python itself gives for `from module_name import names`."""
    try:
        exec(f"from {module_name} import {', '.join(names)}", {})
    except ImportError as err:
        return str(err)
    raise AssertionError("import succeeded")


def broken(env_install, monkeypatch, case):
    """Sets up one way for the mount to fail; returns the expected error text."""
    if case == "module fails to import":
        monkeypatch.setitem(sys.modules, tools.MODULE, None)
        return expected_import_error(tools.MODULE, "create_mcp_server", "MCP_AVAILABLE")
    if case == "module lacks the factory":
        env_install(tools.tool_module(create_mcp_server=True))
        return expected_import_error(tools.MODULE, "create_mcp_server", "MCP_AVAILABLE")
    if case == "session manager module missing":
        env_install(tools.tool_module())
        monkeypatch.setitem(sys.modules, MANAGER_MODULE, None)
        return expected_import_error(MANAGER_MODULE, "StreamableHTTPSessionManager")
    if case == "factory fails":
        def fail():
            raise RuntimeError("tool table broken")
        env_install(tools.tool_module(make=fail))
        return "tool table broken"
    raise AssertionError(case)


@pytest.mark.parametrize("case", ["module fails to import", "module lacks the factory",
                                  "session manager module missing", "factory fails"])
def test_a_failed_mount_is_one_warning_and_the_rest_is_served(env, monkeypatch, case):
    srv, install = env
    text = broken(install, monkeypatch, case)
    app = srv.create_app(make_config())
    assert mcp_lines(srv) == [("warning", "MCP mount skipped: " + text)]
    with TestClient(app, base_url=LOCAL) as client:
        assert client.post("/mcp/", headers=ACCEPT, json={}).status_code == 404
        assert client.get("/api/threads").status_code == 200


def test_a_failing_application_mount_keeps_the_manager_and_warns(env):
    srv, install = env
    install(tools.tool_module())

    class App:
        def mount(self, path, endpoint):
            raise ValueError("routes are frozen")

    assert srv._mount_mcp(App()) is None
    assert srv._mcp_session_mgr is not None
    assert mcp_lines(srv) == [("warning", "MCP mount skipped: routes are frozen")]


def test_an_interruption_while_mounting_is_not_swallowed(env):
    srv, install = env

    def interrupted():
        raise KeyboardInterrupt

    install(tools.tool_module(make=interrupted))
    with pytest.raises(KeyboardInterrupt):
        srv._mount_mcp(object())
    assert mcp_lines(srv) == []


def test_endpoint_hands_each_request_to_the_manager_in_charge(env):
    srv, _ = env
    assert inspect.iscoroutinefunction(srv._mcp_asgi)
    first, second = tools.RecordingManager(), tools.RecordingManager()
    scope, receive, send = {"type": "http", "path": "/"}, object(), object()

    async def run():
        srv._mcp_session_mgr = first
        assert await srv._mcp_asgi(scope, receive, send) is None
        srv._mcp_session_mgr = second
        await srv._mcp_asgi(scope, receive, send)

    asyncio.run(run())
    ((s, r, w),) = first.requests
    assert s is scope and r is receive and w is send
    assert len(second.requests) == 1
    with pytest.raises(TypeError):
        srv._mcp_asgi(scope, receive)


def test_startup_and_shutdown_do_nothing_without_a_manager(env):
    srv, _ = env

    async def run():
        assert await srv._mcp_startup() is None
        assert await srv._mcp_shutdown() is None

    asyncio.run(run())
    assert srv._mcp_ctx is None


def test_startup_enters_and_shutdown_leaves_the_run_context(env):
    srv, _ = env
    manager = tools.RecordingManager()
    srv._mcp_session_mgr = manager

    async def run():
        assert await srv._mcp_startup() is None  # the entered value is not passed on
        assert srv._mcp_ctx is manager.ctx
        assert await srv._mcp_shutdown() is None

    asyncio.run(run())
    assert manager.events == ["enter", ("exit", (None, None, None))]
    assert srv._mcp_ctx is manager.ctx


def test_failing_run_context_fails_the_server_start(env):
    srv, install = env
    install(tools.tool_module(available=False))
    app = srv.create_app(make_config())
    srv._mcp_session_mgr = tools.RecordingManager(enter_error=RuntimeError("no task group"))
    with pytest.raises(RuntimeError, match="no task group"):
        with TestClient(app, base_url=LOCAL):
            pass


def test_mcp_is_guarded_like_any_other_path(env):
    srv, install = env
    install(tools.tool_module())
    app = srv.create_app(make_config(server={"host": "0.0.0.0"}))
    with TestClient(app, base_url="http://192.0.2.10:8000") as client:
        refused = client.post("/mcp/", headers=ACCEPT, json={})
        assert refused.status_code == 401
        token = {"X-ZV-ANPR-Token": srv.state.api_token}
        hello = client.post("/mcp/", headers=dict(ACCEPT, **token), json={
            "jsonrpc": "2.0", "id": 1, "method": "initialize",
            "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                       "clientInfo": {"name": "tests", "version": "1"}}})
        assert hello.status_code == 200 and "mcp-session-id" in hello.headers
