"""The recognition endpoints and their answers, with a stand-in for process_image."""
import base64
import threading
import time

import pytest
from fastapi import HTTPException
from fastapi.testclient import TestClient

from fakes.app_support import FakeProcess, install_fake_models, plate, result

LOCAL = "http://127.0.0.1:8000"
ATTRS = {"mmc_make": "Volvo", "mmc_make_conf": 0.9, "mmc_color": "red", "mmc_color_conf": 1,
         "mmc_extra": "not carried"}


@pytest.fixture
def api(srv, tmp_path, monkeypatch):
    from zentrova_anpr.zentrova_anpr_server_config import load_config

    monkeypatch.setenv("ZENTROVA_ANPR_HOME", str(tmp_path))
    monkeypatch.setattr(srv, "executor", None)
    fake = FakeProcess()
    monkeypatch.setattr(srv, "process_image", fake)
    install_fake_models(srv, monkeypatch)
    config = load_config()
    config["health"]["enabled"] = False
    config["server"]["threads"] = 2
    with TestClient(srv.create_app(config), base_url=LOCAL) as c:
        yield srv, c, fake


def upload(c, path, data=b"img", **params):
    return c.post(path, files={"image": ("a.jpg", data)}, params=params)


def b64(c, path, data=b"img", **params):
    return c.post(path, json={"image": base64.b64encode(data).decode()}, params=params)


def binary(c, path, data=b"img", **params):
    return c.post(path, content=data, params=params)


# (sender, plain path, twin path, plain log prefix, twin log prefix)
SINGLE = [
    (upload, "/api/anpr", "/api/anpr/mmc", "ANPR error: ", "ANPR+MMC error: "),
    (b64, "/api/anpr/base64", "/api/anpr/mmc/base64", "ANPR base64 error: ",
     "ANPR+MMC base64 error: "),
    (binary, "/api/anpr/binary", "/api/anpr/mmc/binary", "ANPR binary error: ",
     "ANPR+MMC binary error: "),
]


@pytest.mark.parametrize("send, plain, twin, _p, _t", SINGLE)
def test_answer_and_hand_off_of_each_route_and_twin(api, send, plain, twin, _p, _t):
    srv, c, fake = api
    fake.answer = result([plate(**ATTRS)], mmc_error="quota used up", mmc_calls_today=3)
    body = send(c, plain, b"\x01\x02", store="false", source="  gate \n 4  ").json()
    assert body["success"] is True and body["detection_id"] == 7
    assert [k for k in body] == ["success", "detection_id", "timestamp", "results",
                                 "processing_sec", "detector_sec", "ocr_sec", "mmc_calls_today",
                                 "mmc_error"]
    assert body["processing_sec"] == 0.123 and body["ocr_sec"] == 0.046
    assert body["results"][0] == {"plate_text": "AB123", "confidence": 97.5,
                                  "bbox": [10, 20, 110, 60], "detection_confidence": 91,
                                  "mmc_make": "Volvo", "mmc_make_conf": 0.9, "mmc_color": "red",
                                  "mmc_color_conf": 1}
    send(c, twin, b"\x01\x02")
    (b1, ip1, region1, mmc1, store1, src1), (_, _, _, mmc2, store2, src2) = fake.calls
    assert b1 == b"\x01\x02" and ip1 == "127.0.0.1" and region1 is None
    assert (mmc1, store1, src1) == (0, False, "gate 4")
    assert (mmc2, store2, src2) == (1, True, None)
    assert type(mmc1) is int
    # process_image ran on the module's pool, not on the event loop
    assert all(not t.startswith("MainThread") and "AnyIO" not in t for t in fake.threads)


