"""The cloud client against the stand-in service: request layout, answers, errors, quota."""
import io
import json
import re

import numpy as np
import pytest
from PIL import Image

PLATES = [{"ocr": "AB123", "ltrb": [0.1, 0.2, 0.3, 0.4]},
          {"ocr": "ÄÖ-9", "ltrb": [0.5, 0.5, 0.6, 0.55]}]


def frame(w=1920, h=1080):
    rng = np.random.default_rng(7)
    return rng.integers(0, 255, (h, w, 3), dtype=np.uint8)


def client(mod, sig="", secret="s3cr3t-value", key="KEY-123"):
    return mod.zv_anpr_mmc("fleet user", key, sig, secret)


# --- construction -------------------------------------------------------------------------

@pytest.mark.parametrize("user,key", [("", "k"), (None, "k"), ("u", ""), ("u", None)])
def test_missing_credentials_are_refused(mmc_mod, cloud, user, key):
    with pytest.raises(ValueError, match="^Invalid credentials$"):
        mmc_mod.zv_anpr_mmc(user, key)


@pytest.mark.parametrize("value", ["", "   "])
def test_no_endpoint_setting(mmc_mod, monkeypatch, value):
    monkeypatch.setenv("ZENTROVA_MMC_ENDPOINT", value)
    with pytest.raises(RuntimeError, match="^MMC endpoint unavailable$"):
        mmc_mod.zv_anpr_mmc("u", "k")
    monkeypatch.delenv("ZENTROVA_MMC_ENDPOINT")
    with pytest.raises(RuntimeError, match="^MMC endpoint unavailable$"):
        mmc_mod.zv_anpr_mmc("u", "k")


@pytest.mark.parametrize("args,name", [
    ((1, "k"), "user_name"), (("u", b"k"), "serial_key"),
    (("u", "k", 5), "signature"), (("u", "k", "", ["x"]), "mmc_secret"),
])
def test_argument_types_are_checked(mmc_mod, cloud, args, name):
    with pytest.raises(TypeError, match=name):
        mmc_mod.zv_anpr_mmc(*args)


@pytest.mark.parametrize("sig,key,cred", [
    ("", "  KEY-1 \t", "KEY-1"), (None, "KEY-1", "KEY-1"),
    ("SIG", " KEY ", "SIG"), ("  ", "KEY", "  "),
])
def test_credential_field(mmc_mod, cloud, sig, key, cred):
    c = mmc_mod.zv_anpr_mmc("u", key, sig)
    assert c._cred == cred
    assert c._sig == (sig or "")
    assert c._url == cloud.url and c._hdr == "X-Test-Secret"


# --- the request ---------------------------------------------------------------------------

def test_enrich_posts_parts_in_order_with_prepared_jpeg(mmc_mod, cloud):
    img = frame()
    before = img.copy()
    out = client(mmc_mod).enrich(img, PLATES)
    assert np.array_equal(img, before)
    (rec,) = cloud.requests
    assert rec.layout_error is None
    assert re.fullmatch(r"----B\d{13}", rec.boundary)
    assert rec.headers["content-type"] == "multipart/form-data; boundary=" + rec.boundary
    assert rec.headers["x-test-secret"] == "s3cr3t-value"
    assert [(p.name, p.filename, p.content_type) for p in rec.parts] == [
        ("user", None, "application/json"),
        ("image", "i.jpg", "image/jpeg"),
        ("anpr_results", None, "application/json")]
    # JSON parts in the JSON writer's default layout, non-ASCII escaped
    assert rec.part("user").data == b'{"user_id": "fleet user", "signature": "KEY-123"}'
    assert rec.part("anpr_results").data == json.dumps({"results": PLATES}).encode()
    assert b"\\u00c4" in rec.part("anpr_results").data
    # the JPEG: RGB, capped at 640, quality 70 (byte-identical to our own encoding)
    expected = Image.fromarray(img[..., ::-1]).resize((640, 360), Image.Resampling.LANCZOS)
    buf = io.BytesIO()
    expected.save(buf, "JPEG", quality=70)
    assert rec.part("image").data == buf.getvalue()
    assert out["results"][1]["mmc_make"] == "make1"
    assert isinstance(out["_client_sec"], float) and list(out)[-1] == "_client_sec"


@pytest.mark.parametrize("secret,header", [("", "X-Test-Secret"), (None, "X-Test-Secret"),
                                           ("s3cr3t-value", "")])
