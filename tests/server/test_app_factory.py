"""create_app, its start-up and shut-down, and the pretty-printed JSON layer."""
import asyncio
import inspect
import json
import os
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest
from fastapi.testclient import TestClient

from fakes.app_support import FakeProcess, install_fake_models, make_config, plate, result

LOCAL = "http://127.0.0.1:8000"


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("ZENTROVA_ANPR_HOME", str(tmp_path / "home"))
    monkeypatch.delenv("ZENTROVA_ANPR_STARTED_BY", raising=False)
    return tmp_path / "home"


@pytest.fixture
def app_env(srv, home, monkeypatch):
    monkeypatch.setattr(srv, "executor", None)
    monkeypatch.setattr(srv, "process_image", FakeProcess())
    loads = install_fake_models(srv, monkeypatch)
    return srv, make_config, loads


def test_create_app_uses_the_given_mapping_and_builds_the_pool(app_env):
    srv, make, _ = app_env
    config = make(server={"threads": 3})
    app = srv.create_app(config)
    assert srv.state.config is config
    assert isinstance(srv.executor, ThreadPoolExecutor) and srv.executor._max_workers == 3
    assert srv.state.api_token and len(srv.state.api_token) >= 32
    assert app.title == "Zentrova ANPR Server" and app.version == srv._pkg_version


def test_create_app_defaults_threads_and_health_when_missing(app_env):
    srv, make, _ = app_env
    config = make()
    del config["server"]["threads"]
    config.pop("health")
    app = srv.create_app(config)
    assert srv.executor._max_workers == 4
    with TestClient(app, base_url=LOCAL) as c:
        assert c.get("/api/health", params={"pretty": "false"}).json()["threads"] == 4
    # health defaults: enabled, so the lifespan built a monitor with 30 s and 3 failures
    assert srv.health_monitor is not None


def test_create_app_without_server_section_fails(app_env):
    srv, make, _ = app_env
    with pytest.raises(KeyError):
        srv.create_app(make(server=None))


@pytest.mark.parametrize("host, warned", [
    ("0.0.0.0", True), ("192.168.1.5", True),
    ("127.0.0.1", False), (" LOCALHOST ", False), ("::1", False), ("127.5.5.5", False),
])
def test_warning_when_bound_beyond_this_machine(app_env, host, warned):
    srv, make, _ = app_env
    srv.create_app(make(server={"host": host}))
    warnings = [e["message"] for e in srv.state.log_queue if e["level"] == "warning"]
    expected = ["Bound beyond this machine: requests need the API token (zv-anpr server token)"]
    assert warnings == (expected if warned else [])


def test_every_route_is_a_coroutine_endpoint_with_its_table_entry(app_env):
    srv, make, _ = app_env
    app = srv.create_app(make())
    routes = {(r.path, tuple(sorted(r.methods))): r for r in app.routes if hasattr(r, "methods")}
    for route in routes.values():
        if route.path in ("/openapi.json", "/docs", "/docs/oauth2-redirect", "/redoc"):
            continue
        # FastAPI asks asyncio before Python 3.12 (inspect ignores the marker there).
        is_coroutine = (inspect.iscoroutinefunction if sys.version_info >= (3, 12)
                        else asyncio.iscoroutinefunction)
        assert is_coroutine(route.endpoint.__call__), route.path
    assert routes[("/api/anpr", ("POST",))].name == "anpr_file"
    assert routes[("/api/region", ("PUT",))].name == "set_region"
    assert routes[("/api/models", ("PUT",))].description.startswith(
        "Change the detector/OCR model at runtime. Reloading may take a few seconds.\n\n    ")
    # registration order of the application's own routes
    own = [r.path for r in app.routes if getattr(r, "include_in_schema", False) or
           r.path in ("/login", "/api/login")]
    assert own[:5] == ["/login", "/api/login", "/", "/api/images/{filename}", "/api/health"]


def test_openapi_lists_routes_with_tags_but_not_sign_in(app_env):
    srv, make, _ = app_env
    with TestClient(srv.create_app(make()), base_url=LOCAL) as c:
        doc = c.get("/openapi.json").json()
        assert c.get("/docs").status_code == 200
    paths = doc["paths"]
    assert "/login" not in paths and "/api/login" not in paths
    assert doc["info"]["description"].startswith("License Plate Detection")
    tags = {t for p in paths.values() for op in p.values() for t in op.get("tags", [])}
    assert tags == {"Images", "Health", "Info", "Detection", "Detection + MMC", "Stats", "Watchlist", "MMC", "System"}
    upload = paths["/api/anpr"]["post"]
    assert {p["name"] for p in upload["parameters"]} == {"store", "source"}
    assert "multipart/form-data" in upload["requestBody"]["content"]
    assert paths["/api/anpr/base64"]["post"]["description"] == (
        "Detect plates from a base64-encoded image (local only, no MMC).")
    assert {p["name"] for p in paths["/api/anpr/binary"]["post"]["parameters"]} == {
        "region", "store", "source"}


