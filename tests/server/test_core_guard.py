import json

import pytest
from fastapi import FastAPI, Request, WebSocket
from starlette.testclient import TestClient

TOKEN = "s3cret-Token"
ALLOWED = ["HTTPS://Dash.Example.com/", "null-not"]
REFUSED_401 = "API token required. Run on the server: zv-anpr server token"


def _app(srv, bind_host, token=TOKEN, allowed=ALLOWED):
    app = FastAPI()

    async def flag(request: Request):
        return {"authed": srv._is_authed(request)}

    for path in ("/api/health", "/api/stats", "/", "/login", "/api/health/check", "/login/"):
        app.add_api_route(path, flag, methods=["GET", "POST", "PUT", "DELETE", "OPTIONS"])

    @app.websocket("/ws")
    async def ws(websocket: WebSocket):
        await websocket.accept()
        await websocket.send_text("hi")
        await websocket.close()

    app.add_middleware(srv._AccessGuard, bind_host=bind_host, token=token,
                       allowed_origins=allowed)
    return app


def _session(srv, token=TOKEN):
    return f"{srv._SESSION_COOKIE}={srv._session_value(token)}"


LOOP = "127.0.0.1"
WIDE = "0.0.0.0"


@pytest.mark.parametrize("bind, method, path, headers, status, authed", [
    # Host rule on a loopback-bound server
    (LOOP, "GET", "/api/stats", {"host": "localhost"}, 200, True),
    (LOOP, "GET", "/api/stats", {"host": "LOCALHOST:8000"}, 200, True),
    (LOOP, "GET", "/api/stats", {"host": "127.0.0.1:8000"}, 200, True),
    (LOOP, "GET", "/api/stats", {"host": "[::1]:8000"}, 200, True),
    (LOOP, "GET", "/api/stats", {"host": "::1"}, 200, True),
    (LOOP, "GET", "/api/health", {"host": "evil.example"}, 403, None),
    (LOOP, "GET", "/api/stats", {"host": "127.0.0.2:8000"}, 403, None),
    (LOOP, "GET", "/api/stats", {"host": "[::1"}, 403, None),
    ("127.0.0.2", "GET", "/api/stats", {"host": "127.0.0.2"}, 403, None),
    (WIDE, "GET", "/api/health", {"host": "evil.example"}, 200, False),
    # A request that a proxy or tunnel forwarded to a loopback-bound server is not local
    (LOOP, "GET", "/api/stats", {"x-forwarded-for": "203.0.113.7"}, 401, None),
    (LOOP, "GET", "/api/stats", {"X-Forwarded-For": "127.0.0.1"}, 401, None),
    (LOOP, "GET", "/api/stats", {"forwarded": "for=203.0.113.7;proto=https"}, 401, None),
    (LOOP, "GET", "/api/stats", {"x-real-ip": "203.0.113.7"}, 401, None),
    (LOOP, "GET", "/api/health", {"x-forwarded-for": "203.0.113.7"}, 200, False),
    (LOOP, "GET", "/api/stats", {"x-forwarded-for": "203.0.113.7", "x-zv-anpr-token": TOKEN}, 200, True),
    # Origin rule
    (LOOP, "GET", "/api/stats", {"host": "localhost:8000", "origin": "http://localhost:8000/"}, 200, True),
    (LOOP, "GET", "/api/stats", {"host": "localhost:8000", "origin": "HTTP://LOCALHOST:8000"}, 200, True),
    (LOOP, "GET", "/api/stats", {"host": "localhost:8000", "origin": "http://localhost:9000"}, 403, None),
    (LOOP, "GET", "/api/stats", {"host": "localhost:8000", "origin": "https://evil.example"}, 403, None),
    (LOOP, "GET", "/api/stats", {"host": "localhost:8000", "origin": "null"}, 403, None),
    (LOOP, "GET", "/api/stats", {"host": "localhost", "origin": "https://dash.example.com"}, 200, True),
    # Token sources on a server bound beyond loopback
    (WIDE, "GET", "/api/stats", {}, 401, None),
    (WIDE, "GET", "/api/stats", {"authorization": f"Bearer {TOKEN}"}, 200, True),
    (WIDE, "GET", "/api/stats", {"authorization": f"BEARER    {TOKEN}  "}, 200, True),
    (WIDE, "GET", "/api/stats", {"authorization": f"Bearer{TOKEN}"}, 401, None),
    (WIDE, "GET", "/api/stats", {"authorization": f"Bearer {TOKEN.lower()}"}, 401, None),
    (WIDE, "GET", "/api/stats", {"authorization": f"Bearer {TOKEN}x"}, 401, None),
    (WIDE, "POST", "/api/stats", {"X-ZV-ANPR-Token": TOKEN}, 200, True),
    (WIDE, "POST", "/api/stats", {"x-zv-anpr-token": f" {TOKEN}"}, 401, None),
    # Session cookie and the marker header
    (WIDE, "GET", "/api/stats", {"cookie": "SESSION"}, 200, True),
    (WIDE, "GET", "/api/stats", {"cookie": "a=1; b=2; SESSION"}, 200, True),
    (WIDE, "POST", "/api/stats", {"cookie": "SESSION"}, 401, None),
    (WIDE, "POST", "/api/stats", {"cookie": "SESSION", "X-ZV-ANPR": "1"}, 200, True),
    (WIDE, "DELETE", "/api/stats", {"cookie": "SESSION", "x-zv-anpr": "true"}, 401, None),
    (WIDE, "GET", "/api/stats", {"cookie": "zv_anpr_session = x"}, 401, None),
    (WIDE, "GET", "/api/stats", {"cookie": "zv_anpr_session=wrong; SESSION"}, 401, None),
    # Public paths are exact and still marked
    (WIDE, "GET", "/api/health", {}, 200, False),
    (WIDE, "GET", "/", {}, 200, False),
    (WIDE, "POST", "/login", {}, 200, False),
    (WIDE, "GET", "/api/health/check", {}, 401, None),
    (WIDE, "GET", "/login/", {}, 401, None),
    # CORS preflight from an allowed origin passes without a credential or a flag
    (WIDE, "OPTIONS", "/api/stats", {"origin": "https://dash.example.com",
                                     "access-control-request-method": "POST"}, 200, "unset"),
    # ... but not from the server's own origin when it is not an allowed one
    (WIDE, "OPTIONS", "/api/stats", {"host": "srv:8000", "origin": "http://srv:8000",
                                     "access-control-request-method": "POST"}, 401, None),
])
def test_guard_table(srv, bind, method, path, headers, status, authed):
    headers = {k: v.replace("SESSION", _session(srv)) for k, v in headers.items()}
    app = _app(srv, bind)
    seen = {}
    client = TestClient(_Outer(app, seen), base_url="http://127.0.0.1:8000")
    # the host header given in a case replaces the client's own
    resp = client.request(method, path, headers=headers)
    assert resp.status_code == status, resp.text
    if status == 200 and authed != "unset" and method != "OPTIONS":
        assert resp.json() == {"authed": authed}
    if status == 200 and method == "OPTIONS":
        assert "zv_anpr_authed" not in seen.get("state", {})
    if status in (401, 403):
        body = resp.content
        assert resp.headers["content-type"] == "application/json"
        assert int(resp.headers["content-length"]) == len(body)
        assert list(resp.headers.keys()) == ["content-type", "content-length"]
        expected = {403: None, 401: REFUSED_401}[status]
        detail = json.loads(body)["detail"]
        if expected:
            assert detail == expected
            assert body == json.dumps({"detail": expected}).encode()
        else:
            assert detail in ("Host not allowed", "Cross-origin request refused")