@pytest.mark.parametrize("send, plain, twin, plain_prefix, twin_prefix", SINGLE)
def test_failure_is_counted_logged_and_answered_in_the_body(api, send, plain, twin,
                                                            plain_prefix, twin_prefix):
    srv, c, fake = api
    fake.answer = ValueError("cannot identify image file")
    for path, prefix in ((plain, plain_prefix), (twin, twin_prefix)):
        r = send(c, path, b"")
        assert r.status_code == 200
        assert r.json() == {"success": False, "timestamp": r.json()["timestamp"], "results": [],
                            "processing_sec": 0, "detector_sec": 0, "ocr_sec": 0,
                            "error": "cannot identify image file"}
        assert srv.state.log_queue[-1]["message"] == prefix + "cannot identify image file"
        assert srv.state.log_queue[-1]["level"] == "error"
    assert srv.state.error_count == 2


@pytest.mark.parametrize("send, path", [(s[0], s[1]) for s in SINGLE] + [(s[0], s[2]) for s in SINGLE])
def test_models_not_loaded_passes_the_503_through_uncounted(api, send, path):
    srv, c, fake = api
    fake.answer = HTTPException(503, "Models not loaded.")
    before = len(srv.state.log_queue)
    r = send(c, path, b"")
    assert r.status_code == 503 and r.json() == {"detail": "Models not loaded."}
    assert srv.state.error_count == 0 and len(srv.state.log_queue) == before


@pytest.mark.parametrize("text, ok", [
    (base64.b64encode(b"image-bytes!").decode(), True),
    ("aW1h\nZ2Ut Ynl0\r\nZXMh", True),               # line breaks and blanks are skipped
    ("aW1hZ2UtYnl0ZXMhIQ", False),                   # final padding missing
    ("data:image/jpeg;base64,aW1hZ2UtYnl0ZXMh", None),  # decodes, but to other bytes
    ("aW1hZ2Ut\u00e9Ynl0ZXMh", False),               # non-ASCII
])
def test_base64_decoding_is_lenient_only_where_the_standard_decoder_is(api, text, ok):
    srv, c, fake = api
    r = c.post("/api/anpr/base64", json={"image": text, "region": "kr"})
    if ok is None:
        assert fake.calls and fake.calls[-1][0] != b"image-bytes!"
        return
    assert r.json()["success"] is ok
    if ok:
        assert fake.calls[-1][0] == b"image-bytes!" and fake.calls[-1][2] == "kr"
    else:
        assert fake.calls == [] or fake.calls[-1][0] != b"image-bytes!"
        assert srv.state.log_queue[-1]["message"].startswith("ANPR base64 error: ")


@pytest.mark.parametrize("path", ["/api/anpr/base64", "/api/anpr/mmc/base64"])
def test_base64_body_is_parsed_off_the_event_loop(api, monkeypatch, path):
    import asyncio

    from zentrova_anpr.server.models_schema import Base64ImageRequest

    srv, c, fake = api
    on_loop = []
    real = Base64ImageRequest.model_validate_json

    def spy(*args, **kwargs):
        on_loop.append(asyncio._get_running_loop() is not None)
        return real(*args, **kwargs)

    monkeypatch.setattr(Base64ImageRequest, "model_validate_json", spy)
    # a nested member: beyond the plain shape that is read without the GIL
    r = c.post(path, json={"image": base64.b64encode(b"image-bytes!").decode(), "x": {"y": 1}})
    assert r.json()["success"] is True and fake.calls[-1][0] == b"image-bytes!"
    assert on_loop == [False]


