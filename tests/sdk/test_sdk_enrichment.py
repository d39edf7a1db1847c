"""Vehicle-attribute enrichment of the pipeline's plate records."""
import numpy as np
import pytest

from fakes.sdk_fakes import FakeDetector, FakeMMCClient, FakeRecognizer, attributes, plate
from zentrova_anpr import zentrova_anpr_sdk as sdk

PIPELINE_KEYS = ["ocr", "ocr_conf", "ltrb", "ltrb_conf"]
META_KEYS = ["mmc_model_sec", "mmc_request_sec", "mmc_daily_limit", "mmc_calls_today", "mmc_request_id"]


@pytest.fixture
def hd():
    return np.zeros((1080, 1920, 3), np.uint8)


def run(img, boxes, client, texts=None):
    """Pipeline with a detector for `boxes` and a recogniser reading `texts` in order."""
    texts = list(texts) if texts is not None else None
    ocr = None
    if texts is not None:
        ocr = FakeRecognizer(reader=lambda a: texts.pop(0))
    return sdk._run_pipeline(FakeDetector([plate(b, 0.9) for b in boxes]), ocr, img, client)


def test_boxes_are_sent_as_rounded_fractions(hd):
    client = FakeMMCClient()
    run(hd, [(100, 50, 300, 150)], client, [("AB123", 90)])
    ((image, plates, rest, kwargs),) = client.calls
    assert image is hd  # the very array, no copy
    assert plates == [{"ocr": "AB123", "ltrb": [0.0521, 0.0463, 0.1562, 0.1389]}]
    assert list(plates[0]) == ["ocr", "ltrb"]
    assert rest == () and kwargs == {}  # no time-out argument


def test_whole_image_record_is_sent_as_unit_box():
    client = FakeMMCClient()
    img = np.zeros((480, 640, 3), np.uint8)
    sdk._run_pipeline(None, FakeRecognizer(reader=lambda a: ("X1", 50)), img, client)
    assert client.calls[0][1] == [{"ocr": "X1", "ltrb": [0.0, 0.0, 1.0, 1.0]}]


def test_reply_items_merge_in_order_after_the_pipeline_keys(hd):
    items = [attributes(mmc_make="Saab"), attributes(mmc_make="Kia")]
    client = FakeMMCClient({"results": items})
    out = run(hd, [(0, 0, 10, 10), (20, 0, 30, 10)], client, [("A1", 90), ("B2", 80)])
    for record, item in zip(out["results"], items):
        assert list(record) == PIPELINE_KEYS + list(item)
        assert all(record[k] == v for k, v in item.items())


@pytest.mark.parametrize("n_items", [0, 1, 3, 5])
def test_reply_items_pair_with_records_by_position(hd, n_items):
    items = [attributes(mmc_color=f"c{i}") for i in range(n_items)]
    client = FakeMMCClient({"results": items})
    out = run(hd, [(0, 0, 10, 10), (20, 0, 30, 10), (40, 0, 50, 10)], client, [("A", 1), ("B", 2), ("C", 3)])
    for i, record in enumerate(out["results"]):
        if i < n_items:
            assert record["mmc_color"] == f"c{i}"
        else:
            assert list(record) == PIPELINE_KEYS
    assert "mmc_error" not in out


@pytest.mark.parametrize(
    "own_text, own_conf, mmc_plate, mmc_conf, expected",
    [
        ("", 0.0, "ABC123", 0.91, ("ABC123", 91.0)),
        ("", 0.0, "ABC123", 0.873, ("ABC123", 87.3)),
        ("", 0.0, "ABC123", None, ("ABC123", 0)),  # no confidence in the reply
        ("", 0.0, "", 0.91, ("", 0.0)),  # nothing to take
        ("XYZ9", 77, "ABC123", 0.91, ("XYZ9", 77)),  # the recogniser's own reading stays
        # only a text is a plate text, only a finite number a confidence
        ("", 0.0, ["AB1"], 0.91, ("", 0.0)),
        ("", 0.0, 1234, 0.91, ("", 0.0)),
        ("", 0.0, "ABC123", "0.91", ("ABC123", 0)),
        ("", 0.0, "ABC123", float("nan"), ("ABC123", 0)),
    ],
)
def test_empty_plate_text_is_taken_from_the_attributes(hd, own_text, own_conf, mmc_plate, mmc_conf, expected):
    item = attributes(mmc_plate=mmc_plate)
    if mmc_conf is None:
        del item["mmc_plate_conf"]
    else:
        item["mmc_plate_conf"] = mmc_conf
    client = FakeMMCClient({"results": [item]})
    out = run(hd, [(0, 0, 10, 10)], client, [(own_text, own_conf)])
    record = out["results"][0]
    assert (record["ocr"], record["ocr_conf"]) == expected
    assert type(record["ocr_conf"]) is type(expected[1])


def test_detector_only_record_takes_text_from_attributes(hd):
    client = FakeMMCClient({"results": [attributes(mmc_plate="KL 4512", mmc_plate_conf=0.91)]})
    out = run(hd, [(0, 0, 10, 10)], client)
    assert out["results"][0]["ocr"] == "KL 4512" and out["results"][0]["ocr_conf"] == 91.0


def test_reply_cannot_replace_the_pipelines_own_keys(hd):
    hostile = attributes(ocr="FORGED", ocr_conf=100, ltrb=[0, 0, 1920, 1080], ltrb_conf=100, extra="kept")
    client = FakeMMCClient({"results": [hostile]})
    out = run(hd, [(100, 50, 300, 150)], client, [("REAL1", 88)])
    record = out["results"][0]
    assert record["ocr"] == "REAL1" and record["ocr_conf"] == 88
    assert record["ltrb"] == [100, 50, 300, 150] and record["ltrb_conf"] == 90
    assert record["extra"] == "kept"
    assert list(record)[:4] == PIPELINE_KEYS


