"""The pipeline run: detector once, a cut-out per box, recogniser per plate, records, timings."""
import numpy as np
import pytest
from PIL import Image

from fakes.sdk_fakes import FakeDetector, FakeMMCClient, FakeOcrV14Batch, FakeRecognizer, plate
from zentrova_anpr import zentrova_anpr_sdk as sdk


@pytest.fixture
def scene():
    rng = np.random.default_rng(7)
    return rng.integers(0, 256, size=(100, 200, 3), dtype=np.uint8)


def test_answer_and_record_keys_come_in_fixed_order(scene):
    out = sdk._run_pipeline(FakeDetector([plate((10, 20, 60, 40), 0.5)]), FakeRecognizer(), scene, None)
    assert list(out) == ["results", "ltrb_proc_sec", "ocr_proc_sec"]
    assert list(out["results"][0]) == ["ocr", "ocr_conf", "ltrb", "ltrb_conf"]


def test_fractional_box_is_truncated_and_cut_accordingly(scene):
    ocr = FakeRecognizer()
    out = sdk.zentrova_anpr_from_cv2(
        FakeDetector([plate((10.9, 20.2, 99.99, 50.5), 0.876)]), ocr, scene
    )
    (rec,) = out["results"]
    assert rec["ltrb"] == [10, 20, 99, 50]
    assert all(type(v) is int for v in rec["ltrb"])
    assert rec["ltrb_conf"] == 87 and type(rec["ltrb_conf"]) is int
    # rows 20..49, columns 10..98, bytes in the input's (blue-green-red) order
    np.testing.assert_array_equal(np.asarray(ocr.inputs[0]), scene[20:50, 10:99])


@pytest.mark.parametrize(
    "box",
    [
        (0, 0, 200, 100),  # the whole image
        (150, 80, 500, 900),  # beyond the right and bottom edges
        (-50, -30, -10, -5),  # negative bounds count from the far edge
        (-500, -500, 20, 20),  # below the start
        (5, 5, 6, 6),  # a single pixel
        (10**30, 0, 10**31, 50),  # huge bounds saturate
    ],
)
def test_cut_out_follows_numpy_slicing(scene, box):
    ocr = FakeRecognizer()
    out = sdk._run_pipeline(FakeDetector([plate(box)]), ocr, scene, None)
    x1, y1, x2, y2 = (int(v) for v in box)
    expected = scene[y1:y2, x1:x2]
    if expected.size == 0:
        assert out["results"] == [] and ocr.inputs == []
    else:
        np.testing.assert_array_equal(np.asarray(ocr.inputs[0]), expected)
        assert out["results"][0]["ltrb"] == [x1, y1, x2, y2]


@pytest.mark.parametrize(
    "empty_box",
    [(30, 10, 30, 40), (10, 40, 50, 40), (50, 10, 20, 40), (10, 150, 50, 180)],
    ids=["zero-width", "zero-height", "reversed", "outside"],
)
@pytest.mark.parametrize("recogniser", [None, FakeRecognizer, FakeOcrV14Batch])
def test_empty_cut_out_is_skipped_and_later_boxes_still_read(scene, empty_box, recogniser):
    ocr = recogniser() if recogniser else None
    det = FakeDetector([plate(empty_box, score=0.99), plate((1, 2, 11, 12), 0.5)])
    out = sdk._run_pipeline(det, ocr, scene, None)
    assert [r["ltrb"] for r in out["results"]] == [[1, 2, 11, 12]]


def test_cut_outs_are_views_of_the_callers_array(scene):
    batch = FakeOcrV14Batch()
    sdk._run_pipeline(FakeDetector([plate((3, 4, 50, 60)), plate((100, 0, 200, 100))]), batch, scene, None)
    (crops,) = batch.inputs
    assert all(isinstance(c, np.ndarray) and np.shares_memory(c, scene) for c in crops)
    np.testing.assert_array_equal(crops[0], scene[4:60, 3:50])
    assert crops[0].flags.c_contiguous is False and crops[0].strides == scene.strides
    assert crops[0].base is scene or crops[0].base is scene.base


def test_read_only_image_gives_read_only_cut_outs(scene):
    scene.flags.writeable = False
    batch = FakeOcrV14Batch()
    sdk._run_pipeline(FakeDetector([plate((0, 0, 10, 10))]), batch, scene, None)
    assert batch.inputs[0][0].flags.writeable is False


def test_array_subclass_is_cut_with_its_own_slicing(scene):
    class Tagged(np.ndarray):
        pass

    img = scene.view(Tagged)
    batch = FakeOcrV14Batch()
    sdk._run_pipeline(FakeDetector([plate((5, 6, 25, 36))]), batch, img, None)
    crop = batch.inputs[0][0]
    assert type(crop) is Tagged
    np.testing.assert_array_equal(crop, scene[6:36, 5:25])


