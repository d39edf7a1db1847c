import os
import sys
import threading
import time

import pytest

from fakes.app_state import log_lines


def _wait_for(cond, timeout=120.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.01)
    return False


def _count_rounds(hm):
    """Counts the monitor's checks; answers a function that waits for the count to reach n."""
    done = threading.Condition()
    count = [0]
    inner = hm.check

    def check():
        report = inner()
        with done:
            count[0] += 1
            done.notify_all()
        return report

    hm.check = check  # the loop looks the check up on the object, so it finds this one

    def wait_until(n, timeout=120.0):
        with done:
            assert done.wait_for(lambda: count[0] >= n, timeout), f"only {count[0]} checks ran"

    return lambda: count[0], wait_until


def _stop(hm):
    """Stops the monitor and waits, generously for a loaded machine, for its thread to end."""
    hm.stop()
    hm._thread.join(120)
    assert not hm._thread.is_alive()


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
    _stop(hm)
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
    count, wait_until = _count_rounds(hm)
    hm.start()
    assert _wait_for(lambda: "Model reload successful" in log_lines(srv))
    wait_until(count() + 2)  # a whole healthy round after the reload
    _stop(hm)
    assert hm.consecutive_failures == 0
    assert "Health recovered" not in log_lines(srv)


def test_recovery_without_reload(srv):
    hm = srv.HealthMonitor({}, interval=0.02, max_failures=100)
    count, wait_until = _count_rounds(hm)
    hm.start()
    assert _wait_for(lambda: hm.consecutive_failures >= 2)
    srv.state.detector, srv.state.ocr = "d", "o"
    assert _wait_for(lambda: "Health recovered" in log_lines(srv))
    wait_until(count() + 3)  # two more healthy rounds, which must not log it again
    _stop(hm)
    assert log_lines(srv).count("Health recovered") == 1 and hm.consecutive_failures == 0


def test_rounds_are_skipped_during_a_reload(srv):
    srv.state.model_reload_in_progress = True
    hm = srv.HealthMonitor({}, interval=0.01)
    waits = threading.Semaphore(0)

    class CountingEvent(threading.Event):
        def wait(self, timeout=None):
            waits.release()
            return super().wait(timeout)

    hm._stop_event = CountingEvent()
    hm.start()
    for _ in range(6):  # five rounds come and go
        assert waits.acquire(timeout=120)
    _stop(hm)
    assert hm.consecutive_failures == 0
    assert log_lines(srv) == ["Health monitor started (interval=0.01s, max_failures=3)"]


def test_stop_right_after_start(srv):
    hm = srv.HealthMonitor({}, interval=3600)
    hm.start()
    _stop(hm)  # ends long before the first interval would
    assert log_lines(srv) == ["Health monitor started (interval=3600s, max_failures=3)"]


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
    asking = threading.Event()

    class WatchedLock:
        def acquire(self):
            asking.set()
            return lock.acquire()

        def release(self):
            return lock.release()

    srv.state.model_reload_lock = WatchedLock()
    lock.acquire()
    t = threading.Thread(target=hm._reload_models)
    t.start()
    assert asking.wait(120)
    assert calls == []  # the lock is still held here, so the reload cannot have run
    lock.release()
    t.join(120)
    assert calls == [1]
