"""Chooses the detector's canvas view, on real training close-ups and scenes.

    python tools/detector_canvas.py --det CKPT --out CKPT [--real FOLDER] [--max-added-strays 0.02]

Both exported networks can also read their input shrunk into a grey square (see
`nets.DetectorExport`): a photo that one plate fills, stretched to the square input, then shows
the plate at a size and shape the network knows from scenes, where the views at full size see
only part of it and cut their boxes into it. For every shrunk size (--fx, the share of the
square's width; --aspect, its width over its height) and every threshold of the canvas rows
(their logit shifted so that it lands on the default threshold), this decodes the rows of the
whole network as the engine does (default threshold, clamping, non-maximum suppression at IoU
0.5, the canvas rows with their shifted scores) at 320 and at 640 on
- close-ups of the training side (`realdata.CloseUps`: the training crops shown whole and the
  plates of the training scenes cut with a margin; --closeups of them, drawn with a fixed
  seed): the share of plates found (a box at IoU 0.5 or more), the share boxed tightly (IoU 0.7
  or more) and the second boxes on a found plate (a kept box that overlaps it but is not its
  match);
- the training scenes (`realdata.DetScenes` of every scene source, training side; --scenes of
  them spread evenly): recall and stray boxes per scene, counted as tools/detector_scales.py
  counts them.
For each grey field (--views, its width in pixels, times --heights, its height; a square when no
heights are given) it keeps the size and threshold with the most close-ups found at both input
sizes together whose strays per scene stay within --max-added-strays of the network without the
view, at each size; of those it takes the smallest field whose close-ups found stay within
--view-tolerance of the largest field's at each input size (the field's pass costs the network
as many pixels as it has). It writes a copy of the checkpoint that carries the choice as
`canvas` ({"view", "height", "fx", "fy", "shift", "drop_inner"}: fx and fy are shares of the
field's width and height, the shift the extra logit shift of the canvas rows);
tools/export_models.py builds both networks with it. The validation sources are never read.
"""
from __future__ import annotations

import argparse
import itertools
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from calibrate_detector import _iou, _logit  # noqa: E402
from detector_scales import decode, match, nms, shifted, tally  # noqa: E402

THRESHOLDS = (0.25, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9)
SIZES = (320, 640)
# the canvas boxes looked at and the share of a row's box inside one, as the exported network has them
TOP, INNER = 8, 0.8


def _corners(r):
    return np.stack([r[:, 0] - r[:, 2] / 2, r[:, 1] - r[:, 3] / 2, r[:, 0] + r[:, 2] / 2, r[:, 1] + r[:, 3] / 2], 1)


def drop_inner(rows, canvas, inner):
    """The rows the exported network keeps beside canvas rows (shifted scores) with the
    `drop_inner` settings `inner` (`nets.DetectorExport._drop_inner`): those not mostly inside
    one of the best few wide canvas boxes the engine keeps while covering a small part of it."""
    if not len(rows) or not len(canvas):
        return rows
    big = canvas[np.argsort(-canvas[:, 4], kind="stable")[:TOP]]
    big = big[(big[:, 4] >= inner["floor"]) & (big[:, 2] >= inner.get("min_width", 0.0))]
    if not len(big):
        return rows
    r, b = _corners(rows)[:, None], _corners(big)[None]
    inter = np.clip(np.minimum(r[..., 2], b[..., 2]) - np.maximum(r[..., 0], b[..., 0]), 0, None) * \
        np.clip(np.minimum(r[..., 3], b[..., 3]) - np.maximum(r[..., 1], b[..., 1]), 0, None)
    area = (rows[:, 2] * rows[:, 3])[:, None]
    inside = (inter >= INNER * area) & (area <= inner["ratio"] * (big[:, 2] * big[:, 3])[None])
    return rows[~inside.any(1)]


