"""Recognition: predict on crops and lists, preprocessing, region-masked greedy decoding,
region selection, and one region per prediction."""
import hashlib
import threading
import zlib

import numpy as np
import PIL
import pytest
from PIL import Image

from fakes.onnx_recognizer import (
    LOW,
    RecordingSource,
    channel_means_network,
    constant_network,
    make_config,
    one_hot_logits,
    reference_decode,
)
from zentrova_anpr import zentrova_anpr_r_v17 as rv17

VOCAB = ["<p>", "<s>", "<u>", "</s>", "A", "1"]
REGIONS = {"kr": [0, 1, 2, 3, 5], "de": [0, 1, 2, 3, 4], "noend": [0, 1, 2, 4, 5],
           "wide": [3, 4, 5, 6, 7, 40], "none": []}
Base = rv17.zv_anpr_ocr_v17_base


@pytest.fixture(autouse=True)
def quiet(monkeypatch):
    monkeypatch.delenv("ZENTROVA_VERBOSE", raising=False)


def serve(monkeypatch, logits=None, vocab=VOCAB, regions=REGIONS, input_size=(32, 96),
          network=None):
    if network is None:
        network = constant_network(logits, input_size)
    config = make_config(vocab, regions, input_size=input_size)
    monkeypatch.setattr(rv17, "model_source", RecordingSource(network, config))


@pytest.fixture
def plate(monkeypatch):
    """The contract model: every crop reads steps 4, 5, 3 with certainty, i.e. "A1"."""
    serve(monkeypatch, one_hot_logits([4, 5, 3], len(VOCAB)))
    return rv17.zv_anpr_ocr_v17("fp32", "univ")


def crop(h=20, w=60, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (h, w, 3), dtype=np.uint8)


def reference_preprocess(crops, height, width):
    out = np.zeros((len(crops), 3, height, width), dtype=np.float32)
    for i, c in enumerate(crops):
        a = np.array(Image.fromarray(c).resize((width, height), Image.BILINEAR))
        out[i] = (a[..., ::-1].astype(np.float32) / 255.0).transpose(2, 0, 1)
    return out


class Counting(Base):
    """Counts session runs and may replace the network's output."""

    def __init__(self, *args, output=None):
        super().__init__(*args)
        self.runs = 0
        self.output = output

    def _run_inference(self, batch):
        self.runs += 1
        real = super()._run_inference(batch)
        if self.output is None:
            return real
        return np.asarray(self.output, dtype=np.float32)[: batch.shape[0]]


# --- predict ---------------------------------------------------------------------------------

def test_predict_one_crop_or_a_list(plate):
    img = crop()
    assert plate.predict(img) == ("A1", 100)
    assert plate.predict([img]) == [("A1", 100)]
    assert plate.predict([img, crop(5, 9), img[::2, ::3]]) == [("A1", 100)] * 3


def test_predict_runs_the_session_once_per_call_and_not_for_an_empty_list(monkeypatch):
    serve(monkeypatch, one_hot_logits([4, 5, 3], len(VOCAB)))
    ocr = Counting("fp32", "univ")
    assert ocr.predict([]) == [] and ocr.runs == 0
    assert ocr.predict([crop(seed=i) for i in range(7)]) == [("A1", 100)] * 7 and ocr.runs == 1
    assert ocr.predict(crop()) == ("A1", 100) and ocr.runs == 2


def test_predict_is_positional_only(plate):
    with pytest.raises(TypeError):
        plate.predict(images=crop())


def test_predict_converts_other_objects_with_numpy(plate):
    # An image object is read as its pixel array (and then treated as blue-green-red).
    assert plate.predict(Image.fromarray(crop())) == ("A1", 100)


class Unconvertible:
    def __array__(self, *args, **kwargs):
        raise RuntimeError("cannot")


def test_predict_refuses_what_numpy_cannot_convert(plate):
    with pytest.raises(ValueError, match="^Invalid input$") as info:
        plate.predict(Unconvertible())
    assert isinstance(info.value.__cause__, RuntimeError)


@pytest.mark.parametrize("bad, error", [("text", TypeError), (3, TypeError), (None, AttributeError),
                                        ([[1, 2]], TypeError)])
def test_list_elements_must_be_arrays_and_fail_before_the_run(monkeypatch, bad, error):
    serve(monkeypatch, one_hot_logits([4, 5, 3], len(VOCAB)))
    ocr = Counting("fp32", "univ")
    with pytest.raises(error):
        ocr.predict([crop(), bad])
    assert ocr.runs == 0


