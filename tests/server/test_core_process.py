import io
import re
import threading
import time

import numpy as np
import pytest
from PIL import Image

from fakes.app_state import log_lines
from fakes import server_engine as fe
from fakes.odd_images import GREY8, broken_png, grey16_png


def _image_bytes(size=(640, 480), fmt="JPEG", color=(40, 90, 160)):
    img = Image.new("RGB", size, color)
    buf = io.BytesIO()
    img.save(buf, fmt)
    return buf.getvalue()


@pytest.fixture
def ready(srv, monkeypatch, tmp_path):
    calls = []
    fe.install(monkeypatch, pipeline_calls=calls)
    s = srv.state
    s.detector = fe.FakeDetector("640p_fp32")
    s.ocr = fe.FakeRecogniser("fp32", "univ")
    s.results_dir = str(tmp_path / "results")
    (tmp_path / "results").mkdir()
    s.db = fe.FakeDB(watchlist=[("AB-123", "stolen")])
    srv.pipeline_calls = calls
    return srv


def test_two_plates_stored_saved_and_alerted(ready, tmp_path):
    srv = ready
    srv.state.detector.plates = [([10, 20, 110, 60], "AB123", 91), ([300, 200, 400, 240], "XY9", 80)]
    buf = srv._EventBuffer()
    srv._sse_subscribers.append(buf)
    result = srv.process_image(_image_bytes(), "10.0.0.5", None, 0, True, "cam-1")
    assert list(result) == ["detection_id", "results", "processing_sec", "detector_sec", "ocr_sec",
                            "watchlist_hits", "image_paths"]
    db = srv.state.db
    assert result["detection_id"] == 1 and list(db.rows) == [1]
    row = db.rows[1]
    assert row["plates"] == ["AB123@univ", "XY9@univ"]
    assert row["confidences"] == [88, 88]
    assert row["bboxes"] == [[10, 20, 110, 60], [300, 200, 400, 240]]
    assert row["detection_confidences"] == [91, 80]
    assert row["success"] is True and row["source"] == "cam-1"
    assert (row["detector_time"], row["ocr_time"]) == (0.012, 0.004) == (  # 0.0045 is stored just below the half
        result["detector_sec"], result["ocr_sec"])
    assert row["processing_time"] == result["processing_sec"] >= 0
    paths = result["image_paths"]
    assert paths == {"full": "1_full.jpg", "thumbnail": "1_thumb.jpg",
                     "crops": ["1_crop_0.jpg", "1_crop_1.jpg"]}
    images = tmp_path / "results" / "images"
    assert sorted(p.name for p in images.iterdir()) == [
        "1_crop_0.jpg", "1_crop_1.jpg", "1_full.jpg", "1_thumb.jpg"]
    assert Image.open(images / "1_thumb.jpg").size == (480, 360)
    assert (row["image_path"], row["thumbnail_path"]) == ("1_full.jpg", "1_thumb.jpg")
    assert result["watchlist_hits"] == [{"alert_id": 1, "plate": "AB123@univ",
                                         "watchlist_plate": "AB-123", "label": "stolen",
                                         "confidence": 88}]
    assert db.alerts == [{"plate": "AB123@univ", "label": "stolen", "detection_id": 1,
                          "confidence": 88}]
    assert srv.state.request_count == 1
    assert log_lines(srv)[0].startswith("10.0.0.5 - Detected: AB123@univ, XY9@univ (")
    assert log_lines(srv)[1] == "WATCHLIST ALERT: 'AB123@univ' matches 'AB-123' [stolen]"
    events = [buf.pop() for _ in range(len(buf))]
    assert [e["level"] for e in events] == ["success", "warning", "alert"]
    assert events[2]["alert"] == result["watchlist_hits"][0] and events[2]["detection_id"] == 1
    assert "update_mmc_data" not in db.calls


