"""What each tool does against the running server: detection from Base64, regions, status and
history, and the compact detection record."""
import asyncio
import base64
import json
import threading
import time

import pytest

import zentrova_anpr
from fakes.app_support import FakeDetector, FakeOcr, FakeProcess, jpeg, plate, result
from fakes.mcp_calls import answer_of, call, call_async, call_raw

IMAGE = jpeg((64, 48))
B64 = base64.b64encode(IMAGE).decode("ascii")


@pytest.fixture
def process(srv, monkeypatch):
    fake = FakeProcess(result([plate("AB123", 97.456, (10, 20, 110, 60), 91)]))
    monkeypatch.setattr(srv, "process_image", fake)
    return fake


# ---------------------------------------------------------------- detect_plate

def test_detect_plate_runs_one_recognition_and_answers_the_summary(tool_server, process):
    answer = call(tool_server, "detect_plate", {"image_base64": B64})
    assert answer == {
        "plates": [{"plate_text": "AB123", "confidence": 97.46, "detection_confidence": 91,
                    "bbox": [10, 20, 110, 60]}],
        "count": 1, "processing_time_ms": 123.4, "detector_time_ms": 50.0, "ocr_time_ms": 45.6,
    }
    assert list(answer) == ["plates", "count", "processing_time_ms", "detector_time_ms",
                            "ocr_time_ms"]
    # The image as sent, from the agent's address, with the function's own defaults.
    assert process.calls == [(IMAGE, "mcp-agent", None, 0, True, None)]


@pytest.mark.parametrize("encoded", [
    B64[:40] + "\n" + B64[40:] + "\n",          # wrapped lines
    " ".join(B64[i:i + 16] for i in range(0, len(B64), 16)),
    B64[:10] + "*!" + B64[10:],                 # characters outside the alphabet are skipped
])
def test_detect_plate_reads_base64_leniently(tool_server, process, encoded):
    call(tool_server, "detect_plate", {"image_base64": encoded})
    assert process.calls[0][0] == IMAGE


@pytest.mark.parametrize("arguments, error", [
    ({}, "image_base64 is required"),
    ({"image_url": "http://x/y.jpg"}, "image_base64 is required"),
    ({"image_base64": None}, "image_base64 is required"),
    ({"image_base64": B64, "region": 7}, "region must be a string"),
    ({"image_base64": "QUJDRA"}, "Incorrect padding"),
    ({"image_base64": "QUJDR"}, "Invalid base64-encoded string: number of data characters (5) "
                                "cannot be 1 more than a multiple of 4"),
    ({"image_base64": 5}, "image_base64 must be a string"),
])
def test_detect_plate_argument_errors(tool_server, process, arguments, error):
    result = call_raw(tool_server, "detect_plate", arguments)
    assert result.is_error is True and answer_of(result) == {"error": error}
    assert process.calls == []


@pytest.mark.parametrize("arguments, region", [
    ({"region": "korea"}, "korea"),
    ({"region": "univ"}, "univ"),
    ({"region": "  "}, None),
    ({"region": None}, None),
    ({}, None),
])
def test_region_hint_is_passed_on_when_given(tool_server, process, arguments, region):
    call(tool_server, "detect_plate", {"image_base64": B64, **arguments})
    assert process.calls[0][2] == region


UNSUPPORTED = ("Unsupported region '{}'. Use a 2-letter country code (de, kr, us...), country "
               "name (germany, korea...), or region (eu, na, kr, cn, jp, univ).")


@pytest.mark.parametrize("tool, image", [("detect_plate", {"image_base64": B64}),
                                         ("detect_plate_url", {"image_url": "http://x/y.jpg"})])
@pytest.mark.parametrize("region", ["mars", " xx", "Türkiye"])
def test_an_unknown_region_is_an_error_answer_before_any_work(tool_server, process, tool, image,
                                                              region):
    result = call_raw(tool_server, tool, {**image, "region": region})
    assert result.is_error is True
    assert answer_of(result) == {"error": UNSUPPORTED.format(region)}
    assert process.calls == []


@pytest.mark.parametrize("region", ["br", "Brazil", "sa_group", "EU+", "eude", "Hong Kong"])
def test_every_listed_region_name_is_taken(tool_server, process, region):
    call(tool_server, "detect_plate", {"image_base64": B64, "region": region})
    assert process.calls[0][2] == region


