import pytest

from fakes.app_state import log_lines
from fakes import server_engine as fe


@pytest.fixture
def fakes(srv, monkeypatch):
    fe.install(monkeypatch)
    for var in ("ZENTROVA_MMC_USER", "ZENTROVA_MMC_KEY", "ZENTROVA_MMC_SIGNATURE"):
        monkeypatch.delenv(var, raising=False)
    return srv


def test_init_models_builds_both_and_sets_up_the_back_end(fakes, monkeypatch):
    srv = fakes
    seen = []
    monkeypatch.setattr(srv, "_init_mmc", lambda config, creds: seen.append((config, creds)))
    monkeypatch.setenv("ZENTROVA_MMC_USER", "user")
    monkeypatch.setenv("ZENTROVA_MMC_KEY", "key")
    config = fe.models_config(confidence=0.4, region="kr", backend="cpu")
    assert srv.init_models(config) is True
    s = srv.state
    assert isinstance(s.detector, fe.FakeDetector) and isinstance(s.ocr, fe.FakeRecogniser)
    assert (s.detector.name, s.detector.backend, s.detector.conf_thres, s.detector.iou_thres) == (
        "640p_fp32", "cpu", 0.4, 0.5)
    assert (s.ocr.name, s.ocr.current_region, s.ocr.backend) == ("fp32", "korea", "cpu")
    assert s.default_region == "kr" and s.ocr_cache == {"kr": s.ocr}
    assert (s.mmc_user_id, s.mmc_key, s.mmc_signature) == ("user", "key", "")
    assert seen == [(config, {"username": "user", "serial_key": "key", "signature": ""})]
    assert log_lines(srv) == [
        "Loading detector v17 (640p_fp32, backend=cpu)...",
        "Loading OCR v17 (fp32, region=kr, backend=cpu)...",
        "Models loaded successfully!",
    ]


def test_removed_versions_fail_and_leave_models(fakes):
    srv = fakes
    srv.state.detector, srv.state.ocr = "old-det", "old-ocr"
    assert srv.init_models(fe.models_config(detector_version="v16")) is False
    assert (srv.state.detector, srv.state.ocr) == ("old-det", "old-ocr")
    assert log_lines(srv)[2:] == [
        "Failed to load models: Removed in zentrova-anpr 4.0: v16/v17 models. "
        "Set detector_version and ocr_version to v17."]
    assert srv.state.log_queue[-1]["level"] == "error"


def test_recogniser_failure_installs_neither_model(fakes, monkeypatch):
    """Both models are built before either is installed: recognitions keep a matching pair."""
    import zentrova_anpr

    srv = fakes
    srv.state.detector, srv.state.ocr = "old-det", "old-ocr"

    def broken(*a, **k):
        raise RuntimeError("no model bytes")

    monkeypatch.setitem(vars(zentrova_anpr), "zv_anpr_ocr_v17", broken)
    assert srv.init_models(fe.models_config()) is False
    assert (srv.state.detector, srv.state.ocr) == ("old-det", "old-ocr")
    assert log_lines(srv)[-1] == "Failed to load models: no model bytes"


@pytest.mark.parametrize("config", [{}, {"models": {"detector_version": "v17"}}])
def test_missing_required_configuration_raises(fakes, config):
    with pytest.raises(KeyError):
        fakes.init_models(config)


def test_missing_confidence_is_a_logged_failure(fakes):
    config = fe.models_config()
    del config["models"]["confidence"]
    assert fakes.init_models(config) is False
    assert log_lines(fakes)[-1].startswith("Failed to load models: ")


@pytest.fixture
def on_korea(fakes):
    fakes.state.ocr = fe.FakeRecogniser("fp32", "korea")
    return fakes


@pytest.mark.parametrize("region, calls, after", [
    (None, [], "korea"),
    ("", [], "korea"),
    ("KOREA", [], "korea"),
    ("korea ", [], "korea"),
    ("kr", ["kr"], "korea"),
    (" EUP ", [" EUP "], "euplus"),
])
def test_get_ocr_for_region(on_korea, region, calls, after):
    ocr = on_korea.state.ocr
    assert on_korea._get_ocr_for_region(region) is ocr
    assert ocr.set_region_calls == calls and ocr.current_region == after


def test_alias_already_installed_is_not_switched_again(on_korea):
    ocr = on_korea.state.ocr
    for _ in range(3):
        on_korea._get_ocr_for_region("eup")
    assert ocr.set_region_calls == ["eup"] and ocr.current_region == "euplus"


def test_region_switch_lasts_and_errors_release_the_lock(on_korea):
    srv = on_korea
    ocr = srv.state.ocr
    srv._get_ocr_for_region("eup")
    assert srv._get_ocr_for_region(None) is ocr and ocr.current_region == "euplus"
    with pytest.raises(TypeError):
        srv._get_ocr_for_region(42)
    assert srv._ocr_cache_lock.acquire(blocking=False)
    srv._ocr_cache_lock.release()
    # the gate recovers after a failed switch
    srv._get_ocr_for_region("kr")
    assert ocr.current_region == "korea"


def test_no_recogniser(fakes):
    assert fakes._get_ocr_for_region("univ") is None
    with pytest.raises(AttributeError):
        fakes._get_ocr_for_region("kr")


# ------------------------------------------------------------------ vehicle-attribute back-end

def _mmc(**section):
    return {"mmc": section}


CREDS = {"username": "u", "serial_key": "k", "signature": ""}


