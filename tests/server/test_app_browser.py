"""The sign-in link and the dashboard in a real headless Chromium: a server that asks for the
token (configured for the network, listening on loopback) is opened at /login#t=<token>, the
browser lands on the dashboard, uploads a plate photo and sees the plate in the list."""
import base64
import os
import socket
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

httpx = pytest.importorskip("httpx")
pytest.importorskip("onnx")
from fakes.app_browser import Browser, find_chromium  # noqa: E402
from fakes.app_support import plate_scene, write_plate_models  # noqa: E402
from fakes.pkgpath import child_pythonpath  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]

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
def chromium():
    path = find_chromium()
    if path is None:
        pytest.skip("Chromium is not installed (Debian package 'chromium')")
    return path


@pytest.fixture
def server(tmp_path):
    try:
        import zentrova_anpr

        zentrova_anpr.zv_anpr_detector_v17, zentrova_anpr.zentrova_anpr_from_cv2
    except (ImportError, AttributeError) as err:
        pytest.skip(f"engine or SDK not built: {err}")
    models = write_plate_models(tmp_path / "models", "AB123")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    home = tmp_path / "home"
    env = dict(os.environ, ZENTROVA_ANPR_HOME=str(home), ZENTROVA_ANPR_MODEL_DIR=models,
               PYTHONPATH=child_pythonpath())
    proc = subprocess.Popen([sys.executable, "-c", SERVER, str(port)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    base = f"http://127.0.0.1:{port}"
    deadline = time.monotonic() + 60
    while True:
        try:
            if httpx.get(base + "/api/health", timeout=2).json().get("models_loaded"):
                break
        except (httpx.HTTPError, ValueError):
            pass
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            pytest.fail("server did not start:\n" + proc.stdout.read().decode())
        time.sleep(0.2)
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
