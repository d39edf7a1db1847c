"""Which process a stop picks, what it refuses, what it prints, and how it keeps the pid file.

The machine is a table of stand-ins on the module: listeners, servers of ours, live PIDs; the
kill itself is recorded, not carried out.
"""
import pytest

import zentrova_anpr.zentrova_anpr_server_daemon as daemon
from fakes.daemon_procs_home import configured_home

CONFIG_PORT = 8000


def server(pid, port, ours=False):
    return {"pid": pid, "port": port, "version": "1.0", "uptime": 1, "uptime_str": "1s",
            "ours": ours}


class Machine:
    def __init__(self, monkeypatch, pid_file):
        self.pid_file = pid_file
        self.owners = {}  # port -> pid
        self.anpr_ports = set()
        self.alive = set()
        self.servers = []
        self.kills = []
        self.other_users = set()  # PIDs of processes that belong to another user
        monkeypatch.setattr(daemon, "_is_own_process", lambda pid: pid not in self.other_users)
        monkeypatch.setattr(daemon, "find_all_servers", lambda: list(self.servers))
        monkeypatch.setattr(daemon, "_is_anpr_server",
                            lambda port, host="127.0.0.1": port in self.anpr_ports)
        monkeypatch.setattr(daemon, "_find_pid_on_port",
                            lambda port, host="127.0.0.1": self.owners.get(port))
        monkeypatch.setattr(daemon, "_port_for_pid", self._port_for_pid)
        monkeypatch.setattr(daemon, "_is_process_alive", lambda pid: pid in self.alive)
        monkeypatch.setattr(daemon, "_kill_pid_with_signal",
                            lambda pid, force=False: self.kills.append((pid, force)))
        monkeypatch.setattr(daemon, "_print_server_table",
                            lambda servers: print(f"<table of {len(servers)}>"))

    def _port_for_pid(self, pid, host="127.0.0.1"):
        return next((port for port, owner in self.owners.items() if owner == pid), None)

    def listen(self, port, pid, ours=True):
        self.owners[port] = pid
        self.alive.add(pid)
        if ours:
            self.anpr_ports.add(port)
        return self

    def record(self, text):
        self.pid_file.write_text(text)
        return self

    def left(self):
        return self.pid_file.read_text() if self.pid_file.exists() else None


@pytest.fixture
def machine(tmp_path, monkeypatch):
    return Machine(monkeypatch, configured_home(tmp_path, monkeypatch, port=CONFIG_PORT))


def run_stop(capsys, **options):
    """Result and printed lines; refusals and "nothing to stop", which go to standard error,
    come last."""
    result = daemon.stop_server(**options)
    out, err = capsys.readouterr()
    return result, out.splitlines() + err.splitlines()


def test_all_wins_over_port_and_pid(machine, capsys):
    machine.listen(8000, 10).listen(8001, 11).record("999")
    machine.servers = [server(10, 8000), server(11, 8001)]
    result, lines = run_stop(capsys, stop_all=True, target_port=8001, target_pid=11, force=True)
    assert result is True
    assert lines == ["Stopping 2 server(s)...", "  Stopped PID 10 (port 8000)",
                     "  Stopped PID 11 (port 8001)", "All 2 server(s) stopped."]
    assert machine.kills == [(10, True), (11, True)]
    # Removed even though it named none of them.
    assert machine.left() is None


def test_all_with_nothing_running_keeps_the_pid_file(machine, capsys):
    machine.record("999")
    assert run_stop(capsys, stop_all=True) == (False, ["No ANPR servers running."])
    assert machine.left() == "999"


def test_port_wins_over_pid(machine, capsys):
    machine.listen(9000, 5).listen(9001, 6)
    result, lines = run_stop(capsys, target_port=9000, target_pid=6)
    assert (result, lines) == (True, ["Server stopped (PID: 5, port 9000)"])
    assert machine.kills == [(5, False)]


@pytest.mark.parametrize("options", [dict(target_port=0), dict(target_pid=0),
                                     dict(target_port=0, target_pid=0)])
def test_zero_port_or_pid_means_not_given(machine, capsys, options):
    machine.listen(CONFIG_PORT, 20)
    result, lines = run_stop(capsys, **options)
    assert (result, lines) == (True, ["Server stopped (PID: 20, found on port 8000)"])


