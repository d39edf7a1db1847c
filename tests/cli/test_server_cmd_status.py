"""`server status`, `server token` and `server logs`."""

from __future__ import annotations

import contextlib
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from fakes.cli_harness import run_cli
from fakes.server_cmd_args import cli, home, server_args  # noqa: F401
from fakes.server_cmd_daemon import install, make_daemon
from fakes.server_cmd_http import Answer, FakeServer, SilentServer, closed_port
from fakes.pkgpath import child_pythonpath

HEALTH = "/api/health?detailed=true"
MMC = "/api/mmc/status"

FULL_HEALTH = {
    "server_id": "zentrova-anpr",
    "status": "ok",
    "version": "3.6.1",
    "sdk_version": "3.6.1",
    "models_loaded": True,
    "detector_version": "v17",
    "ocr_version": "v17",
    "region": "univ",
    "threads": 4,
    "requests_served": 12,
    "errors": 1,
    "uptime": 5400,
    "mmc_available": False,
    "health_check": {"healthy": True, "memory_mb": 512.4},
}

PUBLIC_HEALTH = {k: FULL_HEALTH[k] for k in (
    "server_id", "status", "version", "sdk_version", "models_loaded", "detector_version", "ocr_version", "uptime")}
PUBLIC_HEALTH["started_by"] = "sdk-cli"


def running(url, pid=4242):
    return {"host": "127.0.0.1", "port": 8000, "url": url, "running": True, "pid": pid}


def run_status(cli, monkeypatch, url, installed="3.6.1", status=0):
    mod = make_daemon(status=running(url), installed=installed)
    install(monkeypatch, mod)
    try:
        cli.cmd_server(server_args("status"))
        code = 0
    except SystemExit as exc:
        code = exc.code
    assert code == status
    return mod


def test_status_without_server(cli, monkeypatch, capsys, home):
    install(monkeypatch, make_daemon(installed="3.6.1"))
    with pytest.raises(SystemExit) as ended:
        cli.cmd_server(server_args("status"))
    assert ended.value.code == 1
    assert capsys.readouterr() == (
        "  Installed version: 3.6.1\n  Start with: zv-anpr server start --daemon\n",
        "Server is not running\n",
    )


def test_status_full_report_sends_no_token(cli, monkeypatch, capsys, home):
    monkeypatch.setenv("ZENTROVA_ANPR_API_TOKEN", "secret")
    with FakeServer({("GET", HEALTH): FULL_HEALTH}) as fake:
        run_status(cli, monkeypatch, fake.url)
        assert [r.path for r in fake.requests] == [HEALTH]
        assert "X-ZV-ANPR-Token" not in fake.requests[0].headers
    assert capsys.readouterr().out == textwrap.dedent(f"""\
        Server running (PID: 4242)
          URL: {fake.url}
          Version:  3.6.1
          Detector: v17 (3.6.1)
          OCR:      v17
          Region:   univ
          Threads:  4
          Requests: 12
          Errors:   1
          Uptime:   1.5h
          Health:   OK
          Memory:   512 MB
          MMC:      Unavailable
        """)


def test_status_public_keys_only(cli, monkeypatch, capsys, home):
    with FakeServer({("GET", HEALTH): PUBLIC_HEALTH}) as fake:
        run_status(cli, monkeypatch, fake.url)
    out = capsys.readouterr().out.splitlines()
    assert out[2:] == [
        "  Version:  3.6.1",
        "  Detector: v17 (3.6.1)",
        "  OCR:      v17",
        "  Region:   ?",
        "  Threads:  ?",
        "  Requests: 0",
        "  Errors:   0",
        "  Uptime:   1.5h",
        "  MMC:      Unavailable",
    ]


@pytest.mark.parametrize(
    "uptime, text",
    [(0, "0s"), (59.4, "59s"), (59.6, "60s"), (60, "1m"), (3599, "60m"), (3600, "1.0h"), (5400, "1.5h"), (0.5, "0s"), (90, "2m")],
)
def test_status_uptime_units(cli, monkeypatch, capsys, home, uptime, text):
    with FakeServer({("GET", HEALTH): {"uptime": uptime}}) as fake:
        run_status(cli, monkeypatch, fake.url)
    assert f"  Uptime:   {text}\n" in capsys.readouterr().out