@pytest.mark.parametrize("peer, authed", [
    (("127.0.0.1", 5000), True),
    (("127.8.9.10", 5000), True),
    (("::1", 5000), True),
    (("::ffff:127.0.0.1", 5000), True),
    # a connection from elsewhere that DNAT or route_localnet handed to the loopback socket
    (("203.0.113.7", 5000), False),
    (("::ffff:203.0.113.7", 5000), False),
    (("10.0.0.5", 5000), False),
    (("testclient", 50000), False),  # no address at all is not a loopback one
])
def test_loopback_bound_server_signs_in_only_loopback_peers(srv, peer, authed):
    client = TestClient(_app(srv, LOOP), base_url="http://127.0.0.1:8000", client=peer)
    assert client.get("/api/health").json() == {"authed": authed}
    assert client.get("/api/stats").status_code == (200 if authed else 401)
    # a token still signs in a peer from elsewhere
    assert client.get("/api/stats", headers={"x-zv-anpr-token": TOKEN}).json() == {
        "authed": True}


class _Outer:
    """Records the scope state the guard leaves behind."""

    def __init__(self, app, seen):
        self.app, self.seen = app, seen

    async def __call__(self, scope, receive, send):
        await self.app(scope, receive, send)
        self.seen["state"] = dict(scope.get("state", {}))