@pytest.mark.parametrize("encoded", [
    "data:image/jpeg;base64," + B64,
    "DATA:image/png;BASE64," + B64,
    "  data:image/jpeg;name=car.jpg;base64," + B64[:30] + "\n" + B64[30:],
    "data:;base64," + B64,
])
def test_detect_plate_takes_a_data_url(tool_server, process, encoded):
    result = call_raw(tool_server, "detect_plate", {"image_base64": encoded})
    assert result.is_error is False
    assert process.calls[0][0] == IMAGE


@pytest.mark.parametrize("encoded", ["data:image/jpeg," + B64, "data:image/jpeg;base64"])
def test_a_data_url_without_base64_data_is_an_error_answer(tool_server, process, encoded):
    result = call_raw(tool_server, "detect_plate", {"image_base64": encoded})
    assert result.is_error is True
    assert answer_of(result) == {"error": "image_base64 is a data URL without base64 data"}
    assert process.calls == []


def test_detect_plate_without_models_is_an_error_answer(tool_server, srv):
    # The real recognition step refuses when the models are not loaded.
    answer = call(tool_server, "detect_plate", {"image_base64": B64})
    assert set(answer) == {"error"}
    assert answer["error"].startswith("503")
    assert srv.state.request_count == 0


def test_detect_plate_with_an_unreadable_image_is_an_error_answer(tool_server, srv):
    srv.state.detector, srv.state.ocr = FakeDetector(), FakeOcr()
    answer = call(tool_server, "detect_plate",
                  {"image_base64": base64.b64encode(b"not an image").decode()})
    assert answer["error"] == "not a recognised image format"


def test_detection_runs_on_the_servers_worker_pool(tool_server, process, srv, monkeypatch):
    """The loop is never held by a recognition: it runs where REST recognitions run."""
    from concurrent.futures import ThreadPoolExecutor

    pool = ThreadPoolExecutor(1, thread_name_prefix="recognition-pool")
    monkeypatch.setattr(srv, "executor", pool)

    async def scenario():
        return await call_async(tool_server, "detect_plate", {"image_base64": B64})

    try:
        asyncio.run(scenario())
    finally:
        pool.shutdown()
    assert len(process.threads) == 1 and process.threads[0].startswith("recognition-pool")


def test_each_detection_is_stored_in_history_like_an_http_request(tool_server, srv, monkeypatch,
                                                                   tmp_path):
    from zentrova_anpr.zentrova_anpr_server_db import ANPRDatabase

    srv.state.db = ANPRDatabase(str(tmp_path / "history.db"))
    (tmp_path / "results" / "images").mkdir(parents=True)
    srv.state.results_dir = str(tmp_path / "results")
    srv.state.detector, srv.state.ocr = FakeDetector(), FakeOcr()
    reads = iter(["KA01AB1234", "ZZ999"])

    def pipeline(detector, ocr, bgr, mmc=None):
        return {"results": [{"ocr": next(reads), "ocr_conf": 88.8, "ltrb": [1, 2, 30, 12],
                             "ltrb_conf": 90}], "ltrb_proc_sec": 0.01, "ocr_proc_sec": 0.02}

    monkeypatch.setattr(zentrova_anpr, "zentrova_anpr_from_cv2", pipeline, raising=False)
    first = call(tool_server, "detect_plate", {"image_base64": B64})
    second = call(tool_server, "detect_plate", {"image_base64": B64})
    assert [first["plates"][0]["plate_text"], second["plates"][0]["plate_text"]] == \
        ["KA01AB1234", "ZZ999"]
    assert (first["detector_time_ms"], first["ocr_time_ms"]) == (10.0, 20.0)
    assert srv.state.request_count == 2

    rows = call(tool_server, "get_history", {})
    assert [r["plates"] for r in rows] == [["ZZ999"], ["KA01AB1234"]]
    assert call(tool_server, "get_history", {"limit": 1})[0]["plates"] == ["ZZ999"]


# ---------------------------------------------------------------- the detection record

