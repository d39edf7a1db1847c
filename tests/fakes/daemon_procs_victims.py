"""Processes for the stop and signalling tests to stop, and their clean-up.

Every child is reaped by a thread of its own as soon as it ends, so an ended child does not
linger as a zombie (which would still answer signal 0). `Victims.close` kills whatever is left.
"""
import os
import subprocess
import sys
import threading
import time
from pathlib import Path
from time import sleep as _sleep  # tests may replace time.sleep

from fakes.pkgpath import child_pythonpath

_SLEEPER = (
    "import signal, sys, time\n"
    "if sys.argv[1] == 'ignore': signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
    "print('ready', flush=True)\n"
    "time.sleep(120)\n"
)


class Victims:
    def __init__(self):
        self._procs = []

    def _start(self, argv, **kw):
        env = dict(os.environ, PYTHONPATH=child_pythonpath())
        proc = subprocess.Popen(argv, env=env, start_new_session=True, **kw)
        self._procs.append(proc)
        threading.Thread(target=proc.wait, daemon=True).start()
        return proc

    def sleeper(self, ignore_term=False):
        """A process that sleeps; with `ignore_term` it outlives SIGTERM."""
        proc = self._start(
            [sys.executable, "-c", _SLEEPER, "ignore" if ignore_term else "obey"],
            stdout=subprocess.PIPE,
            text=True,
        )
        assert proc.stdout.readline().strip() == "ready"
        return proc

    def health_server(self, folder, ignore_term=False, server_id=None):
        """A health stand-in in its own process; returns (process, port)."""
        port_file = Path(folder) / f"port-{len(self._procs)}"
        argv = [sys.executable, "-m", "fakes.daemon_procs_health", str(port_file)]
        if ignore_term:
            argv.append("--ignore-term")
        if server_id is not None:
            argv += ["--server-id", server_id]
        proc = self._start(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not port_file.exists():
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("health stand-in did not start")
            _sleep(0.05)
        return proc, int(port_file.read_text())

    @staticmethod
    def gone(proc, within=10.0):
        """Waits until the child has ended and been reaped; True when it has."""
        deadline = time.monotonic() + within
        while proc.poll() is None and time.monotonic() < deadline:
            _sleep(0.02)
        return proc.poll() is not None

    def close(self):
        for proc in self._procs:
            if proc.poll() is None:
                proc.kill()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:  # pragma: no cover - a kill that did not land
                pass
            if proc.stdout:
                proc.stdout.close()
