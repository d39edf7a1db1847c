"""Liveness test and stopping a process: the waiting and escalation, POSIX and Windows."""
import errno
import os
import signal
import time

import pytest

import zentrova_anpr.zentrova_anpr_server_daemon as daemon
from fakes.daemon_procs_tools import ToolBox, use_os
from fakes.daemon_procs_victims import Victims

TERM, KILL = signal.SIGTERM, signal.SIGKILL
PID = 424242


@pytest.fixture
def victims():
    v = Victims()
    yield v
    v.close()


class Trace:
    """Records signals, liveness tests and pauses; liveness answers follow a script."""

    def __init__(self, monkeypatch, alive=(True,), kill_errors=()):
        self.signals, self.tests, self.pauses = [], 0, []
        self._alive = list(alive)
        self._kill_errors = list(kill_errors)
        monkeypatch.setattr(os, "kill", self._kill)
        monkeypatch.setattr(daemon, "_is_process_alive", self._is_alive)
        monkeypatch.setattr(daemon, "_is_own_process", lambda pid: pid == PID)
        monkeypatch.setattr(time, "sleep", self.pauses.append)

    def _kill(self, pid, sig):
        assert pid == PID
        self.signals.append(sig)
        if self._kill_errors:
            err = self._kill_errors.pop(0)
            if err:
                raise err

    def _is_alive(self, pid):
        assert pid == PID
        self.tests += 1
        return self._alive.pop(0) if len(self._alive) > 1 else self._alive[0]


GONE_AT_ONCE = (False,)
GONE_AFTER_3 = (True, True, False)
NEVER_GONE = (True,)
NO_SUCH_PROCESS = ProcessLookupError(errno.ESRCH, "No such process")

# operation, force, liveness script, kill errors -> signals, liveness tests, pauses
POSIX_CASES = {
    "ends on the request at once": ("signal", False, GONE_AT_ONCE, (), [TERM], 1, []),
    "ends after three tests": ("signal", False, GONE_AFTER_3, (), [TERM], 3, [0.5, 0.5]),
    "ignores the request": ("signal", False, NEVER_GONE, (), [TERM, KILL], 10, [0.5] * 10),
    "ends just before the hard kill": (
        "signal", False, NEVER_GONE, (None, NO_SUCH_PROCESS), [TERM, KILL], 10, [0.5] * 10),
    "forced, gone at once": ("signal", True, GONE_AT_ONCE, (), [KILL], 1, []),
    "forced, outlives the wait: no second signal": (
        "signal", True, NEVER_GONE, (), [KILL], 10, [0.5] * 10),
    "already gone": ("signal", False, NEVER_GONE, (NO_SUCH_PROCESS,), [TERM], 0, []),
    "not ours to signal": (
        "signal", True, NEVER_GONE, (PermissionError(errno.EPERM, "denied"),), [KILL], 0, []),
    "short stop, ends at once": ("short", None, GONE_AT_ONCE, (), [TERM], 1, []),
    "short stop, ignores the request": ("short", None, NEVER_GONE, (), [TERM, KILL], 10,
                                        [0.3] * 10),
    "short stop, ends after three tests": ("short", None, GONE_AFTER_3, (), [TERM], 3,
                                           [0.3, 0.3]),
    "short stop, already gone": ("short", None, NEVER_GONE, (NO_SUCH_PROCESS,), [TERM], 0, []),
}


@pytest.mark.parametrize("op, force, alive, errors, signals, tests, pauses",
                         POSIX_CASES.values(), ids=POSIX_CASES.keys())
def test_posix_stop_sequence(monkeypatch, op, force, alive, errors, signals, tests, pauses):
    use_os(monkeypatch, "Linux")
    trace = Trace(monkeypatch, alive, errors)
    if op == "signal":
        assert daemon._kill_pid_with_signal(PID, force) is None
    else:
        assert daemon._kill_pid(PID) is None
    assert (trace.signals, trace.tests, trace.pauses) == (signals, tests, pauses)


@pytest.mark.parametrize("pid", [0, -1, -PID, -(2**70)])
def test_group_pids_are_never_probed_or_signalled(monkeypatch, pid):
    sent = []
    monkeypatch.setattr(os, "kill", lambda *a: sent.append(a))
    assert daemon._is_process_alive(pid) is False
    daemon._kill_pid_with_signal(pid, True)
    daemon._kill_pid_with_signal(pid)
    daemon._kill_pid(pid)
    assert sent == []


def test_short_stop_without_pid_does_nothing(monkeypatch):
    trace = Trace(monkeypatch)
    assert daemon._kill_pid(None) is None
    assert trace.signals == [] and trace.tests == 0


