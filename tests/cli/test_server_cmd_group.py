"""`zv-anpr server <command>`: help, binding of the lifecycle manager, the host check and the
keyword calls into the lifecycle manager."""

from __future__ import annotations

import sys

import pytest

from fakes.server_cmd_args import cli, home, server_args  # noqa: F401
from fakes.server_cmd_daemon import DAEMON, install, make_daemon

CONFIG = "zentrova_anpr.zentrova_anpr_server_config"


@pytest.fixture
def daemon(monkeypatch, home):
    mod = make_daemon()
    install(monkeypatch, mod)
    return mod


def names(mod):
    return [c[0] for c in mod.calls]


@pytest.mark.parametrize("sub", [None, ""])
def test_no_subcommand_prints_group_help_without_binding(cli, monkeypatch, capsys, sub):
    monkeypatch.setitem(sys.modules, DAEMON, None)  # would fail any binding
    cli.cmd_server(server_args(sub))
    assert capsys.readouterr().out == cli._SERVER_HELP + "\n"


def test_help_text_is_read_at_call_time(cli, monkeypatch, capsys):
    monkeypatch.setattr(cli, "_SERVER_HELP", "Usage: patched")
    cli.cmd_server(server_args(None))
    assert capsys.readouterr().out == "Usage: patched\n"


@pytest.mark.parametrize("sub", ["health", "token", "start", "list"])
@pytest.mark.parametrize("breakage", ["no daemon", "daemon lacks a name", "no config"])
def test_unloadable_lifecycle_prints_two_lines_and_runs_nothing(cli, monkeypatch, capsys, home, sub, breakage):
    called = []
    monkeypatch.setattr(cli, "cmd_server_health", lambda a: called.append(a))
    if breakage == "no daemon":
        monkeypatch.setitem(sys.modules, DAEMON, None)
    elif breakage == "daemon lacks a name":
        install(monkeypatch, make_daemon(omit=("_print_server_table",)))
    else:
        install(monkeypatch, make_daemon())
        monkeypatch.setitem(sys.modules, CONFIG, None)
    with pytest.raises(SystemExit) as ended:
        cli.cmd_server(server_args(sub))
    assert ended.value.code == 1
    out, err = capsys.readouterr()
    assert out == ""
    lines = err.splitlines()
    assert len(lines) == 2
    assert lines[0].startswith("Error: Server dependencies not installed: ")
    assert lines[1] == "Install with: pip install zentrova-anpr"
    if breakage == "daemon lacks a name":
        assert "_print_server_table" in lines[0]
    assert called == []
    assert not (home / "api_token").exists()


def test_other_load_errors_propagate(cli, monkeypatch):
    mod = make_daemon()

    def broken(name):
        raise RuntimeError("half-initialised")

    mod.__getattr__ = broken
    del mod.find_all_servers
    install(monkeypatch, mod)
    with pytest.raises(RuntimeError, match="half-initialised"):
        cli.cmd_server(server_args("list"))


@pytest.mark.parametrize(
    "sub, values, op, kwargs",
    [
        (
            "start",
            dict(host="0.0.0.0", port=8001, daemon=True, threads=8, config="/x/c.yaml"),
            "start_server",
            dict(host="0.0.0.0", port=8001, daemon=True, threads=8, config_path="/x/c.yaml"),
        ),
        ("start", {}, "start_server", dict(host=None, port=None, daemon=False, threads=None, config_path=None)),
        ("start", dict(host="localhost"), "start_server", dict(host="localhost", port=None, daemon=False, threads=None, config_path=None)),
        ("start", dict(host=""), "start_server", dict(host="", port=None, daemon=False, threads=None, config_path=None)),
        ("start", dict(host="192.168.1.10"), "start_server", dict(host="192.168.1.10", port=None, daemon=False, threads=None, config_path=None)),
        ("stop", {}, "stop_server", dict(force=False, target_port=None, target_pid=None, stop_all=False)),
        ("stop", dict(force=True, target_port=8001, target_pid=77, stop_all=True), "stop_server",
         dict(force=True, target_port=8001, target_pid=77, stop_all=True)),
        ("restart", dict(host="::", port=9000, threads=2), "restart_server", dict(host="::", port=9000, threads=2)),
        ("upgrade", dict(pip_args="--pre -q"), "upgrade_server", dict(host=None, port=None, pip_args="--pre -q")),
        ("upgrade", dict(host="127.0.0.1", port=8002), "upgrade_server", dict(host="127.0.0.1", port=8002, pip_args=None)),
    ],
)
def test_lifecycle_commands_pass_parsed_values_by_keyword(cli, daemon, capsys, sub, values, op, kwargs):
    cli.cmd_server(server_args(sub, **values))
    (call,) = [c for c in daemon.calls if c[0] == op]
    assert call[1] == ()
    assert call[2] == kwargs
    assert list(call[2]) == list(kwargs)  # keyword order as documented
    assert capsys.readouterr().out == ""