@pytest.mark.parametrize(
    "odd",
    [np.zeros((20, 30), np.uint8), np.zeros((20, 30, 4), np.uint8),
     np.zeros((20, 30, 3), np.float64)],
    ids=["grey", "four-channels", "float"],
)
def test_crops_of_other_layouts_fail_like_the_array_code(plate, odd):
    with pytest.raises(Exception) as expected:
        reference_preprocess([odd], 32, 96)
    with pytest.raises(type(expected.value)):
        plate.predict(odd)


def test_empty_crop_reads_like_pillow_would(plate):
    empty = np.zeros((0, 30, 3), np.uint8)
    assert np.array_equal(plate._preprocess_batch([empty]), reference_preprocess([empty], 32, 96))


def test_not_initialized_recogniser_refuses_work(monkeypatch):
    serve(monkeypatch, one_hot_logits([4, 5, 3], len(VOCAB)))

    class NoLoad(Base):
        def _download_and_load_model(self, model_name):
            self.asked = model_name

    ocr = NoLoad("v17_fp32", "univ")
    assert ocr.asked == "v17_fp32"
    for call in (lambda: ocr.predict(crop()), lambda: ocr.predict([]),
                 lambda: ocr.set_region("korea")):
        with pytest.raises(RuntimeError, match="^Not initialized$"):
            call()


# --- preprocessing -------------------------------------------------------------------------

def preprocessing_crops():
    rng = np.random.default_rng(7)
    shapes = [(20, 60), (32, 96), (157, 122), (200, 20), (40, 100), (64, 97), (33, 200),
              (1, 1), (3, 500), (400, 7), (31, 95)]
    crops = [rng.integers(0, 256, s + (3,), dtype=np.uint8) for s in shapes]
    frame = rng.integers(0, 256, (300, 400, 3), dtype=np.uint8)
    crops += [
        frame[50:90, 100:260],  # a view inside a larger frame
        frame[::3, ::-2],  # strided and mirrored
        np.asfortranarray(frame[:60, :150]),  # channels not adjacent
        frame[10:200, 20:40].copy(),
    ]
    return crops


# Pillow 13's bilinear resampling is the reference; older releases round some pixels
# differently, so each case also carries the digest of the batch made with Pillow 13 (with 13
# or newer installed both are compared, which also proves the digests).
@pytest.mark.parametrize("input_size, pillow13_digest", [
    ((32, 96), "3fafcf2a14986db3"),
    ((48, 160), "038baac8e134af0a"),
    ((16, 16), "55031b8b4e6eb9f6"),
])
def test_preprocessing_matches_pillow_and_numpy_exactly(monkeypatch, input_size, pillow13_digest):
    serve(monkeypatch, one_hot_logits([3], len(VOCAB)), input_size=input_size)
    ocr = rv17.zv_anpr_ocr_v17("fp32", "univ")
    crops = preprocessing_crops()
    got = ocr._preprocess_batch(crops)
    assert got.dtype == np.float32 and got.shape == (len(crops), 3) + input_size
    if int(PIL.__version__.split(".")[0]) >= 13:
        assert np.array_equal(got, reference_preprocess(crops, *input_size))
    assert hashlib.blake2b(got.tobytes(), digest_size=8).hexdigest() == pillow13_digest


def test_network_sees_red_green_blue_planes(monkeypatch):
    vocab = ["<p>", "<s>", "<u>", "</s>", "R", "G", "B"]
    weights = np.zeros((3, 7), np.float32)
    weights[0, 4] = weights[1, 5] = weights[2, 6] = 30.0
    serve(monkeypatch, vocab=vocab, network=channel_means_network(weights), regions={})
    ocr = rv17.zv_anpr_ocr_v17("fp32", "univ")
    bgr = {"R": (0, 0, 255), "G": (0, 255, 0), "B": (255, 0, 0)}
    crops = [np.full((10, 40, 3), bgr[c], np.uint8) for c in "RGB"]
    assert [text for text, _ in ocr.predict(crops)] == ["R", "G", "B"]


# --- decoding ------------------------------------------------------------------------------

def probability_rows(steps, classes=len(VOCAB)):
    """T x C rows where step t gives `p` to its chosen class and the rest to one other class,
    summing to exactly 1 so that renormalising over all classes changes nothing."""
    rows = np.zeros((len(steps), classes), np.float32)
    for t, (chosen, p, other) in enumerate(steps):
        rows[t, chosen] = np.float32(p)
        if p < 1:
            rows[t, other] = np.float32(1) - np.float32(p)
        assert rows[t].sum(dtype=np.float32) == np.float32(1)
    return rows


