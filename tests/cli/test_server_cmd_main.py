"""`zv-anpr server ...` through the program's entry, in a child interpreter: the parsed
command line reaches the server commands, and their outcomes become exit statuses."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

from fakes.pkgpath import child_pythonpath
from fakes.server_cmd_http import FakeServer, closed_port

PROGRAM = textwrap.dedent("""
    import os, sys, types
    mod = types.ModuleType("zentrova_anpr.zentrova_anpr_server_daemon")
    def recorder(name):
        def call(*args, **kwargs):
            if os.environ.get("FAKE_RAISE") == name:
                raise RuntimeError("lifecycle failed")
            print("CALL", name, sorted(kwargs.items()))
            if os.environ.get("FAKE_FAIL") == name:
                print("refused", file=sys.stderr)
                return False
            return {"get_status": {"running": False}, "find_all_servers": []}.get(name, True)
        return call
    for n in ("start_server", "stop_server", "restart_server", "get_status", "upgrade_server",
              "get_installed_version", "find_all_servers", "_print_server_table"):
        setattr(mod, n, recorder(n))
    if os.environ.get("FAKE_DAEMON") != "missing":
        sys.modules[mod.__name__] = mod
    else:
        sys.modules[mod.__name__] = None
    sys.argv = ["zv-anpr"] + sys.argv[1:]
    from zentrova_anpr.zentrova_anpr_cli import main
    main()
""")


def run(argv, tmp_path, **env):
    full = dict(os.environ, ZENTROVA_ANPR_HOME=str(tmp_path / "home"), PYTHONPATH=child_pythonpath(),
                PYTHONIOENCODING="utf-8", **env)
    full.pop("ZENTROVA_ANPR_API_TOKEN", None)
    proc = subprocess.run([sys.executable, "-c", PROGRAM, *argv], capture_output=True, text=True,
                          encoding="utf-8", env=full, cwd=tmp_path, timeout=60)
    return proc.returncode, proc.stdout, proc.stderr


# argv, environment -> exit status, the stream, text it holds
MAIN_CASES = {
    "group help": (["server"], {}, 0, "out", "Usage: zv-anpr server <command>\n"),
    "port given as host to start": (["server", "start", "--host", "8000"], {}, 1, "err",
                                    "\n✗ Invalid --host value: '8000'\n"),
    "port given as host to restart": (
        ["server", "restart", "--host", "8000"], {}, 1, "err",
        "\n✗ Invalid --host: '8000'. Did you mean --port 8000?\n"),
    "start": (["server", "start", "-d", "--workers", "8", "--port", "8001"], {}, 0, "out",
              "CALL start_server [('config_path', None), ('daemon', True), ('host', None), "
              "('port', 8001), ('threads', 8)]"),
    "failed start": (["server", "start", "-d"], {"FAKE_FAIL": "start_server"}, 1, "err",
                     "refused"),
    "stop": (["server", "stop", "--port", "8001", "-f"], {}, 0, "out",
             "CALL stop_server [('force', True), ('stop_all', False), ('target_pid', None), "
             "('target_port', 8001)]"),
    "nothing to stop": (["server", "stop"], {"FAKE_FAIL": "stop_server"}, 1, "err", "refused"),
    "upgrade": (["server", "upgrade", "--pip-args=--pre"], {}, 0, "out",
                "CALL upgrade_server [('host', None), ('pip_args', '--pre'), ('port', None)]"),
    "failed upgrade": (["server", "upgrade"], {"FAKE_FAIL": "upgrade_server"}, 1, "err",
                       "refused"),
    "list of none": (["server", "list"], {}, 0, "out", "\nNo ANPR servers running.\n"),
    "status raises": (["server", "status"], {"FAKE_RAISE": "get_status"}, 1, "err",
                      "Error: lifecycle failed\n"),
    "start raises": (["server", "start"], {"FAKE_RAISE": "start_server"}, 1, "err",
                     "Error: lifecycle failed\n"),
    "lifecycle missing": (["server", "health"], {"FAKE_DAEMON": "missing"}, 1, "err",
                          "Error: Server dependencies not installed: "),
    "no image found": (["server", "detect", "missing.jpg"], {}, 1, "err",
                       "Warning: missing.jpg not found, skipping\nNo images provided.\n"),
    "no log file": (["server", "logs", "-f"], {}, 0, "out", "No log file found\n"),
}


@pytest.mark.parametrize("argv, env, code, stream, expected", MAIN_CASES.values(),
                         ids=MAIN_CASES.keys())
def test_server_commands_through_main(tmp_path, argv, env, code, stream, expected):
    status, out, err = run(argv, tmp_path, **env)
    assert status == code, out + err
    assert expected in {"out": out, "err": err}[stream]


@pytest.mark.parametrize("sub", [["health"], ["mmc"], ["region"], ["region", "korea"]])
def test_unreachable_server_is_an_error(tmp_path, sub):
    port = str(closed_port())
    status, out, err = run(["server", *sub, "--port", port], tmp_path)
    assert status == 1
    assert out == ""
    assert err.startswith("Error: ") and err.count("\n") == 1


def test_detect_options_reach_the_request(tmp_path):
    (tmp_path / "car.jpg").write_bytes(b"JPEG")
    answer = {"results": [{"plate_text": "K1", "confidence": 88, "mmc_make": "Kia"}], "processing_sec": 0.5}
    with FakeServer({("POST", "/api/anpr/mmc"): answer}) as fake:
        status, out, _ = run(["server", "detect", "car.jpg", "--mmc", "--region", "kr", "--port",
                              str(fake.port)], tmp_path)
        (req,) = fake.requests
    assert status == 0
    assert out == "  car.jpg: 1 plate(s)  [0.50s]\n    K1 (88%)  Kia\n"
    assert b'name="region"\r\n\r\nkr\r\n' in req.body


def test_logs_lines_option(tmp_path):
    logs = tmp_path / "home" / "server" / "logs"
    logs.mkdir(parents=True)
    (logs / "server.log").write_text("one\ntwo\nthree\n")
    status, out, _ = run(["server", "logs", "-n", "2"], tmp_path)
    assert (status, out) == (0, "two\nthree\n")
