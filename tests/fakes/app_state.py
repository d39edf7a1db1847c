"""A fresh server module state for each test (no subscribers, no health monitor), shared by the
server and MCP tests, and a reader of the server's log ring."""
import importlib

import pytest


@pytest.fixture
def srv(monkeypatch):
    mod = importlib.import_module("zentrova_anpr.zentrova_anpr_server_app")
    monkeypatch.setattr(mod, "state", mod.ServerState())
    monkeypatch.setattr(mod, "_sse_subscribers", [])
    monkeypatch.setattr(mod, "health_monitor", None)
    # What the server knows about its storage lives with the process; each test starts clean.
    if hasattr(mod, "_reset_storage_marks"):
        mod._reset_storage_marks()
    return mod


def log_lines(mod, level=None):
    """Messages in the log ring, optionally only those of one level."""
    return [e["message"] for e in mod.state.log_queue if level is None or e["level"] == level]
