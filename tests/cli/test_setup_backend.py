"""Vehicle-attribute back-end switch: the configuration file first, then the running server."""
from __future__ import annotations

import json
import os
import threading
import types
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import yaml

from fakes.server_cmd_http import closed_port
from zentrova_anpr import zentrova_anpr_cli as cli

WARN = "\u26a0\ufe0f"


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("ZENTROVA_ANPR_HOME", str(tmp_path / "home"))
    for name in list(os.environ):
        if name.startswith("ANPR_") or name.lower() in ("http_proxy", "no_proxy"):
            monkeypatch.delenv(name)
    return tmp_path / "home"


def config_file(home):
    return home / "server" / "server_config.yaml"


def saved(home):
    return yaml.safe_load(config_file(home).read_text())


class SwitchServer:
    """Answers PUT /api/mmc/backend with a scripted status and body; records each request."""

    def __init__(self):
        self.status = 200
        self.body = b'{"success": true, "backend": "local", "available": true}'
        self.requests = []
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def do_PUT(self):
                length = int(self.headers.get("Content-Length", 0))
                owner.requests.append({"method": "PUT", "path": self.path,
                                       "headers": {k.lower(): v for k, v in self.headers.items()},
                                       "body": self.rfile.read(length)})
                self.send_response(owner.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(owner.body)))
                self.end_headers()
                self.wfile.write(owner.body)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def server():
    s = SwitchServer()
    yield s
    s.close()


def args(backend=None, host=None, port=None):
    return types.SimpleNamespace(backend=backend, host=host, port=port)


def run(capsys, a, status=0):
    """Standard output's lines, then standard error's; the run must end with `status`."""
    try:
        assert cli.cmd_mmc_backend(a) is None
        code = 0
    except SystemExit as exc:
        code = exc.code
    out, err = capsys.readouterr()
    assert code == status, (out, err)
    return out.splitlines() + err.splitlines()


def no_server(host, port):
    return (f"   (No running server on {host}:{port} \u2014 change applies on next "
            "`zv-anpr server start`.)")


# --- showing ---------------------------------------------------------------------------------

@pytest.mark.parametrize("file_text, env, shown", [
    (None, None, "cloud"),
    ("mmc:\n  backend: LOCAL\n", None, "LOCAL"),  # shown as stored
    ("server:\n  port: 9001\n", None, "cloud"),
    ("mmc:\n  backend: cloud\n", "local", "local"),  # the environment wins
])
def test_show_current(home, monkeypatch, capsys, file_text, env, shown):
    if file_text is not None:
        config_file(home).parent.mkdir(parents=True)
        config_file(home).write_text(file_text)
    if env is not None:
        monkeypatch.setenv("ANPR_MMC_BACKEND", env)
    before = config_file(home).read_text() if file_text is not None else None
    for a in (args(), args(backend="")):
        assert run(capsys, a) == ["", f"Current MMC backend: {shown}",
                                  "Switch with: zv-anpr mmc-backend <cloud|local>"]
    if before is None:
        assert not config_file(home).exists()
    else:
        assert config_file(home).read_text() == before


def test_unknown_backend_writes_nothing(home, capsys):
    assert run(capsys, args(backend="gpu"), status=1) == ["\u2717 backend must be 'cloud' or 'local'"]
    assert not config_file(home).exists()


# --- switching with a server answering -------------------------------------------------------

