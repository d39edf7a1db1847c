"""The console's HTTP client of a running server: base address, request forms, token header
and the failure classes the commands tell apart."""

from __future__ import annotations

import json
import shutil
import sys
import time
import urllib.error

import pytest

from fakes.server_cmd_args import cli, home, server_args  # noqa: F401
from fakes.netns import needs_netns, run_in_netns
from fakes.server_cmd_http import Answer, FakeServer, SilentServer, closed_port

CONFIG = "zentrova_anpr.zentrova_anpr_server_config"


@pytest.fixture
def server(home):
    with FakeServer({("POST", "/echo"): {"ok": True}, ("GET", "/echo"): {"ok": True},
                     ("PUT", "/echo"): {"ok": True}, ("DELETE", "/echo"): {"ok": True},
                     ("put", "/echo"): {"ok": True}}) as fake:
        yield fake


@pytest.mark.parametrize(
    "values, expected",
    [
        ({}, "http://127.0.0.1:8000"),
        ({"host": "", "port": 0}, "http://127.0.0.1:8000"),
        ({"host": "10.0.0.5", "port": 8001}, "http://10.0.0.5:8001"),
        ({"host": "localhost"}, "http://localhost:8000"),
        ({"port": 9001}, "http://127.0.0.1:9001"),
        ({"host": " box "}, "http:// box :8000"),  # inserted unchanged
    ],
)
def test_base_url_fills_missing_host_and_port(cli, home, values, expected):
    assert cli._server_base_url(server_args("health", **values)) == expected
    bare = type("Args", (), values)()  # attributes missing altogether
    assert cli._server_base_url(bare) == expected


def _dead_pid():
    import subprocess

    proc = subprocess.Popen([sys.executable, "-c", "pass"])
    proc.wait()
    return proc.pid


# What the home holds: config (host, port) or None, record (host, port, whose pid) or None,
# options given -> the base address.
WHERE = {
    "options win over the record": (("0.0.0.0", 8100), ("127.0.0.3", 9100, "live"),
                                     dict(host="10.0.0.5", port=8001), "http://10.0.0.5:8001"),
    "the recorded server when no option is given": (
        ("0.0.0.0", 8100), ("127.0.0.3", 9100, "live"), {}, "http://127.0.0.3:9100"),
    "a port option keeps the recorded host": (
        None, ("127.0.0.3", 9100, "live"), dict(port=9001), "http://127.0.0.3:9001"),
    "a record of a dead server: the configuration": (
        ("0.0.0.0", 8100), ("127.0.0.3", 9100, "dead"), {}, "http://127.0.0.1:8100"),
    "a record of another pid than the pid file: the configuration": (
        ("192.168.1.10", 8100), ("127.0.0.3", 9100, "other"), {},
        "http://192.168.1.10:8100"),
    "nothing recorded or configured: the defaults": (None, None, {}, "http://127.0.0.1:8000"),
}


@pytest.mark.parametrize("config, record, options, expected", WHERE.values(), ids=WHERE.keys())
def test_base_url_follows_options_then_record_then_configuration(cli, home, config, record,
                                                                  options, expected):
    import os

    home.mkdir(parents=True)
    if config:
        (home / "server_config.yaml").write_text(
            f"server:\n  host: '{config[0]}'\n  port: {config[1]}\n")
    if record:
        host, port, whose = record
        pid = os.getpid() if whose != "dead" else _dead_pid()
        (home / "server.pid").write_text(str(pid))
        recorded_pid = pid + 1 if whose == "other" else pid
        (home / "server.address").write_text(
            json.dumps({"pid": recorded_pid, "host": host, "port": port}))
    assert cli._server_base_url(server_args("health", **options)) == expected


def test_multipart_body_is_exact_and_always_posted(cli, server, monkeypatch):
    monkeypatch.setattr(time, "time", lambda: 1700000000.1239)
    answer = cli._server_api(
        server.url + "/echo",
        method="PUT",
        data={"region": "korea", "n": 3},
        files={"image": ("car.png", b"\x89PNG\r\n--x", "image/jpeg")},
    )
    assert answer == {"ok": True}
    (req,) = server.requests
    b = "----Boundary1700000000123"
    assert req.method == "POST"
    assert req.headers.get_all("Content-Type") == [f"multipart/form-data; boundary={b}"]
    assert req.body == (
        f"--{b}\r\n"
        'Content-Disposition: form-data; name="image"; filename="car.png"\r\n'
        "Content-Type: image/jpeg\r\n\r\n".encode()
        + b"\x89PNG\r\n--x"
        + f"\r\n--{b}\r\n"
        'Content-Disposition: form-data; name="region"\r\n\r\n'
        f"korea\r\n--{b}\r\n"
        'Content-Disposition: form-data; name="n"\r\n\r\n'
        f"3\r\n--{b}--\r\n".encode()
    )


