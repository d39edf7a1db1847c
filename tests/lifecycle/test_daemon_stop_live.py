"""Finding, reporting and stopping real server stand-ins through the system's own tools.

Each stand-in is a child process answering the health endpoint on 127.0.0.1. The listener
table is narrowed to the ports of these children, so nothing else on the machine is probed or
stopped.
"""
import os
import shutil
import time

import pytest

import zentrova_anpr.zentrova_anpr_server_daemon as daemon
from fakes.daemon_procs_home import configured_home
from fakes.daemon_procs_victims import Victims
from fakes.netns import needs_netns, run_in_netns

pytestmark = pytest.mark.skipif(shutil.which("ss") is None, reason="needs ss")


class Live:
    def __init__(self, tmp_path, monkeypatch):
        self.tmp_path = tmp_path
        self.monkeypatch = monkeypatch
        self.victims = Victims()
        self.ports = set()
        every_listener = daemon._list_listening_ports
        monkeypatch.setattr(daemon, "_list_listening_ports",
                            lambda: [p for p in every_listener() if p[0] in self.ports])
        # The waits of a stop, twenty times faster.
        real_sleep = time.sleep
        monkeypatch.setattr(time, "sleep", lambda s: real_sleep(s / 20))

    def server(self, **kw):
        proc, port = self.victims.health_server(self.tmp_path, **kw)
        self.ports.add(port)
        return proc, port

    def configure(self, port):
        return configured_home(self.tmp_path, self.monkeypatch, port=port)


@pytest.fixture
def live(tmp_path, monkeypatch):
    world = Live(tmp_path, monkeypatch)
    yield world
    world.victims.close()


def test_listing_and_status_of_real_servers(live):
    a, port_a = live.server()
    b, port_b = live.server()
    _, port_other = live.server(server_id="not-ours")
    pid_file = live.configure(port_a)
    pid_file.write_text(str(b.pid))
    found = sorted(daemon.find_all_servers(), key=lambda s: s["port"])
    assert [(s["pid"], s["port"], s["version"], s["ours"]) for s in found] == sorted(
        [(a.pid, port_a, "9.9.9", False), (b.pid, port_b, "9.9.9", True)], key=lambda r: r[1])
    assert port_other not in [s["port"] for s in found]
    assert daemon.get_status() == {"running": True, "pid": a.pid, "host": "127.0.0.1",
                                   "port": port_a, "url": f"http://127.0.0.1:{port_a}"}


def test_stop_by_port_stops_the_server_and_its_pid_file(live, capsys):
    proc, port = live.server()
    live.configure(1).write_text(str(proc.pid))
    assert daemon.stop_server(target_port=port) is True
    assert live.victims.gone(proc)
    assert capsys.readouterr().out == f"Server stopped (PID: {proc.pid}, port {port})\n"
    assert not daemon.get_pid_file().exists()


def test_default_stop_follows_the_pid_file(live, capsys):
    proc, port = live.server()
    live.configure(1).write_text(str(proc.pid))
    assert daemon.stop_server() is True
    assert live.victims.gone(proc)
    assert capsys.readouterr().out == f"Server stopped (PID: {proc.pid}, port {port})\n"


def test_default_stop_refuses_a_foreign_service_on_the_configured_port(live, capsys):
    proc, port = live.server(server_id="not-ours")
    live.configure(port)
    assert daemon.stop_server(force=True) is False
    assert f"Port {port} is in use by another application (PID {proc.pid})." in (
        capsys.readouterr().err)
    assert proc.poll() is None


def test_stop_all_leaves_foreign_services_alone(live, capsys):
    ours = [live.server()[0], live.server(ignore_term=True)[0]]
    foreign, _ = live.server(server_id="not-ours")
    pid_file = live.configure(1)
    pid_file.write_text("12345678")
    assert daemon.stop_server(stop_all=True) is True
    for proc in ours:
        assert live.victims.gone(proc)
    assert ours[1].returncode < 0
    assert foreign.poll() is None
    assert not pid_file.exists()
    assert capsys.readouterr().out.splitlines()[-1] == "All 2 server(s) stopped."


def test_stop_by_pid_escalates_when_the_server_ignores_the_request(live, capsys):
    proc, port = live.server(ignore_term=True)
    live.configure(port)
    assert daemon.stop_server(target_pid=proc.pid) is True
    assert live.victims.gone(proc)
    assert proc.returncode == -9
    assert capsys.readouterr().out == f"Server stopped (PID: {proc.pid}, port {port})\n"


def _another_user():
    import pwd

    try:
        return pwd.getpwnam("nobody").pw_uid
    except KeyError:
        return None


@pytest.mark.skipif(os.geteuid() != 0 or _another_user() is None,
                    reason="needs root and a user 'nobody' to run a server as another user")
def test_list_and_stops_act_only_on_this_users_servers(live, capsys):
    mine, my_port = live.server()
    theirs, their_port = live.server(user=_another_user())
    live.configure(their_port)
    assert [(s["pid"], s["port"]) for s in daemon.find_all_servers()] == [(mine.pid, my_port)]
    assert daemon.stop_server(stop_all=True) is True
    assert live.victims.gone(mine)
    for options in (dict(target_port=their_port, force=True),
                    dict(target_pid=theirs.pid, force=True), dict(force=True)):
        assert daemon.stop_server(**options) is False, options
    assert daemon.stop_server(stop_all=True) is False
    assert theirs.poll() is None
    assert "belongs to another user" in capsys.readouterr().err


@needs_netns
def test_a_foreign_listener_on_the_same_port_at_another_address_is_never_acted_on(tmp_path):
    # Ours on 127.0.0.1:P, someone else's on 127.0.0.2:P, started in both orders.
    result = run_in_netns("fakes.netns_twin_listeners", tmp_path / "home")
    for order, f in result.items():
        ours, foreign, port = f["ours"], f["foreign"], f["port"]
        assert f["pid_on_port"] == ours, order
        assert f["pid_on_port_127.0.0.2"] == foreign, order
        assert f["port_for_foreign"] is None, order
        assert f["servers"] == [[ours, port]], order
        assert f["status_pid"] == ours, order
        assert f["stop_foreign_by_pid"] is False, order
        assert f["stop_by_port"] is True and f["ours_gone"], order
        assert f["foreign_alive"], order