@pytest.mark.parametrize("body", [
    b'{"image": "QUJD"}',
    b' {\n"image" : "QUJD" ,\t"region":"kr"} \r\n',
    b'{"region": null, "image": "QU\\/JRA\\u003d="}',
    b'{"image": "QUJD", "region": "\\u00e9t\\u00e9 \\ud83d\\ude97 \\"x\\""}',
    b'{"image": "QUJD", "n": -1.5e3, "t": true, "f": false, "z": null, "s": "\\n"}',
    b'{"image": "QUJD", "image": "RUZH"}',
    b'{"image": "QUJD", "region": "kr", "region": null}',
    # not the plain shape, or not JSON at all: the request record decides
    b'{"image": "QUJD", "n": 01}',
    b'{"image": "QUJD",}',
    b'{"image": "QU\tJD"}',
    b'{"image": "QUJD\\ud800"}',
    b'{"image": "QUJD", "region": 5}',
    b'{"image": "QUJD", "region": "\xff"}',
    b'{"image": "QUJD", "x": [1]}',
    b'{"image": "QUJD"} x',
    b'{"region": "kr"}',
    b'{}',
    b'',
])
def test_base64_body_reads_as_the_request_record_does(api, body):
    from pydantic import ValidationError

    from zentrova_anpr.server.models_schema import Base64ImageRequest

    srv, c, fake = api
    try:
        record = Base64ImageRequest.model_validate_json(body)
    except ValidationError:
        record = None
    r = c.post("/api/anpr/base64", content=body, headers={"content-type": "application/json"})
    if record is None:
        assert r.status_code == 422 and fake.calls == []
    elif record.region not in (None, "kr"):
        # an unknown region is refused, quoting the name as the body spelt it
        assert r.status_code == 400 and record.region in r.json()["detail"]
    else:
        assert r.status_code == 200, r.text
        assert fake.calls[-1][0] == base64.b64decode(record.image)
        assert fake.calls[-1][2] == record.region


@pytest.mark.parametrize("text", [
    "", "QQ==", "QUI=", "QUJD", "QQ", "QUI", "Q", "QUJDR", "QQ=", "Q===", "=QUJD", "QQ==QUJD",
    "QU=I", "Q=Q=", "QUJD====", "QUJ\nD\tRU\r\n", "-_QUJD", "QU JD RA==", "!!!!",
    "QUJDRA==" * 3000,
])
def test_base64_decoding_matches_the_standard_decoder(api, text):
    srv, c, fake = api
    try:
        expected, error = base64.b64decode(text), None
    except ValueError as err:
        expected, error = None, str(err)
    r = c.post("/api/anpr/base64", json={"image": text})
    if error is None:
        assert r.json()["success"] is True and fake.calls[-1][0] == expected
    else:
        assert r.json()["success"] is False and fake.calls == []
        assert srv.state.log_queue[-1]["message"] == "ANPR base64 error: " + error


@pytest.mark.parametrize("kwargs", [
    {"json": {"region": "kr"}},      # no image
    {"json": {"image": 5}},          # not text
    {"json": ["image"]},             # not an object
    {"content": b"{not json"},
])
def test_base64_body_that_is_not_the_request_record_gets_422(api, kwargs):
    srv, c, fake = api
    r = c.post("/api/anpr/base64", **kwargs)
    assert r.status_code == 422 and r.json()["detail"][0]["loc"][0] == "body"
    assert fake.calls == [] and srv.state.error_count == 0


def test_region_reaches_process_image_unchanged(api):
    srv, c, fake = api
    c.post("/api/anpr", files={"image": ("a.jpg", b"x")}, data={"region": "Korea"})
    c.post("/api/anpr/binary", content=b"x", params={"region": "de"},
           headers={"content-type": "text/plain"})
    assert [call[2] for call in fake.calls] == ["Korea", "de"]


UNSUPPORTED = ("Unsupported region 'mars'. Use a 2-letter country code (de, kr, us...), country "
               "name (germany, korea...), or region (eu, na, kr, cn, jp, univ).")


def _batch(c, path, region):
    return c.post(path, files=[("images", ("a.jpg", b"x"))], data={"region": region})


