"""The URL guard and the URL recognition routes, against a small image server on loopback."""
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
from fastapi import HTTPException
from fastapi.testclient import TestClient

from fakes.app_support import FakeProcess, install_fake_models, result, plate
from fakes.mcp_image_host import send_trickle

LOCAL = "http://127.0.0.1:8000"
REFUSAL = "URLs pointing to private/internal networks are not allowed"
IMAGE = b"\xff\xd8fake-jpeg-bytes"


@pytest.mark.parametrize("url", [
    "http://127.0.0.1/x", "https://10.0.0.5/a.jpg", "http://172.16.0.1:8080/", "ftp://192.168.1.10",
    "http://169.254.169.254/latest/meta-data", "http://[::1]/", "http://[fe80::1]/",
    "http://user:pw@127.0.0.1:99/p", "http://LocalHost/", "http://localhost.evil.com/",
    "http://0.0.0.0.example/", "http://169.254.169.254.example/", "http://metadata.google.internal/",
    # numeric shorthands the resolver reads as internal addresses
    "http://127.1/", "http://0/", "http://2130706433/", "http://0x7f.1/", "http://0177.0.0.1/",
    # multicast, unspecified and IPv4-mapped forms
    "http://224.0.0.1/", "http://[::]/", "http://[::ffff:127.0.0.1]/", "http://[::ffff:10.1.2.3]/",
])
def test_guard_refuses_internal_hosts(srv, url):
    with pytest.raises(HTTPException) as err:
        srv._reject_internal_url(url)
    assert err.value.status_code == 400 and err.value.detail == REFUSAL


@pytest.mark.parametrize("url", [
    "http://notlocalhost.com/a.jpg", "https://example.com/x", "http://8.8.8.8/", "/just/a/path",
    "http:relative", "http://[2001:4860:4860::8888]/", "http://face.bad/",
])
def test_guard_lets_public_hosts_through(srv, url):
    assert srv._reject_internal_url(url) is None


@pytest.mark.parametrize("address, refused", [
    ("127.0.0.1", True), ("10.1.1.1", True), ("fe80::1%eth0", True), ("::ffff:192.168.0.1", True),
    ("8.8.8.8", False), ("2606:4700::1111", False),
])
def test_resolved_and_connected_addresses_are_checked(srv, address, refused):
    if refused:
        with pytest.raises(HTTPException):
            srv._check_fetch_address(address)
    else:
        assert srv._check_fetch_address(address) is None


@pytest.mark.parametrize("address, refused", [
    # shared address space (a cloud's metadata service lives at 100.100.100.200)
    ("100.64.0.1", True), ("100.100.100.200", True), ("100.127.255.254", True),
    ("::ffff:100.64.0.1", True),
    # IETF protocol assignments, benchmarking, documentation, site-local and their mapped forms
    ("192.0.0.8", True), ("198.18.0.1", True), ("198.19.255.1", True), ("203.0.113.5", True),
    ("192.0.2.1", True), ("198.51.100.7", True), ("::ffff:198.18.0.1", True),
    ("fec0::1", True), ("2001:db8::1", True), ("2001:2::1", True), ("2002:7f00:1::1", True),
    ("ff02::1", True), ("64:ff9b::7f00:1", True), ("240.0.0.1", True), ("255.255.255.255", True),
    # public addresses at the edges of those ranges
    ("8.8.8.8", False), ("100.63.255.255", False), ("100.128.0.1", False),
    ("198.20.0.1", False), ("::ffff:8.8.8.8", False), ("2001:4860:4860::8888", False),
])
def test_only_globally_routable_addresses_pass_every_check(srv, address, refused):
    """The typed URL, each address it resolves to and the address reached are judged alike."""
    literal = f"[{address}]" if ":" in address else address
    checks = [lambda: srv._reject_internal_url(f"http://{literal}/a.jpg"),
              lambda: srv._check_fetch_address(address)]
    for check in checks:
        if refused:
            with pytest.raises(HTTPException) as err:
                check()
            assert err.value.status_code == 400 and err.value.detail == REFUSAL
        else:
            assert check() is None


class _Images(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        routes = {
            "/img": (200, "image/jpeg", IMAGE),
            "/html": (200, "text/html", b"<html>not an image</html>"),
            "/missing": (404, "text/plain", b"no"),
            "/broken": (500, "text/plain", b"no"),
        }
        if self.path == "/moved":
            self.send_response(302)
            self.send_header("Location", "/img")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/trickle":
            send_trickle(self)
            return
        if self.path == "/big":
            self.send_response(200)
            self.end_headers()                     # no length: the reader must stop itself
            try:
                for _ in range(64):
                    self.wfile.write(b"\0" * 65536)
            except OSError:
                pass
            return
        status, ctype, body = routes.get(self.path, (404, "text/plain", b""))
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


@pytest.fixture
def image_server():
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Images)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


