import io
import os
import re
import subprocess
import sys
import textwrap
import time

import pytest

from fakes.app_state import log_lines
from fakes.pkgpath import child_pythonpath


def test_module_globals_at_load():
    # A fresh interpreter: other tests in this session create apps, which set `executor`.
    script = textwrap.dedent("""
        import zentrova_anpr
        from zentrova_anpr import zentrova_anpr_server_app as srv
        assert srv.executor is None
        assert srv.health_monitor is None
        assert srv._mcp_session_mgr is None and srv._mcp_ctx is None
        assert srv._pkg_version == zentrova_anpr.__version__
        lock = srv._ocr_cache_lock
        assert lock.acquire(blocking=False)
        assert not lock.acquire(blocking=False)  # plain, not re-entrant
        lock.release()
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=child_pythonpath()))
    assert proc.returncode == 0, proc.stderr


def test_server_state_defaults():
    from zentrova_anpr import zentrova_anpr_server_app as mod

    before = time.time()
    s = mod.ServerState()
    expected = {
        "detector": None, "ocr": None, "default_region": "univ", "mmc": None,
        "mmc_backend": "cloud", "mmc_quota_exhausted": False, "mmc_calls_today": 0,
        "mmc_daily_limit": 0, "mmc_usage_url": "", "mmc_user_id": "", "mmc_signature": "",
        "mmc_key": "", "api_token": "", "request_count": 0, "error_count": 0,
        "model_reload_in_progress": False, "config": {}, "db": None, "results_dir": None,
    }
    for name, value in expected.items():
        assert getattr(s, name) == value, name
    assert before <= s.start_time <= time.time()
    assert s.log_queue.maxlen == 500 and len(s.log_queue) == 0
    # re-entrant reload lock
    with s.model_reload_lock:
        with s.model_reload_lock:
            pass
    # each record owns its own mutable fields
    assert mod.ServerState().config is not s.config


def test_quota_flag_expires_with_the_day(srv, monkeypatch):
    s = srv.state
    day = 86400.0
    now = 200 * day + 3600.0
    monkeypatch.setattr(time, "time", lambda: now)
    s.mmc_quota_exhausted = True
    monkeypatch.setattr(time, "time", lambda: now + 20 * 3600.0)  # still the same UTC day
    assert s.mmc_quota_exhausted is True
    monkeypatch.setattr(time, "time", lambda: now + day)
    assert s.mmc_quota_exhausted is False
    monkeypatch.setattr(time, "time", lambda: now)  # and it stays down
    assert s.mmc_quota_exhausted is False
    s.mmc_quota_exhausted = True
    s.mmc_quota_exhausted = False
    assert s.mmc_quota_exhausted is False


def test_ring_keeps_newest_500(srv, capsys):
    for i in range(1, 502):
        srv.add_log(f"entry {i}")
    ring = list(srv.state.log_queue)
    assert len(ring) == 500
    assert ring[0]["message"] == "entry 2" and ring[-1]["message"] == "entry 501"


@pytest.mark.parametrize("level, mark", [
    ("info", "i"), ("success", "+"), ("error", "x"), ("warning", "!"), ("debug", "i"), (None, "i"),
])
def test_entry_and_console_line(srv, capsys, level, mark):
    if level is None:
        srv.add_log("hello")
        level = "info"
    else:
        srv.add_log("hello", level)
    entry = srv.state.log_queue[-1]
    assert list(entry) == ["timestamp", "full_timestamp", "message", "level"]
    assert entry["level"] == level and entry["message"] == "hello"
    assert re.fullmatch(r"\d\d:\d\d:\d\d", entry["timestamp"])
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?", entry["full_timestamp"])
    assert entry["full_timestamp"][11:19] == entry["timestamp"]
    assert capsys.readouterr().out == f"[{entry['timestamp']}] [{mark}] hello\n"


@pytest.mark.parametrize("message, shown", [
    ("Café", "Caf??"),            # two UTF-8 bytes, two marks
    ("bad \udc80 byte", "bad \\udc80 byte"),
    ("plain", "plain"),
])
def test_console_fallback_is_plain_ascii(srv, monkeypatch, message, shown):
    raw = io.BytesIO()
    out = io.TextIOWrapper(raw, encoding="ascii", errors="strict", write_through=True)
    monkeypatch.setattr(sys, "stdout", out)
    srv.add_log(message, "success")
    out.flush()
    line = raw.getvalue().decode("ascii")
    assert line.endswith(f"[+] {shown}\n")
    # the ring keeps the message as given
    assert srv.state.log_queue[-1]["message"] == message


def test_no_console_still_records(srv, monkeypatch):
    monkeypatch.setattr(sys, "stdout", None)
    srv.add_log("quiet")
    assert log_lines(srv) == ["quiet"]


class _Broken:
    def append(self, item):
        raise RuntimeError("gone")


def test_fan_out_skips_a_broken_subscriber_and_keeps_newest_100(srv, capsys):
    first, second = srv._EventBuffer(), srv._EventBuffer()
    srv._sse_subscribers.extend([first, _Broken(), second])
    for i in range(101):
        srv.add_log(f"m{i}")
    for buf in (first, second):
        assert len(buf) == 100
        got = [buf.pop()["message"] for _ in range(100)]
        assert got == [f"m{i}" for i in range(1, 101)]
        assert buf.pop() is None


def test_buffer_pop_waits_without_blocking_others(srv):
    import threading

    buf = srv._EventBuffer(maxlen=3)
    t0 = time.monotonic()
    assert buf.pop(timeout=0.05) is None
    assert time.monotonic() - t0 >= 0.04
    threading.Timer(0.05, lambda: buf.append("late")).start()
    assert buf.pop(timeout=120) == "late"


def test_alert_goes_to_subscribers_only(srv, capsys):
    buf = srv._EventBuffer()
    srv._sse_subscribers.append(buf)
    hit = {"alert_id": 7, "plate": "AB123", "watchlist_plate": "AB-123", "label": "", "confidence": 91}
    srv._fire_watchlist_alert(hit, None)
    event = buf.pop()
    assert list(event) == ["timestamp", "full_timestamp", "message", "level", "alert", "detection_id"]
    assert event["message"] == "WATCHLIST ALERT: AB123 []"
    assert event["level"] == "alert" and event["alert"] is hit and event["detection_id"] is None
    assert len(srv.state.log_queue) == 0 and capsys.readouterr().out == ""


def test_alert_without_label_fails_before_sending(srv):
    buf = srv._EventBuffer()
    srv._sse_subscribers.append(buf)
    with pytest.raises(KeyError):
        srv._fire_watchlist_alert({"plate": "X"}, 1)
    assert len(buf) == 0


def test_unsubscribe_removes_by_identity(srv):
    a, b = srv._EventBuffer(), srv._EventBuffer()
    srv._sse_subscribers.extend([a, b])
    assert srv._unsubscribe(b) is True
    assert srv._sse_subscribers == [a] and srv._sse_subscribers[0] is a
    assert srv._unsubscribe(b) is False