# Stop by port: owners {port: (pid, ours)}, pid-file text, force
#   -> result, lines, kills, pid file afterwards
BY_PORT = {
    "nothing listens": ({}, "5", False, False, ["No server found on port 9000."], [], "5"),
    "another application, even forced": (
        {9000: (5, False)}, "5", True, False,
        ["No ANPR server found on port 9000.",
         "(Port 9000 is in use by another application \u2014 refusing to kill PID 5)"], [], "5"),
    "our server, named by the pid file": (
        {9000: (5, True)}, "5\n", False, True, ["Server stopped (PID: 5, port 9000)"],
        [(5, False)], None),
    "our server, the pid file names another": (
        {9000: (5, True)}, "6", True, True, ["Server stopped (PID: 5, port 9000)"],
        [(5, True)], "6"),
    "our server, no pid file": (
        {9000: (5, True)}, None, False, True, ["Server stopped (PID: 5, port 9000)"],
        [(5, False)], None),
}


@pytest.mark.parametrize("owners, recorded, force, result, lines, kills, left",
                         BY_PORT.values(), ids=BY_PORT.keys())
def test_stop_by_port(machine, capsys, owners, recorded, force, result, lines, kills, left):
    for port, (pid, ours) in owners.items():
        machine.listen(port, pid, ours)
    if recorded is not None:
        machine.record(recorded)
    assert run_stop(capsys, target_port=9000, force=force) == (result, lines)
    assert (machine.kills, machine.left()) == (kills, left)


REFUSE_PID = ["PID 77 is not an ANPR server \u2014 refusing to kill.",
              "(Use --force to override, but double-check the PID first:",
              "   ps -p 77 -o pid,user,command )"]
FORCED_PID = "\u26a0\ufe0f  PID 77 is not a known ANPR server, killing anyway (--force)."

# Stop by PID: process state ("dead", "portless", "foreign", "ours"), pid-file text, force
#   -> result, lines, kills, pid file afterwards
BY_PID = {
    "no such process": ("dead", "77", True, False, ["No process found with PID 77."], [], "77"),
    "no listening port": ("portless", "77", False, False, REFUSE_PID, [], "77"),
    "no listening port, forced": (
        "portless", "77", True, True, [FORCED_PID, "Server stopped (PID: 77)"], [(77, True)],
        None),
    "another application's port": ("foreign", None, False, False, REFUSE_PID, [], None),
    "another application's port, forced": (
        "foreign", "78", True, True, [FORCED_PID, "Server stopped (PID: 77, port 9000)"],
        [(77, True)], "78"),
    "our server": ("ours", "77", False, True, ["Server stopped (PID: 77, port 9000)"],
                   [(77, False)], None),
}


@pytest.mark.parametrize("state, recorded, force, result, lines, kills, left", BY_PID.values(),
                         ids=BY_PID.keys())
def test_stop_by_pid(machine, capsys, state, recorded, force, result, lines, kills, left):
    if state == "portless":
        machine.alive.add(77)
    elif state in ("foreign", "ours"):
        machine.listen(9000, 77, ours=state == "ours")
    if recorded is not None:
        machine.record(recorded)
    assert run_stop(capsys, target_pid=77, force=force) == (result, lines)
    assert (machine.kills, machine.left()) == (kills, left)


def test_several_servers_none_marked_stops_the_one_on_the_configured_port(machine, capsys):
    machine.listen(8000, 10).listen(8001, 11).record("999")
    machine.servers = [server(10, 8000), server(11, 8001)]
    result, lines = run_stop(capsys)
    assert result is True
    assert lines == ["Server stopped (PID: 10, found on port 8000)"]
    assert (machine.kills, machine.left()) == ([(10, False)], None)


def test_other_homes_servers_are_named_not_listed_as_ours(machine, capsys):
    # Nothing of this home runs; two servers of the same user run from other homes.
    machine.listen(8001, 11).listen(8002, 12)
    machine.servers = [server(11, 8001), server(12, 8002)]
    result, lines = run_stop(capsys)
    assert result is False
    assert lines == [
        "Server is not running",
        "Other ANPR servers of this user run from other homes: PID 11 (port 8001), PID 12 (port 8002).",
        "`zv-anpr server stop --port <port>` stops one of them; `--all` would stop all 2.",
    ]
    assert machine.kills == []


def test_several_servers_the_first_marked_is_stopped(machine, capsys):
    machine.listen(8000, 10).listen(8001, 11).listen(8002, 12).record("11")
    machine.servers = [server(10, 8000), server(11, 8001, ours=True), server(12, 8002, ours=True)]
    result, lines = run_stop(capsys, force=True)
    assert result is True
    assert lines == ["Stopping current config server (PID 11, port 8001)...",
                     "Server stopped (PID: 11)"]
    assert (machine.kills, machine.left()) == ([(11, True)], None)


NOT_OURS_ON_CONFIG_PORT = [
    "Port 8000 is in use by another application (PID 20).",
    "Refusing to kill a non-ANPR process.",
    "(If you're sure, use: zv-anpr server stop --pid 20 --force)",
]
STALE_30 = "Stale pid-file (PID 30 is not an ANPR server) \u2014 clearing it."


