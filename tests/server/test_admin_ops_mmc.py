"""Vehicle-attribute status and the run-time back-end switch."""
import json

import pytest
import yaml
from fastapi.testclient import TestClient

from fakes.admin_ops_support import FakeCloud, FakeRunner
from fakes.app_support import install_fake_models, make_config

LOCAL = "http://127.0.0.1:8000"
USAGE = "Use /api/anpr/mmc endpoints for MMC enrichment, /api/anpr for local-only detection."


@pytest.fixture
def env(srv, tmp_path, monkeypatch):
    """The application on a temporary home, with stand-in classes for both back-ends that the
    real `_init_mmc` builds."""
    import zentrova_anpr
    from zentrova_anpr import zentrova_anpr_mmc

    home = tmp_path / "home"
    monkeypatch.setenv("ZENTROVA_ANPR_HOME", str(home))
    for name, value in (("ZENTROVA_MMC_USER", "fleet"), ("ZENTROVA_MMC_KEY", "k-123"),
                        ("ZENTROVA_MMC_SIGNATURE", "")):
        monkeypatch.setenv(name, value)
    monkeypatch.setattr(srv, "executor", None)
    install_fake_models(srv, monkeypatch)
    runner = type("Runner", (FakeRunner,), {"fail": None, "built": []})
    cloud = type("Cloud", (FakeCloud,), {"built": []})
    monkeypatch.setattr(zentrova_anpr, "zv_anpr_mmc_local", runner, raising=False)
    monkeypatch.setattr(zentrova_anpr_mmc, "zv_anpr_mmc", cloud)
    config = make_config()
    app = srv.create_app(config)
    client = TestClient(app, base_url=LOCAL)
    yield srv, client, config, runner, cloud, home
    client.close()
    srv.executor.shutdown(wait=False)


def saved_config(home):
    path = home / "server" / "server_config.yaml"
    return yaml.safe_load(path.read_text()) if path.exists() else None


# ---------------------------------------------------------------- switch

@pytest.mark.parametrize("body", [
    {"backend": " local"}, {"backend": "local "}, {"backend": ""}, {"backend": 1},
    {"backend": None}, {"other": "local"}, {}, ["local"], "local",
])
def test_switch_refuses_anything_but_the_two_names(env, body):
    srv, client, config, runner, cloud, home = env
    before = json.dumps(config)
    r = client.put("/api/mmc/backend", json=body)
    assert r.status_code == 400
    assert r.json() == {"detail": "backend must be 'cloud' or 'local'"}
    assert json.dumps(config) == before
    assert runner.built == [] and cloud.built == []
    assert saved_config(home) is None


def test_switch_with_a_body_that_is_not_json_changes_nothing(env):
    srv, client, config, runner, cloud, home = env
    before = json.dumps(config)
    r = client.put("/api/mmc/backend", content=b"{backend: local",
                   headers={"Content-Type": "application/json"})
    assert r.status_code == 400
    assert json.dumps(config) == before and runner.built == []


@pytest.mark.parametrize("name, wanted", [("LOCAL", "local"), ("Local", "local"),
                                          ("cloud", "cloud"), ("CLOUD", "cloud")])
def test_switch_builds_off_the_loop_and_remembers_the_choice(env, name, wanted):
    srv, client, config, runner, cloud, home = env
    config["mmc"]["enabled"] = False
    r = client.put("/api/mmc/backend", json={"backend": name, "ignored": 1})
    assert r.status_code == 200
    assert list(r.json().items()) == [("success", True), ("backend", wanted), ("available", True)]
    assert config["mmc"]["backend"] == wanted and config["mmc"]["enabled"] is True
    saved = saved_config(home)
    assert saved["mmc"]["backend"] == wanted and saved["mmc"]["enabled"] is True
    assert srv.state.mmc_backend == wanted
    if wanted == "local":
        (built,) = runner.built
        assert srv.state.mmc is built
        # built on a thread of the loop's default executor, not on the loop, not on the pool
        assert not built.on_loop and built.thread.startswith("asyncio")
    else:
        (built,) = cloud.built
        assert srv.state.mmc is built
        assert built.args[:3] == ("fleet", "k-123", "")


def test_switch_writes_only_its_own_keys_into_the_file(env, monkeypatch):
    srv, client, config, runner, cloud, home = env
    path = home / "server" / "server_config.yaml"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("server:\n  port: 9001\nmmc:\n  backend: cloud\n  api_secret: from-file\n"
                    "  local:\n    ctx: 2048\n")
    # values the running configuration holds but the file does not: the environment, a
    # run-time thread count, a health setting
    config["server"]["port"] = 9999
    config["server"]["threads"] = 17
    config["mmc"]["api_secret"] = "from-environment"
    r = client.put("/api/mmc/backend", json={"backend": "local"})
    assert r.json()["success"] is True
    assert saved_config(home) == {"server": {"port": 9001},
                                  "mmc": {"backend": "local", "api_secret": "from-file",
                                          "local": {"ctx": 2048}, "enabled": True}}