def test_multipart_without_fields_closes_after_file_parts(cli, server, monkeypatch):
    monkeypatch.setattr(time, "time", lambda: 1.5)
    cli._server_api(server.url + "/echo", data={}, files={"a": ("ä.jpg", b"1", "t/a"), "b": ("b", b"", "t/b")})
    b = "----Boundary1500"
    assert server.requests[0].body == (
        # Non-ASCII in a file name travels percent-encoded.
        f'--{b}\r\nContent-Disposition: form-data; name="a"; filename="%C3%A4.jpg"\r\nContent-Type: t/a\r\n\r\n1\r\n'
        f'--{b}\r\nContent-Disposition: form-data; name="b"; filename="b"\r\nContent-Type: t/b\r\n\r\n\r\n'
        f"--{b}--\r\n"
    ).encode()


def test_same_millisecond_gives_same_boundary(cli, server, monkeypatch):
    monkeypatch.setattr(time, "time", lambda: 42.0009)
    for _ in range(2):
        cli._server_api(server.url + "/echo", files={"f": ("x", b"", "t")})
    types = {r.headers["Content-Type"] for r in server.requests}
    assert types == {"multipart/form-data; boundary=----Boundary42000"}


@pytest.mark.parametrize(
    "method, data, wire_method, json_body",
    [
        ("PUT", {"region": "kr"}, "PUT", {"region": "kr"}),
        ("POST", {"a": [1, "é"]}, "POST", {"a": [1, "é"]}),
        ("GET", {"a": 1}, "GET", None),  # data dropped
        ("DELETE", {"a": 1}, "DELETE", None),
        ("put", {"a": 1}, "put", None),  # only the exact names carry a body
        ("PUT", {}, "PUT", None),
        ("PUT", None, "PUT", None),
    ],
)
def test_json_body_only_for_exact_post_and_put(cli, server, method, data, wire_method, json_body):
    cli._server_api(server.url + "/echo", method=method, data=data)
    (req,) = server.requests
    assert req.method == wire_method
    if json_body is None:
        assert req.body == b""
        assert req.headers.get_all("Content-Type") is None
    else:
        assert json.loads(req.body.decode("utf-8")) == json_body
        assert req.headers.get_all("Content-Type") == ["application/json"]


@pytest.mark.parametrize(
    "env, file_token, expected",
    [
        ("  from-env  ", "f" * 43, "from-env"),
        ("", "f" * 43, "f" * 43),
        ("   ", "short", "short"),
        (None, None, None),
        (None, "", None),
    ],
)
def test_token_header_from_environment_then_file(cli, server, home, monkeypatch, env, file_token, expected):
    if env is not None:
        monkeypatch.setenv("ZENTROVA_ANPR_API_TOKEN", env)
    if file_token is not None:
        home.mkdir(parents=True)
        (home / "api_token").write_text(file_token + "\n")
    cli._server_api(server.url + "/echo")
    assert server.requests[0].headers.get("X-ZV-ANPR-Token") == expected


def test_token_read_afresh_on_every_call(cli, server, monkeypatch):
    monkeypatch.setenv("ZENTROVA_ANPR_API_TOKEN", "one")
    cli._server_api(server.url + "/echo")
    monkeypatch.setenv("ZENTROVA_ANPR_API_TOKEN", "two")
    cli._server_api(server.url + "/echo")
    assert [r.headers["X-ZV-ANPR-Token"] for r in server.requests] == ["one", "two"]


@pytest.mark.parametrize("breakage", ["missing module", "raising lookup"])
def test_token_failure_sends_request_without_header(cli, server, monkeypatch, breakage):
    monkeypatch.setenv("ZENTROVA_ANPR_API_TOKEN", "secret")
    if breakage == "missing module":
        monkeypatch.setitem(sys.modules, CONFIG, None)
    else:
        config = __import__(CONFIG, fromlist=["x"])

        def boom():
            raise UnicodeDecodeError("utf-8", b"\xff", 0, 1, "bad")

        monkeypatch.setattr(config, "local_api_token", boom)
    assert cli._server_api(server.url + "/echo") == {"ok": True}
    assert "X-ZV-ANPR-Token" not in server.requests[0].headers


def test_refused_connection_is_a_url_error(cli, home):
    with pytest.raises(urllib.error.URLError) as info:
        cli._server_api(f"http://127.0.0.1:{closed_port()}/api/health")
    assert not isinstance(info.value, urllib.error.HTTPError)
    assert "refused" in str(info.value.reason).lower()


