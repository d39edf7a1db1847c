"""The documentation pages work without internet: a headless Chromium whose only way out is a
proxy that refuses every connection (loopback goes direct) opens /docs and /redoc of a served
application and sees its operations; every request the pages made went to the server itself."""
import socket

import pytest

httpx = pytest.importorskip("httpx")
pytest.importorskip("onnx")
from fakes.app_browser import Browser  # noqa: E402
from fakes.app_served import needs_server_stack, served_process  # noqa: E402


@pytest.fixture(scope="module")
def docs_server(tmp_path_factory):
    needs_server_stack()
    with served_process(tmp_path_factory.mktemp("docs-served")) as (_, base):
        operations = sum(len(ops) for ops in httpx.get(base + "/openapi.json").json()["paths"].values())
        yield base, operations


@pytest.fixture
def offline_browser(chromium, tmp_path):
    # A bound socket that never listens refuses every connection: the dead proxy.
    dead = socket.socket()
    dead.bind(("127.0.0.1", 0))
    args = [f"--proxy-server=http://127.0.0.1:{dead.getsockname()[1]}",
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"]
    browser = Browser(chromium, tmp_path / "profile", extra_args=args)
    try:
        browser.open_page()
        browser.send("Network.enable")
        yield browser
    finally:
        browser.close()
        dead.close()


def requested_urls(browser):
    return [p["request"]["url"] for m, p in list(browser.events) if m == "Network.requestWillBeSent"]


@pytest.mark.parametrize("page, rendered", [
    # Swagger UI draws one block per operation.
    ("/docs", "document.querySelectorAll('.opblock').length"),
    # ReDoc gives each operation a section of its own.
    ("/redoc", "document.querySelectorAll('[data-section-id^=\"operation/\"]').length"),
])
def test_documentation_page_shows_every_operation_with_no_outside_request(
        docs_server, offline_browser, page, rendered):
    base, operations = docs_server
    offline_browser.send("Page.navigate", {"url": base + page})
    offline_browser.wait_for(f"{rendered} >= {operations}", timeout=60)
    urls = requested_urls(offline_browser)
    assert any(u.startswith(base + "/openapi.json") for u in urls)
    # data: and the page's own blob: addresses never leave the browser
    local = (base + "/", "blob:" + base + "/", "data:")
    outside = [u for u in urls if not u.startswith(local)]
    assert outside == []