class GivenProbabilities(Base):
    """Treats the network's scores as the probabilities themselves."""

    def _softmax(self, x):
        return np.asarray(x, dtype=np.float32)


@pytest.mark.parametrize(
    "region, steps, classes, expected",
    [
        # 0.9 x 0.8 x 0.5 in single precision is 0.35999998; later steps are not read.
        ("univ", [(5, 0.9, 4), (2, 0.8, 4), (3, 0.5, 4), (4, 1, 0)], 6, ("1", 35)),
        # A product of 0.57 truncates to 56.
        ("univ", [(4, 0.57, 5), (3, 1, 0)], 6, ("A", 56)),
        ("univ", [], 6, ("", 100)),
        # Silent ids add no text but their probability counts; the end step's counts too.
        ("univ", [(1, 0.5, 4), (4, 1, 0), (0, 0.8, 4), (3, 0.5, 5)], 6, ("A", 20)),
        # Allowed classes without probability: the step is decided on all classes.
        ("kr", [(4, 1, 0), (3, 1, 0)], 6, ("A", 100)),
        # The mask renormalises over the region's classes.
        ("kr", [(4, 0.6, 5), (3, 1, 0)], 6, ("1", 100)),
        # A region without the end id reads every step.
        ("noend", [(3, 0.9, 4), (3, 0.9, 5)], 6, ("A1", 100)),
        # Ids beyond the vocabulary give no character; univ never allows them.
        ("univ", [(7, 0.9, 4), (3, 1, 0)], 8, ("A", 100)),
        ("wide", [(7, 0.9, 4), (3, 1, 0)], 8, ("", 89)),  # 0.9 in single precision
        # An empty region list keeps every step unmasked.
        ("none", [(5, 0.75, 4), (3, 1, 0)], 6, ("1", 75)),
    ],
)
def test_decoding_examples(monkeypatch, region, steps, classes, expected):
    serve(monkeypatch, one_hot_logits([3], classes))
    ocr = GivenProbabilities("fp32", region)
    scores = probability_rows(steps, classes)
    assert ocr._postprocess_single(scores) == expected


@pytest.mark.parametrize(
    "choices, expected",
    [
        ([], ("", 100)),
        ([4, 5, 3], ("A1", 100)),
        ([2, 4, 1, 5, 0, 4, 3, 5], ("A1A", 100)),
        ([5, 5, 4], ("11A", 100)),
    ],
)
def test_network_output_decodes_end_to_end(monkeypatch, choices, expected):
    serve(monkeypatch, one_hot_logits(choices, len(VOCAB)).reshape(len(choices), len(VOCAB)))
    assert rv17.zv_anpr_ocr_v17("fp32", "univ").predict([crop(), crop(3, 4)]) == [expected] * 2


def test_equal_scores_pick_the_first_class_at_one_half(monkeypatch):
    logits = one_hot_logits([4, 3], len(VOCAB))
    logits[0, 5] = 0.0  # classes 4 and 5 tie
    serve(monkeypatch, logits)
    assert rv17.zv_anpr_ocr_v17("fp32", "univ").predict(crop()) == ("A", 50)


def random_scores(rng, n, steps, classes):
    scale = rng.choice([0.5, 2.0, 6.0])
    scores = (rng.standard_normal((n, steps, classes)) * scale).astype(np.float32)
    scores[:, :, 3] += rng.uniform(-2, 1)  # vary how soon the end id wins
    return scores


@pytest.mark.parametrize("region", ["univ", "kr", "de", "noend", "wide", "none"])
def test_decoding_matches_the_numpy_steps_on_random_scores(monkeypatch, region):
    vocab = VOCAB + list("BCDEFGHIJKLMNOPQRSTUVWXYZ")
    regions = dict(REGIONS, wide=[3, 4, 9, 17, 29, 30, 31, 64])
    serve(monkeypatch, one_hot_logits([3], len(vocab)), vocab=vocab, regions=regions)
    allowed = list(range(len(vocab))) if region == "univ" else regions[region]
    rng = np.random.default_rng(zlib.crc32(region.encode()))
    ocr = Counting("fp32", region)
    for trial in range(40):
        classes = len(vocab) + int(rng.integers(0, 4))
        scores = random_scores(rng, 6, int(rng.integers(0, 14)), classes)
        expected = [reference_decode(s, allowed, vocab) for s in scores]
        ocr.output = scores
        assert ocr.predict([crop()] * 6) == expected  # whole batch, native decoding
        assert [ocr._postprocess_single(s) for s in scores] == expected  # one crop at a time


