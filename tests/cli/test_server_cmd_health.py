"""`server health` and `server mmc`: labelled reports from a running server, one error line
when it cannot be asked."""

from __future__ import annotations

import textwrap

import pytest

from fakes.server_cmd_args import cli, home, server_args  # noqa: F401
from fakes.server_cmd_http import Answer, FakeServer, closed_port

HEALTH = "/api/health?detailed=true"
MMC = "/api/mmc/status"

FULL = {
    "status": "ok",
    "version": "3.6.1",
    "sdk_version": "3.6.0",
    "detector_version": "v17",
    "ocr_version": "v17",
    "region": "korea",
    "threads": 8,
    "requests_served": 120,
    "errors": 2,
    "uptime": 3599,
    "mmc_available": True,
    "health_check": {"healthy": True, "memory_mb": 512.4},
}


def ask(cli, fn, answer, route, monkeypatch=None):
    with FakeServer({("GET", route): answer}) as fake:
        getattr(cli, fn)(server_args("health", port=fake.port))
        return fake.requests


def test_health_full_report_with_token(cli, capsys, monkeypatch, home):
    monkeypatch.setenv("ZENTROVA_ANPR_API_TOKEN", "tok")
    (req,) = ask(cli, "cmd_server_health", FULL, HEALTH)
    assert req.method == "GET" and req.headers["X-ZV-ANPR-Token"] == "tok"
    assert capsys.readouterr().out == textwrap.dedent("""\
        Status:    ok
        Version:   3.6.1
        SDK:       3.6.0
        Detector:  v17
        OCR:       v17
        Region:    korea
        Threads:   8
        Requests:  120
        Errors:    2
        Uptime:    60m
        Healthy:   Yes
        Memory:    512 MB
        MMC:       Available
        """)


def test_health_public_keys_only(cli, capsys, home):
    public = {"server_id": "zentrova-anpr", "status": "ok", "version": "3.6.1", "sdk_version": "3.6.1",
              "models_loaded": True, "started_by": "sdk-cli", "detector_version": "v17", "ocr_version": "v17",
              "uptime": 59.6}
    ask(cli, "cmd_server_health", public, HEALTH)
    out = capsys.readouterr().out.splitlines()
    assert out[5:] == ["Region:    ?", "Threads:   ?", "Requests:  0", "Errors:    0", "Uptime:    60s",
                       "MMC:       Unavailable"]


@pytest.mark.parametrize(
    "uptime, text",
    [(0, "0s"), (59.4, "59s"), (59.6, "60s"), (60, "1m"), (3599, "60m"), (3600, "1.0h"), (5400, "1.5h"), (86400, "24.0h")],
)
def test_health_uptime_units(cli, capsys, home, uptime, text):
    ask(cli, "cmd_server_health", {"uptime": uptime}, HEALTH)
    assert f"Uptime:    {text}\n" in capsys.readouterr().out


@pytest.mark.parametrize(
    "extra, tail",
    [
        ({"health_check": {"healthy": True, "memory_mb": 0}}, ["Healthy:   Yes", "MMC:       Unavailable"]),
        ({"health_check": {"memory_mb": 99.5}}, ["Healthy:   No", "Memory:    100 MB", "MMC:       Unavailable"]),
        ({"health_check": {}}, ["MMC:       Unavailable"]),
        ({"mmc_enabled": True}, ["MMC:       Available"]),
        ({"mmc_available": False, "mmc_enabled": True}, ["MMC:       Unavailable"]),
        ({"mmc_available": None, "mmc_enabled": True}, ["MMC:       Unavailable"]),
    ],
)
def test_health_monitor_and_attribute_lines(cli, capsys, home, extra, tail):
    ask(cli, "cmd_server_health", dict({"uptime": 1}, **extra), HEALTH)
    assert capsys.readouterr().out.splitlines()[10:] == tail


