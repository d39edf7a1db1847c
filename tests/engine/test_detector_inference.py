"""Running a detector: the inference flow, decoding of the rows, overrides, threads."""
import threading

import numpy as np
import pytest
from PIL import Image

import zentrova_anpr.zentrova_anpr_d_v17 as m
from fakes.onnx_detector import PLATE_ROW, DetectorStore

FRAME = np.zeros((1080, 1920, 3), np.uint8)


@pytest.fixture
def store(monkeypatch):
    s = DetectorStore()
    monkeypatch.setattr(m, "model_source", s)
    monkeypatch.delenv("ZENTROVA_VERBOSE", raising=False)
    return s


@pytest.fixture
def det(store):
    return m.zv_anpr_detector_v17("640p_fp32", "cpu")


def _decode(det, rows, shape=(1080, 1920)):
    return det._postprocess(np.asarray(rows, dtype=np.float32), shape)


def test_plate_in_a_full_hd_frame(det):
    assert det.detector(FRAME) == [
        {"bbox": [864.0, 513.0, 1056.0, 567.0], "score": float(np.float32(0.9)),
         "class": "license_plate"}
    ]
    assert list(det.detector(FRAME)[0]) == ["bbox", "score", "class"]


def test_output_without_batch_axis_decodes_the_same(monkeypatch):
    from fakes.onnx_detector import constant_rows

    rows = [PLATE_ROW, [0.2, 0.3, 0.1, 0.1, 0.6]]
    results = []
    for batched in (True, False):
        monkeypatch.setattr(m, "model_source", DetectorStore(data=constant_rows(rows, 320, batched)))
        results.append(m.zv_anpr_detector_v17("320p_fp32", "cpu").detector(FRAME))
    assert results[0] == results[1] and len(results[0]) == 2


def test_none_gives_an_empty_list_without_running_the_network(store):
    runs = []

    class Counting(m.zv_anpr_detector_v17_cpu):
        def _run_inference(self, input_tensor):
            runs.append(1)
            return super()._run_inference(input_tensor)

    det = Counting("640p", "cpu")
    first, second = det.detector(None), det.detector(None)
    assert first == [] and second == [] and first is not second
    assert runs == []
    det.detector(FRAME)
    assert runs == [1]


def test_detector_refuses_until_loaded(store):
    class NeverLoaded(m.zv_anpr_detector_v17_cpu):
        def _download_and_load_model(self, model_filename):
            pass

    det = NeverLoaded("640p", "cpu")
    for image in (None, FRAME):
        with pytest.raises(RuntimeError, match="^Detector not initialized$"):
            det.detector(image)


def test_detector_takes_its_image_by_position_only(det):
    with pytest.raises(TypeError):
        det.detector(image=FRAME)


def test_non_array_images_are_converted(det):
    # A Pillow image is turned into an array and read as it is (as if it were BGR).
    pil = Image.fromarray(np.zeros((1080, 1920, 3), np.uint8))
    assert det.detector(pil)[0]["bbox"] == [864.0, 513.0, 1056.0, 567.0]
    nested = np.zeros((108, 192, 3), np.uint8).tolist()  # becomes int64: Pillow refuses it
    with pytest.raises(TypeError):
        det.detector(nested)


W, H = 1920, 1080
BELOW = float(np.nextafter(np.float32(0.25), np.float32(0)))


@pytest.mark.parametrize(
    "row, expected",
    [
        ([0.5, 0.5, 0.1, 0.05, 0.25], [864.0, 513.0, 1056.0, 567.0]),   # score equal to threshold
        ([0.5, 0.5, 0.1, 0.05, BELOW], None),                           # just below
        ([0.95, 0.5, 0.2, 0.1, 0.9], [1632.0, 486.0, 1920.0, 594.0]),   # clipped at the right
        ([0.02, 0.01, 0.1, 0.1, 0.9], [0.0, 0.0, 134.4, 64.8]),         # clipped at top left
        ([1.5, 0.5, 0.2, 0.1, 0.9], None),                              # wholly right of frame
        ([0.5, -0.5, 0.2, 0.1, 0.9], None),                             # wholly above
        ([0.5, 0.5, 0.0, 0.1, 0.9], None),                              # no width
        ([0.5, 0.5, 0.1, -0.1, 0.9], None),                             # negative height
        ([0.5, 0.5, 0.1, 0.05, float("nan")], None),
        ([float("nan"), 0.5, 0.1, 0.05, 0.9], None),
        ([0.5, 0.5, 0.1, 0.05, 0.9, 7.0, -3.0], [864.0, 513.0, 1056.0, 567.0]),  # extra columns
    ],
)
def test_row_decoding(det, row, expected):
    plates = _decode(det, [row])
    if expected is None:
        assert plates == []
    else:
        assert [p["bbox"] for p in plates] == [[float(np.float32(v)) for v in expected]]
        assert plates[0]["score"] == float(np.float32(row[4]))


