"""The reader's confidence fitted after export: confidences as the engine computes them, a fit
that makes them mean what they say without changing a reading, and the temperature written into
the graph."""
from __future__ import annotations

import os
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import calibrate_reader as cr  # noqa: E402
import fit_confidence as fc  # noqa: E402
from platesynth import charset as cs  # noqa: E402

C = len(cs.VOCAB)
T = 16
ONE = int(np.where(cr.GRID == 1.0)[0][0])


def _reading(text, margin, rng, length=T):
    """Logits of one reading of `text` then the end token, each chosen class `margin` above
    noisy others."""
    z = rng.normal(0, 0.5, (length, C)).astype(np.float32)
    toks = [cs.VOCAB.index(c) for c in text] + [cs.EOS] * (length - len(text))
    for t, k in enumerate(toks):
        z[t, k] = margin
    return z


def test_confidences_at_the_exported_temperature_are_the_engines():
    rng = np.random.default_rng(0)
    logits = np.stack([_reading("AB12", 6.0, rng), _reading("XY9876", 3.0, rng), _reading("Q" * T, 4.0, rng)])
    L, used = cr.step_logprobs(logits)
    _, ref = fc.decode(logits)
    assert cr.confidences(L, used, np.full(T, ONE)) == pytest.approx(ref, rel=1e-6)
    # a temperature on a step after the end token leaves the confidence be
    choice = np.full(T, ONE)
    choice[10] = 0
    assert cr.confidences(L, used, choice)[:2] == pytest.approx(ref[:2], rel=1e-6)


def _overcautious(rng, n=400):
    """Readings that are right 90 % of the time but whose confidence, as a smoothed and
    over-tempered reader gives it, stays around 40-60."""
    logits, right = [], []
    for i in range(n):
        ok = rng.random() < 0.9
        logits.append(_reading("AB123C", (5.2 if ok else 4.6) + rng.normal(0, 0.2), rng))
        right.append(ok)
    return np.stack(logits), np.array(right)


@pytest.mark.parametrize("per_step", [False, True])
def test_fit_brings_confidences_to_the_share_right_without_changing_a_reading(per_step):
    rng = np.random.default_rng(1)
    logits, right = _overcautious(rng)
    L, used = cr.step_logprobs(logits)
    before = cr.confidences(L, used, np.full(T, ONE))
    choice = cr.fit(L, used, right, per_step)
    after = cr.confidences(L, used, choice)
    assert np.median(before[right]) < 0.75
    assert cr.ece(after, right) < cr.ece(before, right) / 2
    assert np.median(after[right]) > 0.85
    # a temperature only rescales each step: the readings are the ones at any temperature
    t = cr.GRID[choice].astype(np.float32)[:, None]
    assert cr.readings(logits / t, cs.VOCAB) == cr.readings(logits, cs.VOCAB)


def test_steps_few_readings_reach_keep_the_common_temperature():
    rng = np.random.default_rng(2)
    logits, right = _overcautious(rng, 300)
    # a few long readings, all right, would pull the tail steps' temperature their own way
    long = np.stack([_reading("AB123CD4567", 3.0, rng) for _ in range(20)])
    L, used = cr.step_logprobs(np.concatenate([logits, long]))
    choice = cr.fit(L, used, np.concatenate([right, np.ones(20, bool)]), True)
    assert len(set(choice[7:].tolist())) == 1
    assert cr.fit(L, used, np.concatenate([right, np.ones(20, bool)]), False)[0] == choice[8]


@pytest.mark.parametrize("conf, right, expected", [
    ([0.95, 0.95], [True, True], 5.0),
    ([0.05, 0.95], [False, True], 5.0),
    ([0.5, 0.5], [True, False], 0.0),
    ([0.9, 0.1], [False, True], 90.0),
])
def test_calibration_error_in_points(conf, right, expected):
    assert cr.ece(np.array(conf), np.array(right)) == pytest.approx(expected)


onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")


def _graph(divided_by=None):
    """images (N x 4) -> logits (N x T x 4): a tile of the input, divided by a Constant node's
    value when given (as the exported reader divides by its temperature)."""
    from onnx import TensorProto, helper, numpy_helper

    nodes = [helper.make_node("Unsqueeze", ["images", "ax"], ["u"]),
             helper.make_node("Tile", ["u", "reps"], ["tiled" if divided_by is not None else "logits"])]
    inits = [numpy_helper.from_array(np.array([1], np.int64), "ax"),
             numpy_helper.from_array(np.array([1, T, 1], np.int64), "reps")]
    if divided_by is not None:
        nodes += [helper.make_node("Constant", [], ["t"], value=numpy_helper.from_array(np.float32(divided_by))),
                  helper.make_node("Div", ["tiled", "t"], ["logits"])]
    g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("images", TensorProto.FLOAT, ["n", 4])],
                          [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["n", T, 4])], inits)
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])


def _run(model, x):
    s = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    return s.run(None, {"images": x})[0]


@pytest.mark.parametrize("divided_by", [1.3, None])
@pytest.mark.parametrize("per_step", [False, True])
def test_temperature_is_written_into_the_graph(divided_by, per_step):
    m = _graph(divided_by)
    x = np.arange(8, dtype=np.float32).reshape(2, 4)
    old = cr.output_temperature(m)
    assert (old is None) == (divided_by is None)
    new = np.linspace(0.8, 1.2, T, dtype=np.float32)[:, None] if per_step else np.float32(0.9)
    m = cr.set_output_temperature(m, new)
    onnx.checker.check_model(m)
    out = _run(m, x)
    expected = np.repeat(x[:, None, :], T, 1) / new
    np.testing.assert_allclose(out, expected, rtol=1e-6)
    np.testing.assert_allclose(cr.output_temperature(m), new)
    # written again, the temperature is replaced, not divided twice
    m = cr.set_output_temperature(m, np.float32(2.0))
    np.testing.assert_allclose(_run(m, x), np.repeat(x[:, None, :], T, 1) / 2.0, rtol=1e-6)


@pytest.mark.parametrize("tenth_only", [False, True])
def test_a_reader_trained_on_the_split_sources_is_fitted_on_their_fit_tenth_only(tmp_path, tenth_only):
    import json

    from PIL import Image

    import realdata

    texts = [f"CA{k:03d}" for k in range(60)]
    src = os.path.join(tmp_path, "chirag_mixed_web")
    os.makedirs(os.path.join(src, "images"))
    with open(os.path.join(src, "labels.jsonl"), "w", encoding="utf-8") as f:
        for k, t in enumerate(texts):
            Image.new("RGB", (40, 20), (200, 200, 200)).save(os.path.join(src, "images", f"{k}.jpg"))
            f.write(json.dumps({"image": f"images/{k}.jpg", "width": 40, "height": 20, "split": "train",
                                "plates": [{"box": [2, 2, 38, 18], "text": t}]}) + "\n")
    got = sorted(t for _, t, _ in cr.fit_plates(str(tmp_path), engine_sizes=(), tenth_only=tenth_only))
    fit = [t for t in texts if realdata.fit_slice(t)]
    assert fit and len(fit) < len(texts)
    # the rest of the training side is what such a reader trained on: fitting there would make it
    # look surer than it is
    assert got == (sorted(fit) if tenth_only else sorted(texts))
