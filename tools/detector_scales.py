"""Chooses how the 640 network weighs its fine rows against its other rows, on the real training scenes.

    python tools/detector_scales.py --det CKPT --out CKPT [--real FOLDER] [--sources NAME ...]
                                    [--max-strays N | --max-added-strays N]

The 640 network runs its weights on the input as it is (fine rows) and on the input averaged
over 2 × 2 pixels (coarse rows; see `nets.DetectorExport`). The coarse rows find the large
plates of close-ups that a cell of the fine grid never sees whole, the fine rows the small ones;
the fine rows also bring most of the stray boxes. This decodes the whole network as the engine
does (default threshold, clamping, non-maximum suppression at IoU 0.5; with the checkpoint's
grey square when it carries one, `canvas` from tools/detector_canvas.py) on the real scenes of
the training sources (training part only; --sources, by default those the detector learnt
from), for fine-row thresholds from 0.25 to 0.6, and keeps the threshold with the highest
recall whose stray boxes per scene (boxes overlapping no labelled plate) stay within a bound:
- by default, those of the fine rows alone at the default threshold (the network at one scale);
- with --max-added-strays N, those of the 320 network (with its grey square when the checkpoint
  carries one) on the same scenes, plus N: the 640 network then finds the small plates the 320
  one misses without bringing more than N strays per scene over it;
- with --max-strays N, N.
Many plates in those scenes are not boxed, so the strays counted here are more than the strays
a user sees, and a bound such as 0.3 costs small plates there. The copy of the checkpoint it
writes carries that threshold as `fine_shift`, the extra logit shift of the fine rows;
tools/export_models.py builds the 640 network from it.
"""
from __future__ import annotations

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from calibrate_detector import _iou, _logit  # noqa: E402

THRESHOLDS = (0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.55, 0.6)


def shifted(scores, shift):
    """Scores after a logit shift, as the network gives them (a score of 0 stays 0)."""
    with np.errstate(divide="ignore"):
        z = np.log(scores) - np.log1p(-np.minimum(scores, 1 - 1e-7))
    return (1.0 / (1.0 + np.exp(-(z + shift)))).astype(np.float32)


def decode(rows, size, threshold):
    """(boxes, scores) of the rows at or above the threshold, in pixels of a size × size input,
    clamped, without boxes of no width or height."""
    r = rows[rows[:, 4] >= threshold]
    b = np.stack([r[:, 0] - r[:, 2] / 2, r[:, 1] - r[:, 3] / 2, r[:, 0] + r[:, 2] / 2, r[:, 1] + r[:, 3] / 2],
                 1).reshape(-1, 4) * size
    b = np.clip(b, 0, size)
    ok = (b[:, 2] > b[:, 0]) & (b[:, 3] > b[:, 1])
    return b[ok], r[ok, 4]


def nms(boxes, scores, iou_thres=0.5):
    """Greedy suppression, best score first, equal scores in input order (as the engine does)."""
    order = np.argsort(-scores, kind="stable")
    keep = []
    while order.size:
        i = int(order[0])
        keep.append(i)
        rest = order[1:]
        order = rest[_iou(boxes[i], boxes[rest]) <= iou_thres] if rest.size else rest
    return boxes[keep]


def match(found, labels):
    """{label index: (box index, IoU)} of the labelled plates found at IoU 0.5: each box matches
    one plate at most, in label order, the plate taking its best free box."""
    used, matched = set(), {}
    for k, g in enumerate(labels):
        best, bi = 0.5, -1
        for i, f in enumerate(found):
            v = float(_iou(g, f[None])[0])
            if i not in used and v >= best:
                best, bi = v, i
        if bi >= 0:
            used.add(bi)
            matched[k] = (bi, best)
    return matched


def tally(found, labels):
    """(labelled plates found at IoU 0.5, stray boxes): a stray overlaps no labelled plate at all
    (IoU under 0.1)."""
    matched = match(found, labels)
    used = {i for i, _ in matched.values()}
    labels = np.asarray(labels, np.float32).reshape(-1, 4)
    strays = sum(1 for i, f in enumerate(found)
                 if i not in used and (not len(labels) or float(_iou(f, labels).max()) < 0.1))
    return len(matched), strays


def figures(scene_rows, size, fine_threshold, threshold):
    """(recall, strays per scene) over scenes given as (fine rows, other rows, labelled boxes),
    decoded at the engine's threshold: the fine rows' scores shifted so that fine_threshold
    lands on it, as the exported network shifts them, the other rows as they are."""
    hits = plates = strays = 0
    shift = _logit(threshold) - _logit(fine_threshold)
    for fine, other, labels in scene_rows:
        if shift:
            fine = fine.copy()
            fine[:, 4] = shifted(fine[:, 4], shift)
        parts = [decode(fine, size, threshold), decode(other, size, threshold)]
        boxes = np.concatenate([p[0] for p in parts])
        scores = np.concatenate([p[1] for p in parts])
        found = nms(boxes, scores) if len(boxes) else boxes
        h, s = tally(found, labels)
        hits += h
        strays += s
        plates += len(labels)
    return hits / max(plates, 1), strays / max(len(scene_rows), 1)