def test_pipeline_gets_a_contiguous_bgr_array(ready):
    srv = ready
    srv.process_image(_image_bytes((8, 6), "PNG", (255, 10, 0)))
    call = srv.pipeline_calls[-1]
    assert call["shape"] == (6, 8, 3) and call["flags"] is True
    assert call["pixel"] == [0, 10, 255]
    assert call["detector"] is srv.state.detector and call["mmc"] is None


@pytest.mark.parametrize("missing", ["detector", "ocr"])
def test_refused_without_models(ready, missing):
    from fastapi import HTTPException

    setattr(ready.state, missing, None)
    with pytest.raises(HTTPException) as err:
        ready.process_image(b"not even looked at")
    assert (err.value.status_code, err.value.detail) == (503, "Models not loaded.")
    assert ready.state.request_count == 0 and log_lines(ready) == []


def test_undecodable_bytes_fail_before_anything_is_stored(ready):
    from PIL import UnidentifiedImageError

    for data in (b"", b"garbage"):
        with pytest.raises(UnidentifiedImageError) as err:
            ready.process_image(data, "x", "kr")
        # the message names the problem, not the library's buffer object
        assert str(err.value) == "not a recognised image format"
    assert ready.state.request_count == 0 and ready.state.db.calls == []
    assert ready.pipeline_calls == []


def test_a_broken_pixel_stream_fails_before_anything_is_stored(ready):
    with pytest.raises(OSError, match="data stream"):
        ready.process_image(broken_png(), "x")
    assert ready.state.request_count == 0 and ready.state.db.calls == []
    assert ready.pipeline_calls == []


def test_16_bit_grey_reaches_the_engine_scaled_not_clipped(ready):
    ready.process_image(grey16_png())
    image = ready.pipeline_calls[-1]["image"]
    assert image.shape == (1, len(GREY8), 3)
    assert image[0].tolist() == [[v, v, v] for v in GREY8]


def test_no_plates(ready, tmp_path):
    srv = ready
    srv.state.detector.plates = []
    result = srv.process_image(_image_bytes(), "1.2.3.4")
    row = srv.state.db.rows[1]
    assert row["plates"] == [] and row["success"] is False
    assert result["image_paths"]["crops"] == [] and result["watchlist_hits"] == []
    assert result["results"] == []
    entry = srv.state.log_queue[-1]
    assert entry["level"] == "warning"
    assert entry["message"].startswith("1.2.3.4 - No plates (") and entry["message"].endswith("s)")
    assert "check_watchlist" not in srv.state.db.calls


def test_store_false_counts_but_keeps_nothing(ready, tmp_path):
    srv = ready
    result = srv.process_image(_image_bytes(), "ip", None, 0, False, None)
    assert result["detection_id"] is None and result["image_paths"] == {}
    assert srv.state.db.calls == [] and srv.state.request_count == 1
    assert log_lines(srv) == []
    assert not (tmp_path / "results" / "images").exists()


def test_store_without_database(ready):
    srv = ready
    srv.state.db = None
    srv.state.mmc = fe.FakeBackEnd({"mmc_request_sec": 0.2, "mmc_error": "timeout"})
    result = srv.process_image(_image_bytes(), "ip", None, 1)
    assert result["detection_id"] is None and result["image_paths"] == {}
    assert result["mmc_request_sec"] == 0.2 and result["mmc_error"] == "timeout"
    assert log_lines(srv)[0].startswith("ip - Detected: ")