@pytest.mark.parametrize("res, expected", [
    # No plates: an empty list and the times.
    ({"results": [], "processing_sec": 0.2, "detector_sec": 0.1, "ocr_sec": 0},
     {"plates": [], "count": 0, "processing_time_ms": 200.0, "detector_time_ms": 100.0,
      "ocr_time_ms": 0}),
    # Missing keys count as nothing.
    ({}, {"plates": [], "count": 0, "processing_time_ms": 0, "detector_time_ms": 0,
          "ocr_time_ms": 0}),
    ({"results": [], "processing_sec": 0.0004}, {"plates": [], "count": 0,
     "processing_time_ms": 0.4, "detector_time_ms": 0, "ocr_time_ms": 0}),
    # Rounding ties go to even, as the host runtime rounds.
    ({"results": [plate("X1", 50.125, (1.25, 2.35, 3.0, 4), 88.885)]},
     {"plates": [{"plate_text": "X1", "confidence": 50.12, "detection_confidence": 88.89,
                  "bbox": [1.2, 2.4, 3.0, 4]}], "count": 1, "processing_time_ms": 0,
      "detector_time_ms": 0, "ocr_time_ms": 0}),
])
def test_format_detection(mcp_mod, res, expected):
    out = mcp_mod._format_detection(res)
    assert out == expected
    assert list(out) == list(expected)
    # Whole numbers stay integers, fractions stay floats.
    assert [type(v) for v in out.values()] == [type(v) for v in expected.values()]
    for got, want in zip(out["plates"], expected["plates"]):
        assert [type(v) for v in got["bbox"]] == [type(v) for v in want["bbox"]]
        assert type(got["detection_confidence"]) is type(want["detection_confidence"])


def test_format_detection_keeps_many_plates_in_order(mcp_mod):
    plates = [plate(f"P{i}", 90 + i, (i, i, i + 5, i + 5), 80 + i) for i in range(4)]
    out = mcp_mod._format_detection(result(plates))
    assert [p["plate_text"] for p in out["plates"]] == ["P0", "P1", "P2", "P3"]
    assert out["count"] == 4


@pytest.mark.parametrize("missing", ["ocr", "ocr_conf", "ltrb_conf", "ltrb"])
def test_format_detection_needs_every_plate_key(tool_server, srv, monkeypatch, missing):
    entry = plate()
    del entry[missing]
    monkeypatch.setattr(srv, "process_image", FakeProcess(result([entry])))
    assert call(tool_server, "detect_plate", {"image_base64": B64}) == {
        "error": f"{missing} is missing"}


# ---------------------------------------------------------------- list_regions

MAJOR = ["euplus", "na", "korea", "china", "japan", "univ"]


GROUPS = ["univ", "euplus", "eu", "exussr", "asia", "africa", "oceania", "na", "korea", "china",
          "japan"]


@pytest.mark.parametrize("ocr, model_regions", [
    (None, []),
    (FakeOcr(regions=("eude", "southamericabr")), ["eude", "southamericabr", "univ"]),
])
def test_list_regions_answers_every_name_the_server_accepts(tool_server, srv, ocr, model_regions):
    from zentrova_anpr.zentrova_anpr_r_v17 import REGION_MAPPING

    srv.state.ocr = ocr
    answer = call(tool_server, "list_regions", {"anything": 1})
    assert list(answer) == ["major_regions", "country_codes", "region_groups", "model_regions"]
    assert answer["major_regions"] == MAJOR
    # the same alias table as /api/regions, in its order: codes, country names and groups
    assert list(answer["country_codes"].items()) == list(REGION_MAPPING.items())
    assert answer["country_codes"]["br"] == "southamericabr"
    assert answer["region_groups"] == GROUPS
    assert answer["model_regions"] == model_regions


# ---------------------------------------------------------------- server_status

class FakeMonitor:
    def __init__(self):
        self.checks = 0

    def check(self):
        self.checks += 1
        return {"healthy": True, "checks": self.checks, "memory_mb": 12.5}


def test_server_status_reads_the_state(tool_server, srv):
    srv.state.start_time = time.time() - 100
    srv.state.request_count = 12
    srv.state.error_count = 3
    srv.state.detector = FakeDetector()
    srv.state.config = {"models": {"detector_version": "v17", "ocr_version": "v17", "region": "kr"}}
    answer = call(tool_server, "server_status", {})
    uptime = answer.pop("uptime_seconds")
    assert 100 <= uptime < 110 and round(uptime, 2) == uptime
    assert answer == {"status": "online", "sdk_version": zentrova_anpr.__version__,
                      "models_loaded": True, "requests_served": 12, "errors": 3,
                      "detector_version": "v17", "ocr_version": "v17", "region": "kr"}


@pytest.mark.parametrize("config, shown", [
    ({"models": {"ocr_version": "v18"}}, ["?", "v18", "?"]),
    ({"server": {}}, ["?", "?", "?"]),
    ({"models": None}, ["?", "?", "?"]),
    (None, ["?", "?", "?"]),
])
def test_server_status_marks_missing_model_settings(tool_server, srv, config, shown):
    srv.state.config = config
    answer = call(tool_server, "server_status", {})
    assert [answer[k] for k in ("detector_version", "ocr_version", "region")] == shown
    assert answer["models_loaded"] is False