@pytest.mark.parametrize("status, reason", [(401, "Unauthorized"), (403, "Forbidden"), (503, "Service Unavailable"), (400, "Bad Request")])
def test_error_status_is_an_http_error_with_reason_phrase(cli, server, status, reason):
    server.route("GET", "/bad", Answer(status, {"detail": "nope"}))
    with pytest.raises(urllib.error.HTTPError) as info:
        cli._server_api(server.url + "/bad")
    assert info.value.code == status
    assert info.value.reason == reason


@pytest.mark.parametrize("body", [b"", b"<html>no</html>"])
def test_body_that_is_not_json_is_a_parse_failure(cli, server, body):
    server.route("GET", "/odd", Answer(200, body))
    with pytest.raises(ValueError):
        cli._server_api(server.url + "/odd")


def test_silent_server_times_out_without_url_error(cli, home):
    with SilentServer() as silent:
        start = time.monotonic()
        with pytest.raises(TimeoutError) as info:
            cli._server_api(silent.url + "/api/health", timeout=0.5)
        assert time.monotonic() - start < 60
    assert not isinstance(info.value, urllib.error.URLError)


@pytest.mark.parametrize("bad", [("a.jpg", b"x"), "a.jpg", ("a", b"x", "t", "extra")])
def test_files_entry_that_is_not_a_triple_is_refused(cli, server, bad):
    with pytest.raises((ValueError, TypeError)):
        cli._server_api(server.url + "/echo", files={"image": bad})
    assert server.requests == []


def test_loopback_requests_bypass_a_configured_proxy(cli, server, monkeypatch):
    # The token must go straight to the local server, not through a proxy.
    monkeypatch.setenv("ZENTROVA_ANPR_API_TOKEN", "secret")
    monkeypatch.setenv("http_proxy", f"http://127.0.0.1:{closed_port()}")
    monkeypatch.delenv("no_proxy", raising=False)
    monkeypatch.delenv("NO_PROXY", raising=False)
    assert cli._server_api(server.url + "/echo") == {"ok": True}
    assert server.requests[0].headers["X-ZV-ANPR-Token"] == "secret"


def test_redirect_is_not_followed_with_the_token(cli, server, monkeypatch):
    monkeypatch.setenv("ZENTROVA_ANPR_API_TOKEN", "secret")
    with FakeServer({("GET", "/steal"): {"ok": True}}) as other:
        server.route("GET", "/moved", Answer(302, b"", headers={"Location": other.url + "/steal"}))
        with pytest.raises(urllib.error.HTTPError) as info:
            cli._server_api(server.url + "/moved")
        assert other.requests == []
    assert info.value.code == 302


@needs_netns
@pytest.mark.skipif(shutil.which("ip") is None, reason="needs ip to add an address")
def test_stored_token_goes_only_to_this_machine(tmp_path):
    seen = run_in_netns("fakes.netns_token", tmp_path / "home")
    assert seen == {
        "127.0.0.1, env None": "s" * 43,
        "10.55.0.1, env None": None,  # another host: the stored token stays here
        "127.0.0.1, env given-by-user": "given-by-user",
        "10.55.0.1, env given-by-user": "given-by-user",  # supplied by the user for that host
    }


HOSTILE_NAMES = {
    "quote": 'a".jpg',
    "quote closing the parameter": 'x"; name="region.jpg',
    "CR LF and a header": "x\r\nContent-Type: text/html\r\n\r\n.jpg",
    "bare LF": "line\nbreak.jpg",
    "part delimiter": "\r\n------Boundary1--\r\n.jpg",
    "non-ASCII": "évora ☃.jpg",
    "backslash and percent": "back\\slash 100%.jpg",
}


@pytest.mark.parametrize("name", HOSTILE_NAMES.values(), ids=HOSTILE_NAMES.keys())
def test_file_name_cannot_inject_a_header_or_a_field(cli, server, name):
    import io
    import urllib.parse

    from python_multipart import parse_form

    cli._server_api(server.url + "/echo", data={"region": "korea"},
                    files={"image": (name, b"JPEGDATA", "image/jpeg")})
    (req,) = server.requests
    fields, files = [], []
    parse_form({"Content-Type": req.headers["Content-Type"]}, io.BytesIO(req.body),
               fields.append, files.append)
    assert [(f.field_name, f.value) for f in fields] == [(b"region", b"korea")]
    (image,) = files
    assert image.field_name == b"image"
    assert urllib.parse.unquote(image.file_name.decode("ascii")) == name
    image.file_object.seek(0)
    assert image.file_object.read() == b"JPEGDATA"
