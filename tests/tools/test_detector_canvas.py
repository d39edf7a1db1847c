"""The detector's canvas view: the exported network shrinks its input into a grey square, runs
on it and maps the boxes found there back to fractions of the input; the chooser counts found
plates, tight boxes and second boxes on close-ups and keeps the view within the strays' bound."""
from __future__ import annotations

import os
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import detector_canvas as dc  # noqa: E402


def _row(x1, y1, x2, y2, score, size=640):
    return [(x1 + x2) / 2 / size, (y1 + y2) / 2 / size, (x2 - x1) / size, (y2 - y1) / size, score]


def _rows(*rows):
    return np.array(rows, np.float32).reshape(-1, 5)


PLATE = np.array([[100, 200, 540, 400]], np.float32)


@pytest.mark.parametrize("rows, canvas, canvas_threshold, expected", [
    # the full view cuts its box into the plate: not found, and no second box either
    (_rows(_row(100, 200, 300, 400, 0.9)), None, 0.25, (0, 0, 0)),
    # the canvas box covers the plate; the cut box beside it overlaps it by less than 0.5 and stays
    (_rows(_row(100, 200, 300, 400, 0.9)), _rows(_row(104, 204, 536, 396, 0.6)), 0.5, (1, 1, 1)),
    # the same canvas row under its own threshold is not read
    (_rows(_row(100, 200, 300, 400, 0.9)), _rows(_row(104, 204, 536, 396, 0.6)), 0.7, (0, 0, 0)),
    # a loose box of the full view and a tight canvas box: the suppression keeps the higher score
    # after the canvas rows' shift, as the engine sees them
    (_rows(_row(100, 200, 400, 400, 0.5)), _rows(_row(104, 204, 536, 396, 0.9)), 0.6, (1, 1, 0)),
    (_rows(_row(100, 200, 400, 400, 0.5)), _rows(_row(104, 204, 536, 396, 0.7)), 0.6, (1, 0, 0)),
])
def test_close_up_tally(rows, canvas, canvas_threshold, expected):
    shift = dc._logit(0.25) - dc._logit(canvas_threshold)
    found = dc.found_boxes((rows, canvas), 640, 0.25, shift)
    assert dc.closeup_tally(found, PLATE) == expected


@pytest.mark.parametrize("raw, threshold", [(0.6, 0.6), (0.9, 0.6), (0.59, 0.6), (0.3, 0.25)])
def test_shifted_scores_cross_the_default_threshold_where_the_raw_ones_cross_theirs(raw, threshold):
    s = dc.shifted(np.array([raw, 0.0], np.float32), dc._logit(0.25) - dc._logit(threshold))
    assert (s[0] >= 0.25 - 1e-6) == (raw >= threshold) and s[1] == 0.0


def _fig(found, strays):
    return dict(found=found, tight=found, seconds=0.0, recall=0.9, strays=strays)


BASE = {320: _fig(0.7, 0.10), 640: _fig(0.7, 0.20)}


@pytest.mark.parametrize("table, expected", [
    # the lower threshold finds more but adds too many strays at 640
    ({("g", 0.25): {320: _fig(0.99, 0.11), 640: _fig(0.99, 0.30)},
      ("g", 0.5): {320: _fig(0.95, 0.10), 640: _fig(0.96, 0.21)}}, ("g", 0.5)),
    # a tie in close-ups found goes to the fewer strays
    ({("a", 0.5): {320: _fig(0.95, 0.12), 640: _fig(0.95, 0.21)},
      ("b", 0.5): {320: _fig(0.95, 0.10), 640: _fig(0.95, 0.21)}}, ("b", 0.5)),
    # nothing within the bound
    ({("g", 0.25): {320: _fig(0.99, 0.20), 640: _fig(0.99, 0.30)}}, None),
])
def test_choice_of_the_view(table, expected):
    assert dc.choose(table, BASE, 0.02) == expected