@pytest.mark.parametrize("send", [
    lambda c, region: c.post("/api/anpr", files={"image": ("a.jpg", b"x")}, data={"region": region}),
    lambda c, region: c.post("/api/anpr/mmc", files={"image": ("a.jpg", b"x")},
                             data={"region": region}),
    lambda c, region: c.post("/api/anpr/base64", json={"image": "eA==", "region": region}),
    lambda c, region: c.post("/api/anpr/binary", content=b"x", params={"region": region}),
    lambda c, region: _batch(c, "/api/anpr/batch", region),
    lambda c, region: _batch(c, "/api/anpr/mmc/batch", region),
], ids=["upload", "upload-mmc", "base64", "binary", "batch", "batch-mmc"])
def test_every_route_refuses_an_unknown_region_and_takes_a_listed_one(api, send):
    srv, c, fake = api
    r = send(c, "mars")
    assert (r.status_code, r.json()) == (400, {"detail": UNSUPPORTED})
    assert fake.calls == [] and srv.state.error_count == 0
    # names the region list offers beyond the six coarse ones reach the recogniser as given
    for name in ("br", "Brazil", "sa_group", "eude"):
        assert send(c, name).status_code == 200
    assert [call[2] for call in fake.calls] == ["br", "Brazil", "sa_group", "eude"]


def test_builder_failure_is_a_recognition_failure(api):
    srv, c, fake = api
    fake.answer = result([{"ocr": "X"}])
    r = c.post("/api/anpr", files={"image": ("a.jpg", b"x")})
    assert r.json()["success"] is False and r.json()["error"] == "'ocr_conf'"
    assert srv.state.error_count == 1


def test_slow_recognitions_do_not_hold_the_event_loop(api):
    srv, c, fake = api
    started, release = threading.Event(), threading.Event()

    def held(image_bytes):
        started.set()
        release.wait(120)
        return 0

    fake.delay = held
    done = []

    def slow():
        done.append(c.post("/api/anpr", files={"image": ("a.jpg", b"x")}).json()["success"])

    t = threading.Thread(target=slow)
    t.start()
    try:
        assert started.wait(120)
        # answered while the recognition is still held in its worker
        assert c.get("/api/region").status_code == 200
        assert done == []
    finally:
        release.set()
        t.join(120)
    assert done == [True]


# ---------------------------------------------------------------- batch

def test_batch_reports_each_image_in_order(api):
    srv, c, fake = api

    def answer(data):
        if data == b"bad":
            raise ValueError("cannot identify image file")
        return result([plate()] * int(data.decode()), detection_id=None)

    fake.answer = answer
    fake.delay = lambda data: 0.3 if data == b"2" else 0.0   # the first image finishes last
    files = [("images", ("one.jpg", b"2")), ("images", ("two.jpg", b"bad")),
             ("images", ("three.jpg", b"1"))]
    r = c.post("/api/anpr/batch", files=files, params={"store": "false"})
    body = r.json()
    assert r.status_code == 200
    assert list(body) == ["total_images", "total_plates", "results"]
    assert body["total_images"] == 3 and body["total_plates"] == 3
    first, second, third = body["results"]
    assert [first["index"], first["filename"], first["success"]] == [0, "one.jpg", True]
    assert list(first)[:3] == ["index", "filename", "success"]
    assert first["detection_id"] is None and first["error"] is None
    assert first["results"][0]["mmc_make"] is None          # nulls are kept in a batch
    assert second == {"index": 1, "filename": "two.jpg", "success": False,
                      "error": "cannot identify image file"}
    assert third["index"] == 2 and len(third["results"]) == 1
    assert srv.state.error_count == 1
    assert {call[4] for call in fake.calls} == {False}


@pytest.mark.parametrize("data", [
    b"\x89PNG\r\n\x1a\n\xff\xd8\x00\x80",  # binary: the parser reads it as Latin-1
    "plaque \u00e9 \u20ac".encode(),          # valid UTF-8: read as UTF-8
    b"plain",
], ids=["binary", "utf-8", "ascii"])
def test_batch_part_without_a_file_name_is_an_image_named_by_its_place(api, data):
    srv, c, fake = api
    # With an empty name the client leaves the file name out: the part arrives as a form field.
    files = [("images", ("one.jpg", b"first")), ("images", ("", data))]
    r = c.post("/api/anpr/batch", files=files, params={"store": "false"})
    assert r.status_code == 200, r.text
    first, second = r.json()["results"]
    assert (first["filename"], second["filename"]) == ("one.jpg", "image_1")
    assert second["success"] is True
    assert sorted(call[0] for call in fake.calls) == sorted([b"first", data])


