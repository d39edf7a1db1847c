"""The console program against a real background server that the user started on a
non-default port, with no configuration file: every later command finds it."""

from __future__ import annotations

import re

import pytest

from fakes.netns import needs_netns, run_in_netns

pytest.importorskip("onnx")

PORT = 8123  # not the default; the private network namespace has it to itself


@needs_netns
def test_start_status_detect_health_region_stop_on_a_non_default_port(tmp_path):
    try:
        from fakes.app_support import plate_scene, write_plate_models
    except ImportError as err:
        pytest.skip(f"engine not built: {err}")
    models = write_plate_models(tmp_path / "models", "AB123")
    (tmp_path / "scene.jpg").write_bytes(plate_scene())
    r = run_in_netns("fakes.netns_server_e2e", tmp_path / "home", models, tmp_path, PORT,
                     timeout=600)

    status, out, err = r["start"]
    assert status == 0, out + err
    assert re.search(rf"Dashboard: http://127\.0\.0\.1:{PORT}$", out, re.M), out
    assert r["config files"] == []  # nothing was written to the configuration

    status, out, err = r["status"]
    assert status == 0, out + err
    assert re.match(r"Server running \(PID: \d+\)\n", out), out
    assert f"  URL: http://127.0.0.1:{PORT}\n" in out

    status, out, err = r["detect"]
    assert status == 0, out + err
    assert re.match(r"  scene\.jpg: 1 plate\(s\)  \[\d+\.\d\ds\]\n    AB123 \(\d+%\)\n", out), out

    status, out, err = r["health"]
    assert status == 0, out + err
    assert out.startswith("Status:    ")

    status, out, err = r["region"]
    assert status == 0, out + err
    assert out.startswith("Region:    ")

    status, out, err = r["token"]
    assert status == 0, out + err
    assert re.search(rf"^Dashboard sign-in: http://127\.0\.0\.1:{PORT}/login#t=\S+$", out, re.M), out

    # A second start is refused and names where the running server is.
    status, out, err = r["start again"]
    assert status == 1, out + err
    assert err.splitlines()[1:] == [f"URL: http://127.0.0.1:{PORT}"], err

    status, out, err = r["stop"]
    assert status == 0, out + err
    assert re.match(rf"Server stopped \(PID: \d+, port {PORT}\)\n", out), out

    status, out, err = r["status after stop"]
    assert err == "Server is not running\n"
    assert out.startswith("  Installed version: ")
    assert status == 1

    # With the server gone, asking it or stopping it again is a failure, said on stderr.
    for step in ("health after stop", "stop again"):
        status, out, err = r[step]
        assert status == 1, (step, out, err)
        assert err and not out.startswith("Error"), (step, out, err)