@pytest.mark.parametrize(
    "health_check, lines",
    [
        ({"healthy": True, "memory_mb": 0}, ["  Health:   OK"]),
        ({"healthy": False, "memory_mb": 99.5}, ["  Health:   UNHEALTHY", "  Memory:   100 MB"]),
        ({"memory_mb": 100.5}, ["  Health:   UNHEALTHY", "  Memory:   100 MB"]),
        ({}, []),
        (None, []),
    ],
)
def test_status_health_lines(cli, monkeypatch, capsys, home, health_check, lines):
    with FakeServer({("GET", HEALTH): {"uptime": 1, "health_check": health_check}}) as fake:
        run_status(cli, monkeypatch, fake.url)
    out = capsys.readouterr().out.splitlines()
    assert out[10:-1] == lines
    assert out[-1] == "  MMC:      Unavailable"


@pytest.mark.parametrize(
    "health, mmc_answer, line",
    [
        ({"mmc_available": True}, {"available": True, "mmc_calls_today": 12, "mmc_daily_limit": 100, "mmc_remaining": 88},
         "  MMC:      Available (12/100 today, 88 remaining)"),
        ({"mmc_available": True}, {"available": True, "backend": "local"}, "  MMC:      Error - unknown"),
        ({"mmc_available": True}, {"error": "quota service down"}, "  MMC:      Error - quota service down"),
        ({"mmc_available": True}, {"mmc_calls_today": 3}, "  MMC:      Available (3/0 today, 0 remaining)"),
        ({"mmc_enabled": True}, {"mmc_calls_today": 1, "mmc_daily_limit": 2.0, "mmc_remaining": 1},
         "  MMC:      Available (1/2.0 today, 1 remaining)"),
        ({"mmc_available": False, "mmc_enabled": True}, None, "  MMC:      Unavailable"),
        ({"mmc_available": True}, Answer(401, {"detail": "Unauthorized"}), "  MMC:      Available (quota unknown)"),
        ({"mmc_available": True}, Answer(200, b"not json"), "  MMC:      Available (quota unknown)"),
        ({"mmc_available": True}, Answer(200, [1, 2]), "  MMC:      Available (quota unknown)"),
    ],
)
def test_status_vehicle_attribute_line(cli, monkeypatch, capsys, home, health, mmc_answer, line):
    with FakeServer({("GET", HEALTH): dict(health, uptime=1, version="3.6.1")}) as fake:
        if mmc_answer is not None:
            fake.route("GET", MMC, mmc_answer)
        run_status(cli, monkeypatch, fake.url)
        asked = [r.path for r in fake.requests]
    out = capsys.readouterr().out.splitlines()
    assert out[-1] == line
    assert (MMC in asked) == (mmc_answer is not None)


@pytest.mark.parametrize(
    "running_version, installed, warned",
    [("3.6.0", "3.6.1", True), ("3.6.1", "3.6.1", False), (None, "3.6.1", False), ("3.6.0", "unknown", False)],
)
def test_status_version_mismatch_warning(cli, monkeypatch, capsys, home, running_version, installed, warned):
    health = {"uptime": 1}
    if running_version:
        health["version"] = running_version
    with FakeServer({("GET", HEALTH): health}) as fake:
        run_status(cli, monkeypatch, fake.url, installed=installed)
    out = capsys.readouterr().out
    warning = (
        "  MMC:      Unavailable\n\n  WARNING: Version mismatch!\n"
        f"    Running server:    {running_version}\n    Installed package: {installed}\n"
        "    Run: zv-anpr server upgrade\n"
    )
    assert out.endswith(warning) == warned
    assert ("WARNING" in out) == warned


@pytest.mark.parametrize(
    "answer",
    [Answer(401, {"detail": "no"}), Answer(200, b""), Answer(200, b"[1]"), Answer(200, {"uptime": "long"})],
)
def test_status_report_stops_on_failure_and_says_why(cli, monkeypatch, capsys, home, answer):
    with FakeServer({("GET", HEALTH): answer}) as fake:
        run_status(cli, monkeypatch, fake.url, status=1)
    out, err = capsys.readouterr()
    out = out.splitlines()
    assert out[:2] == ["Server running (PID: 4242)", f"  URL: {fake.url}"]
    if answer.body == {"uptime": "long"}:
        assert out[-1] == "  Errors:   0"  # lines before the failure stay
    else:
        assert len(out) == 2
    assert err.startswith(f"Error: the server at {fake.url} did not answer the status request (")
    if answer.status == 401:
        assert "(HTTP 401 Unauthorized: no)" in err


def test_status_refused_connection_prints_the_header_and_the_reason(cli, monkeypatch, capsys, home):
    url = f"http://127.0.0.1:{closed_port()}"
    run_status(cli, monkeypatch, url, status=1)
    out, err = capsys.readouterr()
    assert len(out.splitlines()) == 2
    assert err.startswith(f"Error: the server at {url} did not answer the status request (server not reachable (")


