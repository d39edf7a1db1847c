"""The listener table and the two lookups on it, read from stand-in tools on a private PATH."""
import os
import shutil
import socket

import pytest

import zentrova_anpr.zentrova_anpr_server_daemon as daemon
from fakes.daemon_procs_tools import (
    LSOF_HEADER,
    NETSTAT_HEADER,
    SS_HEADER,
    WINDOWS_HEADER,
    ToolBox,
    lsof_line,
    netstat_line,
    ss_line,
    use_os,
    windows_line,
)

SS = ["ss", "-tlnp"]
NETSTAT = ["netstat", "-tlnp"]
LSOF = ["lsof", "-nP", "-iTCP", "-sTCP:LISTEN"]


@pytest.fixture
def tools(tmp_path, monkeypatch):
    box = ToolBox(tmp_path / "bin")
    box.use(monkeypatch)
    use_os(monkeypatch, "Linux")
    return box


LSOF_TABLE = LSOF_HEADER + lsof_line(700, "*:7000") + lsof_line(701, "127.0.0.1:7001")

# Each case: the tools present as {name: (stdout, exit status)}, the expected table, and the
# tools expected to run, in order.
LINUX_CASES = {
    "ss table": (
        {"ss": (SS_HEADER + ss_line("0.0.0.0:8000", 111) + ss_line("127.0.0.1:9000", 222), 0)},
        [(8000, 111, "0.0.0.0"), (9000, 222, "127.0.0.1")],
        [SS],
    ),
    "no ss: nothing else is tried": (
        {"netstat": (NETSTAT_HEADER + netstat_line("0.0.0.0:8000", "111/python"), 0),
         "lsof": (LSOF_TABLE, 0)},
        [],
        [],
    ),
    "ss header only: not blank, so no fallback": (
        {"ss": (SS_HEADER, 0), "netstat": (NETSTAT_HEADER + netstat_line("0.0.0.0:1", "1/x"), 0)},
        [],
        [SS],
    ),
    "ss fails: netstat table, '-' owner dropped": (
        {"ss": ("", 1),
         "netstat": (NETSTAT_HEADER + netstat_line("0.0.0.0:8000", "111/python3")
                     + netstat_line("0.0.0.0:22", "-")
                     + netstat_line(":::8001", "333/python3"), 0)},
        [(8000, 111, "0.0.0.0"), (8001, 333, "::")],
        [SS, NETSTAT],
    ),
    "ss prints blanks only: netstat is asked": (
        {"ss": ("  \n\n", 0), "netstat": (NETSTAT_HEADER + netstat_line("0.0.0.0:5", "5/x"), 0)},
        [(5, 5, "0.0.0.0")],
        [SS, NETSTAT],
    ),
    "ss and netstat fail: lsof pairs": (
        {"ss": ("", 1), "netstat": ("garbage", 2), "lsof": (LSOF_TABLE, 0)},
        [(7000, 700, "*"), (7001, 701, "127.0.0.1")],
        [SS, NETSTAT, LSOF],
    ),
    "ss fails, netstat missing: lsof not tried": (
        {"ss": ("", 1), "lsof": (LSOF_TABLE, 0)},
        [],
        [SS],
    ),
    "netstat succeeds with blank output: lsof pairs": (
        {"ss": ("", 1), "netstat": ("\n", 0), "lsof": (LSOF_TABLE, 0)},
        [(7000, 700, "*"), (7001, 701, "127.0.0.1")],
        [SS, NETSTAT, LSOF],
    ),
    "one port at two addresses: one entry per socket": (
        {"ss": (SS_HEADER + ss_line("127.0.0.1:8000", 111) + ss_line("127.0.0.2:8000", 999)
                + ss_line("[::]:8000", 5), 0)},
        [(8000, 111, "127.0.0.1"), (8000, 999, "127.0.0.2"), (8000, 5, "::")],
        [SS],
    ),
    "one socket listed twice (shared by two processes): the first listed stays": (
        {"ss": (SS_HEADER + ss_line("0.0.0.0:8000", 111) + ss_line("0.0.0.0:8000", 999), 0)},
        [(8000, 111, "0.0.0.0")],
        [SS],
    ),
    "address forms: bracketed, wildcard, interface suffix": (
        {"ss": (SS_HEADER + ss_line("[::1]:8001", 1) + ss_line("*:8002", 2)
                + ss_line("127.0.0.53%lo:8003", 3) + ss_line("[fe80::1%eth0]:8004", 4), 0)},
        [(8001, 1, "::1"), (8002, 2, "*"), (8003, 3, "127.0.0.53%lo"),
         (8004, 4, "fe80::1%eth0")],
        [SS],
    ),
    "listeners without a process, or with pid 0, are left out": (
        {"ss": (SS_HEADER + ss_line("0.0.0.0:2024") + ss_line("0.0.0.0:2025", 0)
                + ss_line("0.0.0.0:2026", 26), 0)},
        [(2026, 26, "0.0.0.0")],
        [SS],
    ),
    "a bad port drops its line and the walk goes on": (
        {"ss": (SS_HEADER + ss_line("0.0.0.0:http", 1) + ss_line("0.0.0.0:0", 2)
                + ss_line("0.0.0.0:81", 3), 0)},
        [(81, 3, "0.0.0.0")],
        [SS],
    ),
    "only the first address field is read": (
        {"ss": ("LISTEN 0 5 (x:1) 0.0.0.0:bad 0.0.0.0:90 users:((\"a\",pid=4,fd=3))\n", 0)},
        [],
        [SS],
    ),
}


