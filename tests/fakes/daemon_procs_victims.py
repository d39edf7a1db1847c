"""Processes for the stop and signalling tests to stop, and their clean-up.

Every child is reaped by a thread of its own as soon as it ends, so an ended child does not
linger as a zombie (which would still answer signal 0). `Victims.close` kills whatever is left.
"""
import os
import subprocess
import sys
import threading
import time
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

    def health_server(self, folder=None, ignore_term=False, server_id=None, host=None, port=None,
                      user=None):
        """A health stand-in in its own process; returns (process, port).

        `host` and `port` choose where it listens (127.0.0.1 and a port the OS picks by
        default); `user` (a uid, for tests run as root) is whom it runs as.
        """
        argv = [sys.executable, "-m", "fakes.daemon_procs_health", "-"]
        if ignore_term:
            argv.append("--ignore-term")
        if server_id is not None:
            argv += ["--server-id", server_id]
        if host is not None:
            argv += ["--host", host]
        if port is not None:
            argv += ["--port", str(port)]
        if user is not None:
            argv += ["--user", str(user)]
        proc = self._start(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = proc.stdout.readline()  # the port, once it listens; empty when it failed
        if not line.strip():
            raise RuntimeError("health stand-in did not start")
        return proc, int(line)

    @staticmethod
    def gone(proc, within=60.0):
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