def test_rows_with_fewer_than_five_values_are_skipped(det):
    assert _decode(det, [[0.5, 0.5, 0.1, 0.05]]) == []


def test_double_precision_outputs_are_read_in_single_precision(det):
    row = np.array([[0.5, 0.5, 0.1, 0.05, 0.9]], np.float64)
    assert det._postprocess(row, (H, W)) == _decode(det, row)


@pytest.mark.parametrize(
    "outputs, shape, error",
    [
        ([PLATE_ROW], (H, W), TypeError),                                 # not an array
        (np.array([PLATE_ROW], np.float32), (1080.0, W), TypeError),     # height not an integer
        (np.array(PLATE_ROW, np.float32), (H, W), ValueError),           # no rows
    ],
)
def test_postprocess_argument_errors(det, outputs, shape, error):
    with pytest.raises(error):
        det._postprocess(outputs, shape)


def test_numpy_integers_are_accepted_as_image_size(det):
    assert _decode(det, [PLATE_ROW], (np.int64(H), np.int32(W)))[0]["bbox"][0] == 864.0


@pytest.fixture
def nms_spy(monkeypatch):
    calls = []
    real = m.nms

    def spy(boxes, scores, iou_thres):
        calls.append((boxes.copy(), scores.copy(), iou_thres))
        return spy.answer(boxes, scores, iou_thres) if spy.answer else real(boxes, scores, iou_thres)

    spy.answer = None
    spy.calls = calls
    monkeypatch.setattr(m, "nms", spy)
    return spy


def test_nms_sees_only_kept_rows_and_decides_the_order(det, nms_spy):
    rows = [
        [0.2, 0.2, 0.1, 0.1, 0.5],
        [0.5, 0.5, 0.1, 0.1, 0.1],    # under the threshold
        [0.7, 0.7, 0.1, 0.1, 0.8],
        [0.5, 0.5, 0.0, 0.1, 0.9],    # empty box
        [0.9, 0.9, 0.1, 0.1, 0.3],
    ]
    nms_spy.answer = lambda boxes, scores, iou: np.array([2, 0], np.int64)
    plates = _decode(det, rows)
    boxes, scores, iou = nms_spy.calls[0]
    assert boxes.dtype == np.float32 and boxes.shape == (3, 4)
    assert scores.dtype == np.float32 and scores.tolist() == [np.float32(v) for v in (0.5, 0.8, 0.3)]
    assert type(iou) is float and iou == 0.5
    assert [p["score"] for p in plates] == [float(np.float32(0.3)), float(np.float32(0.5))]


def test_nms_is_not_asked_when_no_row_passes(det, nms_spy):
    assert _decode(det, [[0.5, 0.5, 0.1, 0.1, 0.1]]) == []
    assert nms_spy.calls == []


def test_overlapping_rows_are_suppressed(det):
    rows = [[0.5, 0.5, 0.1, 0.05, 0.7], [0.501, 0.5, 0.1, 0.05, 0.9], [0.2, 0.2, 0.1, 0.05, 0.8]]
    assert [p["score"] for p in _decode(det, rows)] == [float(np.float32(v)) for v in (0.9, 0.8)]