def test_batch_without_models_fails_every_image_inside_the_answer(api):
    srv, c, fake = api
    fake.answer = HTTPException(503, "Models not loaded.")
    files = [("images", ("a.jpg", b"1")), ("images", ("b.jpg", b"2"))]
    r = c.post("/api/anpr/mmc/batch", files=files)
    assert r.status_code == 200 and r.json()["total_plates"] == 0
    assert [x["error"] for x in r.json()["results"]] == ["503: Models not loaded."] * 2
    assert srv.state.error_count == 2
    assert {call[3] for call in fake.calls} == {1}


def test_a_single_request_waits_for_one_round_of_a_batch_not_all_of_it(api):
    """The pool has two workers: with both busy on a batch, a single image sent meanwhile runs
    as soon as one of them is free, before the rest of the batch."""
    srv, c, fake = api
    started, gate = threading.Semaphore(0), threading.Event()
    order = []

    def answer(image_bytes):
        order.append(image_bytes)
        if image_bytes in (b"b0", b"b1"):
            started.release()
            assert gate.wait(30)
        return result([plate()])

    fake.answer = answer
    files = [("images", (f"{i}.jpg", f"b{i}".encode())) for i in range(6)]
    batch = threading.Thread(target=lambda: c.post("/api/anpr/batch", files=files))
    single = threading.Thread(target=lambda: upload(c, "/api/anpr", b"single"))
    batch.start()
    try:
        assert started.acquire(timeout=30) and started.acquire(timeout=30)
        single.start()
        deadline = time.monotonic() + 30
        while srv.executor._work_queue.qsize() < 1:  # the single image is queued
            assert time.monotonic() < deadline
            time.sleep(0.005)
    finally:
        gate.set()
        batch.join(30)
        if single.is_alive() or single.ident:
            single.join(30)
    assert sorted(order[:2]) == [b"b0", b"b1"] and order[2] == b"single"
    assert sorted(order[3:]) == [b"b2", b"b3", b"b4", b"b5"]


def test_batch_without_images_is_refused_before_the_handler(api):
    srv, c, fake = api
    assert c.post("/api/anpr/batch", data={"region": "kr"}).status_code == 422
    assert fake.calls == []


# ---------------------------------------------------------------- answer builders

def test_build_response_leaves_out_what_the_result_lacks(srv):
    answer = srv._build_response(result([plate(mmc_foo=1)], detection_id=None))
    dumped = answer.model_dump(exclude_none=True)
    assert "detection_id" not in dumped and "mmc_foo" not in dumped["results"][0]
    assert not any(k.startswith("mmc_") for k in dumped)
    assert "watchlist_hits" not in dumped and "image_paths" not in dumped


META_FIELDS = {"mmc_model_sec", "mmc_request_sec", "mmc_daily_limit", "mmc_calls_today",
               "mmc_request_id", "mmc_error"}


@pytest.mark.parametrize("field, given, answered", [
    # meta fields of the whole call
    ("mmc_request_id", 123456, "123456"), ("mmc_request_id", ["r1"], None),
    ("mmc_error", 500, "500"), ("mmc_model_sec", "0.25", 0.25), ("mmc_model_sec", "slow", None),
    ("mmc_request_sec", True, None), ("mmc_daily_limit", "200", 200), ("mmc_calls_today", 7.0, 7),
    ("mmc_calls_today", 7.5, None), ("mmc_daily_limit", {"n": 1}, None),
    # per-plate attributes
    ("mmc_make", 42, "42"), ("mmc_model", 3.5, "3.5"), ("mmc_color", ["red"], None),
    ("mmc_type", False, None), ("mmc_make_conf", "0.9", 0.9), ("mmc_color_conf", "high", None),
    ("mmc_type_conf", [1], None), ("mmc_make", "Volvo", "Volvo"), ("mmc_make_conf", 88, 88),
])
def test_build_response_fits_attribute_values_of_unexpected_types(srv, field, given, answered):
    """A stored detection is never answered as a failure because of the attribute service."""
    if field in META_FIELDS:
        answer = srv._build_response(result([plate()], **{field: given}))
        assert getattr(answer, field) == answered
    else:
        answer = srv._build_response(result([plate(**{field: given})]))
        assert getattr(answer.results[0], field) == answered
    assert answer.success is True and answer.detection_id == 7


