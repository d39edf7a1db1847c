"""The real server started, restarted, upgraded and stopped through the lifecycle manager.

These run `python -m zentrova_anpr.server` with the shipped models, so they take some seconds
each; every server they start is stopped again, by the manager or by the clean-up.
"""
import http.client
import json
import os
import signal
import time
import urllib.request

import pytest

import zentrova_anpr.zentrova_anpr_server_daemon as daemon
from fakes.daemon_start_support import daemon_home, fake_python, stop_process  # noqa: F401
from fakes.pkgpath import child_pythonpath

pytestmark = pytest.mark.filterwarnings("ignore:subprocess .* is still running:ResourceWarning")


def health(port):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(f"http://127.0.0.1:{port}/api/health", timeout=5) as r:
        return json.loads(r.read())


@pytest.fixture
def live_home(daemon_home, monkeypatch):
    monkeypatch.setenv("PYTHONPATH", child_pythonpath())
    monkeypatch.delenv("ZENTROVA_ANPR_STARTED_BY", raising=False)
    daemon_home.write_config(f"server:\n  host: 127.0.0.1\n  port: {daemon_home.port}\n"
                             "health:\n  enabled: false\nmmc:\n  enabled: false\n")
    started = []
    yield daemon_home, started
    pid = daemon._read_our_pid()
    for p in started + ([pid] if pid else []):
        try:
            os.waitpid(p, os.WNOHANG)
        except ChildProcessError:
            continue
        stop_process(p, signal.SIGKILL)


def test_background_server_starts_reports_restarts_and_stops_in_order(live_home, capsys):
    home, started = live_home
    port = home.port
    assert daemon.start_server(daemon=True, threads=2) is True
    pid = daemon._read_our_pid()
    started.append(pid)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == f"Starting server (PID: {pid})..."
    assert out[1].startswith("  Loading models") and out[1].endswith(" done!")

    answer = health(port)
    assert answer["server_id"] == "zentrova-anpr" and answer["models_loaded"] is True
    assert answer["started_by"] == "sdk-cli" and answer["threads"] == 2
    assert daemon.get_status()["running"] is True
    assert daemon.start_server(daemon=True) is False
    assert capsys.readouterr().err.splitlines()[0] == f"Server already running (PID: {pid})"

    # An open event stream must not keep the server from shutting down in order.
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/api/events")
    stream = conn.getresponse()
    assert stream.status == 200
    assert stream.readline().startswith(b"event: connected")
    t0 = time.monotonic()
    assert daemon.restart_server(threads=3) is True
    conn.close()
    new_pid = daemon._read_our_pid()
    started.append(new_pid)
    assert new_pid != pid
    assert health(port)["threads"] == 3
    log = home.log_file.read_text()
    assert "Server shutting down" in log
    assert time.monotonic() - t0 < 60

    assert daemon.stop_server() is True
    assert daemon.get_status()["running"] is False
    assert not home.pid_file.exists()


def test_foreground_server_ends_on_ctrl_c_even_with_a_stream_open(live_home):
    import subprocess
    import sys

    home, started = live_home
    port = home.port
    child = subprocess.Popen(
        [sys.executable, "-c",
         "import zentrova_anpr.zentrova_anpr_server_daemon as d\n"
         f"print('result', d.start_server(port={port}), flush=True)\n"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    started.append(child.pid)
    try:
        deadline = time.monotonic() + 300  # model loading on a loaded machine
        while time.monotonic() < deadline:
            try:
                if health(port)["models_loaded"]:
                    break
            except OSError:
                pass
            assert child.poll() is None, child.stdout.read()
            time.sleep(0.3)
        assert health(port)["started_by"] == "sdk-cli"
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/api/events")
        stream = conn.getresponse()
        assert stream.readline().startswith(b"event: connected")
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=30)
        conn.close()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    lines = out.splitlines()
    assert lines[:2] == ["=" * 60, "  Zentrova ANPR Server"]
    assert f"  Dashboard: http://127.0.0.1:{port}" in lines
    assert "result True" in lines
    assert not home.pid_file.exists()


def test_upgrade_swaps_the_real_server_with_only_the_installer_stood_in(
        live_home, fake_python, capsys):
    home, started = live_home
    port = home.port
    fake_python.server(real=True)
    fake_python.pip(upgrade={"rc": 0})
    assert daemon.start_server(daemon=True) is True
    old = daemon._read_our_pid()
    started.append(old)
    capsys.readouterr()

    assert daemon.upgrade_server() is True
    out = capsys.readouterr().out.splitlines()
    new = daemon._read_our_pid()
    started.append(new)
    assert [s["port"] for s in fake_python.servers()] == [port, port + 1, port]
    assert f"[2/5] Starting new server on temp port {port + 1} (old still on {port})..." in out
    assert out[-3:] == ["  Server live! Version: " + zentrova_version(),
                        "  Upgrade verified — zero downtime!", "=" * 60]
    assert new != old and not daemon._is_process_alive(old)
    temp = fake_python.servers()[1]["pid"]
    assert not daemon._is_process_alive(temp)
    assert health(port)["models_loaded"] is True
    with pytest.raises(OSError):
        health(port + 1)
    assert daemon.stop_server() is True


def zentrova_version():
    from zentrova_anpr._version import __version__

    return __version__


def test_start_on_a_port_in_use_fails_and_says_why(live_home, capsys):
    import socket

    home, started = live_home
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", home.port))
        taken.listen()
        assert daemon.start_server(daemon=True) is False
    out, err = capsys.readouterr()
    reason = [line for line in err.splitlines() if line.startswith("  Reason: ")]
    assert len(reason) == 1 and "address already in use" in reason[0].lower(), err
    assert not home.pid_file.exists()