@pytest.mark.parametrize("fn", ["cmd_server_health", "cmd_server_mmc"])
@pytest.mark.parametrize(
    "answer, error",
    [
        (Answer(401, {"detail": "Invalid token"}), "refused the request: HTTP 401 Unauthorized: Invalid token"),
        (Answer(200, b""), "(Expecting value: line 1 column 1 (char 0))"),
        (Answer(200, b'"ok"'), "('str' object has no attribute 'get')"),
    ],
)
def test_failures_print_one_error_line(cli, capsys, home, fn, answer, error):
    with FakeServer({("GET", HEALTH): answer, ("GET", MMC): answer}) as fake:
        assert getattr(cli, fn)(server_args("health", port=fake.port)) is False
    if error.startswith("("):
        expected = f"Error: Could not reach server at {fake.url} {error}\n"
    else:
        expected = f"Error: server at {fake.url} {error}\n"
    assert capsys.readouterr() == ("", expected)


def test_health_failure_midway_keeps_earlier_lines(cli, capsys, home):
    with FakeServer({("GET", HEALTH): {"uptime": 1, "health_check": {"healthy": True, "memory_mb": "lots"}}}) as fake:
        assert cli.cmd_server_health(server_args("health", port=fake.port)) is False
    out, err = capsys.readouterr()
    assert out.splitlines()[-1] == "Healthy:   Yes"
    assert err.startswith(f"Error: Could not reach server at {fake.url} (Unknown format code")


@pytest.mark.parametrize("fn", ["cmd_server_health", "cmd_server_mmc"])
@pytest.mark.parametrize("values, base", [({}, "http://127.0.0.1:8000"), ({"host": "127.0.0.1"}, None)])
def test_unreachable_server_names_the_base(cli, capsys, home, fn, values, base):
    port = closed_port()
    if base is None:
        base = f"http://127.0.0.1:{port}"
        values = dict(values, port=port)
    try:
        assert getattr(cli, fn)(server_args("health", **values)) is False
    except Exception as e:  # pragma: no cover - the command must not raise
        pytest.fail(f"raised {e!r}")
    out = capsys.readouterr().err
    if base == "http://127.0.0.1:8000" and not out.startswith(f"Error: Could not reach server at {base} ("):
        pytest.skip("something answers on the default port of this machine")
    assert out.startswith(f"Error: Could not reach server at {base} (")
    assert out.count("\n") == 1


@pytest.mark.parametrize(
    "answer, lines",
    [
        ({"available": True, "backend": "local", "usage": "hint", "local_server_url": "http://127.0.0.1:8090",
          "local_model": "vlm"},
         ["MMC:       Available", "Detect:    zv-anpr server detect car.jpg --mmc"]),
        ({"available": True, "backend": "cloud", "quota_exhausted": False, "mmc_calls_today": 12, "mmc_daily_limit": 100,
          "mmc_remaining": 88},
         ["MMC:       Available", "Usage:     12/100 today (88 remaining)", "Detect:    zv-anpr server detect car.jpg --mmc"]),
        ({"available": False, "backend": "cloud", "mmc_calls_today": 12, "mmc_daily_limit": 100, "mmc_remaining": 88},
         ["MMC:       Unavailable", "Usage:     12/100 today (88 remaining)",
          "Note:      MMC requires internet. Restart server when online."]),
        ({"mmc_calls_today": None}, ["MMC:       Unavailable", "Usage:     None/0 today (0 remaining)",
                                     "Note:      MMC requires internet. Restart server when online."]),
        ({}, ["MMC:       Unavailable", "Note:      MMC requires internet. Restart server when online."]),
    ],
)
def test_mmc_status_lines(cli, capsys, monkeypatch, home, answer, lines):
    monkeypatch.setenv("ZENTROVA_ANPR_API_TOKEN", "tok")
    (req,) = ask(cli, "cmd_server_mmc", answer, MMC)
    assert req.headers["X-ZV-ANPR-Token"] == "tok"
    assert capsys.readouterr().out.splitlines() == lines