def test_single_plate_recogniser_gets_rgb_image_objects(scene):
    gray = scene[:, :, 0]  # a two-dimensional frame: fromarray gives mode "L", converted to RGB
    ocr = FakeRecognizer()
    sdk._run_pipeline(FakeDetector([plate((0, 0, 8, 8))]), ocr, gray, None)
    (image,) = ocr.inputs
    assert isinstance(image, Image.Image) and image.mode == "RGB"
    np.testing.assert_array_equal(np.asarray(image)[:, :, 1], gray[:8, :8])


def test_records_follow_detection_order(scene):
    boxes = [(50, 50, 90, 70), (0, 0, 20, 10), (120, 30, 180, 60)]
    out = sdk._run_pipeline(FakeDetector([plate(b) for b in boxes]), FakeRecognizer(), scene, None)
    assert [r["ltrb"] for r in out["results"]] == [list(b) for b in boxes]
    assert [r["ocr_conf"] for r in out["results"]] == [40, 20, 60]  # the fake reads the width


def test_reading_values_pass_through_unchanged(scene):
    reading = ("ABC123", 42.5)
    ocr = FakeRecognizer(reader=lambda a: reading)
    (rec,) = sdk._run_pipeline(FakeDetector([plate((0, 0, 9, 9))]), ocr, scene, None)["results"]
    assert (rec["ocr"], rec["ocr_conf"]) == reading


def test_detector_alone_reports_boxes_without_text(scene):
    det = FakeDetector([plate((1, 2, 30, 40), 0.8), plate((40, 2, 90, 40), 0.25)])
    out = sdk._run_pipeline(det, None, scene, None)
    assert out["results"] == [
        {"ocr": "", "ocr_conf": 0.0, "ltrb": [1, 2, 30, 40], "ltrb_conf": 80},
        {"ocr": "", "ocr_conf": 0.0, "ltrb": [40, 2, 90, 40], "ltrb_conf": 25},
    ]
    assert type(out["results"][0]["ocr_conf"]) is float
    assert out["ocr_proc_sec"] == 0.0


def test_detector_is_called_once_with_the_callers_array(scene):
    det = FakeDetector([plate((0, 0, 5, 5))])
    sdk._run_pipeline(det, FakeRecognizer(), scene, None)
    assert len(det.calls) == 1 and det.calls[0] is scene


@pytest.mark.parametrize("recogniser", [FakeRecognizer, FakeOcrV14Batch])
def test_whole_image_read_without_detector(recogniser):
    img = np.zeros((480, 640, 3), np.uint8)
    ocr = recogniser()
    out = sdk._run_pipeline(None, ocr, img, None)
    (rec,) = out["results"]
    assert rec["ltrb"] == [0, 0, 640, 480] and rec["ltrb_conf"] == 100
    assert rec["ocr_conf"] == 640
    assert out["ltrb_proc_sec"] == 0.0
    if recogniser is FakeOcrV14Batch:
        assert len(ocr.inputs[0]) == 1 and ocr.inputs[0][0] is img


def test_no_model_at_all_answers_empty_without_enrichment(scene):
    client = FakeMMCClient()
    out = sdk._run_pipeline(None, None, scene, client)
    assert out == {"results": [], "ltrb_proc_sec": 0.0, "ocr_proc_sec": 0.0}
    assert client.calls == []


def test_nothing_detected_answers_early_without_enrichment(scene):
    client, ocr = FakeMMCClient(), FakeRecognizer()
    out = sdk._run_pipeline(FakeDetector([]), ocr, scene, client)
    assert list(out) == ["results", "ltrb_proc_sec", "ocr_proc_sec"]
    assert out["results"] == [] and out["ocr_proc_sec"] == 0.0
    assert client.calls == [] and ocr.inputs == []


def test_all_cut_outs_empty_skips_recogniser_and_enrichment(scene):
    client, batch = FakeMMCClient(), FakeOcrV14Batch()
    out = sdk._run_pipeline(FakeDetector([plate((5, 5, 5, 9))]), batch, scene, client)
    assert out == {"results": [], "ltrb_proc_sec": out["ltrb_proc_sec"], "ocr_proc_sec": 0.0}
    assert list(out) == ["results", "ltrb_proc_sec", "ocr_proc_sec"]
    assert batch.inputs == [] and client.calls == []


@pytest.mark.parametrize("name", ["FakeOcrV14Batch", "ocr_v14", "MyV14Reader", "xv14x"])
def test_batch_recogniser_is_recognised_by_class_name(name):
    assert sdk._is_v14_ocr(type(name, (), {})()) is True


@pytest.mark.parametrize("name", ["zv_anpr_ocr_v17_base", "FakeRecognizer", "v1_4", "V41"])
def test_other_recognisers_read_one_plate_per_call(name):
    assert sdk._is_v14_ocr(type(name, (), {})()) is False


