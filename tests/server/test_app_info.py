"""Health, regions, the model switch, sign-in, the dashboard and stored images."""
import os

import pytest
from fastapi.testclient import TestClient

from fakes.app_support import FakeDetector, FakeOcr, FakeProcess, install_fake_models

LOCAL = "http://127.0.0.1:8000"
PUBLIC = ["server_id", "status", "version", "sdk_version", "models_loaded", "started_by",
          "detector_version", "ocr_version", "uptime"]
FULL = ["server_id", "status", "version", "sdk_version", "models_loaded", "uptime", "host", "port",
        "config_dir", "db_path", "started_by", "detector_version", "ocr_version",
        "backend_requested", "backend_active", "region", "requests_served", "errors", "threads",
        "mmc_available", "mmc_quota_exhausted", "mmc_calls_today", "mmc_daily_limit",
        "mmc_remaining"]


@pytest.fixture
def setup(srv, tmp_path, monkeypatch):
    from zentrova_anpr.zentrova_anpr_server_config import load_config

    monkeypatch.setenv("ZENTROVA_ANPR_HOME", str(tmp_path / "home"))
    monkeypatch.delenv("ZENTROVA_ANPR_STARTED_BY", raising=False)
    monkeypatch.setattr(srv, "executor", None)
    monkeypatch.setattr(srv, "process_image", FakeProcess())
    loads = install_fake_models(srv, monkeypatch)

    def client(host="127.0.0.1", **server):
        config = load_config()
        config["health"]["enabled"] = False
        config["server"].update(host=host, **server)
        base = LOCAL if host.startswith("127.") else "http://testserver"
        return TestClient(srv.create_app(config), base_url=base)

    return srv, client, loads


def q(c, path, **params):
    return c.get(path, params={"pretty": "false", **params})


# ---------------------------------------------------------------- health

def test_health_full_record_on_loopback(setup, monkeypatch):
    srv, client, _ = setup
    monkeypatch.setenv("ZENTROVA_ANPR_STARTED_BY", "sdk-cli")
    with client() as c:
        r = c.get("/api/health", params={"pretty": "false"})
    assert r.text.startswith('{"server_id":"zentrova-anpr","status":"ok",')
    body = r.json()
    assert list(body) == FULL
    assert body["models_loaded"] is True and body["backend_active"] == "cpu"
    assert body["started_by"] == "sdk-cli" and body["threads"] == 4 and body["region"] == "univ"
    assert body["config_dir"].endswith(os.path.join("home", "server"))


def test_health_public_subset_off_loopback(setup):
    srv, client, _ = setup
    with client(host="0.0.0.0") as c:
        body = q(c, "/api/health", detailed="true").json()
        assert list(body) == PUBLIC
        assert body["started_by"] == "unknown"
        token = srv.state.api_token
        full = c.get("/api/health", params={"pretty": "false"},
                     headers={"Authorization": f"Bearer {token}"}).json()
        assert list(full) == FULL


def _block_images(srv, home):
    images = home / "server" / "results" / "images"
    images.parent.mkdir(parents=True, exist_ok=True)
    if images.is_dir():
        images.rmdir()
    images.write_text("a file where the image folder should be")


def _readonly_db(srv, home):
    import sqlite3

    class ReadOnly:
        def __init__(self, path):
            self.path = path

        def _get_conn(self):
            return sqlite3.connect(f"file:{self.path}?mode=ro", uri=True)

    srv.state.db = ReadOnly(home / "server" / "server_history.db")


@pytest.mark.parametrize("fault, when, reason", [
    (_block_images, "before start", "images: "),
    (_block_images, "while running", "images: "),
    (_readonly_db, "while running", "database: attempt to write a readonly database"),
])
def test_health_reports_storage_that_cannot_be_written(setup, tmp_path, fault, when, reason):
    srv, client, _ = setup
    home = tmp_path / "home"
    if when == "before start":
        fault(srv, home)
    with client() as c:
        if when == "while running":
            assert q(c, "/api/health").json()["status"] == "ok"
            fault(srv, home)
            srv._check_storage()  # what the health monitor runs every round
        body = q(c, "/api/health").json()
    assert body["status"] == "degraded" and body["storage_error"].startswith(reason)
    assert list(body) == FULL + ["storage_error"]
    why = [e["message"] for e in srv.state.log_queue if e["level"] == "error"]
    assert any(m.startswith("Storage problem (") for m in why)


