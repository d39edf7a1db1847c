import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from fakes.app_state import log_lines


class _Usage(BaseHTTPRequestHandler):
    answer = (200, {"mmc_daily_limit": 200, "mmc_calls_today": 12, "mmc_remaining": 188})
    seen = []

    def do_GET(self):
        type(self).seen.append({"path": self.path, "key": self.headers.get("X-Zentrova-Key")})
        status, body = type(self).answer
        raw = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        if 300 <= status < 400:
            self.send_header("Location", "/elsewhere")
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.write(raw)

    def log_message(self, *a):
        pass


@pytest.fixture(scope="module")
def usage_port():
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Usage)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


@pytest.fixture
def usage(srv, usage_port):
    _Usage.seen = []
    s = srv.state
    s.mmc_usage_url = f"http://127.0.0.1:{usage_port}/v1/mmc/usage"
    s.mmc_user_id, s.mmc_key, s.mmc_signature = "user", "key-1", ""
    return srv


def test_usage_with_key_in_header(usage):
    _Usage.answer = (200, {"mmc_daily_limit": 200, "mmc_calls_today": 12, "mmc_remaining": 188})
    assert usage._query_mmc_usage() == {"mmc_daily_limit": 200, "mmc_calls_today": 12,
                                         "mmc_remaining": 188}
    assert _Usage.seen == [{"path": "/v1/mmc/usage?user_id=user", "key": "key-1"}]
    assert (usage.state.mmc_calls_today, usage.state.mmc_daily_limit) == (12, 200)
    assert log_lines(usage) == []


def test_usage_with_signature_in_query(usage):
    s = usage.state
    s.mmc_user_id, s.mmc_signature = "a b/c@d", "sig+/="
    _Usage.answer = (200, {"mmc_daily_limit": 5})
    assert usage._query_mmc_usage() == {"mmc_daily_limit": 5, "mmc_calls_today": 0,
                                         "mmc_remaining": 0}
    assert _Usage.seen == [{"path": "/v1/mmc/usage?user_id=a%20b%2Fc%40d&signature=sig%2B%2F%3D",
                            "key": None}]


@pytest.mark.parametrize("answer, level, line", [
    ((403, {}), "error", "MMC credentials rejected (403)."),
    ((401, {}), "error", "MMC authentication failed (401)."),
    ((500, {}), "warning",
     "MMC usage query failed: HTTP 500 -- MMC inference will still be attempted per-request"),
    ((200, b"not json"), "warning", "MMC usage query failed: "),
    ((200, [1, 2]), "warning", "MMC usage query failed: "),
    # counters that are no finite numbers
    ((200, {"mmc_daily_limit": "100", "mmc_calls_today": 3}), "warning", "MMC usage query failed: "),
    ((200, {"mmc_daily_limit": 100, "mmc_calls_today": None}), "warning", "MMC usage query failed: "),
    ((200, b'{"mmc_daily_limit": NaN, "mmc_calls_today": 3}'), "warning", "MMC usage query failed: "),
    ((200, {"mmc_daily_limit": 100, "mmc_calls_today": [3]}), "warning", "MMC usage query failed: "),
    ((200, {"mmc_daily_limit": True, "mmc_calls_today": 3}), "warning", "MMC usage query failed: "),
])
def test_usage_failures_keep_the_counters(usage, answer, level, line):
    s = usage.state
    s.mmc_calls_today, s.mmc_daily_limit = 7, 9
    _Usage.answer = answer
    assert usage._query_mmc_usage() == {}
    assert (s.mmc_calls_today, s.mmc_daily_limit) == (7, 9)
    entry = s.log_queue[-1]
    assert entry["level"] == level and entry["message"].startswith(line)
    assert "key-1" not in entry["message"]
    if level == "warning" and answer[0] == 200:
        assert entry["message"].endswith(" -- MMC inference will still be attempted per-request")


def test_usage_unreachable(usage):
    usage.state.mmc_usage_url = "http://127.0.0.1:1/v1/mmc/usage"
    assert usage._query_mmc_usage() == {}
    assert log_lines(usage, "warning")[0].startswith("MMC usage query failed: ")


@pytest.mark.parametrize("field", ["mmc_usage_url", "mmc_user_id", "both_secrets"])
def test_usage_not_set_up_sends_nothing(usage, field):
    s = usage.state
    if field == "both_secrets":
        s.mmc_key = s.mmc_signature = ""
    else:
        setattr(s, field, "")
    assert usage._query_mmc_usage() == {}
    assert _Usage.seen == [] and log_lines(usage) == []


@pytest.mark.parametrize("calls, limit, still_exhausted", [
    (12, 200, False), (200, 200, True), (0, 0, True),
])
def test_usage_below_the_limit_clears_the_quota_flag(usage, calls, limit, still_exhausted):
    usage.state.mmc_quota_exhausted = True
    _Usage.answer = (200, {"mmc_daily_limit": limit, "mmc_calls_today": calls})
    usage._query_mmc_usage()
    assert usage.state.mmc_quota_exhausted is still_exhausted


@pytest.mark.parametrize("status", [301, 302, 307])
def test_usage_follows_no_redirect(usage, status):
    """The key header and the signed query stay with the configured address."""
    _Usage.answer = (status, b"")
    assert usage._query_mmc_usage() == {}
    assert [seen["path"] for seen in _Usage.seen] == ["/v1/mmc/usage?user_id=user"]
    assert log_lines(usage, "warning") == [
        f"MMC usage query failed: HTTP {status} -- MMC inference will still be attempted "
        "per-request"]


@pytest.mark.parametrize("key, signature", [("k\n3y-secret", ""), ("", "s\rig-secret")])
def test_usage_errors_never_show_the_key_or_signature(usage, key, signature):
    s = usage.state
    s.mmc_key, s.mmc_signature = key, signature
    s.mmc_usage_url = s.mmc_usage_url.replace("/v1/mmc/usage", "/v1/mmc/usage\x7f")
    assert usage._query_mmc_usage() == {}
    line = log_lines(usage, "warning")[0]
    assert line.startswith("MMC usage query failed: ")
    assert "secret" not in line
