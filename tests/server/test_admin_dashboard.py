"""The dashboard's history, statistics, watchlist and alert panels in a real headless
Chromium against a served application whose history was stored beforehand (no models are
needed for these panels)."""
import re
import sqlite3
import textwrap
from pathlib import Path

import pytest

httpx = pytest.importorskip("httpx")
from fakes.app_browser import Browser  # noqa: E402
from fakes.app_served import models_loaded, needs_server_stack, start_server  # noqa: E402

PAGE = Path(__file__).resolve().parents[2] / "python/zentrova_anpr/server/templates/dashboard.html"

SERVER = textwrap.dedent("""
    import sys, uvicorn
    from zentrova_anpr.zentrova_anpr_server_app import create_app
    from zentrova_anpr.zentrova_anpr_server_config import load_config
    config = load_config()
    config["health"]["enabled"] = False
    uvicorn.run(create_app(config), host="127.0.0.1", port=int(sys.argv[1]), log_level="warning")
""")

JPEG = bytes.fromhex(
    "ffd8ffe000104a46494600010100000100010000ffdb004300080606070605080707070909080a0c140d0c0b0b0c"
    "1912130f141d1a1f1e1d1a1c1c20242e2720222c231c1c2837292c30313434341f27393d38323c2e333432ffc0000b"
    "080001000101011100ffc4001f0000010501010101010100000000000000000102030405060708090a0bffc400b510"
    "0002010303020403050504040000017d01020300041105122131410613516107227114328191a1082342b1c11552d1"
    "f02433627282090a161718191a25262728292a3435363738393a434445464748494a535455565758595a6364656667"
    "68696a737475767778797a838485868788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2"
    "c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8f9faffda0008010100003f00"
    "fbd3ffd9")


def test_page_needs_nothing_from_outside():
    page = PAGE.read_text()
    for attr in re.findall(r'(?:src|href)\s*=\s*"([^"]*)"', page):
        assert attr.startswith(("/", "#")), attr
    assert "<link" not in page and "@import" not in page and "url(" not in page
    assert "http://" not in page and "https://" not in page


def seed(home):
    from zentrova_anpr.zentrova_anpr_server_db import ANPRDatabase

    server = home / "server"
    images = server / "results" / "images"
    images.mkdir(parents=True)
    db = ANPRDatabase(str(server / "server_history.db"))
    ids = [db.add_detection(plates, [95.0] * len(plates), [[10, 10, 60, 30]] * len(plates),
                            0.2, 0.1, 0.05, thumbnail_path=None, source=src)
           for plates, src in ((["AB123"], "gate 1"), (["CD456", "AB123"], "gate 2"),
                               (["EF789"], "gate 1"))]
    db.update_mmc_data(ids[1], {"meta": {}, "per_plate": [
        {"mmc_make": "Volvo", "mmc_model": "V70", "mmc_color": "blue"}, {}]})
    for det in ids:
        (images / f"{det}_full.jpg").write_bytes(JPEG)
        (images / f"{det}_thumb.jpg").write_bytes(JPEG)
    db.add_alert("CD456", "stolen", ids[1], 95.0)
    return ids


def serve(home, models, need_models=False):
    return start_server(["-c", SERVER], home, models,
                        ready=models_loaded if need_models else lambda health: True)


@pytest.fixture
def server(tmp_path):
    home = tmp_path / "home"
    ids = seed(home)
    proc, base = serve(home, tmp_path / "no-models")
    yield base, ids, home
    proc.terminate()
    proc.wait(timeout=20)


def js_text(selector):
    return f"((document.querySelector({selector!r}) || {{}}).innerText || '')"


def count(selector):
    return f"document.querySelectorAll({selector!r}).length"


def click(browser, selector):
    browser.evaluate(f"document.querySelector({selector!r}).click()")


