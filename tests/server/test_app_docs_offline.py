"""The documentation pages work without internet: a headless Chromium whose only way out is a
proxy that refuses every connection (loopback goes direct) opens /docs and /redoc of a served
application and sees its operations; every request the pages made went to the server itself."""
import pytest

httpx = pytest.importorskip("httpx")
pytest.importorskip("onnx")
from fakes.app_served import needs_server_stack, served_process  # noqa: E402


@pytest.fixture(scope="module")
def docs_server(tmp_path_factory):
    needs_server_stack()
    with served_process(tmp_path_factory.mktemp("docs-served")) as (_, base):
        operations = sum(len(ops) for ops in httpx.get(base + "/openapi.json").json()["paths"].values())
        yield base, operations


def requested_urls(browser):
    return [p["request"]["url"] for m, p in list(browser.events) if m == "Network.requestWillBeSent"]


# ReDoc draws its maker's logo in the menu once the page is up: the page is done only when that
# picture has loaded.
LOGO_LOADED = ("(() => { const i = document.querySelector('img[alt=\"redocly logo\"]');"
               " return !!i && i.complete && i.naturalWidth > 0; })()")


@pytest.mark.parametrize("page, rendered, settled", [
    # Swagger UI draws one block per operation.
    ("/docs", "document.querySelectorAll('.opblock').length", "true"),
    # ReDoc gives each operation a section of its own.
    ("/redoc", "document.querySelectorAll('[data-section-id^=\"operation/\"]').length",
     LOGO_LOADED),
])
def test_documentation_page_shows_every_operation_with_no_outside_request(
        docs_server, offline_browser, page, rendered, settled):
    base, operations = docs_server
    offline_browser.send("Page.navigate", {"url": base + page})
    offline_browser.wait_for(f"{rendered} >= {operations}", timeout=60)
    offline_browser.wait_for(settled, timeout=60)
    urls = requested_urls(offline_browser)
    assert any(u.startswith(base + "/openapi.json") for u in urls)
    # data: and the page's own blob: addresses never leave the browser
    local = (base + "/", "blob:" + base + "/", "data:")
    outside = [u for u in urls if not u.startswith(local)]
    assert outside == []