def test_vehicle_attributes_are_stored_per_plate(ready):
    srv = ready
    srv.state.detector.plates = [([10, 20, 110, 60], "AB123", 91), ([300, 200, 400, 240], "Q", 70)]
    srv.state.mmc = fe.FakeBackEnd({"mmc_request_id": "r1", "mmc_model_sec": 0.5,
                                    "mmc_calls_today": 3, "mmc_daily_limit": 100})
    result = srv.process_image(_image_bytes(), "ip", None, 1)
    assert list(result)[7:] == ["mmc_model_sec", "mmc_daily_limit", "mmc_calls_today",
                                "mmc_request_id"]
    data = srv.state.db.rows[1]["mmc_data"]
    assert data["meta"] == {"mmc_model_sec": 0.5, "mmc_daily_limit": 100, "mmc_calls_today": 3,
                            "mmc_request_id": "r1"}
    assert data["per_plate"] == [{"mmc_make": "Make", "mmc_color": "blue"}] * 2
    assert (srv.state.mmc_calls_today, srv.state.mmc_daily_limit) == (3, 100)
    assert log_lines(srv)[0].endswith("s) [MMC: 3/100]")


def test_non_finite_attribute_values_are_stored_and_answered_as_null(ready):
    srv = ready
    nan, inf = float("nan"), float("inf")
    srv.state.detector.plates = [([10, 20, 110, 60], "AB123", 91)]
    srv.state.mmc = fe.FakeBackEnd({"mmc_model_sec": nan, "mmc_request_sec": -inf},
                                   {"mmc_make": "Make", "mmc_make_conf": nan,
                                    "mmc_color_conf": inf, "mmc_type_conf": 0.5})
    result = srv.process_image(_image_bytes(), "ip", None, 1)
    data = srv.state.db.rows[1]["mmc_data"]
    assert data["meta"] == {"mmc_model_sec": None, "mmc_request_sec": None}
    assert data["per_plate"] == [{"mmc_make": "Make", "mmc_make_conf": None,
                                  "mmc_color_conf": None, "mmc_type_conf": 0.5}]
    assert result["mmc_model_sec"] is None and result["mmc_request_sec"] is None
    assert result["results"][0]["mmc_make_conf"] is None


@pytest.mark.parametrize("flag, back_end, reason", [
    (True, True, "MMC daily quota exhausted. Results returned without MMC. Quota resets daily."),
    (False, False,
     "MMC client not initialized (credentials issue). Results returned without MMC."),
])
def test_skipped_vehicle_attributes(ready, flag, back_end, reason):
    srv = ready
    srv.state.mmc_quota_exhausted = flag
    back = fe.FakeBackEnd({}) if back_end else None
    srv.state.mmc = back
    result = srv.process_image(_image_bytes(), "ip", None, 1)
    assert result["mmc_error"] == reason
    if back is not None:
        assert back.calls == 0
    assert srv.state.db.rows[1]["mmc_data"]["meta"] == {"mmc_error": reason}
    exhausted = [m for m in log_lines(srv) if m.startswith("MMC quota exhausted: ")]
    if flag:
        assert exhausted == ["MMC quota exhausted: " + reason +
                             ". /api/anpr/mmc calls will return errors until quota resets."]
    else:
        assert exhausted == [] and srv.state.mmc_quota_exhausted is False


def test_without_mmc_nothing_about_it(ready):
    srv = ready
    srv.state.mmc_quota_exhausted = True
    result = srv.process_image(_image_bytes())
    assert "mmc_error" not in result and len(result) == 7


@pytest.mark.parametrize("error, sets_flag", [
    ("Daily LIMIT reached", True), ("Quota gone", True), ("Connection failed: refused", False),
])
def test_quota_words_raise_the_flag(ready, error, sets_flag):
    srv = ready
    srv.state.mmc = fe.FakeBackEnd({"mmc_error": error})
    srv.process_image(_image_bytes(), "ip", None, 1)
    assert srv.state.mmc_quota_exhausted is sets_flag