def test_stop_and_upgrade_tolerate_missing_optional_attributes(cli, daemon):
    import argparse

    cli.cmd_server(argparse.Namespace(server_command="stop", force=False))
    cli.cmd_server(argparse.Namespace(server_command="upgrade"))
    assert [c[2] for c in daemon.calls] == [
        dict(force=False, target_port=None, target_pid=None, stop_all=False),
        dict(host=None, port=None, pip_args=None),
    ]


@pytest.mark.parametrize("host", ["8000", " 8001 ", "8000\t", "\t42\n"])
def test_start_refuses_a_port_given_as_host(cli, daemon, capsys, host):
    with pytest.raises(SystemExit) as ended:
        cli.cmd_server(server_args("start", host=host, daemon=True))
    assert ended.value.code == 1
    assert names(daemon) == []
    assert capsys.readouterr().err == (
        f"\n✗ Invalid --host value: {host!r}\n"
        f"   '{host}' looks like a port number, not a hostname.\n"
        f"   Did you mean: zv-anpr server start --port {host} ?\n"
        "   Valid --host examples: 127.0.0.1, localhost, 0.0.0.0, 192.168.1.10\n"
    )


def test_start_notice_quotes_the_value(cli, daemon, capsys):
    with pytest.raises(SystemExit):
        cli.cmd_server(server_args("start", host="8000\t"))
    assert "✗ Invalid --host value: '8000\\t'\n" in capsys.readouterr().err


@pytest.mark.parametrize("sub", ["restart", "upgrade"])
@pytest.mark.parametrize("host", ["8000", " 8001 "])
def test_restart_and_upgrade_refuse_a_port_given_as_host(cli, daemon, capsys, sub, host):
    with pytest.raises(SystemExit) as ended:
        cli.cmd_server(server_args(sub, host=host))
    assert ended.value.code == 1
    assert names(daemon) == []
    assert capsys.readouterr().err == f"\n✗ Invalid --host: {host!r}. Did you mean --port {host}?\n"


@pytest.mark.parametrize("sub", ["detect", "health", "mmc", "region"])
def test_api_commands_are_dispatched_without_host_check(cli, daemon, monkeypatch, sub):
    seen = []
    monkeypatch.setattr(cli, f"cmd_server_{sub}", lambda a: seen.append(a) or "ignored")
    args = server_args(sub, host="8000")
    assert cli.cmd_server(args) is None
    assert seen == [args]
    assert names(daemon) == []


def test_list_prints_table_of_found_servers(cli, monkeypatch, capsys):
    servers = [{"pid": 1, "port": 8000, "version": "1", "uptime": 5, "uptime_str": "5s", "ours": True}]
    mod = make_daemon(servers=servers)
    install(monkeypatch, mod)
    cli.cmd_server(server_args("list"))
    assert names(mod) == ["find_all_servers", "_print_server_table"]
    assert mod.calls[1][1] == (servers,)
    assert capsys.readouterr().out == "TABLE 1\n"


def test_list_without_servers_prints_notice(cli, daemon, capsys):
    cli.cmd_server(server_args("list"))
    assert capsys.readouterr().out == "\nNo ANPR servers running.\n"
    assert names(daemon) == ["find_all_servers"]


@pytest.mark.parametrize("sub, op", [("start", "start_server"), ("stop", "stop_server"),
                                     ("restart", "restart_server"),
                                     ("upgrade", "upgrade_server")])
def test_lifecycle_failure_ends_with_status_1(cli, monkeypatch, sub, op):
    install(monkeypatch, make_daemon())
    assert cli.cmd_server(server_args(sub)) is None
    install(monkeypatch, make_daemon(failing=(op,)))
    with pytest.raises(SystemExit) as ended:
        cli.cmd_server(server_args(sub))
    assert ended.value.code == 1


@pytest.mark.parametrize("sub", ["detect", "health", "mmc", "region"])
def test_api_command_failure_ends_with_status_1(cli, daemon, monkeypatch, sub):
    monkeypatch.setattr(cli, f"cmd_server_{sub}", lambda a: False)
    with pytest.raises(SystemExit) as ended:
        cli.cmd_server(server_args(sub))
    assert ended.value.code == 1


@pytest.mark.parametrize("exc", [OSError("port busy"), KeyboardInterrupt()])
def test_lifecycle_errors_reach_the_caller(cli, monkeypatch, exc):
    install(monkeypatch, make_daemon(raises={"start_server": exc}))
    with pytest.raises(type(exc)):
        cli.cmd_server(server_args("start", daemon=True))


def test_unknown_subcommand_does_nothing(cli, daemon, capsys):
    cli.cmd_server(server_args("bogus"))
    assert capsys.readouterr().out == ""
    assert names(daemon) == []
