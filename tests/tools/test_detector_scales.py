"""The 640 network's two scales: the chooser decodes rows as the engine does (the fine rows with
the shifted scores the engine sees), counts found plates and strays as the benchmark does, and
picks the fine rows' threshold within the strays' bound; the exported network returns the fine
rows, shifted, and then the rows of the averaged input."""
from __future__ import annotations

import os
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import detector_scales as ds  # noqa: E402


def test_suppression_keeps_what_the_engine_keeps():
    engine_nms = pytest.importorskip("zentrova_anpr.utils").nms

    rng = np.random.default_rng(3)
    for _ in range(20):
        xy = rng.uniform(0, 600, (30, 2))
        wh = rng.uniform(5, 80, (30, 2))
        boxes = np.concatenate([xy, xy + wh], 1).astype(np.float32)
        scores = rng.choice([0.3, 0.5, 0.7, 0.9], 30).astype(np.float32)  # ties too
        np.testing.assert_array_equal(ds.nms(boxes, scores), boxes[engine_nms(boxes, scores, 0.5)])


def _row(x1, y1, x2, y2, score, size=640):
    return [(x1 + x2) / 2 / size, (y1 + y2) / 2 / size, (x2 - x1) / size, (y2 - y1) / size, score]


def _rows(*rows):
    return np.array(rows, np.float32).reshape(-1, 5)


# one close-up: a large plate that only the coarse rows box well (the fine box is too narrow),
# a lamp the fine rows score 0.4, and the same plate found by both in a second scene
LARGE = [100, 300, 400, 380]
SCENES = [
    (_rows(_row(100, 300, 220, 380, 0.9), _row(500, 100, 540, 120, 0.4)),
     _rows(_row(104, 302, 398, 378, 0.6)),
     np.array([LARGE], np.float32)),
    (_rows(_row(200, 200, 260, 220, 0.8)),
     _rows(_row(198, 199, 262, 221, 0.7)),
     np.array([[200, 200, 260, 220]], np.float32)),
]


@pytest.mark.parametrize("fine, threshold, expected", [
    # both plates; the narrow fine box overlaps the large plate, so only the lamp is a stray
    (0.25, 0.25, (1.0, 0.5)),
    (0.5, 0.25, (1.0, 0.0)),     # the lamp goes
    (0.25, 0.65, (0.5, 0.5)),    # without the coarse rows the large plate is missed
])
def test_found_plates_and_strays_per_scene(fine, threshold, expected):
    recall, strays = ds.figures(SCENES, 640, fine, threshold)
    assert (recall, strays) == pytest.approx(expected)


def test_fine_rows_compete_in_the_suppression_with_their_shifted_scores():
    # a fine box cut into the plate (IoU 0.45) overlaps the coarse box that matches it (IoU 0.7)
    # by 0.64: raw, the fine row (0.8) would suppress the coarse one (0.7); from a fine threshold
    # of 0.5 the engine sees it at 0.57 and keeps the coarse box
    scene = (_rows(_row(0, 0, 45, 40, 0.8)), _rows(_row(0, 0, 70, 40, 0.7)), np.array([[0, 0, 100, 40]], np.float32))
    assert ds.figures([scene], 640, 0.5, 0.25) == pytest.approx((1.0, 0.0))
    assert ds.figures([scene], 640, 0.25, 0.25) == pytest.approx((0.0, 0.0))


def test_a_box_below_the_threshold_or_without_area_is_not_decoded():
    rows = _rows(_row(10, 10, 50, 30, 0.24), _row(10, 10, 10, 30, 0.9), _row(-20, 10, 30, 30, 0.9))
    boxes, scores = ds.decode(rows, 640, 0.25)
    np.testing.assert_allclose(boxes, [[0, 10, 30, 30]], atol=1e-3)  # clamped at the border
    assert scores.tolist() == pytest.approx([0.9])


@pytest.mark.parametrize("table, bound, expected", [
    ({0.25: (0.93, 0.60), 0.4: (0.92, 0.35), 0.5: (0.918, 0.29), 0.6: (0.915, 0.27)}, 0.3, 0.5),
    ({0.25: (0.93, 0.60), 0.4: (0.92, 0.35)}, 0.6, 0.25),
    ({0.4: (0.92, 0.25), 0.5: (0.92, 0.20)}, 0.3, 0.4),     # a tie keeps the lower threshold
    ({0.25: (0.93, 0.60)}, 0.3, None),                      # nothing within the bound
])
def test_choice_of_the_fine_threshold(table, bound, expected):
    assert ds.choose(table, bound) == expected


def test_two_scale_network_returns_fine_then_coarse_rows():
    torch = pytest.importorskip("torch")
    import nets

    torch.manual_seed(4)
    net = nets.Detector(context=True).eval()
    x = torch.rand(1, 3, 128, 128)
    with torch.no_grad():
        single = nets.DetectorExport(net, 128, 0.3).eval()(x)
        both = nets.DetectorExport(net, 128, 0.3, fine_shift=-1.0).eval()(x)
        half = nets.DetectorExport(net, 64, 0.3).eval()(torch.nn.functional.avg_pool2d(x, 2))
        lower = nets.DetectorExport(net, 128, -0.7).eval()(x)
    n = single.shape[1]
    assert both.shape[1] == n + half.shape[1]
    assert torch.equal(both[:, :n, :4], single[:, :, :4])       # same boxes, fine grid
    assert torch.allclose(both[:, :n, 4], lower[:, :, 4])       # scores shifted by fine_shift
    assert torch.equal(both[:, n:], half)                       # then the averaged input's rows