def test_interrupt_during_the_wait_is_not_swallowed(monkeypatch):
    trace = Trace(monkeypatch)

    def interrupted(seconds):
        raise KeyboardInterrupt

    monkeypatch.setattr(time, "sleep", interrupted)
    with pytest.raises(KeyboardInterrupt):
        daemon._kill_pid_with_signal(PID)
    with pytest.raises(KeyboardInterrupt):
        daemon._kill_pid(PID)
    assert trace.signals == [TERM, TERM]


def test_errors_other_than_the_systems_reach_the_caller(monkeypatch):
    Trace(monkeypatch, kill_errors=(ValueError("boom"),))
    with pytest.raises(ValueError):
        daemon._kill_pid_with_signal(PID)


def test_liveness_of_real_processes(victims):
    assert daemon._is_process_alive(os.getpid()) is True
    proc = victims.sleeper()
    assert daemon._is_process_alive(proc.pid) is True
    proc.kill()
    assert victims.gone(proc)
    assert daemon._is_process_alive(proc.pid) is False


@pytest.mark.skipif(os.geteuid() == 0, reason="root may signal every process")
def test_process_of_another_user_counts_as_gone():
    assert daemon._is_process_alive(1) is False


@pytest.mark.parametrize("ignore_term", [False, True], ids=["obeys", "ignores the request"])
@pytest.mark.parametrize("op", ["signal", "short"])
def test_real_process_is_stopped(victims, monkeypatch, op, ignore_term):
    real_sleep = time.sleep
    monkeypatch.setattr(time, "sleep", lambda s: real_sleep(s / 20))
    proc = victims.sleeper(ignore_term=ignore_term)
    start = time.monotonic()
    (daemon._kill_pid_with_signal if op == "signal" else daemon._kill_pid)(proc.pid)
    assert victims.gone(proc, within=60)
    assert proc.returncode == (-KILL if ignore_term else -TERM)
    assert time.monotonic() - start < 30


def test_forced_stop_of_real_process(victims):
    proc = victims.sleeper(ignore_term=True)
    daemon._kill_pid_with_signal(proc.pid, force=True)
    assert victims.gone(proc, within=60)
    assert proc.returncode == -KILL


@pytest.fixture
def windows(tmp_path, monkeypatch):
    use_os(monkeypatch, "Windows")
    box = ToolBox(tmp_path / "bin")
    box.use(monkeypatch)
    box.add("taskkill", "SUCCESS: sent termination signal.\n", 0)
    return box


TASKLIST_ROW = (
    "\nImage Name                     PID Session Name        Session#    Mem Usage\n"
    "========================= ======== ================ =========== ============\n"
    "python.exe                  424242 Console                    1     12,345 K\n"
)
NO_TASKS = "INFO: No tasks are running which match the specified criteria.\n"


@pytest.mark.parametrize("out, alive", [(TASKLIST_ROW, True), (NO_TASKS, False), ("", False)],
                         ids=["listed", "no such task", "no output"])
def test_windows_liveness(windows, out, alive):
    windows.add("tasklist", out, 1)
    assert daemon._is_process_alive(PID) is alive
    assert windows.calls() == [["tasklist", "/FI", f"PID eq {PID}"]]


def test_windows_liveness_without_tasklist_raises(windows):
    with pytest.raises(FileNotFoundError):
        daemon._is_process_alive(PID)
    # Inside a stop the same failure just ends the stop.
    daemon._kill_pid_with_signal(PID)
    assert windows.calls() == [["taskkill", "/PID", str(PID)]]


POLITE = ["taskkill", "/PID", str(PID)]
FORCED = ["taskkill", "/F", "/PID", str(PID)]

# operation, force, liveness script -> tool runs, liveness tests, pauses
WINDOWS_CASES = {
    "forced: one run, no wait": ("signal", True, NEVER_GONE, [FORCED], 0, []),
    "ends after the request": ("signal", False, GONE_AFTER_3, [POLITE], 3, [0.5, 0.5]),
    "outlives the wait": ("signal", False, NEVER_GONE, [POLITE, FORCED], 10, [0.5] * 10),
    "short stop: forced at once": ("short", None, NEVER_GONE, [FORCED], 0, []),
}


@pytest.mark.parametrize("op, force, alive, runs, tests, pauses", WINDOWS_CASES.values(),
                         ids=WINDOWS_CASES.keys())
def test_windows_stop_sequence(windows, monkeypatch, op, force, alive, runs, tests, pauses):
    trace = Trace(monkeypatch, alive)
    if op == "signal":
        daemon._kill_pid_with_signal(PID, force)
    else:
        daemon._kill_pid(PID)
    assert windows.calls() == runs
    assert (trace.signals, trace.tests, trace.pauses) == ([], tests, pauses)


def test_windows_stop_without_taskkill_is_silent(tmp_path, monkeypatch):
    use_os(monkeypatch, "Windows")
    ToolBox(tmp_path / "bin").use(monkeypatch)
    trace = Trace(monkeypatch)
    daemon._kill_pid_with_signal(PID)
    daemon._kill_pid(PID)
    assert trace.tests == 0
