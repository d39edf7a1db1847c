"""Set-up for the server tests: each test gets a fresh `state`, no subscribers and no monitor;
the history, watchlist and alert tests get an application over a real history database, and the
browser tests the installed Chromium."""
import pytest

from fakes.admin_records import Records
from fakes.app_browser import find_chromium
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