def test_no_secret_header_without_secret_or_setting(mmc_mod, cloud, monkeypatch, secret, header):
    monkeypatch.setenv("ZENTROVA_MMC_SECRET_HEADER", header)
    client(mmc_mod, secret=secret).enrich(b"\xff\xd8jpeg", PLATES)
    (rec,) = cloud.requests
    assert "x-test-secret" not in rec.headers
    assert set(rec.headers) == {"accept-encoding", "host", "user-agent", "content-type",
                                "content-length", "connection"}
    assert rec.part("image").data == b"\xff\xd8jpeg"


@pytest.mark.parametrize("plates", [[], None])
def test_empty_plate_list_sends_nothing(mmc_mod, cloud, plates):
    with pytest.raises(ValueError, match="^Empty ANPR results$"):
        client(mmc_mod).enrich(frame(), plates)
    assert cloud.requests == []


@pytest.mark.parametrize("image", [b"", "/tmp/some/file.jpg", 42, np.zeros((2000, 1, 3), np.uint8)])
def test_unpreparable_frame_sends_nothing(mmc_mod, cloud, image):
    with pytest.raises(ValueError, match="^Invalid image$"):
        client(mmc_mod).enrich(image, PLATES)
    assert cloud.requests == []


class PlateList(list):
    pass


@pytest.mark.parametrize("call", [
    lambda c: c.enrich(b"x", PlateList(PLATES)),
    lambda c: c.enrich(b"x", tuple(PLATES)),
    lambda c: c.enrich(b"x", PLATES, timeout=1.5),
    lambda c: c._post_mmc_anpr("x", PLATES, 10),
    lambda c: c.status(timeout="10"),
])
def test_call_argument_types(mmc_mod, cloud, call):
    with pytest.raises(TypeError):
        call(client(mmc_mod))
    assert cloud.requests == []


# --- answers -------------------------------------------------------------------------------

@pytest.mark.parametrize("answer,mmc_error", [
    ({"results": [], "error": ""}, None),
    ({"results": [], "error": None}, None),
    ({"results": [], "error": "partial outage"}, "partial outage"),
    ({"results": [], "error": {"code": 7}}, {"code": 7}),
    ({"foo": 1}, None),
])
def test_answer_forms(mmc_mod, cloud, answer, mmc_error):
    cloud.reply = lambda rec: (200, answer)
    out = client(mmc_mod).enrich(b"jpeg", PLATES)
    assert out.get("mmc_error") == mmc_error
    assert {k: v for k, v in out.items() if k not in ("_client_sec", "mmc_error")} == answer
    if mmc_error is not None:
        assert out["error"] == answer["error"]


@pytest.mark.parametrize("status,body,text", [
    (429, {"message": "Quota of 200 used"}, "Quota of 200 used"),
    (429, b"", "Daily quota exceeded"),
    (429, b"<html>too many</html>", "Daily quota exceeded"),
    (429, {"message": ""}, "Daily quota exceeded"),
    (403, b"", "Access denied - check MMC account"),
    (401, b"", "Unauthorized - check MMC secret"),
    (401, {"detail": "x"}, "Unauthorized - check MMC secret"),
    (500, b"", "MMC server error (500)"),
    (502, b"\xff\xfe", "MMC server error (502)"),
    (200, {"error": "bad signature"}, "Request failed: MMC cloud error: bad signature"),
    (200, b"not json", "Request failed: Expecting value: line 1 column 1 (char 0)"),
    (200, [1, 2], "Request failed: answer is not a JSON object"),
    (302, b"", "MMC server error (302)"),
])
def test_failure_texts(mmc_mod, cloud, status, body, text):
    extra = [("Location", cloud.base + "/elsewhere")] if status == 302 else []
    cloud.reply = lambda rec: (status, body, extra)
    with pytest.raises(RuntimeError) as err:
        client(mmc_mod).enrich(b"jpeg", PLATES)
    assert str(err.value) == text
    assert [r.path for r in cloud.requests] == ["/v1/mmc/anpr"]  # no redirect followed


def test_closed_port(mmc_mod, cloud, monkeypatch, closed_port):
    monkeypatch.setenv("ZENTROVA_MMC_ENDPOINT", f"http://127.0.0.1:{closed_port}/v1/mmc/anpr")
    with pytest.raises(RuntimeError, match=r"^Connection failed: \[Errno 111\] Connection refused$"):
        client(mmc_mod).enrich(b"jpeg", PLATES)


