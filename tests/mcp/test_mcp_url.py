"""The URL tool: one guarded GET, no redirects, the client closed before recognition, and the
loop free while the download waits."""
import asyncio
import socket

import httpx
import pytest

from fakes.app_support import FakeProcess, jpeg, plate, result
from fakes.mcp_calls import call, call_async
from fakes.mcp_image_host import ImageHost

IMAGE = jpeg((80, 60))
REFUSED = "400: URLs pointing to private/internal networks are not allowed"


@pytest.fixture
def host():
    with ImageHost(IMAGE) as h:
        yield h


@pytest.fixture
def process(srv, monkeypatch):
    fake = FakeProcess(result([plate("URL1")]))
    monkeypatch.setattr(srv, "process_image", fake)
    return fake


@pytest.fixture
def open_guard(srv, monkeypatch):
    """Lets the tool reach the loopback image host (the server's guard refuses it)."""
    monkeypatch.setattr(srv, "_reject_internal_url", lambda url: None)
    monkeypatch.setattr(srv, "_check_fetch_address", lambda address: None)


@pytest.fixture
def clients(monkeypatch):
    """Every HTTP client the tool opens, with whether it was closed."""
    opened = []

    class Tracked(httpx.AsyncClient):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.closed_by_caller = False
            opened.append(self)

        async def aclose(self):
            self.closed_by_caller = True
            await super().aclose()

    monkeypatch.setattr(httpx, "AsyncClient", Tracked)
    return opened


def test_download_then_recognise(tool_server, host, process, open_guard, clients):
    closed_at_recognition = []
    inner = process.answer
    process.answer = lambda image: (closed_at_recognition.append(
        [c.closed_by_caller for c in clients]), inner)[1]

    answer = call(tool_server, "detect_plate_url", {"image_url": host.url("/plate.jpg")})
    assert answer["plates"][0]["plate_text"] == "URL1"
    assert process.calls == [(IMAGE, "mcp-agent", None, 0, True, None)]
    # The request keeps the URL's own host name and port.
    assert host.requests == [("/plate.jpg", f"127.0.0.1:{host.port}")]
    # The client was closed before recognition began.
    assert closed_at_recognition == [[True]]
    assert clients[0].timeout == httpx.Timeout(30)
    assert clients[0].follow_redirects is False


@pytest.mark.parametrize("path, error", [
    ("/moved", "Download failed: HTTP 302 Found for url '{url}'"),
    ("/missing", "Download failed: HTTP 404 Not Found for url '{url}'"),
])
def test_answers_other_than_success_are_errors(tool_server, host, process, open_guard, clients,
                                               path, error):
    url = host.url(path)
    assert call(tool_server, "detect_plate_url", {"image_url": url}) == \
        {"error": error.format(url=url)}
    assert [p for p, _ in host.requests] == [path]  # the redirect is not followed
    assert process.calls == []
    assert [c.closed_by_caller for c in clients] == [True]


def test_unreachable_host_is_an_error_and_the_client_is_closed(tool_server, process, open_guard,
                                                                clients):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # nothing listens once the socket is closed
    answer = call(tool_server, "detect_plate_url", {"image_url": f"http://127.0.0.1:{port}/x.jpg"})
    assert set(answer) == {"error"} and answer["error"]
    assert process.calls == []
    assert [c.closed_by_caller for c in clients] == [True]


def test_region_hint_reaches_recognition(tool_server, host, process, open_guard):
    call(tool_server, "detect_plate_url", {"image_url": host.url("/plate.jpg"), "region": "japan"})
    assert process.calls[0][2] == "japan"


def test_the_loop_stays_free_while_the_download_waits(tool_server, host, process, open_guard):
    ticks = []
    host.slow_seconds = 120  # the answer waits for the release below

    async def scenario():
        download = asyncio.ensure_future(
            call_async(tool_server, "detect_plate_url", {"image_url": host.url("/slow.jpg")}))
        # The loop keeps turning while the host holds the answer back.
        while len(ticks) < 10 and not download.done():
            ticks.append(1)
            await asyncio.sleep(0.02)
        held = not download.done()
        host.release.set()
        return held, await download

    held, answer = asyncio.run(scenario())
    assert held and len(ticks) == 10
    assert "error" not in answer.content[0].text


