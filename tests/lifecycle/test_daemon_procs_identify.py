"""Identifying servers by their health answer, listing them, and the configured server's status."""
import time

import pytest

import zentrova_anpr.zentrova_anpr_server_daemon as daemon
from fakes.daemon_procs_health import OUR_ANSWER, HealthServer, RawListener, closed_port
from fakes.daemon_procs_home import configured_home

OTHER = {"server_id": "someone-else", "version": "1.0", "uptime": 5}

PROBES = {
    "ours": (OUR_ANSWER, 200, OUR_ANSWER, True),
    "another identity": (OTHER, 200, OTHER, False),
    "no identity": ({"status": "ok"}, 200, {"status": "ok"}, False),
    "identity of another type": ({"server_id": 1}, 200, {"server_id": 1}, False),
    "JSON that is not an object": (["zentrova-anpr"], 200, ["zentrova-anpr"], False),
    "body that is not JSON": (b"<html>hello</html>", 200, None, False),
    "error status": (OUR_ANSWER, 500, None, False),
    "not found": (OUR_ANSWER, 404, None, False),
}


@pytest.mark.parametrize("body, status, answer, ours", PROBES.values(), ids=PROBES.keys())
def test_health_probe(body, status, answer, ours):
    with HealthServer(body, status) as server:
        assert daemon._query_health(server.port) == answer
        assert daemon._is_anpr_server(server.port) is ours
        assert daemon._is_anpr_server(server.port, "localhost") is ours
    # No credential is ever sent with the probe.
    for headers in server.requests:
        assert not {k.lower() for k in headers} & {"authorization", "x-zv-anpr-token", "cookie"}


def test_nothing_listening_or_not_http_is_no_server():
    port = closed_port()
    assert daemon._query_health(port) is None
    assert daemon._is_anpr_server(port) is False
    with RawListener() as raw:
        assert daemon._query_health(raw.port) is None
        assert daemon._is_anpr_server(raw.port) is False


def test_probe_ignores_proxy_settings(monkeypatch):
    dead = f"http://127.0.0.1:{closed_port()}"
    for name in ("http_proxy", "HTTP_PROXY", "all_proxy"):
        monkeypatch.setenv(name, dead)
    monkeypatch.delenv("no_proxy", raising=False)
    monkeypatch.delenv("NO_PROXY", raising=False)
    with HealthServer() as server:
        assert daemon._is_anpr_server(server.port) is True


def test_silent_service_gives_up_after_three_seconds():
    with HealthServer(delay=5) as server:
        start = time.monotonic()
        assert daemon._is_anpr_server(server.port) is False
        elapsed = time.monotonic() - start
    assert 2.5 < elapsed < 30


UPTIMES = [
    (0, "0s"), (59.4, "59s"), (59.5, "60s"), (2.5, "2s"), (1.5, "2s"), (60, "1m"), (90, "2m"),
    (150, "2m"), (3599, "60m"), (3600, "1h"), (3660, "1h 1m"), (86399, "23h 59m"),
    (86400, "1d"), (90000, "1d 1h"), (86400 + 2 * 3600 + 59 * 60, "1d 2h"),
    (400 * 86400, "400d"),
]


@pytest.mark.parametrize("seconds, text", UPTIMES)
def test_fmt_uptime(seconds, text):
    assert daemon._fmt_uptime(seconds) == text


def _record(pid, port, version="9.9.9", uptime=3725.5, uptime_str="1h 2m", ours=False):
    return {"pid": pid, "port": port, "version": version, "uptime": uptime,
            "uptime_str": uptime_str, "ours": ours}


@pytest.fixture
def machine(tmp_path, monkeypatch):
    """Two of our servers, a foreign HTTP service, a non-HTTP listener and a dead port."""
    with HealthServer() as a, HealthServer({"server_id": "zentrova-anpr"}) as b, \
            HealthServer(OTHER) as other, RawListener() as raw:
        table = [(a.port, 100), (other.port, 300), (raw.port, 400), (closed_port(), 500),
                 (b.port, 200)]
        monkeypatch.setattr(daemon, "_list_listening_ports", lambda: table)
        monkeypatch.setattr(daemon, "_is_own_process", lambda pid: True)
        yield a, b


# pid-file text (None: no file), configured port ("a", "b" or a number), marked servers.
OURS_RULES = {
    "no pid file: the server on the configured port": (None, "a", {"a"}),
    "no pid file, configured port unused": (None, 1, set()),
    "pid file names a server": ("200\n", "a", {"b"}),
    "pid file names a process owning no listed port": ("999", "a", set()),
    "pid file not a number: by port": ("abc", "b", {"b"}),
    "pid file holding 0: by port": ("0", "a", {"a"}),
}


@pytest.mark.parametrize("pid_text, our_port, marked", OURS_RULES.values(), ids=OURS_RULES.keys())
def test_find_all_servers_marks_the_current_one(machine, tmp_path, monkeypatch, pid_text,
                                                our_port, marked):
    a, b = machine
    port = {"a": a.port, "b": b.port}.get(our_port, our_port)
    pid_file = configured_home(tmp_path, monkeypatch, port=port)
    if pid_text is not None:
        pid_file.write_text(pid_text)
    assert daemon.find_all_servers() == [
        _record(100, a.port, ours="a" in marked),
        _record(200, b.port, version="?", uptime=0, uptime_str="0s", ours="b" in marked),
    ]


