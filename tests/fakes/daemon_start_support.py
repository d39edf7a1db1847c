"""Fixtures and stand-ins for the tests of the lifecycle manager's start, restart and upgrade.

- `daemon_home`: a private ZENTROVA_ANPR_HOME whose configuration names free ports P and P+1;
- `fake_python`: `sys.executable` pointed at the stand-in interpreter
  (fakes/daemon_start_python.py); every server it started is killed and reaped after the test;
- `peers`: recording stand-ins for the listing, status, stop and signalling functions of the
  module, so these tests decide what those answer;
- `virtual_clock`: time.sleep and time.monotonic of a clock that jumps, for the long waits;
- `HealthStub`: an in-process health endpoint with a scripted sequence of answers.
"""
import json
import os
import signal
import socket
import stat
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

import zentrova_anpr.zentrova_anpr_server_daemon as daemon

FAKE_PY = Path(__file__).with_name("daemon_start_python.py")


def free_port_pair():
    """A port P on 127.0.0.1 such that P and P+1 are both free right now."""
    for _ in range(200):
        with socket.socket() as a:
            a.bind(("127.0.0.1", 0))
            port = a.getsockname()[1]
            if port >= 65535:
                continue
            with socket.socket() as b:
                try:
                    b.bind(("127.0.0.1", port + 1))
                except OSError:
                    continue
                return port
    raise RuntimeError("no free pair of ports")


class Home:
    def __init__(self, root, port):
        self.root = root
        self.config_dir = root / "server"
        self.port = port
        self.pid_file = self.config_dir / "server.pid"
        self.log_file = self.config_dir / "logs" / "server.log"

    def write_config(self, text):
        self.config_dir.mkdir(parents=True, exist_ok=True)
        (self.config_dir / "server_config.yaml").write_text(text)


@pytest.fixture
def daemon_home(tmp_path, monkeypatch):
    for name in ("ANPR_HOST", "ANPR_PORT", "ANPR_THREADS", "ZENTROVA_ANPR_STARTED_BY"):
        monkeypatch.delenv(name, raising=False)
    home = Home(tmp_path / "home", free_port_pair())
    monkeypatch.setenv("ZENTROVA_ANPR_HOME", str(home.root))
    home.write_config(f"server:\n  host: 127.0.0.1\n  port: {home.port}\n  threads: 3\n")
    return home


def _reap(pid):
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass


def _is_our_child(pid):
    """Only processes this test run started are ever signalled; made-up pids are left alone."""
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        return False
    return True


def _gone(pid):
    _reap(pid)
    try:
        os.kill(pid, 0)
    except OSError:
        return True
    return False


def stop_process(pid, sig=signal.SIGTERM, wait=30.0):
    """Stops a process this test run started and reaps it when it is our child."""
    try:
        os.kill(pid, sig)
    except OSError:
        return
    end = time.monotonic() + wait
    while time.monotonic() < end:
        if _gone(pid):
            return
        time.sleep(0.02)
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass
    end = time.monotonic() + wait
    while time.monotonic() < end and not _gone(pid):
        time.sleep(0.02)


