"""A stand-in for the lifecycle manager module, recording every call it gets."""

from __future__ import annotations

import sys
import types

DAEMON = "zentrova_anpr.zentrova_anpr_server_daemon"

NAMES = (
    "start_server",
    "stop_server",
    "restart_server",
    "get_status",
    "upgrade_server",
    "get_installed_version",
    "find_all_servers",
    "_print_server_table",
)


def make_daemon(status=None, installed="1.0.0", servers=(), omit=(), raises=None, failing=()):
    """A module with the lifecycle names; `mod.calls` lists (name, kwargs) in call order.

    `status` is what get_status returns (default: not running); `raises` maps a name to an
    exception that the call raises. The lifecycle operations succeed (True) unless named in
    `failing`.
    """
    mod = types.ModuleType(DAEMON)
    mod.calls = []
    raises = raises or {}
    results = {
        "get_status": status
        if status is not None
        else {"host": "127.0.0.1", "port": 8000, "url": "http://127.0.0.1:8000", "running": False, "pid": None},
        "get_installed_version": installed,
        "find_all_servers": list(servers),
        "start_server": "start_server" not in failing,
        "stop_server": "stop_server" not in failing,
        "restart_server": "restart_server" not in failing,
        "upgrade_server": "upgrade_server" not in failing,
        "_print_server_table": None,
    }

    def recorder(name):
        def call(*args, **kwargs):
            mod.calls.append((name, args, kwargs))
            if name in raises:
                raise raises[name]
            if name == "_print_server_table":
                print(f"TABLE {len(args[0])}")
            return results[name]

        call.__name__ = name
        return call

    for name in NAMES:
        if name not in omit:
            setattr(mod, name, recorder(name))
    return mod


def install(monkeypatch, mod) -> None:
    monkeypatch.setitem(sys.modules, DAEMON, mod)
