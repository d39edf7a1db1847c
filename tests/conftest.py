"""Shared test set-up. Area fixtures live in tests/<area>/conftest.py and tests/fakes/."""
import pytest

LOOPBACK_PEER = ("127.0.0.1", 50000)


@pytest.fixture(autouse=True)
def _test_client_on_loopback(monkeypatch):
    """Starlette's TestClient connects, as a browser on the server's machine would, from a
    loopback address: its own default peer, "testclient", is no address at all, and the access
    guard takes a request as local only when its peer is loopback. Tests of other peers pass
    `client=` themselves."""
    from starlette.testclient import TestClient

    defaults = list(TestClient.__init__.__defaults__)
    assert defaults[-1] == ("testclient", 50000)
    defaults[-1] = LOOPBACK_PEER
    monkeypatch.setattr(TestClient.__init__, "__defaults__", tuple(defaults))