@pytest.fixture
def api(srv, tmp_path, monkeypatch):
    from zentrova_anpr.zentrova_anpr_server_config import load_config

    monkeypatch.setenv("ZENTROVA_ANPR_HOME", str(tmp_path))
    monkeypatch.setattr(srv, "executor", None)
    fake = FakeProcess(result([plate("URL1")]))
    monkeypatch.setattr(srv, "process_image", fake)
    install_fake_models(srv, monkeypatch)
    config = load_config()
    config["health"]["enabled"] = False
    config["server"]["url_fetch_max_mb"] = 1
    with TestClient(srv.create_app(config), base_url=LOCAL) as c:
        yield srv, c, fake


@pytest.fixture
def allow_loopback(srv, monkeypatch):
    """Lets the test reach its own loopback image server; records the vetted addresses."""
    seen = []
    monkeypatch.setattr(srv, "_reject_internal_url", lambda url: None)
    monkeypatch.setattr(srv, "_check_fetch_address", lambda address: seen.append(address))
    return seen


@pytest.mark.parametrize("path", ["/api/anpr/url", "/api/anpr/mmc/url"])
def test_url_routes_download_and_recognise(api, image_server, allow_loopback, path):
    srv, c, fake = api
    r = c.post(path, json={"url": image_server + "/img", "region": "Korea"},
               params={"source": " cam\t 1 "})
    assert r.json()["success"] is True and r.json()["results"][0]["plate_text"] == "URL1"
    image, ip, region, use_mmc, store, source = fake.calls[-1]
    assert image == IMAGE and region == "Korea" and source == "cam 1" and store is True
    assert use_mmc == (1 if "mmc" in path else 0)
    assert "127.0.0.1" in allow_loopback   # resolved address, then the connected one


@pytest.mark.parametrize("path", ["/api/anpr/url", "/api/anpr/mmc/url"])
@pytest.mark.parametrize("region, detail", [
    (7, "'region' must be a text"), (["kr"], "'region' must be a text"),
    ({"a": 1}, "'region' must be a text"), (True, "'region' must be a text"),
    ("mars", "Unsupported region 'mars'. Use a 2-letter country code (de, kr, us...), country "
             "name (germany, korea...), or region (eu, na, kr, cn, jp, univ)."),
])
def test_a_bad_region_is_refused_before_anything_is_downloaded(api, image_server, allow_loopback,
                                                               path, region, detail):
    srv, c, fake = api
    r = c.post(path, json={"url": image_server + "/img", "region": region})
    assert (r.status_code, r.json()["detail"]) == (400, detail)
    assert allow_loopback == [] and fake.calls == []   # no address vetted: nothing fetched
    assert srv.state.error_count == 0


@pytest.mark.parametrize("tail, fragment", [
    ("/missing", "404"), ("/broken", "500"), ("/moved", "302"),
])
def test_remote_errors_and_redirects_fail_in_the_body(api, image_server, allow_loopback, tail,
                                                      fragment):
    srv, c, fake = api
    r = c.post("/api/anpr/url", json={"url": image_server + tail})
    assert r.status_code == 200 and r.json()["success"] is False
    assert fragment in r.json()["error"]
    assert srv.state.error_count == 1
    assert srv.state.log_queue[-1]["message"].startswith("ANPR URL error: ")
    assert fake.calls == []


def test_download_beyond_the_limit_is_refused_with_a_clear_error(api, image_server,
                                                                 allow_loopback):
    srv, c, fake = api
    r = c.post("/api/anpr/mmc/url", json={"url": image_server + "/big"})
    assert r.json()["success"] is False
    assert "larger than the download limit of 1 MB" in r.json()["error"]
    assert srv.state.log_queue[-1]["message"].startswith("ANPR+MMC URL error: ")
    assert fake.calls == []


def test_a_trickling_download_ends_at_the_overall_deadline(api, image_server, allow_loopback):
    srv, c, fake = api
    srv.state.config["server"]["download_timeout"] = 0.5
    started = time.monotonic()
    r = c.post("/api/anpr/url", json={"url": image_server + "/trickle"})
    assert r.json()["success"] is False
    assert r.json()["error"].startswith("Download took longer than the limit of 0.5 s")
    assert time.monotonic() - started < 20  # not the whole trickle
    assert fake.calls == []