def test_health_is_ok_again_when_storage_recovers(setup, tmp_path):
    srv, client, _ = setup
    home = tmp_path / "home"
    _block_images(srv, home)
    with client() as c:
        assert q(c, "/api/health").json()["status"] == "degraded"
        (home / "server" / "results" / "images").unlink()
        srv._check_storage()
        body = q(c, "/api/health").json()
    assert body["status"] == "ok" and "storage_error" not in body
    assert "Storage recovered (images)" in [e["message"] for e in srv.state.log_queue]


def test_models_loaded_needs_both_networks(setup):
    srv, client, _ = setup
    with client() as c:
        srv.state.ocr = None
        body = q(c, "/api/health").json()
        assert body["models_loaded"] is False and body["backend_active"] == "cpu"
        srv.state.detector = None
        assert q(c, "/api/health").json()["backend_active"] is None


@pytest.mark.parametrize("limit, calls, remaining", [(0, 0, 0), (3, 5, 0), (10, 3, 7)])
def test_remaining_quota_never_negative(setup, limit, calls, remaining):
    srv, client, _ = setup
    with client() as c:
        srv.state.mmc_daily_limit, srv.state.mmc_calls_today = limit, calls
        assert q(c, "/api/health").json()["mmc_remaining"] == remaining


def test_db_path_falls_back_to_the_server_directory(setup):
    srv, client, _ = setup
    with client() as c:
        del srv.state.config["storage"]["database"]
        body = q(c, "/api/health").json()
    assert body["db_path"] == os.path.join(body["config_dir"], "server_history.db")


# ---------------------------------------------------------------- regions

def test_regions_lists_groups_model_regions_and_alias_table(setup):
    srv, client, _ = setup
    with client() as c:
        body = q(c, "/api/regions").json()
        assert body["internal_groups"] == ["univ", "euplus", "eu", "exussr", "asia", "africa",
                                           "oceania", "na", "korea", "china", "japan"]
        assert body["model_regions"] == ["de", "kr", "univ"]
        try:
            from zentrova_anpr.zentrova_anpr_r_v17 import REGION_MAPPING
        except ImportError:
            REGION_MAPPING = {}
        assert body["country_codes"] == dict(REGION_MAPPING)
        srv.state.ocr = None
        assert q(c, "/api/regions").json()["model_regions"] == []


def test_region_change_switches_and_becomes_default(setup):
    srv, client, _ = setup
    with client() as c:
        r = c.put("/api/region", json={"region": "KR"}, params={"pretty": "false"})
        assert r.json() == {"success": True, "previous_region": "univ", "current_region": "kr"}
        assert q(c, "/api/region").json() == {"default_region": "kr", "active_region": "kr"}
        # a known region the model does not have falls back to univ, which becomes the default
        r = c.put("/api/region", json={"region": "brazil"})
        assert r.json()["current_region"] == "univ"
        assert q(c, "/api/health").json()["region"] == "univ"
    assert "Default region changed: univ -> kr" in [e["message"] for e in srv.state.log_queue]


UNSUPPORTED = ("Unsupported region '{}'. Use a 2-letter country code (de, kr, us...), country "
               "name (germany, korea...), or region (eu, na, kr, cn, jp, univ).")


@pytest.mark.parametrize("name", ["br", "Brazil", "southamerica", "EU+", "sa_group", "eude",
                                  "Hong Kong", "univ"])
def test_region_change_takes_every_name_the_server_lists(setup, name):
    srv, client, _ = setup
    with client() as c:
        r = c.put("/api/region", json={"region": name})
        assert r.status_code == 200 and r.json()["success"] is True
        assert srv.state.ocr.calls == [name]


@pytest.mark.parametrize("value, shown", [("mars", "mars"), (" xx ", " xx "), (7, "7"),
                                          ("   ", "   "), ("Türkiye", "Türkiye")])