def test_slow_answer_is_a_request_failure(mmc_mod, cloud):
    cloud.delay = 2.0
    with pytest.raises(RuntimeError, match="^Request failed: timed out$"):
        client(mmc_mod).enrich(b"jpeg", PLATES, timeout=1)


@pytest.mark.parametrize("echo, sig", [
    ("s3cr3t-value", "SIGNATURE-XYZ"),
    ("SIGNATURE-XYZ", "SIGNATURE-XYZ"),
    ("KEY-123", ""),  # without a signature the serial key itself is the credential sent
])
def test_secrets_never_reach_error_texts(mmc_mod, cloud, echo, sig):
    cloud.reply = lambda rec: (401, {"message": f"bad credential {echo}"})
    c = client(mmc_mod, sig=sig)
    with pytest.raises(RuntimeError) as err:
        c.enrich(b"jpeg", PLATES)
    assert echo not in str(err.value) and "***" in str(err.value)
    cloud.usage_reply = lambda rec: (500, {"message": f"echo {echo}"})
    assert echo not in c.status()["error"]
    # An answer with results and an error of its own: that error is masked too.
    cloud.reply = lambda rec: (200, {"results": [], "error": f"partial, credential {echo}"})
    answer = c.enrich(b"jpeg", PLATES)
    assert answer["mmc_error"] == "partial, credential ***"


# --- usage ---------------------------------------------------------------------------------

def test_usage_with_key(mmc_mod, cloud):
    c = mmc_mod.zv_anpr_mmc("a b/c", "  KEY-9  ", "", "s3cr3t-value")
    assert c.status() == {"mmc_daily_limit": 200, "mmc_calls_today": 12, "mmc_remaining": 188}
    (rec,) = cloud.requests
    assert rec.method == "GET" and rec.path == "/v1/mmc/usage"
    assert rec.headers["x-zentrova-key"] == "KEY-9"
    assert "x-test-secret" not in rec.headers
    assert rec.query == {"user_id": ["a b/c"]}


def test_usage_with_signature(mmc_mod, cloud):
    seen = []
    cloud.usage_reply = lambda rec: (seen.append(rec), (200, {"mmc_calls_today": "7"}))[1]
    c = mmc_mod.zv_anpr_mmc("a b/c", "KEY", "s/g+1", "s3cr3t-value")
    assert c.status() == {"mmc_daily_limit": 0, "mmc_calls_today": "7", "mmc_remaining": 0}
    raw = seen[0]
    assert "x-zentrova-key" not in raw.headers and "x-test-secret" not in raw.headers
    assert raw.query == {"user_id": ["a b/c"], "signature": ["s/g+1"]}


def test_usage_address_encoding(mmc_mod, cloud):
    mmc_mod.zv_anpr_mmc("a b/c~é", "KEY", "x y").status()
    assert cloud.requests[0].raw_path == "/v1/mmc/usage?user_id=a%20b%2Fc~%C3%A9&signature=x%20y"


def test_usage_address_without_v1(mmc_mod, cloud, monkeypatch):
    monkeypatch.setenv("ZENTROVA_MMC_ENDPOINT", cloud.base + "/recognise")
    assert mmc_mod.zv_anpr_mmc("u", "k").status()["mmc_remaining"] == 188
    assert cloud.requests[0].path == "/recognise/v1/mmc/usage"


@pytest.mark.parametrize("status,body,error", [
    (403, b"", "Access denied - check MMC account"),
    (403, {"message": "account locked"}, "account locked"),
    (500, b"", "Usage check failed (500)"),
    (429, {"message": "slow down"}, "slow down"),
    (200, b"[]", "answer is not a JSON object"),
    (200, b"nope", "Expecting value: line 1 column 1 (char 0)"),
])
def test_usage_failures(mmc_mod, cloud, status, body, error):
    cloud.usage_reply = lambda rec: (status, body)
    assert mmc_mod.zv_anpr_mmc("u", "k").status() == {"error": error}


def test_usage_closed_port(mmc_mod, monkeypatch, closed_port):
    monkeypatch.setenv("ZENTROVA_MMC_ENDPOINT", f"http://127.0.0.1:{closed_port}/v1/x")
    out = mmc_mod.zv_anpr_mmc("u", "k").status(timeout=2)
    assert list(out) == ["error"] and "Connection refused" in out["error"]