def _cells_net():
    """A stand-in network: a box centred on every cell, 2 × 1 cells large, so the rows say where
    each cell of its input lies; its heat follows the picture."""
    import torch

    class Net(torch.nn.Module):
        def forward(self, x):
            n, _, h, w = x.shape
            o = torch.zeros(n, 5, h // 4, w // 4)
            o[:, 0] = x[:, 0, ::4, ::4] * 4.0
            o[:, 3] = float(np.log(2.0))
            return o

    return Net().eval()


@pytest.mark.parametrize("size, fine_shift", [(320, None), (640, -0.5)])
# a small square, a field wider than high, and a square the size of the network's own view
# (the input at 320, its half-size reading at 640), which shares one batch with that view
@pytest.mark.parametrize("view, height", [(128, None), (128, 64), (320, None)])
def test_canvas_rows_follow_the_others_in_fractions_of_the_input(size, fine_shift, view, height):
    torch = pytest.importorskip("torch")
    import nets

    fx, fy = 0.5, 0.25
    x = torch.rand(1, 3, size, size) * 0.5  # darker than the grey
    plain = nets.DetectorExport(_cells_net(), size, 0.1, fine_shift).eval()
    canvas = dict(view=view, height=height, fx=fx, fy=fy, shift=-1.0)
    both = nets.DetectorExport(_cells_net(), size, 0.1, fine_shift, canvas=canvas).eval()
    with torch.no_grad():
        a, b = plain(x), both(x)
        img = both.canvas_image(x)
    n = a.shape[1]
    vh = height or view
    g, gh = view // 4, vh // 4
    assert b.shape == (1, n + g * gh, 5)
    assert torch.equal(b[:, :n], a)  # the other views are untouched
    # the input fills fx × fy of the view, centred; grey around it
    w, h = round(fx * view), round(fy * vh)
    left, top = (view - w) // 2, (vh - h) // 2
    grey = torch.ones(1, 3, vh, view, dtype=torch.bool)
    grey[..., top:top + h, left:left + w] = False
    assert torch.all(img[grey] == 0.5)
    assert img[..., top:top + h, left:left + w].mean().item() == pytest.approx(x.mean().item(), abs=0.01)
    # each cell's box, from the view's pixels back to the input's fractions
    rows = b[0, n:].reshape(gh, g, 5).numpy()
    j, i = np.meshgrid(np.arange(g), np.arange(gh))
    cx = ((j + 0.5) * 4 - left) / w
    cy = ((i + 0.5) * 4 - top) / h
    on = (cx >= 0) & (cx <= 1) & (cy >= 0) & (cy <= 1)
    np.testing.assert_allclose(rows[..., 0][on], cx[on], atol=1e-5)
    np.testing.assert_allclose(rows[..., 1][on], cy[on], atol=1e-5)
    np.testing.assert_allclose(rows[..., 2], 2 * 4 / w, rtol=1e-5)
    np.testing.assert_allclose(rows[..., 3], 4 / h, rtol=1e-5)
    # a cell centred on the grey scores 0 and its centre stays within the input
    assert np.all(rows[..., 4][~on] == 0) and np.all((rows[..., :2] >= 0) & (rows[..., :2] <= 1))
    # the view's own shift on top of the score shift: a peak scores sigmoid(4 × its pixel + 0.1 - 1)
    k = np.argwhere(on & (rows[..., 4] > 0))[0]
    heat = 1 / (1 + np.exp(-(img[0, 0, 4 * k[0], 4 * k[1]].item() * 4 + 0.1 - 1.0)))
    assert rows[k[0], k[1], 4] == pytest.approx(heat, rel=1e-5)


@pytest.mark.parametrize("height", [None, 64])
def test_export_keeps_the_rows_contract(tmp_path, height):
    torch = pytest.importorskip("torch")
    ort = pytest.importorskip("onnxruntime")
    import nets

    torch.manual_seed(5)
    net = torch.nn.Conv2d(3, 5, 4, stride=4).eval()  # rows of the stride-4 grid, as the detector's
    m = nets.DetectorExport(net, 320, 0.0, canvas=dict(view=128, height=height, fx=0.4, fy=0.15, shift=-0.5)).eval()
    x = torch.rand(1, 3, 320, 320)
    path = str(tmp_path / "d.onnx")
    torch.onnx.export(m, (x,), path, input_names=["images"], output_names=["rows"], opset_version=17, dynamo=False)
    got = ort.InferenceSession(path, providers=["CPUExecutionProvider"]).run(None, {"images": x.numpy()})[0]
    with torch.no_grad():
        want = m(x).numpy()
    assert got.shape == (1, (320 // 4) ** 2 + (128 // 4) * ((height or 128) // 4), 5)
    np.testing.assert_allclose(got[..., :4], want[..., :4], atol=1e-4)
    # an untrained network's heat is flat: rounding may move which of two near-equal cells peaks
    both = (got[..., 4] > 0) & (want[..., 4] > 0)
    np.testing.assert_allclose(got[..., 4][both], want[..., 4][both], atol=1e-4)


INNER = dict(ratio=0.8, floor=0.25, min_width=0.4)
WIDE = _row(100, 200, 540, 400, 0.6)          # a canvas box most of the photo wide
CUT = _row(110, 210, 300, 390, 0.9)           # part of the plate, boxed by the full view
WHOLE = _row(104, 204, 536, 396, 0.95)        # the same plate boxed whole by the full view
ELSEWHERE = _row(10, 10, 60, 30, 0.7)         # a plate outside the canvas box


@pytest.mark.parametrize("canvas, kept", [
    (_rows(WIDE), [WHOLE, ELSEWHERE]),                                 # only the part gives way
    (_rows(_row(100, 200, 540, 400, 0.2)), [CUT, WHOLE, ELSEWHERE]),   # a canvas box the engine drops
    (_rows(_row(100, 200, 300, 400, 0.6)), [CUT, WHOLE, ELSEWHERE]),   # a narrow one: an ordinary plate
    (_rows(), [CUT, WHOLE, ELSEWHERE]),
])
def test_rows_inside_a_wide_canvas_box_give_way(canvas, kept):
    rows = _rows(CUT, WHOLE, ELSEWHERE)
    np.testing.assert_allclose(dc.drop_inner(rows, canvas, INNER), _rows(*kept))


@pytest.mark.parametrize("few, scores", [
    (None, [0.0, 0.95, 0.7, 0.0]),  # every row looked at: both parts of the plate give way
    (2, [0.0, 0.95, 0.7, 0.5]),     # the best two only: the weaker part beyond them keeps its score
    (1, [0.9, 0.95, 0.7, 0.5]),
])
def test_the_network_drops_the_rows_the_chooser_drops(monkeypatch, few, scores):
    torch = pytest.importorskip("torch")
    import nets

    if few is not None:
        monkeypatch.setattr(nets.DetectorExport, "FEW", few)
    m = nets.DetectorExport(torch.nn.Identity(), 64, canvas=dict(view=32, fx=0.5, fy=0.25, shift=0.0,
                                                                 drop_inner=INNER))
    rows = _rows(CUT, WHOLE, ELSEWHERE, _row(300, 250, 500, 350, 0.5))
    canvas = _rows(WIDE, _row(0, 0, 20, 20, 0.9), *[_row(0, 0, 5, 5, 0.01)] * 10)
    got = m._drop_inner(torch.from_numpy(rows)[None], torch.from_numpy(canvas)[None])[0].numpy()
    np.testing.assert_array_equal(got[:, :4], rows[:, :4])  # boxes stay in their order, only scores go to 0
    np.testing.assert_allclose(got[:, 4], scores)
    if few is None:
        np.testing.assert_allclose(got[got[:, 4] > 0], dc.drop_inner(rows, canvas, INNER))
    assert (dc.TOP, dc.INNER) == (m.TOP, m.INNER)


def _sizes(found320, found640):
    return {320: _fig(found320, 0.1), 640: _fig(found640, 0.2)}


@pytest.mark.parametrize("best, expected", [
    # the smallest field within a point of the largest at both sizes
    ({(320, 320): _sizes(0.95, 0.95), (256, 256): _sizes(0.945, 0.942), (192, 192): _sizes(0.93, 0.95)},
     (256, 256)),
    ({(320, 320): _sizes(0.95, 0.95), (256, 256): _sizes(0.945, 0.942), (192, 192): _sizes(0.941, 0.96)},
     (192, 192)),
    ({(320, 320): _sizes(0.95, 0.95), (192, 192): _sizes(0.97, 0.90)}, (320, 320)),
    # fields compare by their pixels: 320 × 128 is smaller than 256 × 256, and the reference is 320 × 320
    ({(320, 320): _sizes(0.95, 0.95), (320, 128): _sizes(0.945, 0.95), (256, 256): _sizes(0.95, 0.95)},
     (320, 128)),
    ({(256, 256): _sizes(0.9, 0.9)}, (256, 256)),
])
def test_smallest_field_that_finds_as_many_close_ups(best, expected):
    assert dc.smallest_view(best, 0.01) == expected