def test_find_all_servers_asks_the_given_host(tmp_path, monkeypatch):
    configured_home(tmp_path, monkeypatch)
    monkeypatch.setattr(daemon, "_list_listening_ports", lambda: [(8000, 1), (8001, 2)])
    monkeypatch.setattr(daemon, "_is_own_process", lambda pid: True)
    asked = []
    monkeypatch.setattr(daemon, "_query_health",
                        lambda port, host: asked.append((port, host)) or OUR_ANSWER)
    assert [s["port"] for s in daemon.find_all_servers("10.0.0.5")] == [8000, 8001]
    assert [s["port"] for s in daemon.find_all_servers()] == [8000, 8001]
    assert asked == [(8000, "10.0.0.5"), (8001, "10.0.0.5"), (8000, "127.0.0.1"),
                     (8001, "127.0.0.1")]


def test_find_all_servers_with_no_listeners(tmp_path, monkeypatch):
    configured_home(tmp_path, monkeypatch)
    monkeypatch.setattr(daemon, "_list_listening_ports", lambda: [])
    assert daemon.find_all_servers() == []


def test_server_table(capsys):
    daemon._print_server_table([
        _record(4242, 8000, version="1.2.3", uptime_str="5m"),
        _record(123456789, 18080, version="10.20.30-dev", uptime_str="1d 2h", ours=True),
    ])
    assert capsys.readouterr().out.split("\n") == [
        "",
        "  #   PID      Port    Version    Uptime    ",
        "  1   4242     8000    1.2.3      5m         ",
        "  2   123456789 18080   10.20.30-dev 1d 2h      * (current)",
        "",
        "2 ANPR server(s) running. * = matches current config.",
        "",
    ]


def test_server_table_without_current_and_empty(capsys):
    daemon._print_server_table([_record(1, 2, version="é", uptime_str="0s")])
    daemon._print_server_table([])
    assert capsys.readouterr().out.split("\n") == [
        "",
        "  #   PID      Port    Version    Uptime    ",
        "  1   1        2       é          0s         ",
        "",
        "1 ANPR server(s) running.",
        "",
        "  #   PID      Port    Version    Uptime    ",
        "",
        "0 ANPR server(s) running.",
        "",
    ]


@pytest.fixture
def status_of(tmp_path, monkeypatch):
    """Runs get_status against a health stand-in on the configured port.

    `listener` is what the port lookup answers, `alive` the PIDs that exist.
    """
    def run(body, pid_text, listener, alive, host="127.0.0.1"):
        with HealthServer(body) as server:
            pid_file = configured_home(tmp_path, monkeypatch, port=server.port, host=host)
            if pid_text is not None:
                pid_file.write_text(pid_text)
            monkeypatch.setattr(
                daemon, "_find_pid_on_port",
                lambda port, host="127.0.0.1": listener if port == server.port else None)
            monkeypatch.setattr(daemon, "_is_process_alive", lambda pid: pid in alive)
            status = daemon.get_status()
        assert list(status) == ["running", "pid", "host", "port", "url"]
        assert status["host"] == host and status["port"] == server.port
        assert status["url"] == f"http://{host}:{server.port}"
        left = pid_file.read_text() if pid_file.exists() else None
        return status["running"], status["pid"], left

    return run


# health answer, pid-file text, port owner, live PIDs -> running, pid, pid file afterwards
STATUS_CASES = {
    "listener is our live server": (OUR_ANSWER, "4321", 4321, {4321}, (True, 4321, "4321")),
    "no pid file": (OUR_ANSWER, None, 4321, {4321}, (True, 4321, None)),
    "pid file not a number is removed": (OUR_ANSWER, "junk", 4321, {4321}, (True, 4321, None)),
    "listener decides over the pid file": (OUR_ANSWER, "555", 4321, {4321}, (True, 4321, "555")),
    "no listener found: the recorded live pid": (OUR_ANSWER, " 555\n", None, {555},
                                                 (True, 555, " 555\n")),
    "port held by another service": (OTHER, "4321", 4321, {4321}, (False, None, None)),
    "candidate not alive": (OUR_ANSWER, "4321", 4321, set(), (False, None, None)),
    "nothing known": (OUR_ANSWER, None, None, set(), (False, None, None)),
    "pid file holding 0": (OUR_ANSWER, "0", None, {0}, (False, None, None)),
}


@pytest.mark.parametrize("body, pid_text, listener, alive, expected", STATUS_CASES.values(),
                         ids=STATUS_CASES.keys())
def test_get_status(status_of, body, pid_text, listener, alive, expected):
    assert status_of(body, pid_text, listener, alive) == expected


def test_get_status_asks_the_configured_host(status_of):
    assert status_of(OUR_ANSWER, None, 4321, {4321}, host="localhost") == (True, 4321, None)


@pytest.mark.parametrize("alive, kept", [(True, True), (False, False)],
                         ids=["recorded process lives (still starting): kept",
                              "recorded process gone: removed"])
def test_get_status_when_nothing_answers(tmp_path, monkeypatch, alive, kept):
    port = closed_port()
    pid_file = configured_home(tmp_path, monkeypatch, port=port)
    pid_file.write_text("4321")
    monkeypatch.setattr(daemon, "_find_pid_on_port", lambda port, host="127.0.0.1": None)
    monkeypatch.setattr(daemon, "_is_process_alive", lambda pid: alive)
    assert daemon.get_status() == {"running": False, "pid": None, "host": "127.0.0.1",
                                   "port": port, "url": f"http://127.0.0.1:{port}"}
    assert pid_file.exists() is kept


@pytest.mark.parametrize("probe", [daemon._query_health, daemon._is_anpr_server])
def test_interrupt_during_a_probe_is_not_swallowed(monkeypatch, probe):
    import urllib.request

    def interrupted(*handlers):
        raise KeyboardInterrupt

    monkeypatch.setattr(urllib.request, "build_opener", interrupted)
    with pytest.raises(KeyboardInterrupt):
        probe(8000)