@pytest.mark.parametrize("calls, limit, line", [
    (180, 200, "MMC quota warning: 180/200 (90%) -- 20 remaining"),
    (190, 200, "MMC quota critical: 190/200 (95%) -- 10 remaining"),
    (179, 200, None),
    (37, 40, "MMC quota warning: 37/40 (92%) -- 3 remaining"),
    (210, 200, "MMC quota critical: 210/200 (105%) -- 0 remaining"),
    (5, 0, None),
])
def test_quota_warnings(ready, calls, limit, line):
    srv = ready
    srv.state.mmc = fe.FakeBackEnd({"mmc_calls_today": calls, "mmc_daily_limit": limit})
    srv.process_image(_image_bytes(), "ip", None, 1, False)
    quota = [m for m in log_lines(srv) if m.startswith("MMC quota")]
    assert quota == ([line] if line else [])
    assert (srv.state.mmc_calls_today, srv.state.mmc_daily_limit) == (calls, limit)


@pytest.mark.parametrize("calls, limit", [
    (3, "100"), ("3", 100), (3, None), (3, float("nan")), (float("inf"), 100), (True, 100),
    (3, [100]),
])
def test_quota_counters_that_are_no_finite_numbers_keep_the_known_ones(ready, calls, limit):
    srv = ready
    srv.state.mmc_calls_today, srv.state.mmc_daily_limit = 7, 50
    srv.state.detector.plates = [([10, 20, 110, 60], "AB123", 91)]
    srv.state.mmc = fe.FakeBackEnd({"mmc_calls_today": calls, "mmc_daily_limit": limit})
    result = srv.process_image(_image_bytes(), "ip", None, 1)
    # the stored detection is answered as stored, and its watchlist hit is raised
    assert result["detection_id"] == 1 and list(srv.state.db.rows) == [1]
    assert [hit["plate"] for hit in result["watchlist_hits"]] == ["AB123@univ"]
    # the health and status answers keep computing with numbers
    assert (srv.state.mmc_calls_today, srv.state.mmc_daily_limit) == (7, 50)


def test_a_failing_step_after_the_commit_does_not_fail_the_stored_detection(ready):
    srv = ready

    class WatchlistDown(fe.FakeDB):
        def check_watchlist(self, plates):
            raise TypeError("unhashable type: 'list'")

    srv.state.db = WatchlistDown()
    srv.state.detector.plates = [([10, 20, 110, 60], "AB123", 91)]
    result = srv.process_image(_image_bytes(), "ip")
    assert result["detection_id"] == 1 and list(srv.state.db.rows) == [1]
    assert result["watchlist_hits"] == []
    assert "Watchlist check error: unhashable type: 'list'" in log_lines(srv, "warning")


def test_same_plate_twice_gives_two_alerts_with_the_first_confidence(ready):
    srv = ready
    srv.state.detector.plates = [([10, 20, 110, 60], "AB123", 91), ([300, 200, 400, 240], "AB123", 70)]

    original = srv.state.ocr.read
    confs = iter([77, 55])

    def pipeline(detector, ocr, image, mmc=None):
        return {"results": [{"ocr": "AB123", "ocr_conf": next(confs), "ltrb": list(b)}
                            for b, _, _ in detector.plates]}

    import zentrova_anpr
    vars(zentrova_anpr)["zentrova_anpr_from_cv2"] = pipeline
    result = srv.process_image(_image_bytes())
    assert [h["confidence"] for h in result["watchlist_hits"]] == [77, 77]
    assert len(srv.state.db.alerts) == 2
    assert srv.state.db.rows[1]["detection_confidences"] == [0, 0]
    assert original  # the recogniser was not needed


def test_missing_plate_keys_fail_the_pass(ready):
    import zentrova_anpr

    vars(zentrova_anpr)["zentrova_anpr_from_cv2"] = lambda *a: {"results": [{"ocr": "A"}]}
    with pytest.raises(KeyError):
        ready.process_image(_image_bytes())
    assert ready.state.request_count == 0


@pytest.mark.parametrize("source, cleaned", [
    ("  cam \t front\n door  ", "cam front door"),
    ("x" * 100, "x" * 64),
    (" \t\n", None), ("", None), (None, None), (0, None), (False, None),
    (42, "42"),
])
def test_clean_source(srv, source, cleaned):
    assert srv._clean_source(source) == cleaned