def test_dashboard_panels(chromium, server, tmp_path):
    base, ids, home = server
    browser = Browser(chromium, tmp_path / "profile")
    try:
        browser.open_page()
        browser.send("Page.navigate", {"url": base + "/"})
        # statistics, chart and top plates
        browser.wait_for(js_text("#history-stats") + ".includes('Detections\\n3')")
        # the success rate comes from a second request and may fill its tile later
        browser.wait_for(js_text("#history-stats") + ".includes('Success rate\\n100 %')")
        assert browser.wait_for(count("#chart rect.bar")) >= 1
        top = browser.evaluate(js_text("#top-plates"))
        assert top.startswith("AB123") and "2×" in top

        # history: nothing is marked while the watchlist is empty
        browser.wait_for(count("#history-rows tr.history-row") + " === 3")
        assert browser.evaluate(count("#history-rows tr.watched")) == 0

        # alerts: one unread, then marked read
        browser.wait_for(js_text("#alert-count") + " === '1 alert'")
        assert "blue Volvo V70" in browser.evaluate(js_text("#alert-rows"))
        assert browser.evaluate(count("#alert-rows tr.unread")) == 1
        click(browser, "#mark-read")
        browser.wait_for(js_text("#alert-count") + " === '0 alerts'")
        browser.wait_for(count("#alert-rows tr.unread") + " === 0")

        # watchlist: add, the history marks the plate, remove
        browser.evaluate("document.getElementById('w-plate').value = ' ab-123 ';"
                         "document.getElementById('w-label').value = 'fleet car';"
                         "document.getElementById('watch-form').requestSubmit()")
        browser.wait_for(js_text("#watch-rows") + ".includes('AB-123')")
        browser.wait_for(count("#history-rows tr.watched") + " === 2")
        assert "fleet car" in browser.evaluate(js_text("#history-rows"))
        click(browser, "#watch-rows tr.watch-entry button")
        browser.wait_for(js_text("#watch-rows") + ".includes('No watched plates')")

        # search by plate text and by source
        browser.evaluate("document.getElementById('f-q').value = 'EF7';"
                         "document.getElementById('search').requestSubmit()")
        browser.wait_for(count("#history-rows tr.history-row") + " === 1")
        browser.evaluate("document.getElementById('search').reset()")
        browser.wait_for(count("#history-rows tr.history-row") + " === 3")
        browser.evaluate("document.getElementById('f-source').value = '  gate   1 ';"
                         "document.getElementById('search').requestSubmit()")
        browser.wait_for(count("#history-rows tr.history-row") + " === 2")
        browser.evaluate("document.getElementById('search').reset()")
        browser.wait_for(count("#history-rows tr.history-row") + " === 3")

        # detail with the full image and the vehicle of the first plate
        click(browser, f"#history-rows tr[data-id=\"{ids[1]}\"] td:nth-child(3)")
        browser.wait_for("document.getElementById('detail').className === 'open'")
        browser.wait_for("(() => { const i = document.querySelector('#detail > img');"
                         " return i && i.complete && i.naturalWidth > 0; })()")
        assert "blue Volvo V70" in browser.evaluate(js_text("#detail"))

        # export through the page's session
        csv_head = browser.send("Runtime.evaluate", {
            "expression": "fetch(document.getElementById('export-csv').href)"
                          ".then(r => r.text()).then(t => t.split('\\r\\n')[0])",
            "awaitPromise": True, "returnByValue": True})["result"]["value"]
        assert csv_head.startswith("detection_id,timestamp,plate,confidence,bbox")

        # delete one row (two clicks), then the rest at once
        newest = f"#history-rows tr[data-id=\"{ids[2]}\"] button.delete-one"
        click(browser, newest)
        assert browser.evaluate(count("#history-rows tr.history-row")) == 3
        click(browser, newest)
        browser.wait_for(count("#history-rows tr.history-row") + " === 2")
        browser.evaluate("const a = document.getElementById('select-all'); a.checked = true;"
                         "a.dispatchEvent(new Event('change'))")
        click(browser, "#delete-selected")
        click(browser, "#delete-selected")
        browser.wait_for(js_text("#history-rows") + ".includes('No stored recognitions match')")
        browser.wait_for(js_text("#history-stats") + ".includes('Detections\\n0')")
        assert browser.evaluate("document.getElementById('detail').className") == ""
    finally:
        browser.close()
    with sqlite3.connect(home / "server" / "server_history.db") as conn:
        assert conn.execute("SELECT COUNT(*) FROM detections").fetchone() == (0,)
    assert not list((home / "server" / "results" / "images").iterdir())


@pytest.fixture
def reading_server(tmp_path):
    pytest.importorskip("onnx")
    needs_server_stack()
    from fakes.app_support import write_plate_models
    from zentrova_anpr.zentrova_anpr_server_db import ANPRDatabase

    home = tmp_path / "home"
    (home / "server").mkdir(parents=True)
    ANPRDatabase(str(home / "server" / "server_history.db")).add_watchlist("AB123", "watched van")
    proc, base = serve(home, write_plate_models(tmp_path / "models", "AB123"), need_models=True)
    yield base
    proc.terminate()
    proc.wait(timeout=20)


# Runs before the page's own script: notes when its event stream opens, and switches the
# periodic refresh off, so that what shows up after a recognition came by the stream.
WATCH_STREAM_ONLY = """
window.__streamOpen = false;
(function () {
  var Native = window.EventSource;
  if (!Native) return;
  window.EventSource = function (url, options) {
    var stream = new Native(url, options);
    stream.addEventListener("open", function () { window.__streamOpen = true; });
    return stream;
  };
  window.EventSource.prototype = Native.prototype;
})();
window.setInterval = function () { return 0; };
"""


def test_an_alert_raised_by_another_client_shows_up_at_once(chromium, reading_server, tmp_path):
    from fakes.app_support import plate_scene

    base = reading_server
    browser = Browser(chromium, tmp_path / "profile")
    try:
        browser.open_page()
        browser.send("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH_STREAM_ONLY})
        browser.send("Page.navigate", {"url": base + "/"})
        browser.wait_for(js_text("#alert-count") + " === '0 alerts'")
        browser.wait_for("window.__streamOpen === true")
        r = httpx.post(base + "/api/anpr", files={"image": ("scene.jpg", plate_scene())})
        assert r.json()["results"][0]["plate_text"] == "AB123"
        # the periodic refresh is off: only the event stream can bring these in
        browser.wait_for(js_text("#alert-count") + " === '1 alert'")
        browser.wait_for(js_text("#alert-rows") + ".includes('watched van')")
        browser.wait_for(count("#history-rows tr.watched") + " === 1")
    finally:
        browser.close()