def found_boxes(parts, size, threshold, canvas_shift, inner=None):
    """The boxes the engine keeps from (rows, canvas rows) of one image; the canvas rows come
    unshifted and get `canvas_shift` first, as in the exported network, so they also compete
    in the suppression with the scores the engine sees. With `inner` (the settings of
    `drop_inner`), the other rows inside a wide canvas box give way to it first."""
    rows, canvas = parts
    if canvas is not None and len(canvas):
        c = canvas.copy()
        c[:, 4] = shifted(c[:, 4], canvas_shift)
        if inner:
            rows = drop_inner(rows, c, inner)
        dec = [decode(rows, size, threshold), decode(c, size, threshold)]
    else:
        dec = [decode(rows, size, threshold)]
    boxes = np.concatenate([d[0] for d in dec])
    scores = np.concatenate([d[1] for d in dec])
    return nms(boxes, scores) if len(boxes) else boxes


def closeup_tally(found, labels):
    """(plates found at IoU 0.5, plates boxed at IoU 0.7, second boxes): a second box overlaps
    a found plate (IoU 0.1 or more) but is not the box matched to it."""
    labels = np.asarray(labels, np.float32).reshape(-1, 4)
    matched = match(found, labels)
    used, hit = {i for i, _ in matched.values()}, list(matched)
    tight = sum(v >= 0.7 for _, v in matched.values())
    seconds = sum(1 for i, f in enumerate(found)
                  if i not in used and hit and float(_iou(f, labels[hit]).max()) >= 0.1)
    return len(hit), tight, seconds


def figures(closeups, scenes, size, threshold, canvas_shift, inner=None):
    """Close-ups (found, tight, second boxes per close-up) and scenes (recall, strays per
    scene), each item given as ((rows, canvas rows), labelled boxes)."""
    n_plates = hits = tight = seconds = 0
    for parts, labels in closeups:
        h, t, s = closeup_tally(found_boxes(parts, size, threshold, canvas_shift, inner), labels)
        hits, tight, seconds = hits + h, tight + t, seconds + s
        n_plates += len(labels)
    s_plates = s_hits = strays = 0
    for parts, labels in scenes:
        h, s = tally(found_boxes(parts, size, threshold, canvas_shift, inner), labels)
        s_hits, strays = s_hits + h, strays + s
        s_plates += len(labels)
    return dict(found=hits / max(n_plates, 1), tight=tight / max(n_plates, 1),
                seconds=seconds / max(len(closeups), 1), recall=s_hits / max(s_plates, 1),
                strays=strays / max(len(scenes), 1))


def choose(table, base, max_added):
    """The (geometry, threshold) key of `table` ({key: {size: figures}}) with the most close-ups
    found over both sizes, among those whose strays per scene stay within max_added of `base`
    ({size: figures without the view}) at every size; on a tie the fewer strays, then the
    higher threshold. None when no key does."""
    ok = []
    for key, by_size in table.items():
        if all(f["strays"] <= base[s]["strays"] + max_added + 1e-9 for s, f in by_size.items()):
            found = sum(f["found"] for f in by_size.values())
            strays = sum(f["strays"] for f in by_size.values())
            ok.append((found, -strays, key[-1], key))
    return max(ok)[3] if ok else None


def smallest_view(best, tolerance):
    """The smallest field of `best` ({(width, height): {size: figures} of its chosen key}) whose
    close-ups found stay within `tolerance` of the largest field's at every size."""
    ref = best[max(best, key=lambda v: (v[0] * v[1], v))]
    return min((v for v, by_size in best.items()
                if all(f["found"] >= ref[s]["found"] - tolerance - 1e-9 for s, f in by_size.items())),
               key=lambda v: (v[0] * v[1], v))