def test_region_change_refuses_a_name_outside_the_vocabulary(setup, value, shown):
    srv, client, _ = setup
    with client() as c:
        r = c.put("/api/region", json={"region": value})
        assert (r.status_code, r.json()["detail"]) == (400, UNSUPPORTED.format(shown))
        assert srv.state.ocr.calls == [] and srv.state.default_region == "univ"


def test_region_change_runs_off_the_event_loop(setup):
    """A switch that waits (for reads in the region in force, or a slow mask) holds no other
    request up."""
    import threading

    srv, client, _ = setup
    with client() as c:
        entered, release = threading.Event(), threading.Event()
        ocr = srv.state.ocr
        plain = ocr.set_region

        def slow(region):
            entered.set()
            assert release.wait(30)
            plain(region)

        ocr.set_region = slow
        answers, health = [], []
        change = threading.Thread(target=lambda: answers.append(
            c.put("/api/region", json={"region": "kr"}, params={"pretty": "false"})))
        change.start()
        try:
            assert entered.wait(30)
            probe = threading.Thread(target=lambda: health.append(q(c, "/api/health")))
            probe.start()
            probe.join(30)  # returns at once unless the loop waits for the switch
            assert health and health[0].status_code == 200
        finally:
            release.set()
            change.join(30)
        assert answers[0].json()["current_region"] == "kr"


@pytest.mark.parametrize("body, status, detail", [
    ({}, 400, "Missing 'region' field"),
    ({"region": None}, 400, "Missing 'region' field"),
    ({"region": 0}, 400, "Missing 'region' field"),
    ({"region": ""}, 400, "Missing 'region' field"),
    # a region of the loaded model's own is accepted, and its failure is reported
    ({"region": "boom"}, 400, "Failed to set region 'boom': broken region table"),
])
def test_region_change_refusals(setup, body, status, detail):
    from fakes.app_support import FakeOcr

    srv, client, _ = setup
    with client() as c:
        srv.state.ocr = FakeOcr(regions=("de", "kr", "boom"))
        r = c.put("/api/region", json=body)
        assert (r.status_code, r.json()["detail"]) == (status, detail)
        assert srv.state.default_region == "univ"


def test_region_change_without_recogniser_and_with_bad_json(setup):
    srv, client, _ = setup
    with client() as c:
        srv.state.ocr = None
        assert c.put("/api/region", json={"region": "kr"}).status_code == 503
        assert c.put("/api/region", json={}).status_code == 400   # the 400 comes first
        r = c.put("/api/region", content=b"{not json")
        assert r.status_code == 400 and "not valid JSON" in r.json()["detail"]


# ---------------------------------------------------------------- model switch

def test_model_switch_reloads_with_the_new_names(setup):
    srv, client, loads = setup
    with client() as c:
        r = c.put("/api/models", json={"ocr_model": "int8"}, params={"pretty": "false"})
        assert r.json() == {"success": True, "detector_model": "640p_fp32", "ocr_model": "int8"}
    assert loads[-1]["ocr_model"] == "int8" and len(loads) == 2
    assert srv.state.model_reload_in_progress is False
    assert "Reloading models: det=640p_fp32, ocr=int8..." in [
        e["message"] for e in srv.state.log_queue]


def test_model_switch_keeps_serving_with_the_old_models_while_loading(setup, monkeypatch):
    srv, client, _ = setup
    seen = []
    with client() as c:
        old = (srv.state.detector, srv.state.ocr)
        real = srv.init_models

        def init_models(config):
            seen.append((srv.state.detector, srv.state.ocr))  # what a recognition finds now
            return real(config)

        monkeypatch.setattr(srv, "init_models", init_models)
        assert c.put("/api/models", json={"ocr_model": "int8"}).status_code == 200
    assert seen == [old]
    assert srv.state.detector is not old[0] and srv.state.ocr is not old[1]