@pytest.mark.parametrize("key", ["results", "processing_sec", "detector_sec", "ocr_sec"])
def test_build_response_needs_the_required_keys(srv, key):
    r = result([plate()])
    del r[key]
    with pytest.raises(KeyError):
        srv._build_response(r)


def test_error_response_has_zeros_and_no_detection_id(srv):
    dumped = srv._error_response("boom").model_dump(exclude_none=True)
    assert dumped["success"] is False and dumped["error"] == "boom"
    assert dumped["results"] == [] and dumped["processing_sec"] == 0
    assert "detection_id" not in dumped


def test_a_cancelled_request_is_neither_counted_nor_answered(srv, tmp_path, monkeypatch):
    import asyncio
    from concurrent.futures import ThreadPoolExecutor

    from zentrova_anpr.zentrova_anpr_server_config import load_config

    monkeypatch.setenv("ZENTROVA_ANPR_HOME", str(tmp_path))
    monkeypatch.setattr(srv, "executor", None)
    started, release = threading.Event(), threading.Event()

    def held_first(image_bytes):
        if not started.is_set():  # the first recognition waits until it has been cancelled
            started.set()
            release.wait(120)
        return 0

    fake = FakeProcess(delay=held_first)
    monkeypatch.setattr(srv, "process_image", fake)
    config = load_config()
    app = srv.create_app(config)
    srv.executor.shutdown()
    srv.executor = ThreadPoolExecutor(1)
    endpoint = next(r.endpoint for r in app.routes if getattr(r, "name", "") == "anpr_binary")

    class Request:
        client = None

        async def body(self):
            return b"img"

    async def scenario():
        task = asyncio.ensure_future(endpoint(request=Request(), region=None, store=True,
                                              source=None))
        deadline = asyncio.get_running_loop().time() + 120
        while not started.is_set():  # the recognition is running in the pool
            assert asyncio.get_running_loop().time() < deadline
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        release.set()
        # a request without a peer address is served, under "unknown"
        answer = await endpoint(request=Request(), region="kr", store=False, source=None)
        return answer

    answer = asyncio.run(scenario())
    assert srv.state.error_count == 0 and answer.success is True
    assert fake.calls[-1][1:3] == ("unknown", "kr")
    srv.executor.shutdown(wait=True)


# ---------------------------------------------------------------- request body limit

def _chunks(data, size=256):
    for i in range(0, len(data), size):
        yield data[i:i + size]


@pytest.mark.parametrize("path, send", [
    ("/api/anpr/binary", lambda c, p, d: c.post(p, content=d)),
    ("/api/anpr/binary", lambda c, p, d: c.post(p, content=_chunks(d))),  # no Content-Length
    ("/api/anpr", lambda c, p, d: c.post(p, files={"image": ("a.jpg", d)})),
    ("/api/anpr/batch", lambda c, p, d: c.post(p, files=[("images", ("a.jpg", d))])),
    ("/api/anpr/url", lambda c, p, d: c.post(p, content=_chunks(b'{"url": "' + d + b'"}'))),
], ids=["declared", "chunked", "upload", "batch", "json-chunked"])
def test_bodies_over_the_limit_are_refused_unread(api, path, send):
    srv, c, fake = api
    srv.state.config["server"]["max_body_mb"] = 0.001  # 1048 bytes, read at each request
    srv.state.config["server"]["max_batch_mb"] = 0.001
    refused = send(c, path, b"x" * 1100)
    small = c.post("/api/anpr/binary", content=b"x" * 900)
    assert refused.status_code == 413
    assert refused.json()["detail"] == "Request body too large: the limit is 0.001 MB"
    assert small.status_code == 200 and len(fake.calls) == 1