# ---------------------------------------------------------------- the guard

@pytest.mark.parametrize("url", [
    "http://127.0.0.1:{port}/plate.jpg",
    "http://[::1]:{port}/plate.jpg",
    "http://localhost:{port}/plate.jpg",
    "http://2130706433:{port}/plate.jpg",
    "http://169.254.169.254/latest/meta-data/",
])
def test_internal_addresses_are_refused_before_any_request(tool_server, host, process, clients,
                                                           url):
    answer = call(tool_server, "detect_plate_url", {"image_url": url.format(port=host.port)})
    assert answer == {"error": REFUSED}
    assert host.requests == [] and clients == [] and process.calls == []


def test_names_that_resolve_inside_the_network_are_refused(tool_server, host, process, clients,
                                                           srv, monkeypatch):
    # A harmless-looking name whose address is the loopback image host.
    real = asyncio.BaseEventLoop.getaddrinfo

    async def resolve(self, name, port, *args, **kwargs):
        if name == "images.example.test":
            return [(socket.AF_INET, socket.SOCK_STREAM, 6, "", ("127.0.0.1", port))]
        return await real(self, name, port, *args, **kwargs)

    monkeypatch.setattr(asyncio.BaseEventLoop, "getaddrinfo", resolve)
    url = f"http://images.example.test:{host.port}/plate.jpg"
    assert call(tool_server, "detect_plate_url", {"image_url": url}) == {"error": REFUSED}
    assert host.requests == [] and clients == []

    # With the address allowed, the request goes to the vetted address under the URL's name.
    monkeypatch.setattr(srv, "_check_fetch_address", lambda address: None)
    assert call(tool_server, "detect_plate_url", {"image_url": url})["count"] == 1
    assert host.requests == [("/plate.jpg", f"images.example.test:{host.port}")]


@pytest.mark.parametrize("arguments, error", [
    ({}, "image_url is required"),
    ({"image_url": 42}, "image_url must be a string"),
    ({"image_url": "ftp://images.example.test/a.jpg"}, "Unsupported URL scheme: 'ftp'"),
    ({"image_url": "file:///etc/passwd"}, "Unsupported URL scheme: 'file'"),
])
def test_url_argument_errors(tool_server, process, clients, arguments, error):
    assert call(tool_server, "detect_plate_url", arguments) == {"error": error}
    assert clients == [] and process.calls == []


@pytest.mark.parametrize("path, server, error", [
    ("/trickle.jpg", {"download_timeout": 0.5}, "Download took longer than the limit of 0.5 s"),
    ("/big.jpg", {"max_body_mb": 1}, "larger than the download limit of 1 MB"),
])
def test_downloads_are_bounded_like_the_url_routes(tool_server, srv, host, process, open_guard,
                                                   clients, path, server, error):
    srv.state.config = {"server": server}
    answer = call(tool_server, "detect_plate_url", {"image_url": host.url(path)})
    assert error in answer["error"]
    assert process.calls == [] and all(c.closed_by_caller for c in clients)


def test_a_silent_host_gives_a_timeout_that_says_so(tool_server, process, open_guard,
                                                    monkeypatch):
    real = httpx.AsyncClient

    def quick(*args, **kwargs):
        kwargs["timeout"] = 0.3
        return real(*args, **kwargs)

    monkeypatch.setattr(httpx, "AsyncClient", quick)
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        answer = call(tool_server, "detect_plate_url",
                      {"image_url": f"http://127.0.0.1:{silent.getsockname()[1]}/x.jpg"})
    # the client's own time-out says so too (its text is empty)
    assert answer["error"].startswith("Download took longer than the limit of 30 s for url")
    assert process.calls == []