@pytest.mark.parametrize("path, kwargs", [
    ("/api/anpr", {"data": {"region": "kr"}}),
    ("/api/anpr?store=maybe", {"files": {"image": ("a.jpg", b"x")}}),
    ("/api/anpr/binary?store=maybe", {"content": b"x"}),
    ("/api/anpr/base64", {"json": {"region": "kr"}}),
])
def test_requests_that_do_not_match_the_declarations_get_422(app_env, path, kwargs):
    srv, make, _ = app_env
    with TestClient(srv.create_app(make()), base_url=LOCAL) as c:
        r = c.post(path, **kwargs)
    assert r.status_code == 422
    assert srv.state.error_count == 0 and srv.process_image.calls == []


# ---------------------------------------------------------------- start-up and shut-down

def test_startup_prepares_directories_database_and_logs_ready(app_env, home):
    srv, make, loads = app_env
    config = make(server={"host": "0.0.0.0", "port": 8123, "threads": 2}, models={})
    del config["models"]["backend"]
    del config["storage"]["database"]
    with TestClient(srv.create_app(config), base_url="http://testserver",
                    headers={"Authorization": f"Bearer {srv.state.api_token or ''}"}):
        server_dir = home / "server"
        assert (server_dir / "logs").is_dir() and (server_dir / "results").is_dir()
        assert str(srv.state.results_dir) == str(server_dir / "results")
        assert (server_dir / "server_history.db").exists()
        assert srv.state.db is not None
        assert len(loads) == 1
    messages = [e["message"] for e in srv.state.log_queue]
    assert "Server ready on 0.0.0.0:8123 (threads=2, backend=cpu)" in messages
    assert messages[-1] == "Server shutting down"


def test_startup_removes_image_files_that_belong_to_no_detection(app_env, home, monkeypatch):
    from zentrova_anpr.zentrova_anpr_server_db import ANPRDatabase

    srv, make, _ = app_env
    monkeypatch.setattr(srv, "_image_reconcile_thread", None)
    server_dir = home / "server"
    db = ANPRDatabase(str(server_dir / "server_history.db"))
    gone = db.add_detection([], [], [], 0, 0, 0)
    db.add_detection([], [], [], 0, 0, 0)
    db.delete_detection(gone)
    images = server_dir / "results" / "images"
    images.mkdir(parents=True)
    (images / f"{gone}_full.jpg").write_bytes(b"x")
    config = make()
    del config["storage"]["database"]
    with TestClient(srv.create_app(config), base_url=LOCAL):
        worker = srv._image_reconcile_thread
        worker.join(timeout=60)
        assert not worker.is_alive()
    assert list(images.iterdir()) == []


def test_startup_uses_the_configured_database_path(app_env, tmp_path):
    srv, make, _ = app_env
    db = tmp_path / "elsewhere" / "h.db"
    with TestClient(srv.create_app(make(storage={"database": str(db)})), base_url=LOCAL):
        assert db.exists()


def test_failed_model_load_logs_failure_then_ready_and_still_serves(app_env, monkeypatch):
    srv, make, _ = app_env
    install_fake_models(srv, monkeypatch, fail=True)
    monkeypatch.setattr(srv, "process_image", srv.__dict__.get("process_image"))
    with TestClient(srv.create_app(make()), base_url=LOCAL) as c:
        assert c.get("/api/health").json()["models_loaded"] is False
    entries = [(e["level"], e["message"]) for e in srv.state.log_queue]
    failed = entries.index(("error", "Failed to load models: no such model"))
    ready = [i for i, e in enumerate(entries) if e[1].startswith("Server ready on ")]
    assert ready and ready[0] > failed and entries[ready[0]][0] == "success"


def test_shutdown_stops_monitor_pool_and_backend_in_order(app_env, monkeypatch):
    srv, make, _ = app_env
    order = []

    class Monitor:
        def __init__(self, config, interval=30, max_failures=3):
            self.args = (interval, max_failures)

        def start(self):
            order.append("start")

        def stop(self):
            order.append("monitor")

        def check(self):
            return {"ok": True}

    class Backend:
        def close(self):
            order.append("mmc")

    monkeypatch.setattr(srv, "HealthMonitor", Monitor)
    app = srv.create_app(make(health={"enabled": True, "interval": 5, "max_failures": 2}))
    pool = srv.executor
    real_shutdown = pool.shutdown
    monkeypatch.setattr(pool, "shutdown", lambda wait=True: (order.append(("pool", wait)),
                                                              real_shutdown(wait=wait)))
    with TestClient(app, base_url=LOCAL) as c:
        srv.state.mmc = Backend()
        assert srv.health_monitor.args == (5, 2)
        full = c.get("/api/health", params={"detailed": "true", "pretty": "false"}).json()
        assert list(full)[-1] == "health_check" and full["health_check"] == {"ok": True}
        order.append("serving")
    assert order == ["start", "serving", "monitor", ("pool", False), "mmc"]
    assert srv.state.mmc is None
    assert srv.state.log_queue[-1]["message"] == "Server shutting down"