@pytest.mark.parametrize("present, table, runs", LINUX_CASES.values(), ids=LINUX_CASES.keys())
def test_linux_listener_table(tools, present, table, runs):
    for name, (out, rc) in present.items():
        tools.add(name, out, rc)
    assert daemon._list_listening_ports() == table
    assert tools.calls() == runs


def test_undecodable_tool_output_leaves_the_table_empty(tools):
    tools.add("ss", b"\xff\xfe" + ss_line("0.0.0.0:8000", 1).encode(), 0)
    tools.add("lsof", LSOF_TABLE, 0)
    assert daemon._list_listening_ports() == []


LSOF_CASES = {
    "header only": (LSOF_HEADER, 0, []),
    "failing run": (LSOF_TABLE, 1, []),
    "duplicates kept in output order": (
        LSOF_HEADER + lsof_line(5, "*:8000") + lsof_line(6, "[::1]:8000") + lsof_line(0, "*:9"),
        0,
        [(8000, 5, "*"), (8000, 6, "::1"), (9, 0, "*")],
    ),
    "short lines, bad pids, names without a colon or port are skipped": (
        LSOF_HEADER
        + "python3 5 user 3u IPv4 0x1 0t0 *:8000\n"  # 8 fields
        + lsof_line("abc", "*:8001")
        + lsof_line(7, "localhost")
        + lsof_line(8, "*:http")
        + lsof_line(9, "*:0")
        + lsof_line(10, "*:8005"),
        0,
        [(8005, 10, "*")],
    ),
    "the first line is skipped whatever it holds": (lsof_line(1, "*:1") + lsof_line(2, "*:2"), 0,
                                                    [(2, 2, "*")]),
}


@pytest.mark.parametrize("out, rc, pairs", LSOF_CASES.values(), ids=LSOF_CASES.keys())
def test_lsof_listeners(tools, out, rc, pairs):
    tools.add("lsof", out, rc)
    assert daemon._lsof_listeners() == pairs
    assert tools.calls() == [LSOF]


def test_lsof_missing_gives_an_empty_list(tools):
    assert daemon._lsof_listeners() == []