def test_denial_messages(srv):
    client = TestClient(_app(srv, LOOP), base_url="http://127.0.0.1:8000")
    assert client.get("/api/stats", headers={"host": "evil.example"}).json() == {
        "detail": "Host not allowed"}
    assert client.get("/api/stats", headers={"origin": "https://x.example"}).json() == {
        "detail": "Cross-origin request refused"}


def test_empty_token_never_signs_in(srv):
    client = TestClient(_app(srv, WIDE, token=""), base_url="http://127.0.0.1:8000")
    assert client.get("/api/health").json() == {"authed": False}
    for headers in ({"authorization": "Bearer "}, {"x-zv-anpr-token": ""},
                    {"cookie": f"zv_anpr_session={srv._session_value('')}"}):
        assert client.get("/api/stats", headers=headers).status_code == 401


def test_refused_websocket_gets_only_close_1008(srv):
    from starlette.websockets import WebSocketDisconnect

    client = TestClient(_app(srv, WIDE), base_url="http://127.0.0.1:8000")
    with pytest.raises(WebSocketDisconnect) as err:
        with client.websocket_connect("/ws") as ws:
            ws.receive_text()
    assert err.value.code == 1008
    with client.websocket_connect("/ws", headers={"x-zv-anpr-token": TOKEN}) as ws:
        assert ws.receive_text() == "hi"


def test_lifespan_passes_through(srv):
    seen = []

    async def inner(scope, receive, send):
        seen.append(scope["type"])

    import asyncio

    guard = srv._AccessGuard(inner, bind_host=LOOP, token=TOKEN, allowed_origins=None)
    asyncio.run(_call(guard, {"type": "lifespan"}))
    assert seen == ["lifespan"]


async def _call(app, scope):
    async def receive():
        return {}

    async def send(msg):
        pass

    await app(scope, receive, send)


def test_guard_fields(srv):
    g = srv._AccessGuard(None, bind_host=" LocalHost ", token=None, allowed_origins=["A/", "b//"])
    assert g.loopback is True and g.token == "" and g.session == ""
    assert g.allowed == {"a", "b"}
    g = srv._AccessGuard(None, bind_host="0.0.0.0", token="t", allowed_origins=[])
    assert g.loopback is False and g.session == srv._session_value("t")


@pytest.mark.parametrize("host, loop", [
    ("127.0.0.1", True), ("127.5.6.7", True), (" LOCALHOST ", True), ("::1", True),
    ("0.0.0.0", False), ("[::1]", False), ("", False), (None, False), ("example.com", False),
])
def test_is_loopback_host(srv, host, loop):
    assert srv._is_loopback_host(host) is loop


@pytest.mark.parametrize("value, host", [
    ("[::1]:8000", "::1"), ("[::1", "[::1"), ("LocalHost:80", "localhost"), ("::1", "::1"),
    (" example.com ", "example.com"), (None, ""),
])
def test_host_only(srv, value, host):
    assert srv._host_only(value) == host


@pytest.mark.parametrize("header, value", [
    ("zv_anpr_session=abc", "abc"),
    ("a=1;zv_anpr_session=abc; b=2", "abc"),
    ("zv_anpr_session=first; zv_anpr_session=second", "first"),
    ("zv_anpr_session = abc", ""),
    ('zv_anpr_session="q=1"', '"q=1"'),
    ("ZV_ANPR_SESSION=abc", ""),
    ("zv_anpr_session", ""),
    (None, ""),
])
def test_cookie(srv, header, value):
    assert srv._cookie(header, "zv_anpr_session") == value


@pytest.mark.parametrize("a, b, equal", [
    ("abc", "abc", True), ("abc", "abd", False), ("abc", "abcd", False), (None, "", True),
    ("é", "é", True), ("", "x", False),
])
def test_same(srv, a, b, equal):
    assert srv._same(a, b) is equal


def test_session_value_shape(srv):
    v = srv._session_value("tok")
    assert len(v) == 64 and v == v.lower() and v != srv._session_value("tok2")
    with pytest.raises(TypeError):
        srv._session_value(None)


@pytest.mark.parametrize("scope, authed", [
    ({}, False), ({"state": {}}, False), ({"state": {"zv_anpr_authed": 1}}, True),
    ({"state": {"zv_anpr_authed": False}}, False),
])
def test_is_authed_reads_the_request_flag(srv, scope, authed):
    from types import SimpleNamespace

    assert srv._is_authed(SimpleNamespace(scope=scope)) is authed