def test_health_disabled_leaves_no_monitor(app_env):
    srv, make, _ = app_env
    with TestClient(srv.create_app(make(health={"enabled": False})), base_url=LOCAL) as c:
        assert "health_check" not in c.get("/api/health?detailed=true").json()
    assert srv.health_monitor is None


# ---------------------------------------------------------------- pretty-printed JSON

@pytest.fixture
def client(app_env):
    srv, make, _ = app_env
    with TestClient(srv.create_app(make(server={"cors_origins": ["https://ui.example"]})),
                    base_url=LOCAL) as c:
        yield srv, c


@pytest.mark.parametrize("pretty, indented", [
    (None, True), ("true", True), ("False", True), ("0", True), ("no", True), ("false", False),
])
def test_pretty_json_unless_pretty_is_exactly_false(client, pretty, indented):
    srv, c = client
    params = {} if pretty is None else {"pretty": pretty}
    r = c.get("/api/region", params=params)
    body = {"default_region": "univ", "active_region": "univ"}
    expected = json.dumps(body, indent=2) if indented else json.dumps(body, separators=(",", ":"))
    assert r.text == expected
    assert int(r.headers["content-length"]) == len(r.content)


def test_non_ascii_plate_text_stays_utf8_and_length_counts_bytes(client):
    srv, c = client
    srv.process_image.answer = result([plate("서울12가3456")])
    r = c.post("/api/anpr", files={"image": ("a.jpg", b"img")})
    assert "서울12가3456" in r.text and "\\u" not in r.text
    assert int(r.headers["content-length"]) == len(r.text.encode("utf-8"))
    assert r.headers["content-type"] == "application/json"


def test_http_errors_are_indented_but_guard_refusals_stay_compact(client):
    srv, c = client
    r = c.get("/api/images/nothing.jpg")
    assert r.status_code == 404 and r.text == '{\n  "detail": "Image not found"\n}'
    refused = c.get("/api/health", headers={"host": "evil.example"})
    assert refused.status_code == 403 and "\n" not in refused.text
    assert refused.json() == {"detail": "Host not allowed"}


def test_cors_headers_survive_and_headers_are_not_doubled(client):
    srv, c = client
    r = c.get("/api/region", headers={"origin": "https://ui.example"})
    assert r.headers["access-control-allow-origin"] == "https://ui.example"
    assert "Mcp-Session-Id" in r.headers["access-control-expose-headers"]
    raw = [k.lower() for k, _ in r.headers.raw]
    assert raw.count(b"content-type") == 1 and raw.count(b"content-length") == 1


@pytest.mark.parametrize("configured", ["https://ui.example/", "HTTPS://UI.Example",
                                        "https://ui.example//"])
def test_cors_answers_every_origin_the_guard_lets_through(app_env, configured):
    srv, make, _ = app_env
    app = srv.create_app(make(server={"cors_origins": [configured]}))
    with TestClient(app, base_url=LOCAL) as c:
        r = c.get("/api/region", headers={"origin": "https://ui.example"})
        assert r.status_code == 200
        assert r.headers["access-control-allow-origin"] == "https://ui.example"
        pre = c.options("/api/region", headers={"origin": "https://ui.example",
                                                "access-control-request-method": "GET"})
        assert pre.status_code == 200
        assert pre.headers["access-control-allow-origin"] == "https://ui.example"


def test_pages_and_images_pass_unchanged(client, tmp_path):
    srv, c = client
    page = c.get("/login")
    assert page.headers["content-type"].startswith("text/html") and "Signing in..." in page.text
    images = tmp_path / "res" / "images"
    images.mkdir(parents=True)
    (images / "upload.jpg").write_bytes(b"\xff\xd8not json")
    srv.state.results_dir = str(tmp_path / "res")
    img = c.get("/api/images/upload.jpg")
    assert img.content == b"\xff\xd8not json" and img.headers["content-type"] == "image/jpeg"


# ---------------------------------------------------------------- python -m zentrova_anpr.server

@pytest.mark.parametrize("argv, host, port", [
    (["--port", "9001"], "10.1.2.3", 9001),
    (["--host", "127.0.0.1"], "127.0.0.1", 8111),
    ([], "10.1.2.3", 8111),
])
def test_entry_module_serves_the_configured_app_on_its_arguments(app_env, tmp_path, monkeypatch,
                                                                argv, host, port):
    import uvicorn

    from zentrova_anpr.server import __main__ as entry

    srv, _, _ = app_env
    config_file = tmp_path / "server_config.yaml"
    config_file.write_text("server:\n  host: 10.1.2.3\n  port: 8111\n  threads: 3\n"
                           "health:\n  enabled: false\n")
    served = {}
    monkeypatch.setattr(uvicorn, "run", lambda app, host, port, **kw: served.update(
        app=app, host=host, port=port))
    assert entry.main(["--config", str(config_file), *argv]) == 0
    assert (served["host"], served["port"]) == (host, port)
    # the guard and the health answer know the address actually listened on
    assert srv.state.config["server"]["host"] == host and srv.executor._max_workers == 3
    warned = any(e["level"] == "warning" for e in srv.state.log_queue)
    assert warned == (not host.startswith("127."))
