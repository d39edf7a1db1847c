"""Seamless upgrade, and the installed and running versions."""
import importlib
import importlib.util
import sys

import pytest

import zentrova_anpr
import zentrova_anpr.zentrova_anpr_server_daemon as daemon
from fakes.daemon_start_support import (  # noqa: F401  (fixtures)
    HealthStub, daemon_home, fake_python, peers, virtual_clock)

pytestmark = pytest.mark.filterwarnings("ignore:subprocess .* is still running:ResourceWarning")

RULE = "=" * 60


@pytest.fixture
def installed_files(tmp_path, monkeypatch):
    """zentrova_anpr._version as loaded from an installed file that the fake installer rewrites."""
    site = tmp_path / "site"
    site.mkdir()
    vfile = site / "_version.py"
    vfile.write_text('__version__ = "1.0.0"\n')
    monkeypatch.setattr(sys, "dont_write_bytecode", True)
    monkeypatch.setattr(zentrova_anpr, "__path__", [str(site)] + list(zentrova_anpr.__path__))
    found = importlib.util.spec_from_file_location("zentrova_anpr._version", vfile)
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    monkeypatch.setitem(sys.modules, "zentrova_anpr._version", mod)
    monkeypatch.setattr(zentrova_anpr, "_version", mod, raising=False)
    return vfile


@pytest.fixture
def upgrade_env(daemon_home, fake_python, peers, installed_files, virtual_clock):
    fake_python.pip(version_file=str(installed_files), upgrade={"rc": 0, "installs": "1.1.0"})
    # The status speaks of the configured server.
    peers.status.update(port=daemon_home.port, url=f"http://127.0.0.1:{daemon_home.port}")
    return fake_python


def out_lines(capsys):
    """What was printed; failure lines, which go to standard error, come last."""
    out, err = capsys.readouterr()
    return out.splitlines() + err.splitlines()


# ---------------------------------------------------------------------------------------------
# The whole swap, with stand-in servers

def test_full_swap_proves_the_new_code_beside_the_old_then_takes_the_port(
        upgrade_env, daemon_home, peers, installed_files, capsys):
    fake = upgrade_env
    port = daemon_home.port
    old = fake.start_server_process(port)  # old code, version 1.0.0
    fake.server(version_file=str(installed_files))  # servers started from now run the new code
    peers.status.update(running=True, pid=old.pid, url=f"http://127.0.0.1:{port}")
    daemon_home.pid_file.write_text(str(old.pid))

    assert daemon.upgrade_server() is True

    started = fake.servers()
    assert [s["port"] for s in started] == [port, port + 1, port]
    temp, final = started[1], started[2]
    assert temp["argv"] == ["-u", "-m", "zentrova_anpr.server", "--host", "127.0.0.1",
                            "--port", str(port + 1)]
    assert [c[1] for c in peers.named("_kill_pid")] == [temp["pid"], old.pid]
    assert old.poll() is not None
    assert daemon_home.pid_file.read_text() == str(final["pid"])
    assert daemon._query_version("127.0.0.1", port) == "1.1.0"

    (pip,) = fake.calls("pip")
    assert pip["argv"] == ["install", "--upgrade", "zentrova-anpr"]
    out = out_lines(capsys)
    head = [RULE, "  Zentrova ANPR Server — Seamless Upgrade", RULE,
            "  Installed version:  1.0.0",
            f"  Running version:    1.0.0 (PID: {old.pid})",
            "  Old server stays live during upgrade",
            "",
            "[1/5] Upgrading package (old server still serving)...",
            "  Upgraded: 1.0.0 -> 1.1.0",
            f"[2/5] Starting new server on temp port {port + 1} (old still on {port})...",
            "[3/5] Waiting for new server to load models..."]
    assert out[:len(head)] == head
    rest = [line for line in out[len(head):] if not line.startswith("    ... models loading")]
    assert rest[:2] == ["  New server healthy! (version: 1.1.0)",
                        f"[4/5] Swapping: kill old (PID {old.pid}), restart new on port {port}..."]
    assert rest[2] == f"Starting server (PID: {final['pid']})..."
    assert rest[3].startswith("  Loading models") and rest[3].endswith(" done!")
    assert rest[7:] == [f"[5/5] Verifying on port {port}...",
                        "  Server live! Version: 1.1.0",
                        "  Upgrade verified — zero downtime!",
                        RULE]


def test_temp_server_that_never_loads_is_stopped_and_the_old_one_kept(
        upgrade_env, daemon_home, peers, capsys):
    upgrade_env.port(daemon_home.port + 1, load_delay=None)
    peers.status.update(running=True, pid=123456)
    daemon_home.pid_file.write_text("123456")

    assert daemon.upgrade_server() is False

    (temp,) = upgrade_env.servers()
    assert temp["port"] == daemon_home.port + 1
    assert peers.named("_kill_pid") == [("_kill_pid", temp["pid"])]
    out = out_lines(capsys)
    assert out[-2:] == ["  New server failed health check. Killing it.",
                        "  Old server unchanged — no downtime."]
    assert daemon_home.pid_file.read_text() == "123456"


