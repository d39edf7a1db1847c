"""The server commands against the real server, run as users run it (`python -m
zentrova_anpr.server`) on contract-only model files that read "AB123"."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import time
import urllib.request

import pytest

from fakes.pkgpath import child_pythonpath
from fakes.server_cmd_args import load_cli, server_args
from fakes.server_cmd_daemon import install, make_daemon
from fakes.server_cmd_http import closed_port

pytest.importorskip("onnx")


def health(base):
    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
        base + "/api/health", timeout=10
    ) as answer:
        return json.loads(answer.read())


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    try:
        import zentrova_anpr
        from zentrova_anpr import zentrova_anpr_server_app, zentrova_anpr_server_db  # noqa: F401

        zentrova_anpr.zv_anpr_detector_v17, zentrova_anpr.zentrova_anpr_from_cv2
        from fakes.app_support import plate_scene, write_plate_models
    except (ImportError, AttributeError) as err:
        pytest.skip(f"server, engine or database not built: {err}")
    tmp = tmp_path_factory.mktemp("live")
    models = write_plate_models(tmp / "models", "AB123")
    (tmp / "scene.jpg").write_bytes(plate_scene())
    (tmp / "blank.png").write_bytes(b"\x89PNG not really")
    port = closed_port()
    env = dict(os.environ, ZENTROVA_ANPR_HOME=str(tmp / "home"), ZENTROVA_ANPR_MODEL_DIR=models,
               ZENTROVA_ANPR_STARTED_BY="tests", PYTHONUNBUFFERED="1", PYTHONPATH=child_pythonpath())
    env.pop("ZENTROVA_ANPR_API_TOKEN", None)
    proc = subprocess.Popen(
        [sys.executable, "-u", "-m", "zentrova_anpr.server", "--host", "127.0.0.1", "--port", str(port)],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=tmp)
    base = f"http://127.0.0.1:{port}"
    deadline = time.monotonic() + 300  # model loading on a loaded machine
    while True:
        try:
            if health(base)["models_loaded"]:
                break
        except (OSError, ValueError, KeyError):
            pass
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            pytest.fail("server did not come up:\n" + proc.stdout.read().decode())
        time.sleep(0.2)
    yield {"port": port, "base": base, "dir": tmp}
    proc.kill()
    proc.wait()


@pytest.fixture
def cli(live, monkeypatch):
    monkeypatch.setenv("ZENTROVA_ANPR_HOME", str(live["dir"] / "home"))
    monkeypatch.chdir(live["dir"])
    return load_cli()


def test_detect_reads_the_plate_through_the_server(cli, live, capsys):
    assert cli.cmd_server_detect(server_args("detect", images=["scene.jpg", "blank.png"], region="kr",
                                             port=live["port"])) is False
    out, err = capsys.readouterr()
    out = out.splitlines()
    assert re.fullmatch(r"  scene\.jpg: 1 plate\(s\)  \[\d+\.\d\ds\]", out[0])
    assert re.fullmatch(r"    AB123 \(\d+%\)", out[1])
    assert out[2:] == ["", "Total: 2 images processed"]
    # It failed inside the server, which says why.
    assert re.fullmatch(r"  blank\.png: Error - .+\n", err)


def test_health_and_status_read_the_real_answer(cli, live, monkeypatch, capsys):
    cli.cmd_server_health(server_args("health", port=live["port"]))
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Status:    ok"
    assert out[-1] == "MMC:       Unavailable" or out[-1] == "MMC:       Available"
    assert any(line.startswith("Uptime:    ") for line in out)

    status = {"host": "127.0.0.1", "port": live["port"], "url": live["base"], "running": True, "pid": 1}
    install(monkeypatch, make_daemon(status=status, installed=health(live["base"])["version"]))
    cli.cmd_server(server_args("status"))
    lines = capsys.readouterr().out.splitlines()
    assert lines[2].startswith("  Version:  ")
    assert lines[5] == "  Region:   " + out[5][len("Region:    "):]
    assert lines[-1].startswith("  MMC:      ")
    assert "WARNING" not in "\n".join(lines)


def test_region_show_and_change(cli, live, capsys):
    cli.cmd_server_region(server_args("region", port=live["port"]))
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("Region:    ")
    assert out[-1] == ("Available: univ, euplus, eu, exussr, asia, africa, oceania, na, korea, china, japan, "
                       "+ 80 country codes")
    cli.cmd_server_region(server_args("region", name="univ", port=live["port"]))
    assert capsys.readouterr().out.startswith("Region changed: ")


def test_mmc_status(cli, live, capsys):
    cli.cmd_server_mmc(server_args("mmc", port=live["port"]))
    assert capsys.readouterr().out.splitlines()[0] in ("MMC:       Available", "MMC:       Unavailable")
