"""Calibrates where the detector's score crosses the default threshold, on real training scenes.

    python tools/calibrate_detector.py --det CKPT --out CKPT [--real FOLDER] [--max-recall-loss 0.01]

The focal heat-map loss leaves lamps, grilles and badges with scores of 0.25 to 0.4, just above
the default threshold of 0.25, while almost every plate scores far higher. This finds the highest
threshold that still keeps all but --max-recall-loss of the plates it finds at 0.25 on the real
scenes of the training sources (training part only: the held-out tenth and the validation
sources are never read), and writes a copy of the checkpoint whose `score_shift` moves the
heat-map logit so that this threshold lands on 0.25. tools/export_models.py adds the shift to
the exported network; the boxes, their order and the peaks are unchanged, only the scores move.
"""
from __future__ import annotations

import argparse
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def _logit(p):
    return math.log(p / (1.0 - p))


def _iou(a, b):
    """IoU of one box against rows of boxes (x1, y1, x2, y2)."""
    x1 = np.maximum(a[0], b[:, 0])
    y1 = np.maximum(a[1], b[:, 1])
    x2 = np.minimum(a[2], b[:, 2])
    y2 = np.minimum(a[3], b[:, 3])
    inter = np.clip(x2 - x1, 0, None) * np.clip(y2 - y1, 0, None)
    area = (a[2] - a[0]) * (a[3] - a[1]) + (b[:, 2] - b[:, 0]) * (b[:, 3] - b[:, 1]) - inter
    return inter / np.maximum(area, 1e-9)


def plate_scores(export, scenes, size, floor=0.05):
    """For every boxed plate, the best score of a peak whose box overlaps it by IoU 0.5 or more
    (0 when none does)."""
    import torch

    best = []
    with torch.no_grad():
        for img, boxes in zip(scenes.images, scenes.boxes):
            x = torch.from_numpy(img).permute(2, 0, 1)[None].float() / 255.0
            rows = export(x)[0].numpy()
            rows = rows[rows[:, 4] >= floor]
            xy = np.stack([rows[:, 0] - rows[:, 2] / 2, rows[:, 1] - rows[:, 3] / 2,
                           rows[:, 0] + rows[:, 2] / 2, rows[:, 1] + rows[:, 3] / 2], 1) * size
            for g in boxes:
                hit = _iou(g, xy) >= 0.5 if len(xy) else np.zeros(0, bool)
                best.append(float(rows[hit, 4].max()) if hit.any() else 0.0)
    return np.array(best)


def choose_threshold(scores, threshold, max_loss, step=0.005):
    """The highest threshold at which the share of plates found stays within max_loss of the
    share found at `threshold`."""
    base = float((scores >= threshold).mean())
    chosen = threshold
    t = threshold
    while t < 0.95:
        t = round(t + step, 6)
        if float((scores >= t).mean()) >= base - max_loss:
            chosen = t
        else:
            break
    return chosen, base


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--det", required=True, help="detector checkpoint (tools/train_detector.py)")
    ap.add_argument("--out", required=True, help="where to write the calibrated checkpoint")
    ap.add_argument("--real", default=None, help="folder of the real plate data (tools/realdata.py)")
    ap.add_argument("--size", type=int, default=640)
    ap.add_argument("--threshold", type=float, default=0.25, help="the engine's default threshold")
    ap.add_argument("--max-recall-loss", type=float, default=0.01)
    ap.add_argument("--threads", type=int, default=2)
    a = ap.parse_args()
    import torch

    import realdata
    from nets import DetectorExport, load_detector

    torch.set_num_threads(a.threads)
    ckpt = torch.load(a.det, map_location="cpu")
    net = load_detector(ckpt["model"])
    net.eval()
    scenes = realdata.DetScenes(a.real, part="train", size=a.size)
    scores = plate_scores(DetectorExport(net, a.size).eval(), scenes, a.size)
    chosen, base = choose_threshold(scores, a.threshold, a.max_recall_loss)
    shift = _logit(a.threshold) - _logit(chosen)
    for t in (a.threshold, 0.3, 0.35, 0.4, 0.5, chosen):
        print(f"threshold {t:.3f}: {float((scores >= t).mean()):.1%} of {len(scores)} plates found")
    print(f"{len(scenes)} scenes; scores from {chosen:.3f} up now read from {a.threshold:.2f} up "
          f"(heat-map logit shift {shift:+.3f}); plates found at {a.threshold:.2f}: {base:.1%}", flush=True)
    out = dict(ckpt)
    out["score_shift"] = shift
    torch.save(out, a.out)


if __name__ == "__main__":
    main()
