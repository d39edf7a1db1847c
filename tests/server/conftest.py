"""Set-up for the server tests: each test gets a fresh `state`, no subscribers and no monitor;
the history, watchlist and alert tests get an application over a real history database, and the
browser tests the installed Chromium."""
import socket

import pytest

from fakes.admin_records import Records
from fakes.app_browser import Browser, find_chromium
from fakes.app_state import srv  # noqa: F401  (the fixture)


@pytest.fixture
def rec(srv, tmp_path, monkeypatch):  # noqa: F811
    monkeypatch.setattr(srv, "executor", None)
    r = Records(srv, tmp_path)
    yield r
    r.close()


@pytest.fixture
def chromium():
    path = find_chromium()
    if path is None:
        pytest.skip("Chromium is not installed (Debian package 'chromium')")
    return path


@pytest.fixture
def offline_browser(chromium, tmp_path):
    """A headless Chromium whose only way out is a proxy that refuses every connection
    (loopback goes direct), with network events recorded."""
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