def choose(table, max_strays):
    """The fine threshold of the highest recall among those within the strays' bound (the
    lowest such threshold on a tie), or None when none is."""
    ok = [(rec, -t, t) for t, (rec, strays) in table.items() if strays <= max_strays]
    return max(ok)[2] if ok else None


def _scene_rows(export, scenes, n_fine, floor, threads):
    """(fine rows, other rows, labelled boxes) of every scene, rows at or above the floor, from
    the module as tools/export_models.py exports it."""
    from detector_canvas import _session

    session = _session(export, export.size, threads)
    out = []
    for img, boxes in zip(scenes.images, scenes.boxes):
        x = np.ascontiguousarray(np.asarray(img).transpose(2, 0, 1))[None].astype(np.float32) / 255.0
        rows = session.run(None, {"images": x})[0][0]
        fine, other = rows[:n_fine], rows[n_fine:]
        out.append((fine[fine[:, 4] >= floor], other[other[:, 4] >= floor], boxes))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--det", required=True, help="calibrated detector checkpoint (tools/calibrate_detector.py)")
    ap.add_argument("--out", required=True, help="where to write the checkpoint with its fine_shift")
    ap.add_argument("--real", default=None, help="folder of the real plate data (tools/realdata.py)")
    ap.add_argument("--sources", nargs="+", default=None,
                    help="scene sources whose training side is used (default: those the detector learnt from)")
    ap.add_argument("--threshold", type=float, default=0.25, help="the engine's default threshold")
    bound = ap.add_mutually_exclusive_group()
    bound.add_argument("--max-strays", type=float, default=None,
                       help="bound on the strays per scene (default: those of the fine rows alone)")
    bound.add_argument("--max-added-strays", type=float, default=None,
                       help="bound on the strays per scene over those of the 320 network on the same scenes")
    ap.add_argument("--threads", type=int, default=2)
    a = ap.parse_args()
    import torch

    import realdata
    from nets import DetectorExport, load_detector

    size = 640
    torch.set_num_threads(a.threads)
    ckpt = torch.load(a.det, map_location="cpu")
    net = load_detector(ckpt["model"]).eval()
    shift, canvas = ckpt.get("score_shift", 0.0), ckpt.get("canvas")
    sources = tuple(a.sources or realdata.DET_SOURCES)
    floor = min(THRESHOLDS + (a.threshold,))
    scenes = realdata.DetScenes(a.real, sources=sources, part="train", size=size)
    export = DetectorExport(net, size, shift, fine_shift=0.0, canvas=canvas).eval()
    scene_rows = _scene_rows(export, scenes, (size // 4) ** 2, floor, a.threads)
    del scenes
    views = "fine, coarse and grey-square rows" if canvas else "fine and coarse rows"
    print(f"{len(scene_rows)} training scenes of {', '.join(sources)}; {views}", flush=True)
    table = {t: figures(scene_rows, size, t, a.threshold) for t in THRESHOLDS}
    rec, strays = figures([(f, o[:0], b) for f, o, b in scene_rows], size, a.threshold, a.threshold)
    print(f"fine rows alone at {a.threshold:.2f}: recall {rec:.1%}, strays per scene {strays:.2f}")
    bound = strays if a.max_strays is None else a.max_strays
    if a.max_added_strays is not None:
        small = realdata.DetScenes(a.real, sources=sources, part="train", size=320)
        rows = _scene_rows(DetectorExport(net, 320, shift, canvas=canvas).eval(), small, 0, floor, a.threads)
        del small
        rec, strays = figures(rows, 320, a.threshold, a.threshold)
        print(f"320 network: recall {rec:.1%}, strays per scene {strays:.3f}")
        bound = strays + a.max_added_strays
    for t, (rec, strays) in table.items():
        print(f"fine rows from {t:.2f}, the others from {a.threshold:.2f}: recall {rec:.1%}, "
              f"strays per scene {strays:.3f}")
    chosen = choose(table, bound)
    if chosen is None:
        raise SystemExit(f"no fine threshold keeps the strays at or under {bound:.3f}")
    shift = _logit(a.threshold) - _logit(chosen)
    print(f"strays bound {bound:.3f}; fine rows from {chosen:.2f} (logit shift {shift:+.3f})", flush=True)
    out = dict(ckpt)
    out["fine_shift"] = shift
    torch.save(out, a.out)


if __name__ == "__main__":
    main()