@pytest.mark.parametrize("outcome, loaded_before, detail", [
    ([False, True], True, "Model reload failed -- reverted to previous models"),
    # the failed loads installed nothing: the models that served before are still there
    ([False, False], True, "Model reload failed -- reverted to previous models"),
    ([False, False], False, "Model reload failed, and the previous models could not be loaded "
                            "again: no models are loaded"),
])
def test_model_switch_failure_reverts_names_and_reports_truthfully(setup, monkeypatch, outcome,
                                                                  loaded_before, detail):
    srv, client, _ = setup
    with client() as c:
        if not loaded_before:
            srv.state.detector = None
        loads = install_fake_models(srv, monkeypatch, loads=list(outcome))
        r = c.put("/api/models", json={"detector_model": "320p_fp32"})
        assert (r.status_code, r.json()["detail"]) == (500, detail)
    assert [m["detector_model"] for m in loads] == ["320p_fp32", "640p_fp32"]
    assert srv.state.config["models"]["detector_model"] == "640p_fp32"
    assert srv.state.model_reload_in_progress is False


def test_model_switch_unexpected_error_restores_and_reports(setup, monkeypatch):
    srv, client, _ = setup
    with client() as c:
        calls = []

        def init_models(config):
            calls.append(config["models"]["ocr_model"])
            if len(calls) == 1:
                raise RuntimeError("disk on fire")
            return True

        monkeypatch.setattr(srv, "init_models", init_models)
        r = c.put("/api/models", json={"ocr_model": "int8"})
        assert (r.status_code, r.json()["detail"]) == (500, "Model reload error: disk on fire")
    assert calls == ["int8", "fp32"] and srv.state.model_reload_in_progress is False


@pytest.mark.parametrize("body, fragment", [
    ({}, "Provide 'detector_model' and/or 'ocr_model'"),
    ({"detector_model": None, "ocr_model": ""}, "Provide 'detector_model' and/or 'ocr_model'"),
    ({"detector_model": "../../etc/passwd"}, "Unknown detector model '../../etc/passwd'"),
    ({"ocr_model": "fp64"}, "Unknown OCR model 'fp64'"),
    ({"ocr_model": 5}, "Unknown OCR model '5'"),
    ([1, 2], "must be a JSON object"),
])
def test_model_switch_refuses_before_touching_the_models(setup, body, fragment):
    srv, client, loads = setup
    with client() as c:
        detector = srv.state.detector
        r = c.put("/api/models", json=body)
        assert r.status_code == 400 and fragment in r.json()["detail"]
        assert srv.state.detector is detector and len(loads) == 1


# ---------------------------------------------------------------- sign-in and dashboard

@pytest.mark.parametrize("headers, token, ok", [
    ({"X-ZV-ANPR": "1"}, "right", True),
    ({}, "right", False),
    ({"X-ZV-ANPR": "true"}, "right", False),
    ({"X-ZV-ANPR": "1"}, "wrong", False),
    ({"X-ZV-ANPR": "1"}, None, False),
])
def test_sign_in(setup, headers, token, ok):
    srv, client, _ = setup
    with client(host="0.0.0.0") as c:
        real = srv.state.api_token
        body = {} if token is None else {"token": real if token == "right" else "nope"}
        r = c.post("/api/login", json=body, headers=headers)
        if not ok:
            assert r.status_code == 401 and r.json() == {"detail": "Sign-in failed"}
            assert "set-cookie" not in r.headers
            return
        assert r.status_code == 200 and r.json() == {"success": True}
        cookie = r.headers["set-cookie"]
        assert cookie.startswith(f"zv_anpr_session={srv._session_value(real)};")
        for part in ("Max-Age=2592000", "HttpOnly", "Path=/", "SameSite=strict"):
            assert part in cookie
        assert "Secure" not in cookie
        # the cookie now opens the dashboard and the guarded API
        assert "needs a sign-in link" not in c.get("/").text
        assert q(c, "/api/region").status_code == 200


@pytest.mark.parametrize("content", [b"not json", b"[\"tok\"]", b"12345", b"null"])
def test_sign_in_with_odd_bodies_never_succeeds(setup, content):
    srv, client, _ = setup
    with client(host="0.0.0.0") as c:
        r = c.post("/api/login", content=content, headers={"X-ZV-ANPR": "1"})
        assert r.status_code == 401


def test_sign_in_compares_a_numeric_token_as_text(setup):
    srv, client, _ = setup
    with client(host="0.0.0.0") as c:
        srv.state.api_token = "12345678901234567890123456789012345"
        r = c.post("/api/login", content=b'{"token": 12345678901234567890123456789012345}',
                   headers={"X-ZV-ANPR": "1"})
        assert r.status_code == 200