def test_server_status_carries_the_health_report_only_with_a_monitor(tool_server, srv, monkeypatch):
    assert "health" not in call(tool_server, "server_status", {})
    monitor = FakeMonitor()
    monkeypatch.setattr(srv, "health_monitor", monitor)
    answer = call(tool_server, "server_status", {})
    assert list(answer)[-1] == "health"
    assert answer["health"] == {"healthy": True, "checks": 1, "memory_mb": 12.5}


def test_server_status_without_a_package_version(tool_server, monkeypatch):
    monkeypatch.delattr(zentrova_anpr, "__version__")
    assert call(tool_server, "server_status", {})["sdk_version"] == "unknown"


def test_tools_see_the_server_objects_of_the_moment(tool_server, srv, monkeypatch):
    # The server object was built before these were replaced.
    fresh = srv.ServerState()
    fresh.request_count = 41
    monkeypatch.setattr(srv, "state", fresh)
    assert call(tool_server, "server_status", {})["requests_served"] == 41
    monkeypatch.setattr(srv, "process_image", FakeProcess(result([])))
    assert call(tool_server, "detect_plate", {"image_base64": B64})["count"] == 0


# ---------------------------------------------------------------- get_history

class FakeDb:
    def __init__(self, rows=None, error=None):
        self.rows = rows if rows is not None else [{"id": 2}, {"id": 1}]
        self.error = error
        self.calls = []

    def get_history(self, **kwargs):
        self.calls.append(kwargs)
        self.thread = threading.current_thread()
        if self.error:
            raise self.error
        return self.rows


def test_get_history_without_a_database_is_empty(tool_server):
    assert call(tool_server, "get_history", {"limit": 5}) == []


@pytest.mark.parametrize("arguments, asked", [
    ({}, 20),
    ({"limit": None}, 20),
    ({"limit": 3}, 3),
    ({"limit": "3"}, 3), ({"limit": " 12 "}, 12), ({"limit": 7.0}, 7),  # converted
    ({"limit": 5000}, 1000), ({"limit": 10 ** 30}, 1000),              # clamped
    ({"limit": 0}, 1), ({"limit": -1}, 1), ({"limit": "-5"}, 1),
])
def test_get_history_hands_the_limit_to_the_database(tool_server, srv, arguments, asked):
    srv.state.db = FakeDb()
    assert call(tool_server, "get_history", arguments) == [{"id": 2}, {"id": 1}]
    assert srv.state.db.calls == [{"limit": asked}]


def test_get_history_reads_off_the_event_loop(tool_server, srv):
    srv.state.db = FakeDb()
    call(tool_server, "get_history", {})
    assert srv.state.db.thread is not threading.main_thread()


@pytest.mark.parametrize("limit", ["many", 2.5, True, "", "1e3", float("inf"), [5]])
def test_get_history_refuses_a_limit_that_is_no_integer(tool_server, srv, limit):
    srv.state.db = FakeDb()
    result = call_raw(tool_server, "get_history", {"limit": limit})
    assert result.is_error is True and answer_of(result) == {"error": "limit must be an integer"}
    assert srv.state.db.calls == []


def test_get_history_answers_nan_and_infinity_of_old_rows_as_null(tool_server, srv):
    nan, inf = float("nan"), float("inf")
    srv.state.db = FakeDb(rows=[{"id": 1, "confidences": [nan, 90.5], "processing_time": -inf,
                                 "mmc_data": {"per_plate": [{"mmc_make_conf": inf}]}}])
    text = call_raw(tool_server, "get_history", {}).content[0].text
    assert "NaN" not in text and "Infinity" not in text
    assert json.loads(text) == [{"id": 1, "confidences": [None, 90.5], "processing_time": None,
                                 "mmc_data": {"per_plate": [{"mmc_make_conf": None}]}}]


def test_get_history_database_failure_is_an_error_answer(tool_server, srv):
    srv.state.db = FakeDb(error=RuntimeError("database is locked"))
    assert call(tool_server, "get_history", {}) == {"error": "database is locked"}


def test_get_history_limits_follow_the_database_rules(tool_server, srv, tmp_path):
    from zentrova_anpr.zentrova_anpr_server_db import ANPRDatabase

    db = ANPRDatabase(str(tmp_path / "h.db"))
    for i in range(25):
        db.add_detection([f"P{i}"], [90.0], [[0, 0, 5, 5]], processing_time=0.1,
                         detector_time=0.05, ocr_time=0.05)
    srv.state.db = db
    assert len(call(tool_server, "get_history", {})) == 20
    # a limit below one answers one row, never the whole history
    assert len(call(tool_server, "get_history", {"limit": 0})) == 1
    assert len(call(tool_server, "get_history", {"limit": -1})) == 1
