import os
import sys
import threading
import time

import pytest

from fakes.app_state import log_lines


def _wait_for(cond, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.01)
    return False


def test_check_report(srv):
    s = srv.state
    s.request_count, s.error_count = 4, 1
    s.start_time = time.time() - 12.345
    hm = srv.HealthMonitor({})
    report = hm.check()
    assert list(report) == ["model_loaded", "consecutive_failures", "uptime", "requests_served",
                            "errors", "pid", "memory_mb", "healthy"]
    assert report["model_loaded"] is False and report["healthy"] is False
    assert report["consecutive_failures"] == 0
    assert 12.3 <= report["uptime"] < 13 and round(report["uptime"], 2) == report["uptime"]
    assert (report["requests_served"], report["errors"], report["pid"]) == (4, 1, os.getpid())
    assert report["memory_mb"] > 1
    s.detector, s.ocr = object(), object()
    assert hm.check()["healthy"] is True


def test_memory_is_zero_without_resource_facility(srv, monkeypatch):
    monkeypatch.setitem(sys.modules, "resource", None)
    report = srv.HealthMonitor({}).check()
    assert report["memory_mb"] == 0 and report["pid"] == os.getpid()


def test_three_failures_reload_under_the_lock_and_stop(srv, monkeypatch):
    seen = []

    def fake_init(config):
        lock = srv.state.model_reload_lock
        # the monitor holds the re-entrant lock while it reloads
        seen.append((config, srv.state.model_reload_in_progress, lock._is_owned()))
        return False

    monkeypatch.setattr(srv, "init_models", fake_init)
    config = {"models": {}}
    hm = srv.HealthMonitor(config, interval=0.05)
    hm.start()
    assert hm._thread.name == "health-monitor" and hm._thread.daemon
    assert _wait_for(lambda: len(seen) >= 2)
    t0 = time.monotonic()
    hm.stop()
    assert time.monotonic() - t0 < 5 and not hm._thread.is_alive()
    assert seen[0] == (config, True, True)
    assert srv.state.model_reload_in_progress is False
    lines = log_lines(srv)
    assert lines[0] == "Health monitor started (interval=0.05s, max_failures=3)"
    assert lines[1:6] == [
        "Health check failed (1/3): model=MISSING",
        "Health check failed (2/3): model=MISSING",
        "Health check failed (3/3): model=MISSING",
        "Max failures reached -- attempting model reload...",
        "Model reload failed -- will retry next interval",
    ]
    assert lines[6] == "Health check failed (4/3): model=MISSING"


def test_successful_reload_resets_and_recovery_is_logged_once(srv, monkeypatch):
    def fake_init(config):
        srv.state.detector, srv.state.ocr = "d", "o"
        return True

    monkeypatch.setattr(srv, "init_models", fake_init)
    srv.state.detector = "old"
    hm = srv.HealthMonitor({}, interval=0.02, max_failures=2)
    hm.start()
    assert _wait_for(lambda: "Model reload successful" in log_lines(srv))
    time.sleep(0.1)
    hm.stop()
    assert hm.consecutive_failures == 0
    assert "Health recovered" not in log_lines(srv)


def test_recovery_without_reload(srv):
    hm = srv.HealthMonitor({}, interval=0.02, max_failures=100)
    hm.start()
    assert _wait_for(lambda: hm.consecutive_failures >= 2)
    srv.state.detector, srv.state.ocr = "d", "o"
    assert _wait_for(lambda: "Health recovered" in log_lines(srv))
    time.sleep(0.06)
    hm.stop()
    assert log_lines(srv).count("Health recovered") == 1 and hm.consecutive_failures == 0


def test_rounds_are_skipped_during_a_reload(srv):
    srv.state.model_reload_in_progress = True
    hm = srv.HealthMonitor({}, interval=0.01)
    hm.start()
    time.sleep(0.1)
    hm.stop()
    assert hm.consecutive_failures == 0
    assert log_lines(srv) == ["Health monitor started (interval=0.01s, max_failures=3)"]


def test_stop_right_after_start(srv):
    hm = srv.HealthMonitor({}, interval=30)
    hm.start()
    t0 = time.monotonic()
    hm.stop()
    assert time.monotonic() - t0 < 1 and not hm._thread.is_alive()
    assert log_lines(srv) == ["Health monitor started (interval=30s, max_failures=3)"]


@pytest.mark.parametrize("where, line", [
    ("inner", "Model reload exception: boom"),
    ("lock", "Model reload error: no lock"),
])
def test_reload_errors_are_caught(srv, monkeypatch, where, line):
    hm = srv.HealthMonitor({})
    if where == "inner":
        def boom(config):
            raise RuntimeError("boom")
        monkeypatch.setattr(srv, "init_models", boom)
    else:
        class NoLock:
            def acquire(self):
                raise RuntimeError("no lock")
        srv.state.model_reload_lock = NoLock()
    hm._reload_models()
    assert log_lines(srv)[-1] == line
    assert srv.state.model_reload_in_progress is False


def test_reload_waits_for_the_lock(srv, monkeypatch):
    calls = []
    monkeypatch.setattr(srv, "init_models", lambda config: calls.append(1) or True)
    hm = srv.HealthMonitor({})
    lock = srv.state.model_reload_lock
    lock.acquire()
    t = threading.Thread(target=hm._reload_models)
    t.start()
    time.sleep(0.1)
    assert calls == []
    lock.release()
    t.join(2)
    assert calls == [1]
