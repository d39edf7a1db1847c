"""Parsed command lines of `zv-anpr server ...` as the command table fills them, and the
shared set-up of the server command tests."""

from __future__ import annotations

import argparse
import importlib

import pytest

# Every destination each server sub-parser sets, with the parser's defaults.
_DEFAULTS = {
    "start": dict(host=None, port=None, daemon=False, threads=None, config=None),
    "stop": dict(force=False, target_port=None, target_pid=None, stop_all=False),
    "restart": dict(host=None, port=None, threads=None),
    "status": dict(host=None, port=None),
    "token": dict(rotate=False, host=None, port=None),
    "list": {},
    "upgrade": dict(host=None, port=None, pip_args=None),
    "logs": dict(lines=50, follow=False),
    "detect": dict(images=[], mmc=False, region=None, host=None, port=None),
    "health": dict(host=None, port=None),
    "mmc": dict(host=None, port=None),
    "region": dict(name=None, host=None, port=None),
}


def server_args(sub: str | None, **values) -> argparse.Namespace:
    fields = dict(_DEFAULTS.get(sub, {}))
    unknown = set(values) - set(fields)
    assert not unknown, f"{sub} has no argument {unknown}"
    fields.update(values)
    return argparse.Namespace(command="server", server_command=sub, **fields)


def load_cli():
    return importlib.import_module("zentrova_anpr.zentrova_anpr_cli")


@pytest.fixture
def cli():
    return load_cli()


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A private per-user home with no token in the environment; returns the server dir."""
    monkeypatch.setenv("ZENTROVA_ANPR_HOME", str(tmp_path))
    monkeypatch.delenv("ZENTROVA_ANPR_API_TOKEN", raising=False)
    for name in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    return tmp_path / "server"
