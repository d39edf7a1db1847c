"""The shipped networks and configurations keep the engine's contracts and really read plates."""
from __future__ import annotations

import json
import os

import numpy as np
import pytest
from PIL import Image

ort = pytest.importorskip("onnxruntime")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MODELS = os.path.join(ROOT, "python", "zentrova_anpr", "models")
SAMPLE = os.path.join(ROOT, "samples", "sample_scene.jpg")
REQUIRED_KEYS = ("vocab", "national_mappings", "mean", "std", "input_size", "max_seq_length")
# Region keys the recogniser resolves names to; a mapping under any other key would never be used.
FAMILY_KEYS = ("euplus", "na", "korea", "china", "japan")
COUNTRY_PREFIXES = ("eu", "exussr", "asia", "africa", "oceania", "southamerica", "uk", "northamerica",
                    "china")


def _session(name):
    return ort.InferenceSession(os.path.join(MODELS, name), providers=["CPUExecutionProvider"])


def _config(key):
    with open(os.path.join(MODELS, f"recognizer_{key}.json"), "rb") as f:
        return json.loads(f.read().decode("utf-8"))


def _iou(a, b):
    ix = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    iy = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    i = ix * iy
    return i / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - i)


def _detect(sess, size, rgb, conf=0.25):
    """Stretch, run, decode rows above the threshold, greedy NMS at 0.5 — as the engine does."""
    h, w = rgb.shape[:2]
    x = np.asarray(Image.fromarray(rgb).resize((size, size), Image.BILINEAR), np.float32) / 255.0
    rows = sess.run(None, {sess.get_inputs()[0].name: x.transpose(2, 0, 1)[None].copy()})[0]
    rows = rows.reshape(-1, rows.shape[-1])
    rows = rows[rows[:, 4] >= conf]
    boxes = [[(r[0] - r[2] / 2) * w, (r[1] - r[3] / 2) * h, (r[0] + r[2] / 2) * w, (r[1] + r[3] / 2) * h, r[4]]
             for r in rows]
    boxes.sort(key=lambda b: -b[4])
    kept = []
    for b in boxes:
        if all(_iou(b, k) <= 0.5 for k in kept):
            kept.append(b)
    return [[max(0.0, b[0]), max(0.0, b[1]), min(float(w), b[2]), min(float(h), b[3])] for b in kept]


def _read(sess, cfg, crops):
    hh, ww = cfg["input_size"]
    x = np.stack([np.asarray(Image.fromarray(c).resize((ww, hh), Image.BILINEAR), np.float32) / 255.0
                  for c in crops]).transpose(0, 3, 1, 2).copy()
    out = sess.run(None, {sess.get_inputs()[0].name: x})[0]
    texts = []
    for steps in out:
        t = []
        for s in steps:
            i = int(np.argmax(s))
            if i == 3:
                break
            if i > 3:
                t.append(cfg["vocab"][i])
        texts.append("".join(t))
    return texts


def _sample():
    if not os.path.exists(SAMPLE):
        pytest.skip("sample scene not present")
    im = Image.open(SAMPLE)
    comment = im.info.get("comment", b"").decode("utf-8")
    assert comment.startswith("plates="), "the sample carries its plate texts in the JPEG comment"
    return np.asarray(im.convert("RGB")), comment[len("plates="):].split(",")


@pytest.mark.parametrize("size", [320, 640])
def test_detector_input_and_rows_follow_the_contract(size):
    sess = _session(f"detector_{size}p_fp32.onnx")
    inp = sess.get_inputs()[0]
    assert inp.shape == [1, 3, size, size]
    assert inp.type == "tensor(float)"
    x = np.random.default_rng(0).random((1, 3, size, size), dtype=np.float32)
    out = sess.run(None, {inp.name: x})[0]
    assert out.dtype == np.float32
    assert out.ndim == 3 and out.shape[0] == 1 and out.shape[2] == 5
    # centres, sizes and scores are fractions of the input
    assert np.all((out[..., :2] >= 0) & (out[..., :2] <= 1))
    assert np.all(out[..., 2:4] > 0)
    assert np.all((out[..., 4] >= 0) & (out[..., 4] <= 1))