# ---------------------------------------------------------------------------------------------
# The installer

@pytest.mark.parametrize("stderr, shown", [
    ("".join(f"line {i}\n" for i in range(1, 9)),
     ["    line 4", "    line 5", "    line 6", "    line 7", "    line 8"]),
    ("only one\n", ["    only one"]),
    ("", []),
])
def test_installer_failure_touches_no_server(
        upgrade_env, daemon_home, peers, capsys, stderr, shown):
    upgrade_env.pip(upgrade={"rc": 1, "stderr": stderr, "stdout": "never shown"})
    peers.status.update(running=True, pid=4321)
    daemon_home.pid_file.write_text("4321")
    assert daemon.upgrade_server() is False
    out = out_lines(capsys)
    i = out.index("[1/5] Upgrading package (old server still serving)...")
    assert out[i + 1:] == ["  pip upgrade FAILED (exit code 1)", *shown,
                           "  Old server unchanged — no downtime."]
    assert upgrade_env.servers() == [] and peers.named("_kill_pid") == []
    assert daemon_home.pid_file.read_text() == "4321"


@pytest.mark.parametrize("pip_args, extra", [
    ("--pre  --index-url\thttp://mirror.invalid/simple", ["--pre", "--index-url",
                                                          "http://mirror.invalid/simple"]),
    ("", []),
    (None, []),
])
def test_installer_arguments_are_split_on_white_space(upgrade_env, pip_args, extra):
    assert daemon.upgrade_server(pip_args=pip_args) is True
    (pip,) = upgrade_env.calls("pip")
    assert pip["argv"] == ["install", "--upgrade", "zentrova-anpr", *extra]


@pytest.mark.parametrize("installs, version_line", [
    ("1.1.0", "  Upgraded: 1.0.0 -> 1.1.0"),
    (None, "  Already at latest version (1.0.0)"),
])
def test_no_server_running_upgrades_the_package_only(
        upgrade_env, daemon_home, peers, capsys, installs, version_line):
    upgrade_env.pip(upgrade={"rc": 0, "installs": installs})
    assert daemon.upgrade_server() is True
    new = installs or "1.0.0"
    assert out_lines(capsys)[-11:] == [
        "  Running version:    (not running)", "",
        "[1/5] Upgrading package (old server still serving)...", version_line, "",
        "[2/5] Server was not running — skip seamless swap", "[3/5] Skip", "[4/5] Skip",
        f"[5/5] Package upgraded to {new}", "  Start with: zv-anpr server start --daemon", RULE]
    assert upgrade_env.servers() == [] and peers.named("_kill_pid") == []
    assert not daemon_home.pid_file.exists()


def test_version_that_cannot_be_read_again_is_unknown(upgrade_env, capsys, monkeypatch):
    def broken(module):
        raise ImportError("gone")

    monkeypatch.setattr(importlib, "reload", broken)
    assert daemon.upgrade_server() is True
    out = out_lines(capsys)
    assert "  Upgraded: 1.0.0 -> unknown" in out
    assert "[5/5] Package upgraded to unknown" in out


