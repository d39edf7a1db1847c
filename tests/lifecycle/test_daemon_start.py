"""Start and restart of servers, the pid file and the launcher environment."""
import json
import os
import subprocess
import sys
import time

import pytest

import zentrova_anpr.zentrova_anpr_server_daemon as daemon
from fakes.daemon_start_support import (  # noqa: F401  (fixtures)
    HealthStub, daemon_home, fake_python, peers, virtual_clock)
from fakes.pkgpath import child_pythonpath

pytestmark = pytest.mark.filterwarnings("ignore:subprocess .* is still running:ResourceWarning")


def lines(capsys):
    """What was printed; failure lines, which go to standard error, come last."""
    out, err = capsys.readouterr()
    return out.splitlines() + err.splitlines()


# ---------------------------------------------------------------------------------------------
# Pid file and launcher environment

@pytest.mark.parametrize("content, expected", [
    (" 1234\n", 1234),
    ("1234", 1234),
    ("abc", None),
    ("", None),
    ("12.5", None),
    (None, None),  # no file
])
def test_read_our_pid(daemon_home, content, expected):
    if content is not None:
        daemon_home.pid_file.write_text(content)
    assert daemon._read_our_pid() == expected


def test_read_our_pid_unreadable_file_gives_none(daemon_home):
    daemon_home.pid_file.mkdir()  # a directory where the file should be
    assert daemon._read_our_pid() is None


def test_pid_file_lies_beside_the_configuration_and_nothing_is_created(tmp_path, monkeypatch):
    monkeypatch.setenv("ZENTROVA_ANPR_HOME", str(tmp_path / "h"))
    path = daemon.get_pid_file()
    assert str(path) == str(tmp_path / "h" / "server" / "server.pid")
    assert not (tmp_path / "h").exists()


@pytest.mark.parametrize("preset, child_sees", [
    (None, "sdk-cli"),
    ("", ""),
    ("cron", "cron"),
])
def test_launcher_env_marks_the_starter_without_touching_ours(monkeypatch, preset, child_sees):
    monkeypatch.setenv("ZV_SOME_SETTING", "kept")
    if preset is None:
        monkeypatch.delenv("ZENTROVA_ANPR_STARTED_BY", raising=False)
    else:
        monkeypatch.setenv("ZENTROVA_ANPR_STARTED_BY", preset)
    env = daemon._launcher_env()
    assert env["ZENTROVA_ANPR_STARTED_BY"] == child_sees
    assert env["ZV_SOME_SETTING"] == "kept"
    assert os.environ.get("ZENTROVA_ANPR_STARTED_BY") == preset
    env["ZV_SOME_SETTING"] = "changed"
    assert os.environ["ZV_SOME_SETTING"] == "kept"


def _child(code, **env):
    full = dict(os.environ, PYTHONPATH=child_pythonpath(), **env)
    return subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, timeout=60)


def test_module_loads_without_uvicorn_or_the_server_application():
    done = _child(
        "import sys; sys.modules['uvicorn'] = None\n"
        "sys.modules['zentrova_anpr.zentrova_anpr_server_app'] = None\n"
        "import zentrova_anpr.zentrova_anpr_server_daemon as d\n"
        "print(d.load_config.__module__, callable(d.get_config_dir))")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [b"zentrova_anpr.zentrova_anpr_server_config", b"True"]