def test_dashboard_needs_sign_in_off_loopback_but_not_on_it(setup):
    srv, client, _ = setup
    with client(host="0.0.0.0") as c:
        hint = c.get("/")
        assert hint.status_code == 200 and "needs a sign-in link" in hint.text
        page = c.get("/", headers={"X-ZV-ANPR-Token": srv.state.api_token})
        assert "needs a sign-in link" not in page.text
    with client() as c:
        assert "Zentrova ANPR" in c.get("/").text
        assert "needs a sign-in link" not in c.get("/").text


def test_dashboard_serves_the_page_file(setup):
    srv, client, _ = setup
    with client() as c:
        page = c.get("/").text
    assert 'id="upload"' in page and "<script" in page
    assert "http://" not in page and "https://" not in page   # works offline, no CDN


# ---------------------------------------------------------------- stored images

@pytest.fixture
def images(setup, tmp_path):
    srv, client, _ = setup
    c = client().__enter__()
    folder = tmp_path / "home" / "server" / "results" / "images"
    folder.mkdir(parents=True, exist_ok=True)
    db = srv.state.db
    stored = db.add_detection(["AB123"], [90.0], [[1, 2, 3, 4]], 0.1, 0.05, 0.05)
    taken_back = db.add_detection(["XY9"], [80.0], [[1, 2, 3, 4]], 0.1, 0.05, 0.05)
    assert (stored, taken_back) == (1, 2)
    db.delete_detection(taken_back)   # as when its images failed to save
    (folder / "1_thumb.jpg").write_bytes(b"thumb")
    (folder / "1_crop_0.jpg").write_bytes(b"crop")
    (folder / "2_full.jpg").write_bytes(b"half")   # what the failed write left
    (folder / "7_full.jpg").write_bytes(b"gone")   # no such detection
    (folder / "note.png").write_bytes(b"png!")
    (folder / "sub").mkdir()
    (tmp_path / "home" / "server" / "results" / "secret.txt").write_text("no")
    (folder / "link.jpg").symlink_to(tmp_path / "home" / "server" / "results" / "secret.txt")
    yield srv, c, folder
    c.__exit__(None, None, None)


@pytest.mark.parametrize("name, status, body", [
    ("1_thumb.jpg", 200, b"thumb"),
    ("1_crop_0.jpg", 200, b"crop"),
    ("2_full.jpg", 404, None),               # its detection was taken back
    ("7_full.jpg", 404, None),               # never stored
    ("note.png", 200, b"png!"),              # served as JPEG whatever it is
    ("missing.jpg", 404, None),
    ("sub", 404, None),                      # a folder, not a file
    ("link.jpg", 404, None),                 # links could lead outside
    # the client or the router may settle these before the handler; nothing is served either way
    ("..", 404, "any"), (".", 404, "any"), ("..%2Fsecret.txt", 404, "any"),
    ("%2E%2E", 404, None),                   # reaches the handler as ".."
])
def test_stored_images(images, name, status, body):
    srv, c, _ = images
    r = c.get(f"/api/images/{name}", params={"pretty": "false"})
    assert r.status_code == status
    if body == "any":
        assert r.headers["content-type"] == "application/json"
    elif body is None:
        assert r.json() == {"detail": "Image not found"}
    else:
        assert r.content == body and r.headers["content-type"] == "image/jpeg"


def test_images_before_start_up_are_not_configured(setup):
    srv, client, _ = setup
    c = client()   # no lifespan: no results directory
    r = c.get("/api/images/1_full.jpg")
    assert (r.status_code, r.json()["detail"]) == (404, "Image storage not configured")


def test_network_bound_server_asks_for_the_token(setup):
    srv, client, _ = setup
    with client(host="0.0.0.0") as c:
        assert c.get("/api/regions").status_code == 401
        assert c.post("/api/anpr", files={"image": ("a.jpg", b"x")}).status_code == 401
        token = {"Authorization": f"Bearer {srv.state.api_token}"}
        assert c.get("/api/regions", headers=token).status_code == 200
