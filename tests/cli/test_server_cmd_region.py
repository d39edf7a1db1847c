"""`server region`: show the server's regions, or change its default region."""

from __future__ import annotations

import pytest

from fakes.server_cmd_args import cli, home, server_args  # noqa: F401
from fakes.server_cmd_http import Answer, FakeServer, closed_port

GROUPS = ["univ", "euplus", "eu", "exussr", "asia", "africa", "oceania", "na", "korea", "china", "japan"]
FALLBACK = "Available: univ, euplus, eu, asia, africa, oceania, exussr, na, korea, china, japan, + country codes"
AVAILABLE = "Available: " + ", ".join(GROUPS) + ", + 80 country codes"


def run(cli, routes, **values):
    with FakeServer(routes) as fake:
        cli.cmd_server_region(server_args("region", port=fake.port, **values))
        return fake


def test_change_sends_the_name_unchanged_as_json(cli, capsys, monkeypatch, home):
    monkeypatch.setenv("ZENTROVA_ANPR_API_TOKEN", "tok")
    answer = {"success": True, "previous_region": "univ", "current_region": "korea"}
    fake = run(cli, {("PUT", "/api/region"): answer}, name=" Korea ")
    (req,) = fake.requests
    assert req.json() == {"region": " Korea "}
    assert req.headers["Content-Type"] == "application/json"
    assert req.headers["X-ZV-ANPR-Token"] == "tok"
    assert capsys.readouterr().out == "Region changed: univ → korea\n"


@pytest.mark.parametrize(
    "answer, line",
    [
        ({"success": True, "current_region": "kr"}, "Region changed: None → kr"),
        ({"success": False, "previous_region": "univ", "error": None},
         "Failed: {'success': False, 'previous_region': 'univ', 'error': None}"),
        ({}, "Failed: {}"),
        # A refusal shows its status and the server's reason.
        (Answer(400, {"detail": "Failed to set region 'xx': unknown"}),
         "Error: HTTP 400 Bad Request: Failed to set region 'xx': unknown"),
        (Answer(503, {"detail": "no recogniser"}), "Error: HTTP 503 Service Unavailable: no recogniser"),
        (Answer(500, b"<html>oops</html>"), "Error: HTTP 500 Internal Server Error"),
        (Answer(200, b"[]"), "Error: 'list' object has no attribute 'get'"),
    ],
)
def test_change_answers(cli, capsys, home, answer, line):
    run(cli, {("PUT", "/api/region"): answer}, name="xx")
    out, err = capsys.readouterr()
    changed = line.startswith("Region changed")
    assert (out, err) == ((line + "\n", "") if changed else ("", line + "\n"))


def test_change_without_server_prints_the_error(cli, capsys, home):
    assert cli.cmd_server_region(server_args("region", name="korea", port=closed_port())) is False
    out = capsys.readouterr().err
    assert out.startswith("Error: server not reachable (") and out.count("\n") == 1


@pytest.mark.parametrize("name", [None, ""])
@pytest.mark.parametrize(
    "info, lines",
    [
        ({"default_region": "univ", "active_region": "univ"}, ["Region:    univ"]),
        ({"default_region": "univ", "active_region": "korea"}, ["Region:    univ", "Active:    korea"]),
        ({"active_region": "korea"}, ["Region:    ?", "Active:    korea"]),
        ({"default_region": "univ", "active_region": ""}, ["Region:    univ"]),
        ({}, ["Region:    ?"]),
    ],
)
def test_show_regions(cli, capsys, home, name, info, lines):
    fake = run(cli, {("GET", "/api/region"): info, ("GET", "/api/regions"): {"internal_groups": GROUPS}}, name=name)
    assert [r.method for r in fake.requests] == ["GET", "GET"]
    assert capsys.readouterr().out.splitlines() == lines + [AVAILABLE]


@pytest.mark.parametrize(
    "regions, line",
    [
        ({"internal_groups": ["univ", "korea"], "model_regions": []}, "Available: univ, korea, + 80 country codes"),
        ({"internal_groups": []}, None),
        ({}, None),
        ({"internal_groups": 5}, FALLBACK),
        ({"internal_groups": ["univ", 3]}, FALLBACK),
        (Answer(401, {"detail": "no"}), FALLBACK),
        (Answer(200, b"not json"), FALLBACK),
        (Answer(200, [1]), FALLBACK),
    ],
)
def test_regions_line_and_fallback(cli, capsys, home, regions, line):
    run(cli, {("GET", "/api/region"): {"default_region": "univ", "active_region": "korea"},
              ("GET", "/api/regions"): regions})
    out = capsys.readouterr().out.splitlines()
    assert out[:2] == ["Region:    univ", "Active:    korea"]
    assert out[2:] == ([line] if line else [])


@pytest.mark.parametrize("answer", [Answer(401, {"detail": "no"}), Answer(200, b"[]")])
def test_show_failure_skips_the_regions_request(cli, capsys, home, answer):
    fake = run(cli, {("GET", "/api/region"): answer, ("GET", "/api/regions"): {"internal_groups": GROUPS}})
    assert [r.path for r in fake.requests] == ["/api/region"]
    out = capsys.readouterr().err
    if answer.status == 401:
        assert out == f"Error: server at {fake.url} refused the request: HTTP 401 Unauthorized: no\n"
    else:
        assert out.startswith(f"Error: Could not reach server at {fake.url} (") and out.count("\n") == 1


def test_show_without_server_prints_only_the_error(cli, capsys, home):
    port = closed_port()
    assert cli.cmd_server_region(server_args("region", port=port)) is False
    out = capsys.readouterr().err
    assert out.startswith(f"Error: Could not reach server at http://127.0.0.1:{port} (<urlopen error ")
    assert out.count("\n") == 1


UNSUPPORTED = ("Unsupported region 'mars'. Use a 2-letter country code (de, kr, us...), country "
               "name (germany, korea...), or region (eu, na, kr, cn, jp, univ).")


@pytest.mark.parametrize("words", [["server", "region", "mars"],
                                   ["server", "detect", "car.jpg", "--region", "mars"]])
def test_an_unknown_region_is_refused_before_any_request(monkeypatch, capsys, home, tmp_path,
                                                         words):
    from fakes.cli_harness import run_cli

    monkeypatch.chdir(tmp_path)
    (tmp_path / "car.jpg").write_bytes(b"x")
    with FakeServer({}) as fake:
        status, out, err = run_cli(monkeypatch, capsys, *words, "--port", str(fake.port))
    assert status == 2 and out == ""
    assert err.endswith(f": {UNSUPPORTED}\n") and "usage: " in err
    assert fake.requests == []


@pytest.mark.parametrize("name", ["br", "Brazil", "sa_group", "EU+", "eude"])
def test_a_name_the_server_lists_is_sent_as_typed(monkeypatch, capsys, home, name):
    from fakes.cli_harness import run_cli

    answer = {"success": True, "previous_region": "univ", "current_region": "southamericabr"}
    with FakeServer({("PUT", "/api/region"): answer}) as fake:
        status, out, _ = run_cli(monkeypatch, capsys, "server", "region", name,
                                 "--port", str(fake.port))
    assert status == 0 and out == "Region changed: univ \u2192 southamericabr\n"
    assert [r.json() for r in fake.requests] == [{"region": name}]