def test_reply_text_key_does_not_block_the_empty_text_rule(hd):
    client = FakeMMCClient({"results": [attributes(ocr="FORGED", mmc_plate="TRUE1", mmc_plate_conf=0.5)]})
    out = run(hd, [(0, 0, 10, 10)], client)
    assert out["results"][0]["ocr"] == "TRUE1" and out["results"][0]["ocr_conf"] == 50.0


def test_meta_keys_are_copied_in_fixed_order_and_nothing_else(hd):
    reply = {
        "mmc_request_id": "r-17",
        "_client_sec": 0.42,
        "mmc_backend": "local",
        "mmc_error": "partial outage",
        "mmc_calls_today": 12,
        "results": [attributes()],
        "mmc_daily_limit": 1000,
        "mmc_model_sec": 0.1,
        "mmc_request_sec": 0.3,
    }
    out = run(hd, [(0, 0, 10, 10)], FakeMMCClient(reply), [("A", 1)])
    assert list(out) == ["results", "ltrb_proc_sec", "ocr_proc_sec"] + META_KEYS
    assert [out[k] for k in META_KEYS] == [0.1, 0.3, 1000, 12, "r-17"]


def test_reply_without_results_still_copies_meta_keys(hd):
    out = run(hd, [(0, 0, 10, 10)], FakeMMCClient({"mmc_model_sec": 0.2, "mmc_backend": "local"}), [("A", 1)])
    assert list(out["results"][0]) == PIPELINE_KEYS
    assert list(out)[3:] == ["mmc_model_sec"]


def test_answer_holds_the_list_the_enrichment_extended(hd):
    client = FakeMMCClient({"results": [attributes(mmc_make="Audi")]})
    out = run(hd, [(0, 0, 10, 10)], client, [("A", 1)])
    assert out["results"][0]["mmc_make"] == "Audi"


class QuotaExceeded(RuntimeError):
    pass


@pytest.mark.parametrize(
    "error, text",
    [
        (RuntimeError("Daily quota exceeded"), "Daily quota exceeded"),
        (RuntimeError("Connection failed: refused"), "Connection failed: refused"),
        (ValueError("Invalid image"), "ValueError: Invalid image"),
        (ConnectionError("boom"), "ConnectionError: boom"),
        (TimeoutError("timed out"), "TimeoutError: timed out"),
        (QuotaExceeded("over"), "QuotaExceeded: over"),
        (KeyError("k"), "KeyError: 'k'"),
    ],
)
def test_client_failure_becomes_mmc_error_text(hd, error, text):
    out = run(hd, [(0, 0, 10, 10)], FakeMMCClient(error=error), [("A", 1)])
    assert out["mmc_error"] == text
    assert list(out) == ["results", "ltrb_proc_sec", "ocr_proc_sec", "mmc_error"]
    assert list(out["results"][0]) == PIPELINE_KEYS


@pytest.mark.parametrize("reply, name", [(["not", "a", "mapping"], "AttributeError"), (None, "AttributeError")])
def test_unusable_reply_becomes_mmc_error(hd, reply, name):
    client = FakeMMCClient(lambda image, plates: reply)
    out = run(hd, [(0, 0, 10, 10)], client, [("A", 1)])
    assert out["mmc_error"].startswith(name + ": ")


def test_bad_reply_item_keeps_earlier_merges_and_stops(hd):
    reply = {"results": [attributes(mmc_make="Fiat"), None, attributes()], "mmc_model_sec": 0.1}
    out = run(hd, [(0, 0, 10, 10), (20, 0, 30, 10), (40, 0, 50, 10)], FakeMMCClient(reply), [("A", 1), ("B", 2), ("C", 3)])
    assert out["results"][0]["mmc_make"] == "Fiat"
    assert list(out["results"][1]) == PIPELINE_KEYS and list(out["results"][2]) == PIPELINE_KEYS
    assert out["mmc_error"] == "AttributeError: 'NoneType' object has no attribute 'items'"
    assert "mmc_model_sec" not in out


def test_record_without_box_sends_nothing(hd):
    client = FakeMMCClient()
    output = {"results": [], "ltrb_proc_sec": 0.0, "ocr_proc_sec": 0.0}
    sdk._enrich_mmc(client, hd, [{"ocr": "A"}], output)
    assert client.calls == [] and output["mmc_error"] == "KeyError: 'ltrb'"


def test_record_without_text_is_sent_with_empty_text(hd):
    client = FakeMMCClient()
    sdk._enrich_mmc(mmc_client=client, img=hd, results=[{"ltrb": [0, 0, 1920, 1080]}], output={})
    assert client.calls[0][1] == [{"ocr": "", "ltrb": [0.0, 0.0, 1.0, 1.0]}]


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
def test_interrupts_are_not_swallowed(hd, error):
    with pytest.raises(type(error)):
        run(hd, [(0, 0, 10, 10)], FakeMMCClient(error=error), [("A", 1)])


def test_enrichment_runs_once_per_image(hd):
    client = FakeMMCClient({"results": [attributes(), attributes()]})
    run(hd, [(0, 0, 10, 10), (20, 0, 30, 10)], client, [("A", 1), ("B", 2)])
    assert len(client.calls) == 1 and len(client.calls[0][1]) == 2