def test_darwin_reads_lsof_only_and_removes_duplicate_sockets(tools, monkeypatch):
    use_os(monkeypatch, "Darwin")
    tools.add("ss", SS_HEADER + ss_line("0.0.0.0:1", 1), 0)
    tools.add("lsof", LSOF_HEADER + lsof_line(5, "*:8000") + lsof_line(6, "[::1]:8000")
              + lsof_line(7, "*:8000"), 0)
    assert daemon._list_listening_ports() == [(8000, 5, "*"), (8000, 6, "::1")]
    assert tools.calls() == [LSOF]


WINDOWS_TABLE = (
    WINDOWS_HEADER
    + windows_line("0.0.0.0:8080", 4000)
    + windows_line("0.0.0.0:80", 4)
    + windows_line("[::]:80", 4444)
    + windows_line("0.0.0.0:135", 0)
    + windows_line("0.0.0.0:445", "n/a")
    + windows_line("127.0.0.1:5000", 77, state="ESTABLISHED")
    + "  UDP    0.0.0.0:5353           *:*                                    1200\n"
)


def test_windows_listener_table(tools, monkeypatch):
    use_os(monkeypatch, "Windows")
    # The exit status of the Windows socket list is not looked at.
    tools.add("netstat", WINDOWS_TABLE, 1)
    assert daemon._list_listening_ports() == [(8080, 4000, "0.0.0.0"), (80, 4, "0.0.0.0"),
                                              (80, 4444, "::"), (135, 0, "0.0.0.0")]
    assert tools.calls() == [["netstat", "-ano"]]


@pytest.mark.parametrize(
    "port, pid",
    [(80, 4), (8080, 4000), (135, 0), (8, None), (5000, None), (445, None)],
    ids=["80 beside 8080", "8080", "pid 0", "prefix of a port", "not listening", "bad pid"],
)
def test_windows_pid_on_port(tools, monkeypatch, port, pid):
    use_os(monkeypatch, "Windows")
    tools.add("netstat", WINDOWS_TABLE, 0)
    assert daemon._find_pid_on_port(port) == pid


def test_windows_pid_on_port_stops_at_the_first_matching_line(tools, monkeypatch):
    use_os(monkeypatch, "Windows")
    tools.add("netstat", WINDOWS_HEADER + windows_line("0.0.0.0:80", "x")
              + windows_line("[::]:80", 12), 0)
    assert daemon._list_listening_ports() == [(80, 12, "::")]
    assert daemon._find_pid_on_port(80) is None


@pytest.mark.parametrize("system", ["Windows", "Linux"])
def test_pid_on_port_without_tools_is_none(tools, monkeypatch, system):
    use_os(monkeypatch, system)
    assert daemon._find_pid_on_port(8000) is None


@pytest.mark.parametrize(
    "port, pid", [(8000, 111), (9000, 222), (2024, None), (1234, None)],
    ids=["first", "second", "listener without a process", "not listening"],
)
def test_linux_pid_on_port(tools, port, pid):
    tools.add("ss", SS_HEADER + ss_line("0.0.0.0:8000", 111) + ss_line("[::]:9000", 222)
              + ss_line("0.0.0.0:2024"), 0)
    assert daemon._find_pid_on_port(port) == pid


@pytest.mark.parametrize(
    "pid, port", [(111, 8000), (222, 9000), (333, None)],
    ids=["first of its ports", "other process", "listens nowhere"],
)
def test_port_for_pid(tools, pid, port):
    tools.add("ss", SS_HEADER + ss_line("0.0.0.0:8000", 111) + ss_line("0.0.0.0:8001", 111)
              + ss_line("[::]:9000", 222), 0)
    assert daemon._port_for_pid(pid) == port


# Sockets sharing ports at different addresses; the wildcard of port 5000 is listed first.
SHARED_PORTS = (SS_HEADER + ss_line("127.0.0.1:8000", 1) + ss_line("127.0.0.2:8000", 2)
                + ss_line("0.0.0.0:9000", 3) + ss_line("[::1]:7000", 4)
                + ss_line("[::ffff:127.0.0.1]:6000", 6) + ss_line("0.0.0.0:5000", 51)
                + ss_line("127.0.0.1:5000", 50) + ss_line("[::]:4000", 40))