@pytest.mark.parametrize("key", ["fp32", "int8"])
def test_recognizer_config_has_every_required_key_and_special_tokens_first(key):
    cfg = _config(key)
    for k in REQUIRED_KEYS:
        assert k in cfg
    vocab = cfg["vocab"]
    assert len(vocab) == len(set(vocab))
    assert all(isinstance(v, str) and v for v in vocab)
    # decoding drops 0..2 and stops at 3: those entries must never be plate characters
    assert not any(v.isalnum() for v in vocab[:4])
    h, w = cfg["input_size"]
    assert isinstance(h, int) and isinstance(w, int) and w > h > 0
    assert isinstance(cfg["max_seq_length"], int) and 0 < cfg["max_seq_length"] < 2 ** 31
    assert len(cfg["mean"]) == 3 and len(cfg["std"]) == 3


@pytest.mark.parametrize("key", ["fp32", "int8"])
def test_recognizer_network_matches_its_config(key):
    cfg = _config(key)
    sess = _session(f"recognizer_{key}.onnx")
    h, w = cfg["input_size"]
    x = np.random.default_rng(1).random((3, 3, h, w), dtype=np.float32)
    out = sess.run(None, {sess.get_inputs()[0].name: x})[0]
    assert out.dtype == np.float32
    assert out.shape[0] == 3 and out.shape[2] == len(cfg["vocab"])
    assert out.shape[1] == cfg["max_seq_length"]


@pytest.mark.parametrize("key", ["fp32", "int8"])
def test_national_mappings_cover_the_families_and_keep_the_special_tokens(key):
    cfg = _config(key)
    m = cfg["national_mappings"]
    n = len(cfg["vocab"])
    for fam in FAMILY_KEYS:
        assert fam in m
    for region, idx in m.items():
        assert region == region.lower() and region.isalpha(), region
        assert region in FAMILY_KEYS or region.startswith(COUNTRY_PREFIXES) or region in ("eu", "southamerica"), region
        assert {0, 1, 2, 3} <= set(idx), region
        assert all(isinstance(i, int) and 0 <= i < n for i in idx), region
        assert len(idx) > 4 + 9, region  # digits and more besides the specials


def test_region_lists_hold_the_characters_of_their_script():
    cfg = _config("fp32")
    vocab = cfg["vocab"]
    chars = {k: {vocab[i] for i in v} for k, v in cfg["national_mappings"].items()}
    assert "가" in chars["korea"] and "A" not in chars["korea"]
    assert "京" in chars["china"] and "I" not in chars["china"] and "O" not in chars["china"]
    assert "品" in chars["japan"] and "さ" in chars["japan"]
    assert "가" not in chars["euplus"] and set("0123456789ABCXYZ") <= chars["euplus"]


def test_int8_is_the_quantised_fp32_network():
    fp32 = _session("recognizer_fp32.onnx")
    int8 = _session("recognizer_int8.onnx")
    ops8 = {n.op_type for n in __import__("onnx").load(os.path.join(MODELS, "recognizer_int8.onnx")).graph.node}
    assert ops8 & {"DynamicQuantizeLinear", "MatMulInteger", "ConvInteger"}
    assert fp32.get_inputs()[0].shape[1:] == int8.get_inputs()[0].shape[1:]


@pytest.mark.parametrize("name", ["detector_320p_fp32.onnx", "detector_640p_fp32.onnx",
                                  "recognizer_fp32.onnx", "recognizer_int8.onnx"])
def test_model_files_stay_small(name):
    assert os.path.getsize(os.path.join(MODELS, name)) <= 12 * 1024 * 1024


@pytest.mark.parametrize("size", [320, 640])
def test_detector_finds_the_sample_plates(size):
    rgb, texts = _sample()
    boxes = _detect(_session(f"detector_{size}p_fp32.onnx"), size, rgb)
    assert len(boxes) == len(texts)