@pytest.mark.parametrize("status, body, last, code", [
    (200, b'{"success": true, "backend": "local", "available": true}',
     "   \u21bb Live server switched to 'local' (no restart needed).", 0),
    (200, b'{"success": true, "backend": "cloud"}',
     "   \u21bb Live server switched to 'cloud' (no restart needed).", 0),
    (200, b'{"success": 1}', "   \u21bb Live server switched to 'local' (no restart needed).", 0),
    (200, b'{"success": false, "backend": "local", "available": false}',
     "   " + WARN + "  Live switch reported failure; check server logs.", 1),
    (200, b"{}", "   " + WARN + "  Live switch reported failure; check server logs.", 1),
    (200, b'[{"success": true}]', "   " + WARN + "  Live switch reported failure; check server logs.", 1),
    # A server that answered was running: its refusal is a failure, not "no server".
    (401, b'{"detail": "Authentication required"}',
     "   \u2717 Live switch failed: HTTP 401 Unauthorized: Authentication required", 1),
    (403, b'{"detail": "Forbidden"}', "   \u2717 Live switch failed: HTTP 403 Forbidden: Forbidden", 1),
    (500, b"oops", "   \u2717 Live switch failed: HTTP 500 Internal Server Error", 1),
    (200, b"not json", "   \u2717 Live switch failed: Expecting value: line 1 column 1 (char 0)", 1),
])
def test_live_switch_answers(home, server, capsys, status, body, last, code):
    server.status, server.body = status, body
    lines = run(capsys, args(backend="local", host="127.0.0.1", port=server.port), status=code)
    assert lines[:2] == ["", "\u2705 MMC backend set to 'local' in server_config.yaml "
                             "(was 'cloud')."]
    assert lines[2:] == [last]
    assert saved(home)["mmc"]["backend"] == "local"
    assert saved(home)["mmc"]["enabled"] is True


def test_live_switch_request(home, server, capsys):
    run(capsys, args(backend="LOCAL", host="127.0.0.1", port=server.port))
    [req] = server.requests
    assert req["path"] == "/api/mmc/backend"
    assert req["body"] == b'{"backend": "local"}'
    assert req["headers"]["content-type"] == "application/json"


def test_switch_keeps_the_rest_of_the_configuration(home, server, capsys):
    config_file(home).parent.mkdir(parents=True)
    config_file(home).write_text(
        "server:\n  port: 9001\nmmc:\n  backend: local\n  enabled: false\n"
        "  local:\n    n_gpu_layers: 12\n")
    lines = run(capsys, args(backend="cloud", host="127.0.0.1", port=server.port))
    assert lines[1] == "\u2705 MMC backend set to 'cloud' in server_config.yaml (was 'local')."
    data = saved(home)
    assert data["server"]["port"] == 9001
    assert data["mmc"]["backend"] == "cloud"
    assert data["mmc"]["enabled"] is True
    assert data["mmc"]["local"]["n_gpu_layers"] == 12


def test_switch_to_the_same_backend_still_saves_and_asks(home, server, capsys):
    config_file(home).parent.mkdir(parents=True)
    config_file(home).write_text("mmc:\n  backend: local\n  enabled: false\n")
    lines = run(capsys, args(backend="local", host="127.0.0.1", port=server.port))
    assert lines[1] == "\u2705 MMC backend set to 'local' in server_config.yaml (was 'local')."
    assert saved(home)["mmc"]["enabled"] is True
    assert len(server.requests) == 1


def test_no_server_running(home, capsys):
    port = closed_port()
    lines = run(capsys, args(backend="local", host="127.0.0.1", port=port))
    assert lines == ["", "\u2705 MMC backend set to 'local' in server_config.yaml (was 'cloud').",
                     no_server("127.0.0.1", port)]
    assert saved(home)["mmc"]["backend"] == "local"


def test_loopback_server_is_reached_past_a_proxy_setting(home, server, monkeypatch, capsys):
    monkeypatch.setenv("http_proxy", f"http://127.0.0.1:{closed_port()}")
    lines = run(capsys, args(backend="local", host="127.0.0.1", port=server.port))
    assert lines[-1] == "   \u21bb Live server switched to 'local' (no restart needed)."


# --- where the live switch goes --------------------------------------------------------------

@pytest.fixture
def opened(monkeypatch):
    """Replaces the URL opener: records each request and answers as if nothing listened."""
    seen = []

    class Opener:
        def open(self, req, timeout=None):
            seen.append((req.full_url, req.get_method(), timeout))
            raise urllib.error.URLError(ConnectionRefusedError(111, "Connection refused"))

    monkeypatch.setattr(urllib.request, "build_opener", lambda *handlers: Opener())
    return seen


