"""Every configuration test runs in its own home, with no ANPR_* or token variables inherited."""

import pytest

from zentrova_anpr import zentrova_anpr_server_config as cfg

ENV_OVERRIDES = (
    "ANPR_HOST", "ANPR_PORT", "ANPR_THREADS", "ANPR_DETECTOR_VERSION", "ANPR_DETECTOR",
    "ANPR_OCR_VERSION", "ANPR_OCR", "ANPR_REGION", "ANPR_BACKEND", "ANPR_CONFIDENCE",
    "ANPR_MMC_ENABLED", "ANPR_MMC_BACKEND", "ANPR_MMC_SECRET",
)


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    """A fresh per-user home (not yet created on disk) for each test."""
    for name in ENV_OVERRIDES + ("ZENTROVA_ANPR_API_TOKEN",):
        monkeypatch.delenv(name, raising=False)
    path = tmp_path / "home"
    monkeypatch.setenv("ZENTROVA_ANPR_HOME", str(path))
    return path


@pytest.fixture
def config_file(home):
    """Writes text to the default configuration file and returns its path."""
    def write(text):
        path = home / "server" / "server_config.yaml"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return path
    return write