@pytest.mark.parametrize("section, kind, stored", [
    ({"backend": "Local"}, "local", "local"),
    ({}, "cloud", "cloud"),
    ({"backend": ""}, "cloud", "cloud"),
    ({"backend": None}, "cloud", "cloud"),
    ({"backend": "gpu"}, "cloud", "gpu"),
])
def test_back_end_choice(fakes, section, kind, stored):
    fakes._init_mmc(_mmc(**section), CREDS)
    s = fakes.state
    assert s.mmc_backend == stored
    expected = fe.FakeLocalRunner if kind == "local" else fe.FakeCloudClient
    assert isinstance(s.mmc, expected)
    line = ("MMC local (on-device VLM) enrichment enabled" if kind == "local"
            else "MMC cloud enrichment enabled")
    assert log_lines(fakes, "success") == [line]


def test_missing_section_builds_the_cloud_client(fakes):
    fakes._init_mmc({}, CREDS)
    client = fakes.state.mmc
    assert client.args == ("u", "k", "", "")
    assert fakes.state.mmc_usage_url == "https://mmc.example/v1/mmc/usage"


@pytest.mark.parametrize("url, usage", [
    ("https://mmc.example/v1/mmc/anpr", "https://mmc.example/v1/mmc/usage"),
    ("http://h:9/api/v1/x/v1/y", "http://h:9/api/v1/mmc/usage"),
    ("http://h:9/recognise", "http://h:9/recognise/v1/mmc/usage"),
])
def test_usage_address(fakes, url, usage):
    fe.FakeCloudClient.url = url
    fakes._init_mmc(_mmc(api_secret="sec"), CREDS)
    assert fakes.state.mmc_usage_url == usage
    assert fakes.state.mmc.args[3] == "sec"


def test_cloud_without_endpoint_keeps_usage_address(fakes):
    fakes.state.mmc_usage_url = "http://before/v1/mmc/usage"
    fe.FakeCloudClient.url = ""
    fakes._init_mmc({}, CREDS)
    assert fakes.state.mmc_usage_url == "http://before/v1/mmc/usage"


def test_cloud_refusal_is_a_warning(fakes):
    fakes.state.mmc = "old"
    fakes._init_mmc({}, {"username": "", "serial_key": "", "signature": ""})
    assert fakes.state.mmc is None
    assert fakes.state.log_queue[-1]["message"] == "MMC client init failed: Invalid credentials"
    assert fakes.state.log_queue[-1]["level"] == "warning"


def test_local_keywords(fakes):
    local = {"model_path": "", "server_url": "http://127.0.0.1:1", "n_gpu_layers": None,
             "ctx": 2048, "allow_download": False}
    fakes._init_mmc(_mmc(backend="local", local=local), CREDS)
    kwargs = fakes.state.mmc.kwargs
    assert list(kwargs) == ["model_path", "mmproj_path", "server_url", "n_gpu_layers", "ctx",
                            "mmc_expand", "target_long", "hf_endpoint", "allow_download"]
    assert kwargs == {"model_path": None, "mmproj_path": None, "server_url": "http://127.0.0.1:1",
                      "n_gpu_layers": None, "ctx": 2048, "mmc_expand": 12.0, "target_long": 1280,
                      "hf_endpoint": None, "allow_download": False}
    assert log_lines(fakes) == ["Loading local MMC model (Qwen3-VL)... this may take a moment",
                                "MMC local (on-device VLM) enrichment enabled"]


@pytest.mark.parametrize("module_value", [None, "missing"])
def test_local_module_unavailable(fakes, monkeypatch, module_value):
    import zentrova_anpr

    if module_value is None:
        monkeypatch.setitem(vars(zentrova_anpr), "zv_anpr_mmc_local", None)
    else:
        monkeypatch.delitem(vars(zentrova_anpr), "zv_anpr_mmc_local")
        monkeypatch.setitem(zentrova_anpr._EXPORTS, "zv_anpr_mmc_local", "no_such_module_here")
    fakes._init_mmc(_mmc(backend="local"), CREDS)
    assert fakes.state.mmc is None
    assert fakes.state.log_queue[-1]["message"] == (
        "Local MMC init failed: local MMC module unavailable (run: zv-anpr mmc-setup)")
    assert fakes.state.log_queue[-1]["level"] == "error"


def test_disabled_after_local_stops_the_runner(fakes):
    fakes._init_mmc(_mmc(backend="local"), CREDS)
    runner = fakes.state.mmc
    fakes._init_mmc(_mmc(enabled=False, backend="cloud"), CREDS)
    assert runner.closed and fakes.state.mmc is None and fakes.state.mmc_backend == "local"
    assert log_lines(fakes)[-1] == "MMC disabled by config"


def test_release_ignores_close_errors(fakes):
    class Bad:
        def close(self):
            raise OSError("stuck")

    fakes.state.mmc = Bad()
    fakes._release_mmc()
    assert fakes.state.mmc is None
    fakes.state.mmc = object()  # no close at all
    fakes._release_mmc()
    assert fakes.state.mmc is None


def test_section_that_is_not_a_mapping_raises(fakes):
    with pytest.raises(AttributeError):
        fakes._init_mmc({"mmc": "local"}, CREDS)
    # and the set-up lock was let go
    fakes._init_mmc({}, CREDS)


def test_concurrent_set_ups_never_run_two_local_runners(fakes):
    import threading

    fe.FakeLocalRunner.delay = 0.05
    config = _mmc(backend="local")
    threads = [threading.Thread(target=fakes._init_mmc, args=(config, CREDS)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert fe.FakeLocalRunner.peak == 1
    assert fe.FakeLocalRunner.live == 1 and fakes.state.mmc is fe.FakeLocalRunner.built[-1]


def test_init_models_reports_an_escaping_set_up_error(fakes):
    config = fe.models_config()
    config["mmc"] = ["not", "a", "mapping"]
    assert fakes.init_models(config) is False
    assert fakes.state.detector is not None and fakes.state.ocr is not None
    assert log_lines(fakes)[-1].startswith("Failed to load models: ")