def test_status_gives_up_on_a_silent_server_after_five_seconds(cli, monkeypatch, capsys, home):
    with SilentServer() as silent:
        start = time.monotonic()
        run_status(cli, monkeypatch, silent.url, status=1)
        elapsed = time.monotonic() - start
    assert 4 <= elapsed < 30
    assert len(capsys.readouterr().out.splitlines()) == 2


@pytest.mark.parametrize("listening, code, first", [(True, 0, "Server running (PID: 77)"),
                                                    (False, 1, None)])
def test_status_at_a_given_port(cli, monkeypatch, capsys, home, listening, code, first):
    mod = make_daemon(status=running("http://127.0.0.1:1"))
    probed = []
    mod._find_pid_on_port = lambda port, host="127.0.0.1": 77 if listening else None
    mod._is_anpr_server = lambda port, host="127.0.0.1": probed.append((host, port)) or listening
    install(monkeypatch, mod)
    with FakeServer({("GET", HEALTH): PUBLIC_HEALTH}) as fake:
        status, out, err = run_cli(monkeypatch, capsys, "server", "status", "--port", str(fake.port))
    assert status == code
    assert probed == [("127.0.0.1", fake.port)]
    assert not any(name == "get_status" for name, *_ in mod.calls)
    if first:
        assert out.splitlines()[:2] == [first, f"  URL: {fake.url}"]
    else:
        assert err == "Server is not running\n"


def test_status_lookup_errors_propagate(cli, monkeypatch, home):
    install(monkeypatch, make_daemon(raises={"get_status": PermissionError("pid file")}))
    with pytest.raises(PermissionError):
        cli.cmd_server(server_args("status"))


# ---- token ----


def write_config(home, text):
    home.mkdir(parents=True, exist_ok=True)
    (home / "server_config.yaml").write_text(text)


@pytest.mark.parametrize(
    "config, link_host",
    [
        (None, "127.0.0.1:8000"),
        ("server:\n  host: 0.0.0.0\n  port: 8123\n", "127.0.0.1:8123"),
        ("server:\n  host: '::'\n", "127.0.0.1:8000"),
        ("server:\n  host: ''\n", "127.0.0.1:8000"),
        ("server:\n  host: 192.168.1.10\n", "192.168.1.10:8000"),
        ("server:\n  host: localhost\n  port: 9000\n", "localhost:9000"),
    ],
)
def test_token_prints_token_and_sign_in_link(cli, monkeypatch, capsys, home, config, link_host):
    install(monkeypatch, make_daemon())
    if config:
        write_config(home, config)
    cli.cmd_server(server_args("token"))
    token = (home / "api_token").read_text().strip()
    assert len(token) == 43
    assert capsys.readouterr().out == (
        f"API token: {token}\n"
        f"Dashboard sign-in: http://{link_host}/login#t={token}\n"
        "Scripts from other machines send it as:  Authorization: Bearer <token>\n"
    )


def test_token_link_follows_the_given_address(cli, monkeypatch, capsys, home):
    install(monkeypatch, make_daemon())
    status, out, _ = run_cli(monkeypatch, capsys, "server", "token", "--host", "localhost", "--port", "8124")
    assert status == 0
    assert "Dashboard sign-in: http://localhost:8124/login#t=" in out


def test_token_is_stable_and_rotate_replaces_it(cli, monkeypatch, capsys, home):
    install(monkeypatch, make_daemon())
    cli.cmd_server(server_args("token"))
    cli.cmd_server(server_args("token"))
    first, second = [line for line in capsys.readouterr().out.splitlines() if line.startswith("API token: ")]
    assert first == second
    cli.cmd_server(server_args("token", rotate=True))
    out = capsys.readouterr().out.splitlines()
    assert out[0] != first
    assert out[0] == f"API token: {(home / 'api_token').read_text().strip()}"
    assert out[-1] == "New token written. Restart the server to use it: zv-anpr server restart"


def test_token_with_unreadable_config_uses_defaults(cli, monkeypatch, capsys, home):
    install(monkeypatch, make_daemon())
    write_config(home, "server: [unclosed\n")
    cli.cmd_server(server_args("token"))
    out = capsys.readouterr().out
    assert out.startswith("Warning: Could not load ")
    assert "Dashboard sign-in: http://127.0.0.1:8000/login#t=" in out


# ---- logs ----


def write_log(home, content: bytes):
    logs = home / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    (logs / "server.log").write_bytes(content)
    return logs / "server.log"


@pytest.mark.parametrize("follow", [False, True])
def test_logs_without_log_file(cli, monkeypatch, capsys, home, follow):
    install(monkeypatch, make_daemon())
    monkeypatch.setattr(subprocess, "call", lambda *a, **k: pytest.fail("tail started"))
    cli.cmd_server(server_args("logs", follow=follow))
    assert capsys.readouterr().out == "No log file found\n"