@pytest.fixture
def distributions(tmp_path, monkeypatch):
    def install(*names):
        site = tmp_path / "dists"
        for name in names:
            info = site / f"{name.replace('-', '_')}-1.0.dist-info"
            info.mkdir(parents=True)
            (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: 1.0\n")
        monkeypatch.syspath_prepend(str(site))
    return install


@pytest.mark.parametrize("names, variant", [
    (["onnxruntime-gpu", "onnxruntime-directml"], "onnxruntime-gpu"),
    (["ONNXRuntime-DirectML"], "onnxruntime-directml"),
    (["onnxruntime-gpu-extras"], None),
    ([], None),
])
def test_gpu_build_is_put_back_after_the_upgrade(
        upgrade_env, distributions, capsys, names, variant):
    distributions(*names)
    assert daemon.upgrade_server() is True
    out = out_lines(capsys)
    pips = [c["argv"] for c in upgrade_env.calls("pip")]
    if variant is None:
        assert not any("GPU backend" in line for line in out)
        assert pips == [["install", "--upgrade", "zentrova-anpr"]]
        return
    assert f"  GPU backend:        {variant} (will restore after upgrade)" in out
    assert pips[1:] == [["uninstall", "onnxruntime", "-y"],
                        ["install", "--force-reinstall", variant]]
    i = out.index(f"  Restoring GPU backend ({variant})...")
    assert out[i + 1] == f"  ✅ {variant} restored"
    assert out[i + 2] == "  Upgraded: 1.0.0 -> 1.1.0"


def test_failed_gpu_restore_fails_the_upgrade_before_any_server_is_touched(
        upgrade_env, distributions, daemon_home, peers, capsys):
    distributions("onnxruntime-directml")
    upgrade_env.pip(force_reinstall={"rc": 1, "stderr": "no wheel"},
                    uninstall={"rc": 1})
    peers.status.update(running=True, pid=4321)
    assert daemon.upgrade_server() is False
    out, err = capsys.readouterr()
    assert err.splitlines() == [
        "  ⚠️  Failed to restore onnxruntime-directml. Run: zv-anpr gpu-setup cuda",
        "  Upgrade not finished: no server was restarted; the old one keeps serving."]
    assert "verified" not in out
    assert upgrade_env.servers() == [] and peers.named("_kill_pid") == []


# ---------------------------------------------------------------------------------------------
# The swap's decisions, with the start and wait steps replaced

class Steps:
    def __init__(self, monkeypatch, raw=777, waits=(True, True), start=True,
                 versions=("2.0.0", "2.0.0")):
        self.calls = []
        self.waits = list(waits)
        self.versions = list(versions)
        monkeypatch.setattr(daemon, "_start_daemon_raw", self.rec("raw", raw))
        monkeypatch.setattr(daemon, "_start_daemon", self.rec("start", start))
        monkeypatch.setattr(daemon, "_wait_for_health",
                            lambda *a, **kw: self.calls.append(("wait", a, kw)) or
                            self.waits.pop(0))
        monkeypatch.setattr(daemon, "_query_version",
                            lambda *a, **kw: self.calls.append(("version", a, kw)) or
                            self.versions.pop(0))

    def rec(self, name, result):
        return lambda *a, **kw: self.calls.append((name, a, kw)) or result


@pytest.fixture
def running_old(upgrade_env, daemon_home, peers):
    upgrade_env.pip(upgrade={"rc": 0, "installs": "2.0.0"})
    peers.status.update(running=True, pid=31337)
    daemon_home.pid_file.write_text("31337")
    return peers


@pytest.mark.parametrize("steps, result, tail", [
    (dict(raw=None), False,
     ["  Failed to start new server on temp port.", "  Old server unchanged — no downtime."]),
    (dict(start=False), False,
     ["  CRITICAL: Failed to start on real port after swap!",
      "  Try manually: zv-anpr server start --daemon"]),
    (dict(waits=(True, False)), True,
     ["  Server not responding yet (may still be loading models).",
      "  Check: zv-anpr server status", RULE]),
    (dict(versions=("2.0.0", "1.9.9")), True,
     ["  Server live! Version: 1.9.9", "  Version mismatch (expected 2.0.0, got 1.9.9)", RULE]),
    (dict(versions=("2.0.0", "unknown")), True,
     ["  Server live! Version: unknown", "  Version mismatch (expected 2.0.0, got unknown)",
      RULE]),
])
def test_swap_outcomes(running_old, daemon_home, capsys, monkeypatch, steps, result, tail):
    running_old.status.update(host="127.0.0.5", port=9100, url="http://127.0.0.5:9100")
    s = Steps(monkeypatch, **steps)
    assert daemon.upgrade_server(host="127.0.0.5", port=9100) is result
    assert out_lines(capsys)[-len(tail):] == tail
    assert s.calls[0] == ("raw", ("127.0.0.5", 9101), {})
    starts = [c for c in s.calls if c[0] == "start"]
    kills = [c[1] for c in running_old.named("_kill_pid")]
    if steps.get("raw", 777) is None:
        assert starts == [] and kills == []
        assert daemon_home.pid_file.read_text() == "31337"
        return
    assert s.calls[1] == ("wait", ("127.0.0.5", 9101), {"timeout": 120})
    assert starts == [("start", ("127.0.0.5", 9100), {})]
    assert kills == [777, 31337]
    if steps.get("start", True) is False:
        assert not daemon_home.pid_file.exists()
    else:
        waits = [c for c in s.calls if c[0] == "wait"]
        assert waits[-1] == ("wait", ("127.0.0.5", 9100), {"timeout": 120})


def test_given_address_without_a_server_upgrades_the_package_only(
        running_old, daemon_home, capsys, monkeypatch):
    # The configured server runs (PID 31337), but the caller named another address.
    s = Steps(monkeypatch)
    assert daemon.upgrade_server(host="127.0.0.5", port=9100) is True
    assert "  Running version:    (not running)" in out_lines(capsys)
    assert s.calls == [] and running_old.named("_kill_pid") == []


def test_given_address_with_a_server_swaps_that_one(running_old, daemon_home, monkeypatch,
                                                    capsys):
    import os

    with HealthStub([{"server_id": "zentrova-anpr", "version": "1.9.0",
                      "models_loaded": True}]) as stub:
        running_old.listener = os.getpid()  # the process that answers there (never signalled)
        s = Steps(monkeypatch)
        assert daemon.upgrade_server(host="127.0.0.1", port=stub.port) is True
    out = out_lines(capsys)
    assert f"  Running version:    1.9.0 (PID: {os.getpid()})" in out
    assert [c[1] for c in running_old.named("_kill_pid")] == [777, os.getpid()]
    assert [c for c in s.calls if c[0] == "start"] == [("start", ("127.0.0.1", stub.port), {})]
    # The configured server (31337) was not touched, and keeps its pid file.
    assert daemon_home.pid_file.read_text() == "31337"


def test_temporary_port_in_use_is_replaced_by_a_free_one(running_old, daemon_home, monkeypatch,
                                                         capsys):
    import socket

    port = daemon_home.port
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", port + 1))
        taken.listen()
        s = Steps(monkeypatch)
        assert daemon.upgrade_server() is True
    (name, (host, temp), _) = s.calls[0]
    assert (name, host) == ("raw", "127.0.0.1") and temp not in (port, port + 1)
    assert f"[2/5] Starting new server on temp port {temp} (old still on {port})..." in (
        out_lines(capsys))


def test_old_process_that_lingers_is_waited_for_at_most_three_seconds(
        running_old, monkeypatch, virtual_clock):
    Steps(monkeypatch)
    probes = []
    monkeypatch.setattr(daemon, "_is_process_alive", lambda pid: probes.append(pid) or True)
    monkeypatch.setattr(daemon, "_kill_pid", lambda pid: None)
    assert daemon.upgrade_server() is True
    assert probes == [31337] * 10
    assert virtual_clock.sleeps.count(0.3) == 10


# ---------------------------------------------------------------------------------------------
# Versions

@pytest.mark.parametrize("answer, expected", [
    ({"version": "3.1.4", "server_id": "zentrova-anpr"}, "3.1.4"),
    ({"server_id": "zentrova-anpr"}, "unknown"),
    ([1, 2], "unknown"),
    ((500, b'{"version": "9"}'), "unknown"),
    ((200, b"<html>"), "unknown"),
])
def test_query_version(answer, expected):
    with HealthStub([answer]) as stub:
        assert daemon._query_version("127.0.0.1", stub.port) == expected


def test_query_version_with_nothing_listening(daemon_home):
    assert daemon._query_version("127.0.0.1", daemon_home.port) == "unknown"


@pytest.mark.parametrize("answer, expected", [
    ({"version": "3.1.4"}, "3.1.4"),
    ({"status": "ok"}, "unknown"),
    ([1], None),
    ((503, b"{}"), None),
])
def test_running_version_asks_the_configured_server(peers, answer, expected):
    with HealthStub([answer]) as stub:
        peers.status.update(running=True, pid=1, url=f"http://127.0.0.1:{stub.port}")
        assert daemon.get_running_version() == expected


def test_running_version_without_a_server_asks_nobody(peers, monkeypatch):
    import urllib.request

    monkeypatch.setattr(urllib.request, "build_opener", lambda *a: pytest.fail("asked"))
    assert daemon.get_running_version() is None


def test_running_version_lets_status_errors_through(peers, monkeypatch):
    def broken():
        raise RuntimeError("bad configuration")

    monkeypatch.setattr(daemon, "get_status", broken)
    with pytest.raises(RuntimeError, match="bad configuration"):
        daemon.get_running_version()


def test_installed_version_is_the_loaded_one(installed_files):
    assert daemon.get_installed_version() == "1.0.0"
    installed_files.write_text('__version__ = "5.0.0"\n')
    assert daemon.get_installed_version() == "1.0.0"  # as loaded, not as on disk


@pytest.mark.parametrize("module", [None, "no-attribute"])
def test_installed_version_unknown_without_the_module(monkeypatch, module):
    import types

    replacement = None if module is None else types.ModuleType("zentrova_anpr._version")
    monkeypatch.setitem(sys.modules, "zentrova_anpr._version", replacement)
    assert daemon.get_installed_version() == "unknown"


def test_unchanged_version_still_swaps_a_running_server(
        running_old, upgrade_env, capsys, monkeypatch):
    upgrade_env.pip(upgrade={"rc": 0})  # installs nothing new
    s = Steps(monkeypatch, versions=("1.0.0", "1.0.0"))
    assert daemon.upgrade_server() is True
    out = out_lines(capsys)
    assert "  Already at latest version (1.0.0)" in out
    assert [c[0] for c in s.calls] == ["raw", "wait", "version", "start", "wait", "version"]
    assert out[-2:] == ["  Upgrade verified — zero downtime!", RULE]
