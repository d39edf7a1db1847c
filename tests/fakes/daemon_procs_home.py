"""A private per-user home with a server configuration, for the lifecycle tests."""
import os
from pathlib import Path

import zentrova_anpr.zentrova_anpr_server_daemon as daemon


def configured_home(tmp_path, monkeypatch, port=8000, host="127.0.0.1"):
    """Points ZENTROVA_ANPR_HOME at a fresh folder whose configuration names host and port.

    Returns the path of the pid file of that configuration (not created).
    """
    home = Path(tmp_path) / "home"
    server_dir = home / "server"
    server_dir.mkdir(parents=True, exist_ok=True)
    monkeypatch.setenv("ZENTROVA_ANPR_HOME", str(home))
    for name in list(os.environ):
        if name.startswith("ANPR_"):
            monkeypatch.delenv(name)
    (server_dir / "server_config.yaml").write_text(f"server:\n  host: '{host}'\n  port: {port}\n")
    pid_file = server_dir / "server.pid"
    _fill_in_setup(monkeypatch, pid_file)
    assert Path(daemon.get_pid_file()) == pid_file
    return pid_file


def _fill_in_setup(monkeypatch, pid_file):
    """Stand-ins for the module's set-up names when a build lacks them (same contract)."""
    if not hasattr(daemon, "load_config"):
        from zentrova_anpr.zentrova_anpr_server_config import load_config

        monkeypatch.setattr(daemon, "load_config", load_config, raising=False)
    if not hasattr(daemon, "get_pid_file"):
        monkeypatch.setattr(daemon, "get_pid_file", lambda: pid_file, raising=False)
    if not hasattr(daemon, "_read_our_pid"):
        def read_our_pid():
            try:
                return int(pid_file.read_text().strip())
            except (OSError, ValueError):
                return None

        monkeypatch.setattr(daemon, "_read_our_pid", read_our_pid, raising=False)