def test_batch_recogniser_pairs_readings_by_position(scene):
    batch = FakeOcrV14Batch(readings=[("AAA", 10), ("BBB", 20)])
    det = FakeDetector([plate((0, 0, 10, 10), 0.5), plate((20, 0, 30, 10), 0.6), plate((40, 0, 50, 10), 0.7)])
    out = sdk._run_pipeline(det, batch, scene, None)
    # fewer readings than cut-outs: the remaining boxes get no record
    assert [(r["ocr"], r["ocr_conf"], r["ltrb"], r["ltrb_conf"]) for r in out["results"]] == [
        ("AAA", 10, [0, 0, 10, 10], 50),
        ("BBB", 20, [20, 0, 30, 10], 60),
    ]
    assert len(batch.inputs) == 1


def test_batch_recogniser_with_more_readings_than_cut_outs_fails(scene):
    batch = FakeOcrV14Batch(readings=[("A", 1), ("B", 2)])
    with pytest.raises(IndexError, match="list index out of range"):
        sdk._run_pipeline(FakeDetector([plate((0, 0, 10, 10))]), batch, scene, None)


def test_box_key_is_used_when_bbox_is_absent(scene):
    out = sdk._run_pipeline(FakeDetector([plate((1, 1, 9, 9), key="box")]), None, scene, None)
    assert out["results"][0]["ltrb"] == [1, 1, 9, 9]
    assert sdk._get_box({"bbox": [1], "box": [2]}) == [1]
    assert sdk._get_box({"box": [2]}) == [2]


@pytest.mark.parametrize(
    "record, error, message",
    [
        ({"score": 0.5}, KeyError, "box"),
        ({"bbox": [0, 0, 10, 10]}, KeyError, "score"),
        ({"bbox": [0, 0, 10], "score": 0.5}, ValueError, r"not enough values to unpack \(expected 4, got 3\)"),
        ({"bbox": [0, 0, 10, 10, 1], "score": 0.5}, ValueError, r"too many values to unpack \(expected 4\)"),
        ({"bbox": 7.5, "score": 0.5}, TypeError, "cannot unpack non-iterable float object"),
        ({"bbox": [0, 0, "x", 10], "score": 0.5}, ValueError, "invalid literal for int"),
        ({"bbox": [0, 0, None, 10], "score": 0.5}, TypeError, "int"),
        ({"bbox": [0, 0, 10, 10], "score": "high"}, ValueError, "invalid literal for int"),
    ],
)
def test_malformed_detector_records_fail_with_the_languages_errors(scene, record, error, message):
    with pytest.raises(error, match=message):
        sdk._run_pipeline(FakeDetector([record]), None, scene, None)


def test_missing_score_does_not_matter_for_a_skipped_box(scene):
    out = sdk._run_pipeline(FakeDetector([{"bbox": [5, 5, 5, 5]}]), None, scene, None)
    assert out["results"] == []


def test_numpy_scalars_in_records_are_converted(scene):
    rec = {"bbox": np.array([10.7, 3.2, 40.9, 30.1], np.float32), "score": np.float32(0.876)}
    (out,) = sdk._run_pipeline(FakeDetector([rec]), None, scene, None)["results"]
    assert out["ltrb"] == [10, 3, 40, 30] and all(type(v) is int for v in out["ltrb"])
    assert out["ltrb_conf"] == int(np.float32(0.876) * 100)


@pytest.mark.parametrize("reading", [("ONLY",), "", ()])
def test_short_reading_fails_with_index_error(scene, reading):
    ocr = FakeRecognizer(reader=lambda a: reading)
    with pytest.raises(IndexError):
        sdk._run_pipeline(FakeDetector([plate((0, 0, 5, 5))]), ocr, scene, None)


@pytest.mark.parametrize("where", ["detector", "predict"])
def test_model_errors_propagate_unchanged(scene, where):
    class Boom(Exception):
        pass

    class Det(FakeDetector):
        def detector(self, image):
            if where == "detector":
                raise Boom("det")
            return super().detector(image)

    ocr = FakeRecognizer(reader=lambda a: (_ for _ in ()).throw(Boom("ocr")))
    with pytest.raises(Boom):
        sdk._run_pipeline(Det([plate((0, 0, 5, 5))]), ocr, scene, FakeMMCClient())


def test_recogniser_time_is_the_sum_of_its_calls(scene):
    ocr = FakeRecognizer(delay=0.5)
    det = FakeDetector([plate((0, 0, 5, 5)), plate((10, 0, 15, 5))])
    out = sdk._run_pipeline(det, ocr, scene, None)
    assert 1.0 <= out["ocr_proc_sec"] < 60
    assert out["ocr_proc_sec"] == round(out["ocr_proc_sec"], 2)
    assert out["ltrb_proc_sec"] < 0.5  # the recogniser's time is not counted here


def test_detector_time_covers_the_detector_call(scene):
    class Slow(FakeDetector):
        def detector(self, image):
            import time

            time.sleep(0.05)
            return super().detector(image)

    out = sdk._run_pipeline(Slow([plate((0, 0, 5, 5))]), None, scene, None)
    assert 0.05 <= out["ltrb_proc_sec"] < 60
    assert out["ocr_proc_sec"] == 0.0


def test_pipeline_arguments_are_all_required():
    with pytest.raises(TypeError):
        sdk._run_pipeline(None, None, None)