def test_windows_console_is_switched_to_utf8_with_escapes():
    code = (
        "import io, platform, sys\n"
        "platform.system = lambda: 'Windows'\n"
        "sys.stdout = io.TextIOWrapper(sys.stdout.buffer, encoding='cp1252', errors='strict')\n"
        "sys.stderr = None\n"  # a missing stream is skipped
        "import zentrova_anpr.zentrova_anpr_server_daemon\n"
        "print('\\u2705 ok \\udce9')\n")
    done = _child(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "\u2705 ok \\udce9\n".encode("utf-8")


# ---------------------------------------------------------------------------------------------
# start_server: overrides and the refusal

@pytest.fixture
def recorded_starts(monkeypatch):
    calls = []
    monkeypatch.setattr(daemon, "_start_daemon",
                        lambda *a, **kw: calls.append(("daemon", a, kw)) or "daemon-result")
    monkeypatch.setattr(daemon, "_start_foreground",
                        lambda *a, **kw: calls.append(("foreground", a, kw)) or "fg-result")
    return calls


@pytest.mark.parametrize("kwargs, host, port, threads", [
    ({}, "127.0.0.1", None, 3),
    ({"host": "", "port": 0, "threads": 0}, "127.0.0.1", None, 3),
    ({"host": None, "port": None, "threads": None}, "127.0.0.1", None, 3),
    ({"host": "0.0.0.0", "port": 9123, "threads": 7}, "0.0.0.0", 9123, 7),
])
def test_foreground_start_serves_the_configuration_with_overrides(
        daemon_home, peers, recorded_starts, kwargs, host, port, threads):
    assert daemon.start_server(**kwargs) == "fg-result"
    (kind, args, kw), = recorded_starts
    assert kind == "foreground" and kw == {}
    h, p, config = args
    assert (h, p) == (host, port or daemon_home.port)
    assert config["server"]["host"] == host
    assert config["server"]["port"] == (port or daemon_home.port)
    assert config["server"]["threads"] == threads


def test_background_start_gets_the_callers_config_path_unchanged(
        daemon_home, peers, recorded_starts, tmp_path, monkeypatch):
    other = tmp_path / "other.yaml"
    other.write_text("server:\n  host: 127.0.0.2\n  port: 9555\n")
    monkeypatch.chdir(tmp_path)
    assert daemon.start_server(daemon=True, config_path="other.yaml") == "daemon-result"
    assert recorded_starts == [("daemon", ("127.0.0.2", 9555, "other.yaml"), {})]


def test_background_start_hands_on_a_threads_override(daemon_home, peers, recorded_starts):
    daemon.start_server(port=9001, daemon=True, threads=8)
    assert recorded_starts == [("daemon", ("127.0.0.1", 9001, None), {"threads": 8})]


def test_positional_arguments_follow_the_documented_order(daemon_home, peers, recorded_starts):
    daemon.start_server("127.0.0.3", 9002, True, 5, None)
    assert recorded_starts == [("daemon", ("127.0.0.3", 9002, None), {"threads": 5})]


@pytest.mark.parametrize("kwargs", [{"port": 9000}, {"daemon": True, "config_path": "FILE"}])
def test_start_is_refused_while_the_server_runs_and_names_where_it_runs(
        daemon_home, peers, recorded_starts, capsys, tmp_path, kwargs):
    if kwargs.get("config_path") == "FILE":
        f = tmp_path / "elsewhere.yaml"
        f.write_text("server:\n  host: 127.0.0.9\n  port: 9444\n")
        kwargs["config_path"] = str(f)
    peers.status.update(running=True, pid=4242, url="http://127.0.0.3:8123")
    assert daemon.start_server(**kwargs) is False
    assert lines(capsys) == ["Server already running (PID: 4242)", "URL: http://127.0.0.3:8123"]
    assert recorded_starts == []
    assert peers.named("get_status") == [("get_status",)]


def test_configuration_errors_reach_the_caller(daemon_home, peers, recorded_starts, monkeypatch):
    monkeypatch.setenv("ANPR_PORT", "not-a-number")
    with pytest.raises(Exception):
        daemon.start_server()
    assert recorded_starts == []


# ---------------------------------------------------------------------------------------------
# restart_server

def test_restart_stops_then_starts_in_the_background(monkeypatch, daemon_home, peers,
                                                     virtual_clock):
    started = []
    monkeypatch.setattr(daemon, "start_server", lambda **kw: started.append(kw) or "again")
    assert daemon.restart_server(host="h", port=1, threads=2) == "again"
    assert peers.named("stop_server") == [("stop_server", (), {})]
    assert started == [{"daemon": True, "host": "h", "port": 1, "threads": 2}]
    assert virtual_clock.sleeps == [1]


@pytest.mark.parametrize("options, where", [
    ({}, {"host": "127.0.0.3", "port": 9123}),
    ({"port": 9200}, {"host": "127.0.0.3", "port": 9200}),
    ({"host": "0.0.0.0", "port": 9200}, {"host": "0.0.0.0", "port": 9200}),
], ids=["where it listened", "a given port wins", "both given"])
def test_restart_brings_the_server_back_where_it_was_started(monkeypatch, daemon_home, peers,
                                                             virtual_clock, options, where):
    # The live recorded server (this process stands in for it) was started on 127.0.0.3:9123.
    daemon_home.pid_file.write_text(str(os.getpid()))
    (daemon_home.config_dir / "server.address").write_text(
        json.dumps({"pid": os.getpid(), "host": "127.0.0.3", "port": 9123}))
    started = []
    monkeypatch.setattr(daemon, "start_server", lambda **kw: started.append(kw) or True)
    daemon.restart_server(**options)
    assert started == [{"daemon": True, **where}]


def test_restart_refuses_a_daemon_option_only_after_stopping(peers, virtual_clock, monkeypatch):
    monkeypatch.setattr(daemon, "_start_daemon", lambda *a, **kw: pytest.fail("started"))
    with pytest.raises(TypeError):
        daemon.restart_server(daemon=False)
    with pytest.raises(TypeError):
        daemon.restart_server(colour="red")
    assert len(peers.named("stop_server")) == 2


def test_restart_takes_no_positional_argument(peers):
    with pytest.raises(TypeError):
        daemon.restart_server("127.0.0.1")
    assert peers.named("stop_server") == []


# ---------------------------------------------------------------------------------------------
# Foreground start

@pytest.fixture
def fake_uvicorn(monkeypatch):
    import uvicorn

    import zentrova_anpr.zentrova_anpr_server_app as app_mod

    runs = []
    monkeypatch.setattr(uvicorn, "run", lambda app, **kw: runs.append((app, kw)))
    monkeypatch.setattr(app_mod, "create_app", lambda config: ("app", config))
    return runs


@pytest.mark.parametrize("preset, expected", [(None, "sdk-cli"), ("", ""), ("ops", "ops")])
def test_foreground_start_prints_the_banner_and_serves(
        fake_uvicorn, capsys, monkeypatch, preset, expected):
    if preset is None:
        monkeypatch.delenv("ZENTROVA_ANPR_STARTED_BY", raising=False)
    else:
        monkeypatch.setenv("ZENTROVA_ANPR_STARTED_BY", preset)
    config = {"server": {"host": "127.0.0.1", "port": 8123, "threads": 6}}
    assert daemon._start_foreground("127.0.0.1", 8123, config) is True
    rule = "=" * 60
    assert lines(capsys) == [
        rule, "  Zentrova ANPR Server", rule,
        "  Dashboard: http://127.0.0.1:8123",
        "  API Docs:  http://127.0.0.1:8123/docs",
        "  Threads:   6", rule, "  Press Ctrl+C to stop", ""]
    assert os.environ["ZENTROVA_ANPR_STARTED_BY"] == expected
    (app, kw), = fake_uvicorn
    assert app == ("app", config) and app[1] is config
    assert kw["host"] == "127.0.0.1" and kw["port"] == 8123
    assert kw["log_level"] == "warning" and kw["access_log"] is False
    # the HTTP reader that bounds a request's head and its read time, whatever else is installed
    from zentrova_anpr.server._http import TimedH11Protocol
    assert kw["http"] is TimedH11Protocol
    # An open event stream must not hold a stopping server for ever.
    assert kw["timeout_graceful_shutdown"] > 0


@pytest.mark.parametrize("call", [
    lambda: daemon._start_foreground("127.0.0.1", 1, {"server": {"threads": 1}}),
    lambda: daemon._start_daemon("127.0.0.1", 1),
])
def test_without_uvicorn_nothing_starts(daemon_home, fake_python, capsys, monkeypatch, call):
    monkeypatch.setitem(sys.modules, "uvicorn", None)
    assert call() is False
    assert lines(capsys) == ["Error: uvicorn not installed. Run: pip install uvicorn"]
    assert fake_python.calls() == []
    assert not daemon_home.config_dir.joinpath("logs").exists()


# ---------------------------------------------------------------------------------------------
# Background start with the stand-in interpreter

def test_background_start_launches_waits_and_reports(
        daemon_home, fake_python, peers, capsys, tmp_path, monkeypatch):
    monkeypatch.delenv("ZENTROVA_ANPR_STARTED_BY", raising=False)
    monkeypatch.chdir(tmp_path)
    fake_python.server(load_delay=2.5)
    port = daemon_home.port
    assert daemon._start_daemon("127.0.0.1", port, "cfg/relative.yaml") is True

    (row,) = fake_python.servers()
    assert row["argv"] == ["-u", "-m", "zentrova_anpr.server", "--host", "127.0.0.1",
                           "--port", str(port), "--config", "cfg/relative.yaml"]
    assert row["cwd"] == str(tmp_path)
    assert row["started_by"] == "sdk-cli" and row["threads"] is None
    assert "ZENTROVA_ANPR_STARTED_BY" not in os.environ

    out = lines(capsys)
    log = str(daemon_home.log_file)
    assert out[0] == f"Starting server (PID: {row['pid']})..."
    assert out[1].startswith("  Loading models.") and out[1].endswith(" done!")
    assert set(out[1][len("  Loading models"):-len(" done!")]) == {"."}
    assert out[2:] == [f"  Dashboard: http://127.0.0.1:{port}",
                       f"  API Docs:  http://127.0.0.1:{port}/docs",
                       f"  Logs:      {log}"]
    assert daemon_home.pid_file.read_text() == str(row["pid"])
    assert "fake server starting" in daemon_home.log_file.read_text()


def test_log_file_accumulates_across_starts(daemon_home, fake_python, peers):
    daemon_home.config_dir.joinpath("logs").mkdir(parents=True)
    daemon_home.log_file.write_text("earlier run\n")
    pid = daemon._start_daemon_raw("127.0.0.1", daemon_home.port)
    assert pid == fake_python.servers()[0]["pid"]
    text = daemon_home.log_file.read_text()
    assert text.startswith("earlier run\n") and "fake server starting" in text


def test_threads_override_reaches_the_child_through_its_environment(
        daemon_home, fake_python, peers, monkeypatch):
    monkeypatch.setenv("ZENTROVA_ANPR_STARTED_BY", "")
    assert daemon._start_daemon("127.0.0.1", daemon_home.port, threads=9) is True
    (row,) = fake_python.servers()
    assert row["threads"] == "9" and row["started_by"] == ""
    assert "ANPR_THREADS" not in os.environ


def test_child_that_fails_at_once_leaves_no_pid_file_and_says_why(daemon_home, fake_python,
                                                                   peers, capsys):
    # An earlier server's failure in the same log is not this start's reason.
    daemon_home.log_file.parent.mkdir(parents=True)
    daemon_home.log_file.write_text("ERROR: an old failure\n")
    fake_python.server(exit_at_start=2)
    assert daemon._start_daemon("127.0.0.1", daemon_home.port) is False
    out, err = capsys.readouterr()
    assert out == ""
    assert err.splitlines() == ["Error: Server failed to start. Check logs:",
                                f"  {daemon_home.log_file}",
                                "  Reason: fake server: cannot start"]
    assert not daemon_home.pid_file.exists()
    assert "cannot start" in daemon_home.log_file.read_text()


def test_child_that_dies_while_loading(daemon_home, fake_python, peers, capsys):
    fake_python.server(load_delay=None, die_after=3.0)
    assert daemon._start_daemon("127.0.0.1", daemon_home.port) is False
    out = lines(capsys)
    assert out[0].startswith("Starting server (PID: ")
    assert out[1].startswith("  Loading models") and set(out[1][16:]) <= {"."}
    assert out[2:] == ["Error: Server process died during startup. Check logs:",
                       f"  {daemon_home.log_file}"]
    assert not daemon_home.pid_file.exists()


def test_models_that_never_load_time_out_as_a_started_server(
        daemon_home, fake_python, peers, capsys, virtual_clock):
    fake_python.server(load_delay=None)
    assert daemon._start_daemon("127.0.0.1", daemon_home.port) is True
    out = lines(capsys)
    (row,) = fake_python.servers()
    assert out[0] == f"Starting server (PID: {row['pid']})..."
    assert out[1].startswith("  Loading models..")
    assert out[2:] == ["  Timeout waiting for models (server may still be loading).",
                       "  Check: zv-anpr server status",
                       f"  Logs:  {daemon_home.log_file}"]
    assert daemon_home.pid_file.read_text() == str(row["pid"])
    polls = [s for s in virtual_clock.sleeps if s == 2]
    assert 55 <= len(polls) <= 62  # one poll about every 2 s for 120 s, plus the start grace
    assert peers.named("_find_pid_on_port") == []


def test_pid_file_names_the_listener_when_it_is_not_the_child(
        daemon_home, fake_python, peers, capsys):
    peers.listener = 999999
    assert daemon._start_daemon("127.0.0.1", daemon_home.port) is True
    (row,) = fake_python.servers()
    assert lines(capsys)[0] == f"Starting server (PID: {row['pid']})..."
    assert daemon_home.pid_file.read_text() == "999999"
    assert peers.named("_find_pid_on_port") == [("_find_pid_on_port", daemon_home.port)]


@pytest.mark.parametrize("health, drop, suffix", [
    ({"mmc_enabled": True}, [], " · MMC On"),
    ({"mmc_available": False, "mmc_enabled": True}, [], ""),
    ({"mmc_available": True}, [], " · MMC On"),
    ({}, [], ""),
])
def test_ready_line_shows_the_vehicle_attribute_flag(
        daemon_home, fake_python, peers, capsys, virtual_clock, health, drop, suffix):
    fake_python.server(health=health, drop=drop)
    assert daemon._start_daemon("127.0.0.1", daemon_home.port) is True
    loading = lines(capsys)[1]
    assert loading.endswith(" done!" + suffix)
    assert "MMC" not in loading[: -len(" done!" + suffix)]


def test_an_answer_that_is_not_a_server_keeps_the_poll_going(
        daemon_home, fake_python, peers, capsys, virtual_clock):
    fake_python.server(raw_body="[1, 2]")
    assert daemon._start_daemon("127.0.0.1", daemon_home.port) is True
    assert lines(capsys)[2] == "  Timeout waiting for models (server may still be loading)."


def test_launch_error_propagates_without_pid_file(daemon_home, peers, monkeypatch, tmp_path):
    monkeypatch.setattr(sys, "executable", str(tmp_path / "no-such-python"))
    with pytest.raises(FileNotFoundError):
        daemon._start_daemon("127.0.0.1", daemon_home.port)
    assert not daemon_home.pid_file.exists()
    assert daemon_home.log_file.exists()


@pytest.mark.parametrize("system, expected", [
    ("Linux", {"start_new_session": True}),
    ("Darwin", {"start_new_session": True}),
    ("Windows", {"creationflags": 0x08000000}),
])
def test_launch_options_per_system(daemon_home, peers, monkeypatch, system, expected):
    import platform

    seen = []

    class Recorder:
        pid = os.getpid()

        def __init__(self, argv, **kw):
            seen.append(kw)

        def poll(self):
            return None

    monkeypatch.setattr(platform, "system", lambda: system)
    monkeypatch.setattr(subprocess, "Popen", Recorder)
    monkeypatch.setattr(time, "sleep", lambda s: None)
    assert daemon._start_daemon_raw("127.0.0.1", daemon_home.port) == os.getpid()
    (kw,) = seen
    assert kw["stderr"] == subprocess.STDOUT and kw["stdout"].closed
    assert "stdin" not in kw
    for key in ("start_new_session", "creationflags"):
        assert kw.get(key) == expected.get(key)


# ---------------------------------------------------------------------------------------------
# Raw start and the health wait used by the upgrade

def test_raw_start_of_a_child_that_exits_leaves_the_pid_file_alone(
        daemon_home, fake_python, peers, capsys):
    fake_python.server(exit_at_start=1)
    daemon_home.pid_file.write_text("777")
    assert daemon._start_daemon_raw("127.0.0.1", daemon_home.port + 1) is None
    assert daemon_home.pid_file.read_text() == "777"
    assert capsys.readouterr().out == ""


def test_raw_start_of_a_live_child_writes_nothing_and_says_nothing(
        daemon_home, fake_python, peers, capsys):
    pid = daemon._start_daemon_raw("127.0.0.1", daemon_home.port + 1)
    assert pid == fake_python.servers()[0]["pid"]
    assert not daemon_home.pid_file.exists()
    assert capsys.readouterr().out == ""


def test_wait_for_health_with_nothing_listening(daemon_home, capsys, virtual_clock):
    assert daemon._wait_for_health("127.0.0.1", daemon_home.port, timeout=10) is False
    assert capsys.readouterr().out == ""
    assert virtual_clock.sleeps == [2] * 5


@pytest.mark.parametrize("host, url", [
    ("127.0.0.1", "http://127.0.0.1:8123/api/health"),
    ("::1", "http://[::1]:8123/api/health"),
    ("[::1]", "http://[::1]:8123/api/health"),
])
def test_wait_for_health_writes_ipv6_hosts_in_brackets(monkeypatch, virtual_clock, host, url):
    import urllib.request

    asked = []

    class Opener:
        def open(self, target, timeout=None):
            asked.append(target)
            raise OSError("nothing here")

    monkeypatch.setattr(urllib.request, "build_opener", lambda *handlers: Opener())
    assert daemon._wait_for_health(host, 8123, timeout=4) is False
    assert asked and set(asked) == {url}


def test_wait_for_health_reports_loading_then_ready(capsys, virtual_clock):
    answers = [(500, b"oops"), (200, b"not json"), [1], {"models_loaded": False},
               {"models_loaded": False}, {"models_loaded": True}]
    with HealthStub(answers) as stub:
        assert daemon._wait_for_health("127.0.0.1", stub.port) is True
    out = lines(capsys)
    assert len(out) == 2
    for line, seconds in zip(out, (6, 8)):
        assert line.startswith("    ... models loading (") and line.endswith("s)")
        assert abs(int(line[len("    ... models loading ("):-2]) - seconds) <= 1