def test_softmax_matches_numpy(plate):
    rng = np.random.default_rng(3)
    for n in (1, 5, 8, 9, 100, 129, 300):
        x = (rng.standard_normal(n) * 4).astype(np.float32)
        e = np.exp(x - np.max(x))
        assert np.array_equal(plate._softmax(x), e / np.sum(e))


@pytest.mark.parametrize("n, at, value", [
    (9, 0, np.nan), (9, 6, np.nan), (300, 257, np.nan),   # first lane, later vector, the tail
    (300, 150, np.inf), (12, 11, -np.inf),
])
def test_softmax_of_rows_with_special_values_matches_numpy(plate, n, at, value):
    x = np.random.default_rng(at).standard_normal(n).astype(np.float32)
    x[at] = value
    with np.errstate(invalid="ignore"):
        e = np.exp(x - np.max(x))
        expected = e / np.sum(e)
    assert np.array_equal(plate._softmax(x), expected, equal_nan=True)


@pytest.mark.parametrize("ids, text", [([4, 5, 4], "A1A"), ([], ""), ([6, -1, 5, 99], "1"),
                                       ([np.int64(4)], "A")])
def test_decode_indices(plate, ids, text):
    assert plate._decode_indices(ids) == text


def test_not_a_number_scores_cannot_give_a_percentage(monkeypatch):
    serve(monkeypatch, one_hot_logits([4, 3], len(VOCAB)))
    scores = np.full((1, 2, len(VOCAB)), np.nan, np.float32)
    ocr = Counting("fp32", "univ", output=scores)
    with pytest.raises(ValueError):
        ocr.predict(crop())


# --- subclasses --------------------------------------------------------------------------------

def test_subclass_replacements_are_reached_from_predict(monkeypatch):
    serve(monkeypatch, one_hot_logits([4, 5, 3], len(VOCAB)))
    seen = []

    class Custom(Base):
        def _preprocess_batch(self, images):
            seen.append(("pre", len(images)))
            return super()._preprocess_batch(images)

        def _postprocess_single(self, scores):
            seen.append(("post", scores.shape))
            text, conf = super()._postprocess_single(scores)
            return text + "!", conf

        def _decode_indices(self, indices):
            seen.append(("ids", list(indices)))
            return "-".join(map(str, indices))

    ocr = Custom("fp32", "univ")
    assert ocr.predict([crop(), crop()]) == [("4-5!", 100)] * 2
    assert seen == [("pre", 2), ("post", (3, 6)), ("ids", [4, 5]), ("post", (3, 6)),
                    ("ids", [4, 5])]


def test_subclass_predict_batch_and_load_steps_are_reached(monkeypatch):
    serve(monkeypatch, one_hot_logits([4, 5, 3], len(VOCAB)))
    seen = []

    class Custom(Base):
        def _set_region_internal(self, region):
            seen.append(("region", region))
            super()._set_region_internal(region)

        def _initialize_backend(self):
            seen.append(("backend",))
            super()._initialize_backend()

        def _predict_batch(self, images):
            return [("x", len(images))]

    ocr = Custom("fp32", "Korea")
    assert seen == [("region", "korea"), ("backend",)]
    assert ocr.predict(crop()) == ("x", 1)
    ocr.set_region("DE")
    assert seen[-1] == ("region", "DE") and ocr.current_region == "eude"


# --- region selection ----------------------------------------------------------------------

@pytest.mark.parametrize(
    "name, key",
    [("korea", "korea"), ("KR", "korea"), ("Germany", "eude"), ("deutschland", "eude"),
     ("eu", "eu"), ("Universal", "univ"), ("all", "univ"), ("univ", "univ")],
)
def test_set_region_installs_the_key(plate, name, key):
    assert plate.set_region(name) is None
    assert plate.current_region == key


def test_available_regions_are_sorted_keys_then_univ(plate):
    assert plate.available_regions == ["eu", "eude", "korea", "noend", "none", "wide", "univ"]
    listed = plate.available_regions
    listed.append("x")
    assert "x" not in plate.available_regions


def test_a_model_key_named_univ_is_listed_twice_but_never_narrows(monkeypatch):
    serve(monkeypatch, one_hot_logits([4, 3], len(VOCAB)), regions={"univ": [5], "korea": [4]})
    ocr = rv17.zv_anpr_ocr_v17("fp32", "univ")
    assert ocr.available_regions == ["korea", "univ", "univ"]
    assert ocr.predict(crop()) == ("A", 100)