@pytest.mark.parametrize(
    "port, host, pid",
    [(8000, "127.0.0.1", 1), (8000, "127.0.0.2", 2), (8000, "10.1.2.3", None),
     (9000, "127.0.0.1", 3), (9000, "0.0.0.0", 3), (7000, "127.0.0.1", None), (7000, "::1", 4),
     (7000, "localhost", 4), (6000, "127.0.0.1", 6), (5000, "127.0.0.1", 50),
     (5000, "127.0.0.3", 51), (4000, "127.0.0.1", 40)],
    ids=["own address", "other address", "address nobody binds", "IPv4 wildcard",
         "wildcard host", "IPv6 loopback not reached by IPv4", "IPv6 loopback", "localhost",
         "IPv4-mapped", "specific bind before wildcard", "wildcard for the rest",
         "dual-stack wildcard"],
)
def test_pid_on_port_is_the_socket_that_answers_the_host(tools, port, host, pid):
    tools.add("ss", SHARED_PORTS, 0)
    assert daemon._find_pid_on_port(port, host) == pid


@pytest.mark.parametrize("pid, host, port", [(1, "127.0.0.1", 8000), (2, "127.0.0.1", None),
                                             (2, "127.0.0.2", 8000), (51, "127.0.0.1", None)],
                         ids=["answers loopback", "shadowed at another address",
                              "answers its own address", "shadowed by a specific bind"])
def test_port_for_pid_counts_only_ports_where_its_socket_answers(tools, pid, host, port):
    tools.add("ss", SHARED_PORTS, 0)
    assert daemon._port_for_pid(pid, host) == port


SS_LINES = {
    "one process": ('LISTEN 0 128 0.0.0.0:8000 0.0.0.0:* users:(("python3",pid=4321,fd=7))', 4321),
    "two processes: the first": (
        'LISTEN 0 128 *:80 *:* users:(("nginx",pid=10,fd=6),("nginx",pid=11,fd=6))', 10),
    "netstat pid/program column": ("tcp 0 0 0.0.0.0:8000 0.0.0.0:* LISTEN 4321/python3", 4321),
    "bare number last": ("tcp 0 0 0.0.0.0:8000 0.0.0.0:* LISTEN 77", 77),
    "dash last": ("tcp 0 0 0.0.0.0:22 0.0.0.0:* LISTEN -", None),
    "address last": ("LISTEN 0 128 0.0.0.0:8000 0.0.0.0:*", None),
    "empty pid= entry is skipped": ('users:(("a",pid=,fd=3),("b",pid=9,fd=4))', 9),
    "empty line": ("", None),
}


@pytest.mark.parametrize("line, pid", SS_LINES.values(), ids=SS_LINES.keys())
def test_extract_pid_from_ss_line(line, pid):
    assert daemon._extract_pid_from_ss_line(line) == pid


@pytest.mark.skipif(shutil.which("ss") is None, reason="needs ss")
def test_real_tools_find_this_process_listening():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        port = s.getsockname()[1]
        assert (port, os.getpid(), "127.0.0.1") in daemon._list_listening_ports()
        assert daemon._find_pid_on_port(port) == os.getpid()
    assert daemon._find_pid_on_port(port) is None


INTERRUPTIBLE = {
    "table, Linux": ("Linux", daemon._list_listening_ports),
    "table, Windows": ("Windows", daemon._list_listening_ports),
    "table, Darwin": ("Darwin", daemon._list_listening_ports),
    "lsof": ("Linux", daemon._lsof_listeners),
    "pid on port, Windows": ("Windows", lambda: daemon._find_pid_on_port(8000)),
}


@pytest.mark.parametrize("system, call", INTERRUPTIBLE.values(), ids=INTERRUPTIBLE.keys())
def test_interrupt_while_a_tool_runs_is_not_swallowed(tools, monkeypatch, system, call):
    import subprocess

    use_os(monkeypatch, system)

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(subprocess, "run", interrupted)
    with pytest.raises(KeyboardInterrupt):
        call()