def _canvas_only(export):
    """A module of the canvas rows of an export alone."""
    import torch

    class CanvasRows(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.export = export

        def forward(self, x):
            return self.export._canvas_rows(self.export.net(self.export.canvas_image(x)))

    return CanvasRows().eval()


def _session(module, size, threads):
    """An ONNX Runtime session of the module, exported as tools/export_models.py exports it
    (several times faster than the module itself on small convolutions)."""
    import io

    import onnxruntime as ort
    import torch

    f = io.BytesIO()
    torch.onnx.export(module, (torch.zeros(1, 3, size, size),), f, input_names=["images"], output_names=["rows"],
                      opset_version=17, do_constant_folding=True, dynamo=False)
    so = ort.SessionOptions()
    so.intra_op_num_threads = threads
    return ort.InferenceSession(f.getvalue(), so, providers=["CPUExecutionProvider"])


def _rows(session, images, floor):
    """Rows at or above `floor` of every image (uint8 H × W × 3), one run per image."""
    out = []
    for img in images:
        x = (np.ascontiguousarray(img.transpose(2, 0, 1))[None].astype(np.float32) / 255.0)
        r = session.run(None, {"images": x})[0][0]
        out.append(r[r[:, 4] >= floor])
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--det", required=True, help="detector checkpoint with its shifts (tools/detector_scales.py)")
    ap.add_argument("--out", required=True, help="where to write the checkpoint with its canvas view")
    ap.add_argument("--real", default=None, help="folder of the real plate data (tools/realdata.py)")
    ap.add_argument("--views", type=int, nargs="+", default=[320],
                    help="widths of the grey field tried, in pixels (multiples of 64)")
    ap.add_argument("--heights", type=int, nargs="+", default=None,
                    help="heights of the grey field tried, in pixels (multiples of 64; default: its width)")
    ap.add_argument("--view-tolerance", type=float, default=0.01,
                    help="close-ups found a smaller field may lose against the largest, at each size")
    ap.add_argument("--fx", type=float, nargs="+", default=[0.35, 0.5, 0.7],
                    help="widths of the shrunk input, as shares of the view's width")
    ap.add_argument("--aspect", type=float, nargs="+", default=[1.5, 2.2, 3.2],
                    help="width over height of the shrunk input")
    ap.add_argument("--thresholds", type=float, nargs="+", default=list(THRESHOLDS),
                    help="thresholds of the canvas rows tried")
    ap.add_argument("--closeups", type=int, default=600, help="close-ups drawn (fixed seed)")
    ap.add_argument("--scenes", type=int, default=1000, help="training scenes used, spread evenly (0: all)")
    ap.add_argument("--threshold", type=float, default=0.25, help="the engine's default threshold")
    ap.add_argument("--max-added-strays", type=float, default=0.02,
                    help="strays per training scene the view may add at each size")
    ap.add_argument("--inner-ratio", type=float, default=0.8,
                    help="rows of the other views inside a wide canvas box the engine keeps, covering at most "
                    "this share of its area, give way to it (0: they stay)")
    ap.add_argument("--inner-min-width", type=float, default=0.5,
                    help="the width, as a share of the photo's, from which a canvas box makes them give way")
    ap.add_argument("--keep-view", action="store_true",
                    help="keep the checkpoint's view and threshold, only set the give-way rule (--inner-ratio, "
                    "--inner-min-width; tools/closeup_giveway.py chooses the ratio)")
    ap.add_argument("--threads", type=int, default=2)
    a = ap.parse_args()
    import torch

    import realdata
    from nets import DetectorExport, load_detector

    torch.set_num_threads(a.threads)
    ckpt = torch.load(a.det, map_location="cpu")
    net = load_detector(ckpt["model"]).eval()
    shift = ckpt.get("score_shift", 0.0)
    floor = min(list(a.thresholds) + [a.threshold])
    inner = dict(ratio=a.inner_ratio, floor=a.threshold, min_width=a.inner_min_width) if a.inner_ratio > 0 else None
    if a.keep_view:
        if not ckpt.get("canvas"):
            raise SystemExit(f"{a.det} has no canvas view to keep")
        out = dict(ckpt)
        out["canvas"] = dict(ckpt["canvas"], drop_inner=inner)
        print(f"view kept ({ckpt['canvas']['view']}, fx {ckpt['canvas']['fx']:.3f} fy {ckpt['canvas']['fy']:.3f}); "
              f"give-way rule {inner}", flush=True)
        torch.save(out, a.out)
        return
    # (width, height, fx, fy) of the field and of the shrunk input in it, whose width over height is the aspect
    geometries = [(v, h, fx, round(fx * v / (asp * h), 4))
                  for v, fx, asp in itertools.product(a.views, a.fx, a.aspect) for h in (a.heights or [v])]
    cups = realdata.CloseUps(a.real, part="train")
    # the rows of the network as it ships and of every view, per size, at or above the floor
    data = {}
    for size in SIZES:
        base = _session(DetectorExport(net, size, shift, ckpt.get("fine_shift") if size == 640 else None).eval(),
                        size, a.threads)
        rng = np.random.default_rng(0)  # the same close-ups at both sizes
        drawn = [cups.sample(rng, size) for _ in range(a.closeups)]
        c_img, c_lab = [d[0] for d in drawn], [d[1] for d in drawn]
        del drawn
        scenes = realdata.DetScenes(a.real, sources=realdata.CLOSEUP_SCENES, part="train", size=size)
        # every scene, or an even spread of them
        keep = np.linspace(0, len(scenes) - 1, min(len(scenes), a.scenes)).round().astype(int) if a.scenes else \
            np.arange(len(scenes))
        s_img, s_lab = [scenes.images[i] for i in keep], [scenes.boxes[i] for i in keep]
        del scenes
        data[size] = dict(c_lab=c_lab, s_lab=s_lab, c_rows=_rows(base, c_img, floor), s_rows=_rows(base, s_img, floor),
                          c_view={}, s_view={})
        for g in geometries:
            view = DetectorExport(net, size, shift, canvas=dict(view=g[0], height=g[1], fx=g[2], fy=g[3],
                                                                shift=0.0)).eval()
            v = _session(_canvas_only(view), size, a.threads)
            data[size]["c_view"][g] = _rows(v, c_img, floor)
            data[size]["s_view"][g] = _rows(v, s_img, floor)
        print(f"{size}: {len(c_img)} close-ups, {len(s_img)} scenes", flush=True)
        del c_img, s_img

    def fig(size, g, t):
        d = data[size]
        cl = [((r, d["c_view"][g][i] if g else None), lab) for i, (r, lab) in enumerate(zip(d["c_rows"], d["c_lab"]))]
        sc = [((r, d["s_view"][g][i] if g else None), lab) for i, (r, lab) in enumerate(zip(d["s_rows"], d["s_lab"]))]
        return figures(cl, sc, size, a.threshold, None if t is None else _logit(a.threshold) - _logit(t), inner)

    def line(f):
        return (f"close-ups found {f['found']:6.1%} tight {f['tight']:6.1%} second boxes {f['seconds']:.3f}; "
                f"scenes recall {f['recall']:6.1%} strays {f['strays']:.3f}")

    base = {s: fig(s, None, None) for s in SIZES}
    for s in SIZES:
        print(f"{s} without the view: {line(base[s])}")
    table = {}
    for g in geometries:
        for t in a.thresholds:
            table[(g, t)] = {s: fig(s, g, t) for s in SIZES}
            for s in SIZES:
                print(f"{s} view {g[0]}x{g[1]} fx {g[2]:.3f} fy {g[3]:.3f} from {t:.2f}: {line(table[(g, t)][s])}",
                      flush=True)
    best = {}
    for v in sorted({g[:2] for g in geometries}, reverse=True):
        key = choose({k: f for k, f in table.items() if k[0][:2] == v}, base, a.max_added_strays)
        if key is None:
            print(f"view {v[0]}x{v[1]}: none within {a.max_added_strays:.3f} added strays per scene")
            continue
        best[v] = (key, table[key])
        for s in SIZES:
            print(f"view {v[0]}x{v[1]} best fx {key[0][2]:.3f} fy {key[0][3]:.3f} from {key[1]:.2f}, {s}: "
                  f"{line(table[key][s])}")
    if not best:
        raise SystemExit(f"no view keeps the strays within {a.max_added_strays:.3f} per scene of the network "
                         "without it")
    (view, height, fx, fy), t = best[smallest_view({v: b[1] for v, b in best.items()}, a.view_tolerance)][0]
    canvas = dict(view=view, height=height, fx=fx, fy=fy, shift=_logit(a.threshold) - _logit(t), drop_inner=inner)
    print(f"view {view}x{height}, fx {fx:.3f} fy {fy:.3f}, canvas rows from {t:.2f} "
          f"(logit shift {canvas['shift']:+.3f})", flush=True)
    out = dict(ckpt)
    out["canvas"] = canvas
    torch.save(out, a.out)


if __name__ == "__main__":
    main()