def _clustered_rows(seed):
    """Rows around a few centres: overlapping boxes, repeated scores and exact duplicates."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(0.1, 0.9, (4, 2))
    rows = []
    for _ in range(40):
        cx, cy = centres[rng.integers(len(centres))] + rng.normal(0, 0.01, 2)
        w, h = rng.uniform(0.02, 0.1), rng.uniform(0.01, 0.05)
        rows.append([cx, cy, w, h, rng.choice([0.3, 0.5, 0.5, 0.9, rng.uniform(0.25, 1)])])
    rows += [rows[0], rows[1][:4] + [rows[0][4]]]
    return rows


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("iou", [0.0, 0.3, 0.45, 1.0])
def test_native_suppression_decides_as_the_library_nms(store, monkeypatch, seed, iou):
    # While `nms` is the library's own function the detector suppresses natively; a wrapper
    # around the same function forces the library path. Both must keep the same rows in the
    # same order.
    det = m.zv_anpr_detector_v17("640p_fp32", "cpu", 0.25, iou)
    rows = _clustered_rows(seed)
    native = _decode(det, rows)
    library = m.nms
    monkeypatch.setattr(m, "nms", lambda boxes, scores, thres: library(boxes, scores, thres))
    assert _decode(det, rows) == native
    assert (len(native) == 42) == (iou == 1.0)  # only a threshold of 1 keeps every row


def test_threshold_reaches_nms_in_single_precision(store, nms_spy):
    det = m.zv_anpr_detector_v17("640p_fp32", "cpu", 0.25, 0.45)
    det.detector(FRAME)
    assert nms_spy.calls[0][2] == 0.44999998807907104


@pytest.mark.parametrize(
    "answer, error",
    [
        ([0], TypeError),
        (np.array([0], np.int32), TypeError),
        (np.array([[0]], np.int64), TypeError),
        (np.array([5], np.int64), IndexError),
        (np.array([-1], np.int64), IndexError),
    ],
)
def test_nms_answer_must_be_valid_indices(det, nms_spy, answer, error):
    nms_spy.answer = lambda boxes, scores, iou: answer
    with pytest.raises(error):
        _decode(det, [PLATE_ROW])


def test_python_subclass_overrides_are_reached_from_detector(store):
    seen = []

    class Custom(m.zv_anpr_detector_v17_cpu):
        def _preprocess(self, image):
            seen.append(("pre", type(image).__name__, image.shape))
            return super()._preprocess(image)

        def _run_inference(self, input_tensor):
            seen.append(("run", input_tensor.shape))
            return np.array([[0.25, 0.5, 0.5, 0.5, 0.75]], np.float32)

        def _postprocess(self, outputs, orig_shape):
            seen.append(("post", orig_shape))
            return super()._postprocess(outputs, orig_shape)

    det = Custom("320p", "cpu")
    plates = det.detector(Image.new("RGB", (40, 20)))
    assert seen == [("pre", "ndarray", (20, 40, 3)), ("run", (1, 3, 320, 320)), ("post", (20, 40))]
    assert plates == [{"bbox": [0.0, 5.0, 20.0, 15.0], "score": 0.75, "class": "license_plate"}]


def test_overridden_detector_is_what_callers_reach(store):
    class Fixed(m.zv_anpr_detector_v17_cpu):
        def detector(self, image):
            return ["fixed", image]

    det = Fixed("320p", "cpu")
    assert det.detector(1) == ["fixed", 1]
    assert m.zv_anpr_detector_v17_base.detector(det, 2) == ["fixed", 2]


@pytest.mark.parametrize("run_result", [("not", "a list"), [[1, 2, 3]], []])
def test_session_answers_that_are_not_a_list_of_arrays(store, monkeypatch, run_result):
    det = m.zv_anpr_detector_v17("320p_fp32", "cpu")

    class Odd:
        def __init__(self, model, sess_options=None, providers=None):
            self._real = real(model, sess_options, providers=providers)

        def get_inputs(self):
            return self._real.get_inputs()

        def get_outputs(self):
            return self._real.get_outputs()

        def run(self, names, feed):
            return run_result

    real = m.ort.InferenceSession
    monkeypatch.setattr(m.ort, "InferenceSession", Odd)
    odd = m.zv_anpr_detector_v17("320p_fp32", "cpu")
    with pytest.raises((TypeError, IndexError)):
        odd.detector(FRAME)
    assert det.detector(FRAME)  # the detector built before is unaffected


def test_four_channel_frame_is_refused_by_the_session(det):
    with pytest.raises(Exception, match="(?i)invalid|dimension|shape"):
        det.detector(np.zeros((100, 100, 4), np.uint8))


def test_concurrent_calls_on_one_detector(det):
    rng = np.random.default_rng(0)
    frames = [rng.integers(0, 256, (720, 1280, 3), dtype=np.uint8) for _ in range(4)]
    expected = [(det._preprocess(f), det.detector(f)) for f in frames]
    errors, results = [], {}

    def work(i):
        try:
            for _ in range(5):
                t = det._preprocess(frames[i])
                assert np.array_equal(t, expected[i][0])
                results[i] = det.detector(frames[i])
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert [results[i] for i in range(4)] == [e[1] for e in expected]