@pytest.mark.parametrize("key", ["fp32", "int8"])
def test_pipeline_reads_the_sample_plates(key):
    rgb, texts = _sample()
    boxes = _detect(_session("detector_640p_fp32.onnx"), 640, rgb)
    crops = [rgb[int(b[1]):int(b[3]), int(b[0]):int(b[2])] for b in boxes]
    reads = _read(_session(f"recognizer_{key}.onnx"), _config(key), crops)
    assert sorted(reads) == sorted(texts)


def _confidences(sess, cfg, crops):
    """The engine's confidence of each reading: the product of the chosen steps' probabilities up
    to and including the end token."""
    hh, ww = cfg["input_size"]
    x = np.stack([np.asarray(Image.fromarray(c).resize((ww, hh), Image.BILINEAR), np.float32) / 255.0
                  for c in crops]).transpose(0, 3, 1, 2).copy()
    z = sess.run(None, {sess.get_inputs()[0].name: x})[0].astype(np.float64)
    p = np.exp(z - z.max(-1, keepdims=True))
    p /= p.sum(-1, keepdims=True)
    out = []
    for steps in p:
        conf = 1.0
        for s in steps:
            conf *= s.max()
            if int(np.argmax(s)) == 3:
                break
        out.append(conf)
    return out


@pytest.mark.parametrize("key", ["fp32", "int8"])
def test_a_clean_plate_reads_with_high_confidence(key):
    # the confidence is fitted to mean the share of right readings: a sharp, level plate that
    # is read right must not sit at the 50-70 a precision-tuned temperature leaves it at
    rgb, texts = _sample()
    boxes = _detect(_session("detector_640p_fp32.onnx"), 640, rgb)
    crops = [rgb[int(b[1]):int(b[3]), int(b[0]):int(b[2])] for b in boxes]
    sess, cfg = _session(f"recognizer_{key}.onnx"), _config(key)
    assert sorted(_read(sess, cfg, crops)) == sorted(texts)
    assert min(_confidences(sess, cfg, crops)) >= 0.9


def test_blank_image_yields_no_plate():
    rgb = np.full((480, 640, 3), 128, np.uint8)
    assert _detect(_session("detector_320p_fp32.onnx"), 320, rgb) == []


def test_engine_reads_the_sample_end_to_end():
    """Through the built engine modules, when they are present in the source tree."""
    d = pytest.importorskip("zentrova_anpr.zentrova_anpr_d_v17")
    r = pytest.importorskip("zentrova_anpr.zentrova_anpr_r_v17")
    rgb, texts = _sample()
    bgr = np.ascontiguousarray(rgb[..., ::-1])
    det = d.zv_anpr_detector_v17("640p_fp32", "cpu")
    rec = r.zv_anpr_ocr_v17("fp32", "univ", "cpu")
    reads = []
    for p in det.detector(bgr):
        x1, y1, x2, y2 = (int(v) for v in p["bbox"])
        reads.append(rec.predict(Image.fromarray(bgr[y1:y2, x1:x2]))[0])
    assert sorted(reads) == sorted(texts)


@pytest.mark.parametrize("key", ["fp32", "int8"])
def test_reader_reads_korean_service_plates(key):
    # their syllables came into the vocabulary after the readers were trained; a reader joined
    # from a member that never learnt their rows reads none of them
    import sys

    sys.path.insert(0, os.path.join(ROOT, "tools"))
    gen_data = pytest.importorskip("gen_data")
    from platesynth import charset as cs, fonts

    try:
        fonts.available("hangul")
    except RuntimeError:  # pragma: no cover - the set-up installs the fonts
        pytest.skip("no plate fonts installed")
    rng = np.random.default_rng(5)
    samples = [gen_data.rec_sample(rng, "korea_service", legible=True) for _ in range(24)]
    cfg = _config(key)
    reads = _read(_session(f"recognizer_{key}.onnx"), cfg, [s[0] for s in samples])
    assert sum(r == s[3] for r, s in zip(reads, samples)) >= 6
    assert sum(any(c in cs.SERVICE_CHARS for c in r) for r in reads) >= 12