# Default rule with one server or none. Listeners [(port, pid, ours)], extra live PIDs,
# pid-file text, force -> result, lines, kills
CONFIGURED = {
    "pid file names our server": (
        [(8005, 30, True)], (), "30", False, True, ["Server stopped (PID: 30, port 8005)"],
        [(30, False)]),
    "pid file names a reused PID; our server on the configured port": (
        [(8000, 20, True), (5432, 30, False)], (), "30", False, True,
        [STALE_30, "Server stopped (PID: 20, found on port 8000)"], [(20, False)]),
    "pid file names a live portless process; nothing on the port": (
        [], (30,), " 30\n", False, False, [STALE_30, "Server is not running"], []),
    "pid file names a dead process": (
        [(8000, 20, True)], (), "30", True, True,
        ["Server stopped (PID: 20, found on port 8000)"], [(20, True)]),
    "pid file is not a number": (
        [(8000, 20, True)], (), "abc", False, True,
        ["Server stopped (PID: 20, found on port 8000)"], [(20, False)]),
    "pid file holds 0": ([], (0,), "0", False, False, ["Server is not running"], []),
    "no pid file, nothing running": ([], (), None, False, False, ["Server is not running"], []),
    "one server elsewhere, not in the pid file": (
        [(8005, 30, True)], (), None, False, False,
        ["Server is not running",
         "Other ANPR servers of this user run from other homes: PID 30 (port 8005).",
         "`zv-anpr server stop --port <port>` stops one of them; `--all` would stop all 1."], []),
    "another application on the configured port": (
        [(8000, 20, False)], (), None, False, False, NOT_OURS_ON_CONFIG_PORT, []),
    "another application on the configured port, forced": (
        [(8000, 20, False)], (), None, True, False, NOT_OURS_ON_CONFIG_PORT, []),
}


@pytest.mark.parametrize("listeners, extra_alive, recorded, force, result, lines, kills",
                         CONFIGURED.values(), ids=CONFIGURED.keys())
def test_default_rule(machine, capsys, listeners, extra_alive, recorded, force, result, lines,
                      kills):
    for port, pid, ours in listeners:
        machine.listen(port, pid, ours)
        if ours:
            machine.servers.append(server(pid, port))
    machine.alive.update(extra_alive)
    if recorded is not None:
        machine.record(recorded)
    assert run_stop(capsys, force=force) == (result, lines)
    assert machine.kills == kills
    # Whatever the outcome, the default rule leaves no pid file behind.
    assert machine.left() is None


OTHER_USER_ON_CONFIG_PORT = ["Port 8000 is in use by another user's process (PID 20).",
                             "PID 20 belongs to another user \u2014 refusing to stop it."]

# Another user's server: options -> result, lines. Forced or not, it is never signalled.
OTHER_USER = {
    "by port, forced": (dict(target_port=8000, force=True), False,
                        OTHER_USER_ON_CONFIG_PORT),
    "by PID, forced": (dict(target_pid=20, force=True), False,
                       ["PID 20 belongs to another user \u2014 refusing to stop it."]),
    "default rule, on the configured port": (dict(), False, OTHER_USER_ON_CONFIG_PORT),
}


@pytest.mark.parametrize("options, result, lines", OTHER_USER.values(), ids=OTHER_USER.keys())
def test_another_users_server_is_never_stopped(machine, capsys, options, result, lines):
    machine.listen(CONFIG_PORT, 20)
    machine.other_users.add(20)
    assert run_stop(capsys, **options) == (result, lines)
    assert machine.kills == []


def test_pid_file_naming_another_users_server_is_stale(machine, capsys):
    machine.listen(8005, 30).record("30")
    machine.other_users.add(30)
    result, lines = run_stop(capsys)
    assert (result, lines) == (False, [STALE_30, "Server is not running"])
    assert machine.kills == []


def test_stop_uses_the_configured_port_from_the_environment(machine, capsys, monkeypatch):
    monkeypatch.setenv("ANPR_PORT", "8123")
    machine.listen(8123, 40)
    assert run_stop(capsys) == (True, ["Server stopped (PID: 40, found on port 8123)"])


@pytest.mark.parametrize("pid", [-1, 0])
def test_group_pid_is_never_stopped(tmp_path, monkeypatch, capsys, pid):
    configured_home(tmp_path, monkeypatch)
    killed = []
    monkeypatch.setattr("os.kill", lambda *a: killed.append(a))
    result = daemon._stop_by_pid(pid, force=True)
    assert result is False
    assert capsys.readouterr().err == f"No process found with PID {pid}.\n"
    assert killed == []
