"""Fixtures of the vehicle-attribute tests: the cloud stand-in and the endpoint settings."""
import socket

import pytest

from fakes.mmc_cloud import FakeCloudService


@pytest.fixture
def mmc_mod():
    from zentrova_anpr import zentrova_anpr_mmc
    return zentrova_anpr_mmc


@pytest.fixture
def cloud(monkeypatch):
    service = FakeCloudService().start()
    monkeypatch.setenv("ZENTROVA_MMC_ENDPOINT", service.url)
    monkeypatch.setenv("ZENTROVA_MMC_SECRET_HEADER", "X-Test-Secret")
    yield service
    service.stop()


@pytest.fixture
def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
