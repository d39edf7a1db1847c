"""Windows cut from the sharper copy of a real scene keep their plates where the pixels are."""
from __future__ import annotations

import os
import sys

import numpy as np
import pytest

torch = pytest.importorskip("torch")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import train_detector as td  # noqa: E402

S = td.S


def _scene(box, scale, channels=3):
    """A black scene, S × S times `scale`, with a white plate at `box` (frame pixels)."""
    n = S * scale
    img = np.zeros((n, n, channels), np.uint8)
    x1, y1, x2, y2 = (int(v * scale) for v in box)
    img[y1:y2, x1:x2, :3] = 255
    return img


@pytest.mark.parametrize("box, crop", [
    ((100.0, 120.0, 140.0, 132.0), 256),   # a plate that is small in the frame
    ((10.0, 20.0, 90.0, 50.0), 256),
    ((150.0, 150.0, 170.0, 160.0), S),     # a window as large as the frame
])
def test_hires_window_boxes_sit_on_the_plate_pixels(box, crop):
    frame = _scene(box, 1)
    hires = _scene(box, 2)
    rng = np.random.default_rng(3)
    seen = 0
    for _ in range(200):
        groups = td.augment(frame[None], [[box]], rng, crop=crop, hires=[hires], hires_crop=1.0)
        (x, boxes, idx, zoom, _mask), = groups
        assert x.shape[-2:] == (crop, crop) and zoom.tolist() == [2.0]
        b = boxes[0]
        if not len(b):  # the window missed the plate
            continue
        seen += 1
        x1, y1, x2, y2 = (int(round(v)) for v in b[0])
        # colour jitter moves the values, not the plate: inside is brighter than any pixel outside
        inside = x[0, :, y1 + 1:y2 - 1, x1 + 1:x2 - 1].mean()
        out = x[0].clone()
        out[:, max(0, y1 - 1):y2 + 1, max(0, x1 - 1):x2 + 1] = 0
        assert inside > out.max()
        assert (b[0][2] - b[0][0]) <= 2 * (box[2] - box[0]) + 1e-3
    assert seen


def test_scenes_without_a_sharper_copy_are_left_at_frame_scale():
    box = (100.0, 120.0, 140.0, 132.0)
    frame = _scene(box, 1)
    rng = np.random.default_rng(0)
    (x, boxes, idx, zoom, _), = td.augment(np.stack([frame, frame]), [[box], [box]], rng, crop=S,
                                           hires=[None, _scene(box, 2)], hires_crop=1.0)
    assert zoom.tolist() == [1.0, 2.0]


def test_mask_channel_moves_with_the_window():
    box = (100.0, 120.0, 140.0, 132.0)
    frame = _scene(box, 1, channels=4)
    hires = _scene(box, 2, channels=4)
    hires[..., 3] = 0
    hires[240:264, 200:280, 3] = 255  # the known region is the plate itself
    rng = np.random.default_rng(5)
    for _ in range(50):  # until a window holds the plate
        (x, boxes, idx, zoom, mask), = td.augment(frame[None], [[box]], rng, crop=S, hires=[hires], hires_crop=1.0)
        b = boxes[0]
        if len(b):
            break
    assert len(b) and mask is not None
    x1, y1, x2, y2 = (int(round(v)) for v in b[0])
    assert mask[0, 0, y1:y2, x1:x2].min() == 1.0 and mask[0, 0].sum() == (y2 - y1) * (x2 - x1)