def test_download_cap_defaults_to_the_body_limit(api, image_server, allow_loopback):
    srv, c, fake = api
    del srv.state.config["server"]["url_fetch_max_mb"]
    srv.state.config["server"]["max_body_mb"] = 2
    r = c.post("/api/anpr/url", json={"url": image_server + "/big"})   # 4 MB without a length
    assert "larger than the download limit of 2 MB" in r.json()["error"]


def test_html_answer_goes_to_recognition_which_fails(api, image_server, allow_loopback):
    srv, c, fake = api
    fake.answer = ValueError("cannot identify image file")
    r = c.post("/api/anpr/url", json={"url": image_server + "/html"})
    assert r.json()["error"] == "cannot identify image file"


@pytest.mark.parametrize("body", [{}, {"url": ""}, {"url": None}, {"region": "kr"}])
def test_missing_url_is_400_and_not_counted(api, body):
    srv, c, fake = api
    r = c.post("/api/anpr/url", json=body)
    assert r.status_code == 400 and r.json() == {"detail": "Missing 'url' field"}
    assert srv.state.error_count == 0


@pytest.mark.parametrize("path", ["/api/anpr/url", "/api/anpr/mmc/url"])
@pytest.mark.parametrize("content, detail", [
    (b"not json", "Request body is not valid JSON: "), (b"", "Request body is not valid JSON: "),
    (b"\xff\xfe", "Request body is not valid JSON: "),
    (b"[1, 2]", "Request body must be a JSON object"),
    (b'"http://x"', "Request body must be a JSON object"),
    (b'{"url": 5}', "'url' must be a text"), (b'{"url": true}', "'url' must be a text"),
    (b'{"url": ["https://example.com/a.jpg"]}', "'url' must be a text"),
    (b'{"url": {"a": 1}}', "'url' must be a text"),
])
def test_unreadable_bodies_are_400_and_not_counted(api, path, content, detail):
    srv, c, fake = api
    logged = len(srv.state.log_queue)
    r = c.post(path, content=content)
    assert r.status_code == 400 and r.json()["detail"].startswith(detail)
    assert srv.state.error_count == 0 and len(srv.state.log_queue) == logged
    assert fake.calls == []


@pytest.mark.parametrize("url", ["http://169.254.169.254/x", "http://127.1/", "http://[::1]:9/"])
def test_internal_urls_are_refused_before_any_fetch(api, url):
    srv, c, fake = api
    r = c.post("/api/anpr/url", json={"url": url})
    assert r.status_code == 400 and r.json()["detail"] == REFUSAL
    assert srv.state.error_count == 0


def test_a_name_that_resolves_to_loopback_is_refused(api, image_server):
    srv, c, fake = api
    name = socket.gethostname()
    try:
        addresses = {info[4][0] for info in socket.getaddrinfo(name, 80)}
    except OSError:
        pytest.skip("the machine's own name does not resolve")
    if not any(a.startswith("127.") or a == "::1" for a in addresses):
        pytest.skip("the machine's own name does not resolve to loopback")
    port = image_server.rsplit(":", 1)[1]
    r = c.post("/api/anpr/url", json={"url": f"http://{name}:{port}/img"})
    assert r.status_code == 400 and r.json()["detail"] == REFUSAL
    assert fake.calls == []


def test_without_models_the_image_is_fetched_then_503(api, image_server, allow_loopback):
    srv, c, fake = api
    fake.answer = HTTPException(503, "Models not loaded.")
    r = c.post("/api/anpr/url", json={"url": image_server + "/img"})
    assert r.status_code == 503 and fake.calls[-1][0] == IMAGE
    assert srv.state.error_count == 0


def test_a_silent_server_ends_in_a_timeout_failure(api, allow_loopback, monkeypatch):
    import httpx

    srv, c, fake = api
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(1)
    real = httpx.AsyncClient

    def quick(*args, **kwargs):
        kwargs["timeout"] = 0.3
        return real(*args, **kwargs)

    monkeypatch.setattr(httpx, "AsyncClient", quick)
    start = time.monotonic()
    r = c.post("/api/anpr/url", json={"url": f"http://127.0.0.1:{sock.getsockname()[1]}/x"})
    sock.close()
    assert r.json()["success"] is False and time.monotonic() - start < 60
    # the failure says what happened (an httpx time-out's own text is empty)
    assert r.json()["error"].startswith("Download took longer than the limit of ")
    assert srv.state.log_queue[-1]["message"].startswith("ANPR URL error: Download took longer")