@pytest.mark.parametrize("host, port, where", [
    (None, None, ("127.0.0.1", 8000)),
    ("", 0, ("127.0.0.1", 8000)),
    ("127.0.0.1", 0, ("127.0.0.1", 8000)),
    ("0.0.0.0", 9000, ("0.0.0.0", 9000)),
    ("localhost", 8123, ("localhost", 8123)),
])
def test_live_switch_address(home, opened, capsys, host, port, where):
    lines = run(capsys, args(backend="cloud", host=host, port=port))
    assert opened == [(f"http://{where[0]}:{where[1]}/api/mmc/backend", "PUT", 120)]
    assert lines[-1] == no_server(*where)


def test_args_without_host_and_port(home, opened, capsys):
    run(capsys, types.SimpleNamespace(backend="local"))
    assert opened[0][0] == "http://127.0.0.1:8000/api/mmc/backend"


def test_interrupt_while_waiting_is_not_caught(home, monkeypatch):
    class Opener:
        def open(self, req, timeout=None):
            raise KeyboardInterrupt

    monkeypatch.setattr(urllib.request, "build_opener", lambda *handlers: Opener())
    with pytest.raises(KeyboardInterrupt):
        cli.cmd_mmc_backend(args(backend="local"))
    assert saved(home)["mmc"]["backend"] == "local"


# --- files that cannot be used ---------------------------------------------------------------

@pytest.mark.parametrize("text", ["mmc: [unclosed\n", "- just\n- a list\n"])
def test_unreadable_file_is_left_alone(home, opened, capsys, text):
    config_file(home).parent.mkdir(parents=True)
    config_file(home).write_text(text)
    lines = run(capsys, args(backend="local"), status=1)
    assert config_file(home).read_text() == text
    assert opened == []
    assert any(line.startswith("\u2717 server_config.yaml could not be read") for line in lines)
    assert not any("MMC backend set to" in line for line in lines)


def test_unwritable_file_ends_the_command_before_the_server(home, opened, capsys):
    home.mkdir(parents=True)
    (home / "server").write_text("a file where the directory belongs")
    with pytest.raises(OSError):
        cli.cmd_mmc_backend(args(backend="local"))
    assert opened == []
    assert "MMC backend set to" not in capsys.readouterr().out


def test_configuration_module_missing(monkeypatch):
    monkeypatch.setitem(__import__("sys").modules,
                        "zentrova_anpr.zentrova_anpr_server_config", None)
    with pytest.raises(ImportError):
        cli.cmd_mmc_backend(args())


@pytest.mark.parametrize("file_text, kept", [
    (None, ""),
    ("mmc:\n  backend: cloud\n", ""),
    ("mmc:\n  backend: cloud\n  api_secret: from-the-file\n", "from-the-file"),
])
def test_secret_from_the_environment_is_not_written(home, opened, monkeypatch, capsys,
                                                    file_text, kept):
    monkeypatch.setenv("ANPR_MMC_SECRET", "from-the-environment")
    if file_text is not None:
        config_file(home).parent.mkdir(parents=True)
        config_file(home).write_text(file_text)
    run(capsys, args(backend="local"))
    assert "from-the-environment" not in config_file(home).read_text()
    assert saved(home)["mmc"].get("api_secret", "") == kept
    assert saved(home)["mmc"]["backend"] == "local"


def test_only_the_backend_keys_are_written(home, opened, monkeypatch, capsys):
    # The effective configuration holds environment values and absolute paths of this home;
    # none of them may become a setting of the file.
    monkeypatch.setenv("ANPR_PORT", "9100")
    monkeypatch.setenv("ANPR_REGION", "kr")
    config_file(home).parent.mkdir(parents=True)
    config_file(home).write_text("server:\n  threads: 3\n")
    run(capsys, args(backend="local"))
    assert saved(home) == {"server": {"threads": 3}, "mmc": {"backend": "local", "enabled": True}}
    assert str(home) not in config_file(home).read_text()


def test_live_switch_follows_the_recorded_server(home, server, monkeypatch, capsys):
    import zentrova_anpr.zentrova_anpr_server_daemon as daemon

    monkeypatch.setattr(daemon, "_recorded_server", lambda: {"host": "0.0.0.0", "port": server.port})
    lines = run(capsys, args(backend="local"))
    assert lines[-1] == "   \u21bb Live server switched to 'local' (no restart needed)."
    assert len(server.requests) == 1
