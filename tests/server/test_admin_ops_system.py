"""Worker pool size, the on-demand health check and the configuration view."""
import inspect
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from fastapi.testclient import TestClient

from fakes.app_state import log_lines
from fakes.app_support import FakeDetector, install_fake_models, make_config

LOCAL = "http://127.0.0.1:8000"


@pytest.fixture
def env(srv, tmp_path, monkeypatch):
    monkeypatch.setenv("ZENTROVA_ANPR_HOME", str(tmp_path / "home"))
    monkeypatch.setattr(srv, "executor", None)
    install_fake_models(srv, monkeypatch)
    pools = []

    def build(**overrides):
        config = make_config(**overrides)
        client = TestClient(srv.create_app(config), base_url=LOCAL,
                            raise_server_exceptions=False)
        pools.append(srv.executor)
        return client, config

    yield srv, build
    for pool in pools + [srv.executor]:
        if pool is not None:
            pool.shutdown(wait=False)


# ---------------------------------------------------------------- worker pool

@pytest.mark.parametrize("count, status", [(0, 400), (33, 400), (-1, 400), (1, 200), (32, 200)])
def test_resize_accepts_one_to_thirty_two(env, count, status):
    srv, build = env
    client, config = build()
    pool = srv.executor
    r = client.put("/api/threads", params={"count": count})
    assert r.status_code == status
    if status == 400:
        assert r.json() == {"detail": "Thread count must be between 1 and 32"}
        assert srv.executor is pool and config["server"]["threads"] == 4
        assert client.get("/api/threads").json()["threads"] == 4
    else:
        assert r.json() == {"threads": count, "previous": 4}
        assert srv.executor._max_workers == count


@pytest.mark.parametrize("query", ["", "?count=", "?count=two", "?count=2.5"])
def test_resize_needs_an_integer_count(env, query):
    srv, build = env
    client, _ = build()
    assert client.put("/api/threads" + query).status_code == 422


def test_resize_sequence_moves_pool_config_health_and_log_together(env):
    srv, build = env
    client, config = build()
    assert client.put("/api/threads?count=8").json() == {"threads": 8, "previous": 4}
    assert client.get("/api/threads").json() == {"threads": 8, "active": 0}
    assert client.put("/api/threads?count=2").json() == {"threads": 2, "previous": 8}
    assert "Thread pool resized: 8 -> 2" in log_lines(srv, "info")
    assert client.get("/api/config").json()["server"]["threads"] == 2
    assert client.get("/api/health").json()["threads"] == 2
    assert srv.executor._max_workers == 2
    # memory only: the configuration file is not written
    from zentrova_anpr.zentrova_anpr_server_config import get_config_dir
    assert not (get_config_dir() / "server_config.yaml").exists()


def test_resize_drains_running_and_queued_jobs_of_the_old_pool(env):
    srv, build = env
    client, _ = build(server={"threads": 1})
    old = srv.executor
    gate = threading.Event()
    running = threading.Event()
    finished = []

    def job(name):
        running.set()
        gate.wait(120)
        time.sleep(0.05)
        finished.append(name)

    futures = [old.submit(job, n) for n in ("running", "queued-1", "queued-2")]
    assert running.wait(120)  # the first job is on the pool's one thread
    # the running job is not counted, the two waiting ones are
    assert client.get("/api/threads").json() == {"threads": 1, "active": 2}
    threading.Timer(0.3, gate.set).start()
    r = client.put("/api/threads?count=1")
    assert r.json() == {"threads": 1, "previous": 1}
    assert finished == ["running", "queued-1", "queued-2"]
    assert all(f.done() and not f.cancelled() for f in futures)
    assert srv.executor is not old and isinstance(srv.executor, ThreadPoolExecutor)
    with pytest.raises(RuntimeError):
        old.submit(print)


def test_resize_drains_off_the_event_loop(env):
    """While the old pool finishes a long job, other requests are served and new work goes to
    the new pool."""
    srv, build = env
    client, _ = build(server={"threads": 1})
    old = srv.executor
    started, gate = threading.Event(), threading.Event()
    old.submit(lambda: (started.set(), gate.wait(30)))
    assert started.wait(30)
    answers = []
    resize = threading.Thread(target=lambda: answers.append(client.put("/api/threads?count=2")))
    resize.start()
    try:
        deadline = time.monotonic() + 30
        while srv.executor is old:  # the swap comes first
            assert time.monotonic() < deadline
            time.sleep(0.005)
        health = []
        probe = threading.Thread(target=lambda: health.append(client.get("/api/health")))
        probe.start()
        probe.join(30)  # returns at once unless the loop waits for the drain
        assert health and health[0].status_code == 200
        assert srv.executor.submit(lambda: "new pool").result(30) == "new pool"
        assert answers == []  # the answer waits for the old pool's job
    finally:
        gate.set()
        resize.join(30)
    assert answers[0].json() == {"threads": 2, "previous": 1}