@pytest.mark.parametrize("batch_mb, status", [
    (None, 200),     # the batch limit of its own (100 MB by default), not the single one
    (0.002, 413),    # 2097 bytes: three 900-byte images do not fit
])
def test_a_batch_has_a_body_limit_of_its_own(api, batch_mb, status):
    srv, c, fake = api
    srv.state.config["server"]["max_body_mb"] = 0.001
    if batch_mb is not None:
        srv.state.config["server"]["max_batch_mb"] = batch_mb
    r = c.post("/api/anpr/batch", files=[("images", (f"{i}.jpg", b"x" * 900)) for i in range(3)])
    assert r.status_code == status
    if status == 413:
        assert r.json()["detail"] == "Request body too large: the limit is 0.002 MB"
    else:
        assert r.json()["total_images"] == 3 and len(fake.calls) == 3


# ---------------------------------------------------------------- admission by pixels

def _png_header(width, height):
    """The first bytes of a PNG: enough for its size, nothing to decode (the stand-in for
    process_image never decodes)."""
    import struct
    import zlib

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + struct.pack(">I", len(ihdr)) + b"IHDR" + ihdr +
            struct.pack(">I", zlib.crc32(b"IHDR" + ihdr) & 0xFFFFFFFF))


def _jpeg(width, height):
    import io

    from PIL import Image

    buf = io.BytesIO()
    Image.new("RGB", (width, height), (90, 120, 30)).save(buf, "JPEG", exif=Image.Exif().tobytes())
    return buf.getvalue()


@pytest.mark.parametrize("image", [_png_header, _jpeg], ids=["png", "jpeg"])
def test_large_image_waiting_for_room_holds_no_worker_and_small_ones_pass_it_so_often(api, image):
    """A large image that does not fit beside the one in the workers waits before it is handed
    to them; small images that fit go meanwhile, until a bounded number has passed it."""
    srv, c, fake = api
    # 3072 + 3072 pixels do not fit 3500; 3072 + 48 do.
    srv.state.config["server"]["max_image_megapixels"] = 0.0035
    big, small = image(64, 48), image(8, 6)
    release = threading.Event()

    def answer(image_bytes):
        if image_bytes == big and not release.is_set():
            assert release.wait(30)
        return result([plate()])

    fake.answer = answer
    codes = []

    def post(data):
        codes.append(upload(c, "/api/anpr", data, store="false").status_code)

    def wait_until(check):
        deadline = time.monotonic() + 30
        while not check():
            assert time.monotonic() < deadline, srv._admission()
            time.sleep(0.005)

    first = threading.Thread(target=post, args=(big,))
    first.start()
    wait_until(lambda: len(fake.calls) == 1)
    second = threading.Thread(target=post, args=(big,))
    second.start()
    wait_until(lambda: srv._admission() == (3072, 1))
    passes = 0
    for _ in range(64):
        last = threading.Thread(target=post, args=(small,))
        last.start()
        wait_until(lambda: not last.is_alive() or srv._admission()[1] == 2)
        if last.is_alive():
            break
        passes += 1
    assert passes == 16  # then the large image is next
    assert [call[0] for call in fake.calls] == [big] + [small] * passes
    release.set()
    for t in (first, second, last):
        t.join(30)
    assert codes == [200] * (passes + 3)
    assert sorted(call[0] for call in fake.calls[passes + 1:]) == sorted([big, small])
    assert srv._admission() == (0, 0)