def test_switch_to_the_active_backend_releases_and_rebuilds_it(env):
    srv, client, config, runner, cloud, home = env
    assert client.put("/api/mmc/backend", json={"backend": "local"}).json()["success"] is True
    first = srv.state.mmc
    r = client.put("/api/mmc/backend", json={"backend": "local"})
    assert r.json()["success"] is True
    assert first.closed == 1
    assert srv.state.mmc is runner.built[1] and srv.state.mmc is not first


def test_failed_local_build_keeps_memory_config_but_not_the_file(env):
    srv, client, config, runner, cloud, home = env
    runner.fail = RuntimeError("no model files")
    srv.state.mmc = old = FakeCloud("u", "k", "s")
    r = client.put("/api/mmc/backend", json={"backend": "local"})
    assert list(r.json().items()) == [("success", False), ("backend", "local"),
                                      ("available", False)]
    assert srv.state.mmc is None and old is not srv.state.mmc
    assert config["mmc"]["backend"] == "local" and config["mmc"]["enabled"] is True
    assert saved_config(home) is None
    messages = [e["message"] for e in srv.state.log_queue]
    assert "Local MMC init failed: no model files" in messages
    status = client.get("/api/mmc/status").json()
    assert status == {"available": False, "backend": "local", "usage": USAGE,
                      "local_server_url": "", "local_model": "qwen3-vl-2b"}


def test_switch_still_succeeds_when_the_file_cannot_be_written(env):
    import shutil

    srv, client, config, runner, cloud, home = env
    shutil.rmtree(home / "server")
    (home / "server").write_text("not a directory")
    logged = len(srv.state.log_queue)
    r = client.put("/api/mmc/backend", json={"backend": "local"})
    assert r.status_code == 200 and r.json()["success"] is True
    assert (home / "server").read_text() == "not a directory"
    new = [e["message"] for e in list(srv.state.log_queue)[logged:]]
    assert new == ["Loading local MMC model (Qwen3-VL)... this may take a moment",
                   "MMC local (on-device VLM) enrichment enabled"]


def test_switch_starts_a_section_when_the_configuration_has_none(env):
    srv, client, config, runner, cloud, home = env
    config["mmc"] = None
    r = client.put("/api/mmc/backend", json={"backend": "local"})
    assert r.json()["success"] is True
    assert config["mmc"] == {"backend": "local", "enabled": True}


# ---------------------------------------------------------------- status

@pytest.fixture
def usage(env, monkeypatch):
    """Replaces the usage refresh: it sets the counters given in `values` and counts calls."""
    srv = env[0]
    calls = []
    values = {}

    def refresh():
        calls.append(1)
        for key, value in values.items():
            setattr(srv.state, key, value)
        return {}

    monkeypatch.setattr(srv, "_query_mmc_usage", refresh)
    return calls, values


@pytest.mark.parametrize("limit, today, exhausted, remaining", [
    (100, 120, False, 0),
    (100, 40, False, 60),
    (100, 100, True, 0),
    (0, 0, False, 0),
])
def test_cloud_status_reads_the_counters_after_the_refresh(env, usage, limit, today, exhausted,
                                                           remaining):
    srv, client = env[0], env[1]
    calls, values = usage
    values.update(mmc_daily_limit=limit, mmc_calls_today=today)
    srv.state.mmc_quota_exhausted = exhausted
    srv.state.mmc = FakeCloud("u", "k", "s")
    r = client.get("/api/mmc/status").json()
    expected = [("available", True), ("backend", "cloud"), ("usage", USAGE),
                ("quota_exhausted", exhausted), ("mmc_calls_today", today),
                ("mmc_daily_limit", limit), ("mmc_remaining", remaining)]
    if exhausted:
        expected.append(("message", "MMC daily quota exhausted. Quota resets daily."))
    assert list(r.items()) == expected
    assert calls == [1]


class ActiveRunner:
    server_url = "http://127.0.0.1:8091"


@pytest.mark.parametrize("backend, url", [
    (ActiveRunner(), "http://127.0.0.1:8091"),
    (object(), ""),
    (None, ""),
])
def test_local_status_has_five_keys_and_asks_no_one(env, usage, backend, url):
    srv, client = env[0], env[1]
    calls, _ = usage
    srv.state.mmc_backend = "local"
    srv.state.mmc = backend
    r = client.get("/api/mmc/status").json()
    assert list(r.items()) == [("available", backend is not None), ("backend", "local"),
                               ("usage", USAGE), ("local_server_url", url),
                               ("local_model", "qwen3-vl-2b")]
    assert calls == []


def test_switch_answers_the_requested_name_when_the_state_names_no_backend(env, monkeypatch):
    srv, client = env[0], env[1]
    srv.state.mmc_backend = None
    monkeypatch.setattr(srv, "_init_mmc", lambda config, creds: None)
    r = client.put("/api/mmc/backend", json={"backend": "Local"})
    assert list(r.json().items()) == [("success", False), ("backend", "local"),
                                      ("available", False)]