def test_thread_info_without_a_pool(env):
    srv, build = env
    client, _ = build()
    srv.executor.shutdown()
    srv.executor = None
    assert client.get("/api/threads").json() == {"threads": 4, "active": 0}


# ---------------------------------------------------------------- health check

@pytest.mark.parametrize("detector, healthy", [(None, False), (FakeDetector(), True)])
def test_health_check_without_monitor_answers_the_fallback(env, detector, healthy):
    srv, build = env
    client, _ = build()
    srv.state.detector = detector
    srv.state.start_time = time.time() - 100.0
    r = client.get("/api/health/check").json()
    assert list(r) == ["healthy", "model_loaded", "uptime"]
    assert r["healthy"] is healthy and r["model_loaded"] is healthy
    assert 100.0 <= r["uptime"] < 102.0 and round(r["uptime"], 2) == r["uptime"]


class Monitor:
    def __init__(self, report=None, error=None):
        self.report, self.error, self.calls = report, error, 0

    def check(self):
        self.calls += 1
        if self.error:
            raise self.error
        return self.report


def test_health_check_passes_the_monitor_report_on_whole(env, monkeypatch):
    srv, build = env
    client, _ = build()
    report = {"status": "degraded", "checks": {"detector": False, "memory_mb": 812.5},
              "consecutive_failures": 2}
    monitor = Monitor(report)
    monkeypatch.setattr(srv, "health_monitor", monitor)
    assert client.get("/api/health/check").json() == report
    assert monitor.calls == 1


def test_health_check_failure_is_a_server_error(env, monkeypatch):
    srv, build = env
    client, _ = build()
    monkeypatch.setattr(srv, "health_monitor", Monitor(error=RuntimeError("psutil gone")))
    assert client.get("/api/health/check").status_code == 500


# ---------------------------------------------------------------- configuration view

def test_config_view_masks_secret_and_key_names_of_the_mmc_section_only(env):
    srv, build = env
    client, config = build()
    config["mmc"].update({"Client_SECRET": "s3", "webhook_key": "wk", "keyring": ["a"],
                          "endpoint": "https://mmc.example"})
    config["mmc"]["local"]["api_key"] = "inner"
    config["extra"] = {"api_key": "top-level sections stay whole"}
    r = client.get("/api/config").json()
    assert list(r) == list(config)
    mmc = r["mmc"]
    assert list(mmc) == list(config["mmc"])
    assert mmc["api_secret"] == "***"  # empty in the defaults, masked all the same
    assert mmc["Client_SECRET"] == mmc["webhook_key"] == mmc["keyring"] == "***"
    assert mmc["endpoint"] == "https://mmc.example" and mmc["backend"] == "cloud"
    assert mmc["local"]["api_key"] == "inner" and mmc["local"]["ctx"] == 4096
    assert r["extra"] == {"api_key": "top-level sections stay whole"}
    # the running configuration is untouched
    assert config["mmc"]["webhook_key"] == "wk" and config["mmc"]["api_secret"] == ""


@pytest.mark.parametrize("value", [None, "disabled", ["cloud"]])
def test_config_view_shows_an_mmc_entry_that_is_no_object_unchanged(env, value):
    srv, build = env
    client, config = build()
    config["mmc"] = value
    assert client.get("/api/config").json()["mmc"] == value


# ---------------------------------------------------------------- route table

def test_operational_routes_are_coroutines_in_table_order_with_their_tags(env):
    srv, build = env
    client, _ = build()
    table = [
        ("GET", "/api/mmc/status", "mmc_status", "MMC"),
        ("PUT", "/api/mmc/backend", "set_mmc_backend", "MMC"),
        ("GET", "/api/logs", "logs", "System"),
        ("GET", "/api/events", "sse_events", "System"),
        ("GET", "/api/threads", "get_threads", "System"),
        ("PUT", "/api/threads", "set_threads", "System"),
        ("GET", "/api/health/check", "health_check", "Health"),
        ("GET", "/api/config", "get_config", "System"),
    ]
    wanted = {(m, p) for m, p, _, _ in table}
    found = [(next(iter(r.methods)), r.path, r.name, r.tags) for r in client.app.routes
             if getattr(r, "methods", None) and (next(iter(r.methods)), r.path) in wanted]
    assert [(m, p, n, t[0]) for m, p, n, t in found] == table
    for route in client.app.routes:
        if getattr(route, "name", None) in {n for _, _, n, _ in table}:
            assert inspect.iscoroutinefunction(route.endpoint), route.name
    switch = next(r for r in client.app.routes if r.name == "set_mmc_backend")
    head, example = switch.description.split("\n\n")
    assert head == ("Switch the MMC backend at runtime between cloud and local. Releases the "
                    "current backend before loading the new one, then remembers the choice.")
    assert "curl" in example and "/api/mmc/backend" in example
    assert "application/json" in example and '"backend": "local"' in example