@pytest.mark.parametrize(
    "content, n, expected",
    [
        (b"a\nb\nc\n", 5, ["a", "b", "c"]),
        (b"a\nb\nc\n", 2, ["b", "c"]),
        (b"a\nb\nc", 0, ["a", "b", "c"]),
        (b"a\nb\nc\n", -1, ["b", "c"]),
        (b"a\r\nb\rc\n\nd", 3, ["c", "", "d"]),
        (b"", 50, []),
        (b"\n", 50, [""]),
        (b"x\ty\x0cz\n", 50, ["x\ty\x0cz"]),  # only line breaks split
    ],
)
def test_logs_prints_last_lines(cli, monkeypatch, capsys, home, content, n, expected):
    install(monkeypatch, make_daemon())
    write_log(home, content)
    cli.cmd_server(server_args("logs", lines=n))
    assert capsys.readouterr().out == "".join(line + "\n" for line in expected)


def test_logs_default_is_fifty_lines(cli, monkeypatch, capsys, home):
    install(monkeypatch, make_daemon())
    write_log(home, "".join(f"line {i}\n" for i in range(80)).encode())
    cli.cmd_server(server_args("logs"))
    out = capsys.readouterr().out.splitlines()
    assert out == [f"line {i}" for i in range(30, 80)]


def test_logs_unreadable_file_propagates(cli, monkeypatch, home):
    install(monkeypatch, make_daemon())
    (home / "logs" / "server.log").mkdir(parents=True)
    with pytest.raises(OSError):
        cli.cmd_server(server_args("logs"))


@pytest.fixture
def fake_tail(tmp_path, monkeypatch):
    """A `tail` first on PATH that records its arguments, then sleeps or exits."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    record = tmp_path / "tail-args"
    script = bindir / "tail"
    script.write_text(
        "#!/bin/sh\n"
        f'printf "%s\\n" "$@" > "{record}"\n'
        'if [ -n "$TAIL_SLEEP" ]; then exec sleep "$TAIL_SLEEP"; fi\n'
        "exit 3\n"
    )
    script.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bindir}{os.pathsep}{os.environ['PATH']}")
    return record


def test_logs_follow_runs_tail_on_the_log_file(cli, monkeypatch, capsys, home, fake_tail):
    install(monkeypatch, make_daemon())
    log = write_log(home, b"old\n")
    cli.cmd_server(server_args("logs", follow=True))  # tail's exit status is ignored
    assert fake_tail.read_text().splitlines() == ["-f", str(log)]
    assert capsys.readouterr().out == ""


def test_logs_follow_without_tail_is_an_error(cli, monkeypatch, tmp_path, home):
    install(monkeypatch, make_daemon())
    write_log(home, b"x\n")
    empty = tmp_path / "nobin"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    with pytest.raises(OSError):
        cli.cmd_server(server_args("logs", follow=True))


def test_logs_follow_ctrl_c_ends_quietly(cli, monkeypatch, capsys, home):
    install(monkeypatch, make_daemon())
    write_log(home, b"x\n")

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(subprocess, "call", interrupted)
    cli.cmd_server(server_args("logs", follow=True))
    assert capsys.readouterr().out == ""


def test_logs_follow_ctrl_c_in_a_real_run_exits_zero(home, fake_tail, tmp_path):
    write_log(home, b"x\n")
    program = textwrap.dedent("""
        import argparse, sys, types
        sys.modules["zentrova_anpr.zentrova_anpr_server_daemon"] = mod = types.ModuleType("d")
        for n in ("start_server", "stop_server", "restart_server", "get_status", "upgrade_server",
                  "get_installed_version", "find_all_servers", "_print_server_table"):
            setattr(mod, n, lambda *a, **k: None)
        from zentrova_anpr.zentrova_anpr_cli import cmd_server
        print("following", flush=True)
        cmd_server(argparse.Namespace(server_command="logs", lines=50, follow=True))
        print("done", flush=True)
    """)
    env = dict(os.environ, TAIL_SLEEP="30", PYTHONPATH=child_pythonpath())
    # Its own process group, so that Ctrl-C reaches the program and its tail together, as a
    # terminal delivers it; signalling the program alone can orphan a tail that holds stdout.
    proc = subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE, text=True,
                            env=env, process_group=0)
    try:
        assert proc.stdout.readline() == "following\n"
        deadline = time.monotonic() + 120
        while not fake_tail.exists():  # the follower is running tail now
            assert time.monotonic() < deadline, "tail was not started"
            time.sleep(0.05)
        os.killpg(proc.pid, signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
    assert proc.returncode == 0
    assert out == "done\n"
