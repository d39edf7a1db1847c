"""The sign-in link and the dashboard in a real headless Chromium: a server that asks for the
token (configured for the network, listening on loopback) is opened at /login#t=<token>, the
browser lands on the dashboard, uploads a plate photo and sees the plate in the list."""
import base64
import textwrap

import pytest

httpx = pytest.importorskip("httpx")
pytest.importorskip("onnx")
from fakes.app_browser import Browser  # noqa: E402
from fakes.app_served import needs_server_stack, start_server  # noqa: E402
from fakes.app_support import plate_scene, write_plate_models  # noqa: E402

SERVER = textwrap.dedent("""
    import sys, uvicorn
    from zentrova_anpr.zentrova_anpr_server_app import create_app
    from zentrova_anpr.zentrova_anpr_server_config import load_config
    config = load_config()
    config["server"]["host"] = "0.0.0.0"      # the guard asks for the token
    config["health"]["enabled"] = False
    uvicorn.run(create_app(config), host="127.0.0.1", port=int(sys.argv[1]), log_level="warning")
""")


@pytest.fixture
def server(tmp_path):
    needs_server_stack()
    home = tmp_path / "home"
    proc, base = start_server(["-c", SERVER], home,
                              write_plate_models(tmp_path / "models", "AB123"))
    token = (home / "server" / "api_token").read_text().strip()
    yield base, token
    proc.terminate()
    proc.wait(timeout=20)


def test_sign_in_link_dashboard_upload_and_plate_in_list(chromium, server, tmp_path):
    base, token = server
    photo = tmp_path / "scene.jpg"
    photo.write_bytes(plate_scene())
    # Without signing in, the page is only the hint.
    assert "needs a sign-in link" in httpx.get(base + "/").text

    browser = Browser(chromium, tmp_path / "profile")
    try:
        browser.open_page()
        browser.send("Page.navigate", {"url": f"{base}/login#t={token}"})
        browser.wait_for("location.pathname === '/' && !!document.getElementById('upload')")
        # the token left the address bar and the history entry
        assert "t=" not in browser.evaluate("location.href")
        browser.wait_for("document.getElementById('status').textContent === 'ready'")

        root = browser.send("DOM.getDocument")["root"]["nodeId"]
        node = browser.send("DOM.querySelector", {"nodeId": root, "selector": "#upload"})["nodeId"]
        browser.send("DOM.setFileInputFiles", {"nodeId": node, "files": [str(photo)]})
        browser.wait_for("document.getElementById('recent').innerText.includes('AB123')")
        rows = browser.evaluate("document.querySelectorAll('#recent tr.recognition').length")
        assert rows >= 1
        # the thumbnail of the stored detection is loaded through the session cookie
        browser.wait_for("(() => { const i = document.querySelector('#recent img');"
                         " return i && i.complete && i.naturalWidth > 0; })()")

        shot = browser.send("Page.captureScreenshot", {"format": "png"})
        (tmp_path / "dashboard.png").write_bytes(base64.b64decode(shot["data"]))
        assert (tmp_path / "dashboard.png").stat().st_size > 1000
    finally:
        browser.close()


def test_a_wrong_token_says_how_to_get_the_link(chromium, server, tmp_path):
    base, _ = server
    browser = Browser(chromium, tmp_path / "profile")
    try:
        browser.open_page()
        browser.send("Page.navigate", {"url": f"{base}/login#t=not-the-token"})
        text = browser.wait_for(
            "document.body && document.body.innerText.includes('Sign-in failed') && "
            "document.body.innerText")
        assert "zv-anpr server token" in text
    finally:
        browser.close()


def outside_requests(browser, base):
    urls = [p["request"]["url"] for m, p in list(browser.events) if m == "Network.requestWillBeSent"]
    return [u for u in urls if not u.startswith((base + "/", "data:", "blob:" + base + "/"))]


ON_DASHBOARD = "location.pathname === '/' && !!document.getElementById('upload')"
FAILED = "document.body && document.body.innerText.includes('Sign-in failed')"


# `server` comes first so that the browser, with the dashboard's event stream open, is closed
# before the server is stopped.
def test_the_right_link_pasted_after_a_wrong_one_signs_in_in_the_same_tab(server,
                                                                          offline_browser):
    base, token = server
    offline_browser.send("Page.navigate", {"url": f"{base}/login#t=not-the-token"})
    offline_browser.wait_for(FAILED)
    # Only the fragment differs: the browser does not load the page again.
    offline_browser.send("Page.navigate", {"url": f"{base}/login#t={token}"})
    offline_browser.wait_for(ON_DASHBOARD)
    assert "t=" not in offline_browser.evaluate("location.href")
    assert outside_requests(offline_browser, base) == []


@pytest.mark.parametrize("pasted", ["{token}", "  {token}\n", "{base}/login#t={token}"])
def test_the_token_or_the_link_pasted_into_the_field_signs_in(server, offline_browser, pasted):
    base, token = server
    offline_browser.send("Page.navigate", {"url": f"{base}/login"})
    offline_browser.wait_for(FAILED + " && !!document.getElementById('token')")
    text = pasted.format(token=token, base=base)
    offline_browser.evaluate(
        f"document.getElementById('token').value = {text!r};"
        "document.getElementById('manual').requestSubmit(); true")
    offline_browser.wait_for(ON_DASHBOARD)
    assert outside_requests(offline_browser, base) == []


def test_a_wrong_token_in_the_field_says_so_and_stays(server, offline_browser):
    base, _ = server
    offline_browser.send("Page.navigate", {"url": f"{base}/login"})
    offline_browser.wait_for(FAILED)
    offline_browser.evaluate("document.getElementById('msg').textContent = '';"
                             "document.getElementById('token').value = 'nope';"
                             "document.getElementById('manual').requestSubmit(); true")
    offline_browser.wait_for(FAILED)
    assert offline_browser.evaluate("location.pathname") == "/login"
    # the field is emptied so the secret does not stay on screen
    assert offline_browser.evaluate("document.getElementById('token').value") == ""