class FakePython:
    def __init__(self, root):
        self.root = root
        self.root.mkdir(parents=True, exist_ok=True)
        self.launcher = root / "python"
        self.launcher.write_text(f'#!/bin/sh\nexec "{sys.executable}" "{FAKE_PY}" "$@"\n')
        self.launcher.chmod(self.launcher.stat().st_mode | stat.S_IEXEC)
        self.scenario_file = root / "scenario.json"
        self.calls_file = root / "calls.jsonl"
        self.scenario = {"calls": str(self.calls_file), "server": {}, "ports": {}, "pip": {}}
        self.save()

    def save(self):
        self.scenario_file.write_text(json.dumps(self.scenario))

    def server(self, **kw):
        self.scenario["server"].update(kw)
        self.save()

    def port(self, port, **kw):
        self.scenario["ports"].setdefault(str(port), {}).update(kw)
        self.save()

    def pip(self, **kw):
        self.scenario["pip"].update(kw)
        self.save()

    def calls(self, kind=None):
        if not self.calls_file.exists():
            return []
        rows = [json.loads(line) for line in self.calls_file.read_text().splitlines()]
        return [r for r in rows if kind is None or r["kind"] == kind]

    def servers(self):
        return self.calls("server")

    def start_server_process(self, port, host="127.0.0.1"):
        """A server started by the test itself (the 'old' server of an upgrade)."""
        import subprocess

        proc = subprocess.Popen([str(self.launcher), "-u", "-m", "zentrova_anpr.server",
                                 "--host", host, "--port", str(port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: _answers(host, port))
        return proc

    def kill_all(self):
        for row in self.servers():
            if _is_our_child(row["pid"]):
                stop_process(row["pid"], signal.SIGKILL)


def _answers(host, port):
    import urllib.request

    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(f"http://{host}:{port}/api/health", timeout=10) as r:
            return r.status == 200
    except OSError:
        return False


def wait_until(predicate, timeout=120.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    raise AssertionError("condition not met in time")


@pytest.fixture
def fake_python(tmp_path, monkeypatch):
    fake = FakePython(tmp_path / "fakepy")
    monkeypatch.setenv("ZV_FAKE_PY_SCENARIO", str(fake.scenario_file))
    monkeypatch.setattr(sys, "executable", str(fake.launcher))
    try:
        yield fake
    finally:
        fake.kill_all()


class Peers:
    """What the listing, status, stop and signalling half answers, decided by the test."""

    def __init__(self):
        self.status = {"running": False, "pid": None, "host": "127.0.0.1", "port": 8000,
                       "url": "http://127.0.0.1:8000"}
        self.listener = None
        self.calls = []

    def get_status(self):
        self.calls.append(("get_status",))
        return dict(self.status)

    def stop_server(self, *args, **kwargs):
        self.calls.append(("stop_server", args, kwargs))
        return True

    def find_pid_on_port(self, port, host="127.0.0.1"):
        self.calls.append(("_find_pid_on_port", port))
        return self.listener

    def is_process_alive(self, pid):
        # Signal 0 only, as the real probe: a child that has exited but is not reaped yet
        # still counts as alive.
        try:
            os.kill(pid, 0)
        except OSError:
            return False
        return True

    def kill_pid(self, pid):
        self.calls.append(("_kill_pid", pid))
        if pid is not None and _is_our_child(pid):
            stop_process(pid)

    def named(self, name):
        return [c for c in self.calls if c[0] == name]


@pytest.fixture
def peers(monkeypatch):
    p = Peers()
    for name, fn in (("get_status", p.get_status), ("stop_server", p.stop_server),
                     ("_find_pid_on_port", p.find_pid_on_port),
                     ("_is_process_alive", p.is_process_alive), ("_kill_pid", p.kill_pid)):
        monkeypatch.setattr(daemon, name, fn, raising=False)
    return p


class VirtualClock:
    """Time moves only by the sleeps, so slow real work (a loaded machine) cannot shift it."""

    def __init__(self):
        self.offset = 0.0
        self.sleeps = []
        self._real_sleep = time.sleep
        self._start = time.monotonic()

    def monotonic(self):
        return self._start + self.offset

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.offset += seconds
        self._real_sleep(min(seconds, 0.02))


@pytest.fixture
def virtual_clock(monkeypatch):
    clock = VirtualClock()
    monkeypatch.setattr(time, "monotonic", clock.monotonic)
    monkeypatch.setattr(time, "sleep", clock.sleep)
    return clock


class HealthStub:
    """GET /api/health answered from `answers` in turn (the last one repeats): each answer is
    a JSON-able value, or a (status, raw bytes) pair."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.requests = 0
        stub = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                i = min(stub.requests, len(stub.answers) - 1)
                stub.requests += 1
                answer = stub.answers[i]
                if isinstance(answer, tuple):
                    status, raw = answer
                else:
                    status, raw = 200, json.dumps(answer).encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(raw)))
                self.end_headers()
                self.wfile.write(raw)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