@pytest.mark.parametrize(
    "name, resolved",
    [("sa_group", "sagroup"), ("", ""), ("Germany", "eude"), ("Mars", "mars")],
)
def test_unknown_regions_fall_back_to_univ_with_a_warning(monkeypatch, name, resolved):
    serve(monkeypatch, one_hot_logits([4, 3], len(VOCAB)), regions={"korea": [5, 3]})
    ocr = rv17.zv_anpr_ocr_v17("fp32", "korea")
    with pytest.warns(UserWarning) as record:
        ocr.set_region(name)
    assert len(record) == 1 and str(record[0].message) == (
        f"[OCR-V17] Region '{name}' (resolved: '{resolved}') not available in this model. "
        "Falling back to 'univ' (all 6 chars). Available: ['korea', 'univ']"
    )
    assert ocr.current_region == "univ"
    assert ocr.predict(crop()) == ("A", 100)


@pytest.mark.parametrize("bad", [None, 5, b"korea"])
def test_set_region_refuses_non_text_and_keeps_the_region(plate, bad):
    plate.set_region("korea")
    with pytest.raises(TypeError):
        plate.set_region(bad)
    assert plate.current_region == "korea"


def test_region_changes_what_is_read(monkeypatch):
    logits = one_hot_logits([4, 3], len(VOCAB))
    logits[0, 5] = -1.0  # "1" is the runner-up of the first step
    serve(monkeypatch, logits)
    ocr = rv17.zv_anpr_ocr_v17("fp32", "univ")
    assert ocr.predict(crop())[0] == "A"
    ocr.set_region("korea")
    assert ocr.predict(crop()) == ("1", 100)
    ocr.set_region("germany")
    assert ocr.predict(crop()) == ("A", 100)


def test_verbose_region_lines(plate, monkeypatch, capsys):
    monkeypatch.setenv("ZENTROVA_VERBOSE", "1")
    ocr = rv17.zv_anpr_ocr_v17("fp32", "univ")
    capsys.readouterr()
    ocr.set_region("kr")
    ocr.set_region("world")
    out = capsys.readouterr().out
    # The level is read when the recogniser is built.
    assert out == ("\x1b[96m[OCR-V17] Region set to: korea (5 chars)\x1b[0m\n"
                   "\x1b[96m[OCR-V17] Region set to: univ (all 6 chars)\x1b[0m\n")
    plate.set_region("kr")
    assert capsys.readouterr().out == ""


# --- one region per prediction ---------------------------------------------------------------

STEPS = 6


def two_region_model(monkeypatch):
    """Every step prefers "A" slightly over "1": region de reads AAAAAA, region kr 111111."""
    logits = np.full((STEPS, len(VOCAB)), LOW, np.float32)
    logits[:, 4] = 0.5
    logits[:, 5] = 0.0
    serve(monkeypatch, logits)


class SwitchMidway(Base):
    """Changes the region while its own prediction is half-way through its first crop."""

    def _softmax(self, x):
        self.step = getattr(self, "step", 0) + 1
        if self.step == STEPS // 2:
            self.set_region("kr" if self.current_region == "eude" else "de")
        return super()._softmax(x)


def test_a_prediction_reads_every_step_with_the_region_it_started_with(monkeypatch):
    two_region_model(monkeypatch)
    ocr = SwitchMidway("fp32", "de")
    assert [text for text, _ in ocr.predict([crop(), crop(), crop()])] == ["A" * STEPS] * 3
    assert ocr.current_region == "korea"  # the change applies to the next call
    ocr.step = 0
    assert ocr.predict(crop())[0] == "1" * STEPS


class StepwiseDecoding(Base):
    """Decodes crop by crop and step by step in Python, leaving room for thread switches."""

    def _softmax(self, x):
        return super()._softmax(x)


@pytest.mark.parametrize("cls", [Base, StepwiseDecoding], ids=["native", "stepwise"])
def test_concurrent_region_changes_never_mix_within_a_prediction(monkeypatch, cls):
    two_region_model(monkeypatch)
    ocr = cls("fp32", "de")
    readings = {"A" * STEPS, "1" * STEPS}
    stop = threading.Event()
    failures = []

    def switch():
        while not stop.is_set():
            for region in ("de", "kr"):
                ocr.set_region(region)
                if (ocr.current_region, ocr.available_regions) == ("", []):
                    failures.append("bad region")

    def read():
        for _ in range(150):
            texts = [text for text, _ in ocr.predict([crop()] * 4)]
            if texts[0] not in readings or len(set(texts)) != 1:
                failures.append(texts)

    switcher = threading.Thread(target=switch)
    readers = [threading.Thread(target=read) for _ in range(3)]
    switcher.start()
    for r in readers:
        r.start()
    for r in readers:
        r.join()
    stop.set()
    switcher.join()
    assert failures == []
