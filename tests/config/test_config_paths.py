"""Per-user home, server directory and token file paths."""
from pathlib import Path

import pytest

from zentrova_anpr import zentrova_anpr_server_config as cfg


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, Path.home() / ".zentrova" / "anpr"),
        ("", Path.home() / ".zentrova" / "anpr"),
        ("~/anpr", Path("~") / "anpr"),  # no tilde expansion
        ("relative/home", Path("relative/home")),  # not made absolute
        (" /spaced ", Path(" /spaced ")),  # not stripped
    ],
)
def test_home_comes_from_the_environment_literally(monkeypatch, value, expected):
    if value is None:
        monkeypatch.delenv("ZENTROVA_ANPR_HOME")
    else:
        monkeypatch.setenv("ZENTROVA_ANPR_HOME", value)
    assert cfg.get_anpr_home() == expected


def test_tilde_home_stays_relative(monkeypatch):
    monkeypatch.setenv("ZENTROVA_ANPR_HOME", "~/x")
    home = cfg.get_anpr_home()
    assert not home.is_absolute() and home.parts[0] == "~"


def test_getters_return_paths_under_the_home_and_create_nothing(home):
    results = (cfg.get_anpr_home(), cfg.get_config_dir(), cfg.get_api_token_path())
    assert results == (home, home / "server", home / "server" / "api_token")
    assert all(isinstance(p, Path) for p in results)
    assert not home.exists()


def test_getters_follow_a_changed_home_at_the_next_call(monkeypatch, tmp_path):
    monkeypatch.setenv("ZENTROVA_ANPR_HOME", str(tmp_path / "a"))
    first = cfg.get_config_dir()
    monkeypatch.setenv("ZENTROVA_ANPR_HOME", str(tmp_path / "b"))
    assert (first, cfg.get_config_dir()) == (tmp_path / "a" / "server", tmp_path / "b" / "server")


def test_functions_reach_each_other_through_the_module(monkeypatch, tmp_path):
    # A replaced getter is the one the other functions use, as callers and tests expect.
    elsewhere = tmp_path / "elsewhere"
    monkeypatch.setattr(cfg, "get_config_dir", lambda: elsewhere)
    assert cfg.get_api_token_path() == elsewhere / "api_token"
    assert cfg.get_default_config()["storage"]["database"] == str(elsewhere / "server_history.db")
    token = cfg.ensure_api_token()
    assert (elsewhere / "api_token").read_text() == token + "\n"
    assert cfg.save_config({"a": 1}) == elsewhere / "server_config.yaml"