# ------------------------------------------------------------------ shared recogniser, many threads

def test_concurrent_regions_each_read_with_their_own(ready):
    srv = ready
    srv.state.db = None
    data = _image_bytes((64, 48))
    errors = []

    def worker(region, expected):
        for _ in range(200):
            text = srv.process_image(data, "t", region, 0, False)["results"][0]["ocr"]
            if text != f"AB123@{expected}":
                errors.append((region, text))

    threads = [threading.Thread(target=worker, args=("kr", "korea")),
               threading.Thread(target=worker, args=("de", "euplus"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert srv.state.request_count == 400


def test_request_without_region_reads_with_the_default(ready):
    srv = ready
    srv.state.default_region = "jp"
    data = _image_bytes((64, 48))
    assert srv.process_image(data, "t", "kr", 0, False)["results"][0]["ocr"] == "AB123@korea"
    assert srv.process_image(data, "t", None, 0, False)["results"][0]["ocr"] == "AB123@japan"
    assert srv.process_image(data, "t", "", 0, False)["results"][0]["ocr"] == "AB123@japan"


def test_reload_between_guard_and_read_keeps_the_snapshot(ready):
    import zentrova_anpr

    srv = ready
    real = vars(zentrova_anpr)["zentrova_anpr_from_cv2"]

    def emptying(detector, ocr, image, mmc=None):
        srv.state.detector = srv.state.ocr = None  # a reload drops the models meanwhile
        return real(detector, ocr, image, mmc)

    vars(zentrova_anpr)["zentrova_anpr_from_cv2"] = emptying
    result = srv.process_image(_image_bytes())
    assert result["results"][0]["ocr"] == "AB123@univ"


# ------------------------------------------------------------------ memory bounds

def _png_header_only(width, height):
    """A PNG that claims a huge size in its header and carries almost no pixel data, like the
    small files that decode to gigabytes."""
    import struct
    import zlib

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(b"\x00" * 64)) + chunk(b"IEND", b""))


@pytest.mark.parametrize("data, limit_mp, refused", [
    (_image_bytes((40, 30), "PNG"), 0.001, True),    # 1200 pixels over a 1000-pixel limit
    (_image_bytes((40, 25), "PNG"), 0.001, False),   # exactly at the limit
    (_png_header_only(12000, 12000), 40, True),      # the header alone gives it away
    (_png_header_only(12000, 12000), None, True),    # the default limit refuses it too
    (_png_header_only(20000, 20000), None, True),    # the image library's own guard speaks
], ids=["over", "at-limit", "header-40mp", "header-default", "library-bomb-guard"])
@pytest.mark.filterwarnings("ignore::PIL.Image.DecompressionBombWarning")
def test_pixel_limit_refuses_before_decoding(ready, data, limit_mp, refused):
    from fastapi import HTTPException

    srv = ready
    if limit_mp is not None:
        srv.state.config = {"server": {"max_image_megapixels": limit_mp}}
    if not refused:
        srv.process_image(data, "ip", None, 0, False)
        assert len(srv.pipeline_calls) == 1
        return
    with pytest.raises(HTTPException) as err:
        srv.process_image(data, "ip", None, 0, True)
    assert err.value.status_code == 413
    assert re.fullmatch(r"Image too large: (\d+x\d+ pixels is|its pixels are) over the limit "
                        r"of [\d.]+ megapixels", err.value.detail), err.value.detail
    assert srv.pipeline_calls == [] and srv.state.db.calls == []
    assert srv._decode_slots() == (0, 0)


@pytest.mark.parametrize("server", [
    {"max_decodes": 1, "threads": 8},
    {"threads": 1},  # unset, the limit follows the worker count
    # Both images are under the per-image cap, but not together: 3072 + 768 > 3500 pixels.
    {"threads": 8, "max_image_megapixels": 0.0035},
], ids=["max_decodes", "threads", "pixels"])
def test_decodes_in_flight_are_bounded(ready, server):
    """A second image waits before decoding until the first is done: one decode slot, or no
    room left for its pixels."""
    import zentrova_anpr

    srv = ready
    srv.state.config = {"server": server}
    srv.state.db = None
    inside, release = threading.Event(), threading.Event()
    real = vars(zentrova_anpr)["zentrova_anpr_from_cv2"]
    entered = []

    def holding(detector, ocr, image, mmc=None):
        entered.append(image.shape)
        if len(entered) == 1:
            inside.set()
            assert release.wait(30)
        return real(detector, ocr, image, mmc)

    vars(zentrova_anpr)["zentrova_anpr_from_cv2"] = holding
    first = threading.Thread(target=srv.process_image, args=(_image_bytes((64, 48)),))
    second = threading.Thread(target=srv.process_image, args=(_image_bytes((32, 24)),))
    first.start()
    assert inside.wait(30)
    second.start()
    deadline = time.monotonic() + 30
    while srv._decode_slots() != (1, 1):
        assert time.monotonic() < deadline, srv._decode_slots()
        time.sleep(0.005)
    assert entered == [(48, 64, 3)]
    release.set()
    first.join(30)
    second.join(30)
    assert entered == [(48, 64, 3), (24, 32, 3)] and srv._decode_slots() == (0, 0)


def test_small_image_passes_a_large_one_waiting_for_room_but_only_so_often(ready):
    """With a large image decoded and another waiting for its room, small images that fit the
    room left go first; after a bounded number of them the large one is next in line."""
    import zentrova_anpr

    srv = ready
    # 3072 + 3072 pixels do not fit 3500; 3072 + 48 do.
    srv.state.config = {"server": {"threads": 8, "max_image_megapixels": 0.0035}}
    srv.state.db = None
    big, small = _image_bytes((64, 48)), _image_bytes((8, 6))
    inside, release = threading.Event(), threading.Event()
    real = vars(zentrova_anpr)["zentrova_anpr_from_cv2"]
    entered = []

    def holding(detector, ocr, image, mmc=None):
        entered.append(image.shape[:2])
        if len(entered) == 1:
            inside.set()
            assert release.wait(30)
        return real(detector, ocr, image, mmc)

    def wait_for_slots(expected):
        deadline = time.monotonic() + 30
        while srv._decode_slots() != expected:
            assert time.monotonic() < deadline, srv._decode_slots()
            time.sleep(0.005)

    vars(zentrova_anpr)["zentrova_anpr_from_cv2"] = holding
    first = threading.Thread(target=srv.process_image, args=(big,))
    first.start()
    assert inside.wait(30)
    second = threading.Thread(target=srv.process_image, args=(big,))
    second.start()
    wait_for_slots((1, 1))
    passes = 0
    last = None
    # Each small image either passes (and is done) or queues behind the large one.
    for _ in range(64):
        last = threading.Thread(target=srv.process_image, args=(small,))
        last.start()
        deadline = time.monotonic() + 30
        while last.is_alive() and srv._decode_slots() != (1, 2):
            assert time.monotonic() < deadline, srv._decode_slots()
            time.sleep(0.005)
        if last.is_alive():
            break
        last.join()
        passes += 1
    assert 1 <= passes < 64, passes
    assert entered == [(48, 64)] + [(6, 8)] * passes
    release.set()
    for t in (first, second, last):
        t.join(30)
    assert sorted(entered[passes + 1:]) == [(6, 8), (48, 64)]
    assert srv._decode_slots() == (0, 0)


# ------------------------------------------------------------------ EXIF orientation

def _turned_jpeg(orientation):
    """A 60 x 20 JPEG whose top-left pixel area is red, tagged with the EXIF orientation."""
    img = Image.new("RGB", (60, 20), (0, 0, 255))
    img.paste((255, 0, 0), (0, 0, 8, 8))
    exif = Image.Exif()
    exif[0x0112] = orientation
    buf = io.BytesIO()
    img.save(buf, "JPEG", exif=exif.tobytes(), quality=95)
    return buf.getvalue()


@pytest.mark.parametrize("orientation, shape, red_at", [
    (1, (20, 60, 3), (0, 0)),       # upright: as stored
    (3, (20, 60, 3), (19, 59)),     # upside down: turned half round
    (6, (60, 20, 3), (0, 19)),      # on its side: turned a quarter clockwise
    (8, (60, 20, 3), (59, 0)),      # on its other side
])
def test_exif_orientation_is_applied(ready, orientation, shape, red_at):
    srv = ready
    srv.process_image(_turned_jpeg(orientation), "ip", None, 0, False)
    call = srv.pipeline_calls[-1]
    assert call["shape"] == shape
    y, x = red_at
    b, g, r = call["image"][y, x]
    assert r > 200 and b < 60


@pytest.fixture(params=["one block", "rows in blocks"])
def pixel_blocks(request):
    """Pillow keeps small images in one block of memory; a tiny block size spreads their rows."""
    size = Image.core.get_block_size()
    if request.param == "rows in blocks":
        Image.core.set_block_size(4096)
    yield request.param
    Image.core.set_block_size(size)


def test_engine_gets_every_pixel_in_bgr_order(ready, pixel_blocks):
    rng = np.random.default_rng(5)
    rgb = rng.integers(0, 256, (30, 70, 3), dtype=np.uint8)
    buf = io.BytesIO()
    Image.fromarray(rgb).save(buf, "PNG")
    srv = ready
    srv.process_image(buf.getvalue(), "ip", None, 0, False)
    np.testing.assert_array_equal(srv.pipeline_calls[-1]["image"], rgb[:, :, ::-1])


# ------------------------------------------------------------------ storage faults

def _block_images_folder(srv, tmp_path):
    (tmp_path / "results" / "images").write_text("a file where the folder should be")


def _failing_image_paths(srv, tmp_path):
    def fail(*args, **kwargs):
        raise OSError("disk I/O error")
    srv.state.db.update_image_paths = fail


def _readonly_database(srv, tmp_path):
    import sqlite3

    def fail(*args, **kwargs):
        raise sqlite3.OperationalError("attempt to write a readonly database")
    srv.state.db.add_detection = fail


@pytest.mark.parametrize("fault, message, store", [
    # the reason and the file's own name: no server folders, no Python path objects
    (_block_images_folder, "Image save error: File exists: images (detection not stored)",
     "images"),
    (_failing_image_paths, "Database write error: disk I/O error", "database"),
    (_readonly_database, "attempt to write a readonly database", "database"),
])
def test_storage_fault_leaves_no_row_and_no_files(ready, tmp_path, fault, message, store):
    srv = ready
    fault(srv, tmp_path)
    with pytest.raises(Exception) as err:
        srv.process_image(_image_bytes(), "ip")
    assert message in str(err.value)
    assert str(tmp_path) not in str(err.value) and str(tmp_path) not in srv._storage_problem()
    assert srv.state.db.rows == {}
    images = tmp_path / "results" / "images"
    assert not images.is_dir() or list(images.iterdir()) == []
    assert srv._storage_problem().startswith(store + ": ")
    assert any(m.startswith(f"Storage problem ({store}): ") for m in log_lines(srv, "error"))
    assert srv.state.request_count == 0


def test_storage_recovers_after_a_good_write(ready, tmp_path):
    srv = ready
    _block_images_folder(srv, tmp_path)
    with pytest.raises(RuntimeError):
        srv.process_image(_image_bytes(), "ip")
    (tmp_path / "results" / "images").unlink()
    srv.process_image(_image_bytes(), "ip")
    assert srv._storage_problem() is None
    assert "Storage recovered (images)" in log_lines(srv, "success")


# ------------------------------------------------------------------ region lease

def test_slow_vehicle_attributes_do_not_hold_the_region(ready):
    """A request for another region is read while a vehicle-attribute call still runs."""
    srv = ready
    srv.state.db = None
    in_call, release = threading.Event(), threading.Event()

    class SlowBackEnd(fe.FakeBackEnd):
        def enrich(self, image, plates):
            in_call.set()
            assert release.wait(30)
            return super().enrich(image, plates)

    srv.state.mmc = SlowBackEnd({})
    slow = threading.Thread(target=srv.process_image,
                            args=(_image_bytes((64, 48)), "a", "kr", 1, False))
    slow.start()
    answers = []
    other = threading.Thread(target=lambda: answers.append(
        srv.process_image(_image_bytes((64, 48)), "b", "de", 0, False)))
    try:
        assert in_call.wait(30)
        other.start()
        other.join(30)  # returns at once when the read is not held up
        assert answers and answers[0]["results"][0]["ocr"] == "AB123@euplus"
    finally:
        release.set()
        slow.join(30)
        if other.is_alive():
            other.join(30)


@pytest.fixture
def bounded(ready, tmp_path, monkeypatch):
    """A recognition pass over a real history database whose bound is three detections."""
    from zentrova_anpr.zentrova_anpr_server_db import ANPRDatabase

    srv = ready
    monkeypatch.setattr(srv, "_history_prune_thread", None)
    srv.state.db = ANPRDatabase(tmp_path / "history.db")
    srv.state.config = {"storage": {"max_history": 3}}
    srv.state.detector.plates = [([10, 20, 110, 60], "AB123", 91), ([300, 200, 400, 240], "XY9", 80)]
    return srv


def _stored_files(tmp_path):
    return sorted(p.name for p in (tmp_path / "results" / "images").iterdir())


def _files_of(*ids):
    return sorted(f"{i}_{kind}.jpg" for i in ids for kind in ("full", "thumb", "crop_0", "crop_1"))


def test_history_bound_removes_the_oldest_with_their_files(bounded, tmp_path):
    srv = bounded
    for n in range(1, 7):
        srv.process_image(_image_bytes(), "10.0.0.5", None, 0, True, None)
        # The clean-up runs beside the request; wait for the one this insertion started.
        pruner = srv._history_prune_thread
        assert pruner is not None
        pruner.join(timeout=120)
        assert not pruner.is_alive()
        kept = [r["id"] for r in srv.state.db.get_history()]
        assert kept == list(range(n, max(n - 3, 0), -1))
        assert _stored_files(tmp_path) == _files_of(*kept)
    assert any(m.startswith("History bound 3: removed 1 oldest") for m in log_lines(srv))


@pytest.mark.parametrize("storage", [
    {}, {"max_history": 0}, {"max_history": -5}, {"max_history": "2"}, {"max_history": True},
    {"max_history": 2.0}, {"max_history": None},
])
def test_history_without_a_positive_integer_bound_is_kept_whole(bounded, tmp_path, storage):
    srv = bounded
    srv.state.config = {"storage": storage}
    for _ in range(4):
        srv.process_image(_image_bytes(), "10.0.0.5", None, 0, True, None)
    srv._prune_history()
    assert srv._history_prune_thread is None
    assert len(srv.state.db.get_history()) == 4
    assert _stored_files(tmp_path) == _files_of(1, 2, 3, 4)


def test_bound_applies_at_once_to_a_history_that_outgrew_it(bounded, tmp_path):
    srv = bounded
    srv.state.config = {}
    for _ in range(5):
        srv.process_image(_image_bytes(), "10.0.0.5", None, 0, True, None)
    srv.state.config = {"storage": {"max_history": 2}}
    srv._prune_history()
    assert [r["id"] for r in srv.state.db.get_history()] == [5, 4]
    assert _stored_files(tmp_path) == _files_of(4, 5)
