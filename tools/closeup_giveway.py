"""Chooses how much of a wide grey-square box the other views' boxes may cover and still give way.

    ZENTROVA_ANPR_MODEL_DIR=DIR python tools/closeup_giveway.py --models DIR --out FILE [--real FOLDER]

On a photo that one plate fills, the detector's grey square (tools/detector_canvas.py) boxes the
plate whole, while the view at the network's own size (the input at 320, its half-size reading
at 640) often boxes it too, cut into the plate: about 0.97 of its width and 0.88 of its height.
When that box covers more of the square's box than the give-way rule allows (`drop_inner`
"ratio" in the checkpoint's `canvas`), it stays, wins the suppression on its score, and the
reader gets a plate cut at its top and bottom.

This reads close-ups of the training side as the benchmark builds them (the crop sources'
images whole; the plates of the scene sources cut with 15 % of their width on each side and 30 %
of their height above and below) through the engine's reader and the exported detectors in
--models: per plate and size the rows of the graph at the engine's threshold, decoded as the
engine decodes them; for each ratio of --ratios (none below the ratio the graph was exported
with: its rows that gave way are gone) the other views' rows that would give way are dropped
(`detector_canvas.drop_inner`, which the graph's rule is tested against),
the boxes cut and read, and the plates read exactly counted beside the reader alone on the
labelled cut. It prints, per size, where the close-ups lose their readings against the reader
alone (no box, a box at IoU under 0.5, or a box of one view or the other read wrong), and
writes to --out (JSON) the smallest ratio whose exact reads at 320 and 640 together come within
--tolerance plates of the best. tools/detector_canvas.py --keep-view --inner-ratio sets it on a
checkpoint. Only the training side is read.
"""
from __future__ import annotations

import argparse
import collections
import json
import os
import sys

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import realdata  # noqa: E402
from calibrate_detector import _iou  # noqa: E402
from detector_canvas import _corners, drop_inner  # noqa: E402
from platesynth.onnxpipe import _nms, _session  # noqa: E402

SIZES = (320, 640)
THRESHOLD = 0.25  # the engine's default


def closeups(folder, per_source):
    """[(source, text, photo, box, plate cut)]: every plate with text and a box of the training
    side, an even spread of at most per_source of them per source."""
    out = []
    for src in realdata.CLOSEUP_CROPS + realdata.CLOSEUP_SCENES:
        items = [(rec["image"], p) for rec in realdata.read_labels(folder, src)
                 if realdata.in_part(realdata.image_group(src, rec["image"]), "train")
                 for p in rec["plates"] if p.get("text") and p.get("box")]
        for name, p in items[::max(1, len(items) // per_source)][:per_source]:
            with Image.open(os.path.join(folder, src, name)) as im:
                img = np.asarray(im.convert("RGB"))
            c = realdata.plate_cut(img, p["box"])
            if c.shape[0] < 3 or c.shape[1] < 4:
                continue
            photo, box = realdata.closeup(img, p["box"], src in realdata.CLOSEUP_CROPS)
            out.append((src, p["text"], photo, box, c))
    return out


def decode(rows, views, hw):
    """(boxes, views) the engine keeps: rows in pixels of the photo, clamped, suppressed at 0.5."""
    h, w = hw
    if not len(rows):
        return np.zeros((0, 4)), views[:0]
    b = _corners(rows) * np.array([w, h, w, h], np.float32)
    b[:, [0, 2]] = b[:, [0, 2]].clip(0, w)
    b[:, [1, 3]] = b[:, [1, 3]].clip(0, h)
    ok = (b[:, 2] > b[:, 0]) & (b[:, 3] > b[:, 1])
    b, s, v = b[ok], rows[ok, 4], views[ok]
    k = _nms(b, s, 0.5)
    return b[k], v[k]


def kept_boxes(rows, names, ratio, min_width, hw):
    """(boxes, views) the engine keeps from rows at the threshold (fractions of the input) when
    the other views' rows give way to the grey square's under the rule with `ratio`."""
    can = names == "grey square"
    # the rows' order number rides along as a sixth column, to name their views
    other = np.concatenate([rows[~can], np.nonzero(~can)[0][:, None].astype(rows.dtype)], 1)
    stay = drop_inner(other, rows[can], dict(ratio=ratio, floor=THRESHOLD, min_width=min_width))
    keep = np.concatenate([stay[:, 5].astype(int), np.nonzero(can)[0]])
    return decode(rows[keep], names[keep], hw)


def view_names(n_rows, size):
    """The view of each row of the exported graph: the full-size and half-size rows at 640 (the
    own-size rows at 320), then the grey square's."""
    own = (size // 8) ** 2
    if size == 640:
        names = ["full-size"] * (size // 4) ** 2 + ["half-size"] * own
    else:
        names = ["own size"] * (size // 4) ** 2
    names += ["grey square"] * (n_rows - len(names))
    return np.array(names)


def rows_of(session, photo, size):
    x = np.asarray(Image.fromarray(photo).resize((size, size), Image.BILINEAR), np.float32) / 255.0
    r = session.run(None, {session.get_inputs()[0].name: x.transpose(2, 0, 1)[None].copy()})[0].reshape(-1, 5)
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", required=True, help="exported models (the detectors as they ship)")
    ap.add_argument("--out", required=True, help="JSON file for the chosen ratio and the figures")
    ap.add_argument("--real", default=None, help="folder of the real plate data (tools/realdata.py)")
    ap.add_argument("--per-source", type=int, default=400, help="close-ups per training source (an even spread)")
    ap.add_argument("--ratios", type=float, nargs="+", default=[0.8, 0.9, 1.0, 1.1, 1.25],
                    help="ratios tried; the first is the one the models were exported with")
    ap.add_argument("--min-width", type=float, default=0.5, help="the give-way rule's width, as exported")
    ap.add_argument("--tolerance", type=int, default=5, help="plates a smaller ratio may read fewer than the best")
    a = ap.parse_args()
    os.environ.setdefault("ZENTROVA_ANPR_MODEL_DIR", a.models)
    import zentrova_anpr as z

    ratios = sorted(a.ratios)
    if ratios[0] != a.ratios[0]:
        raise SystemExit("the first ratio is the exported one; the others must not be smaller")
    plates = closeups(realdata.data_dir(a.real), a.per_source)
    reader = z.zv_anpr_ocr_v17("fp32", "univ", "cpu")
    alone = np.array([r[0] == p[1] for r, p in zip(reader.predict([p[4][..., ::-1].copy() for p in plates]), plates)])
    print(f"{len(plates)} training close-ups; reader alone on the labelled cut {alone.mean():6.1%}")
    exact = {r: 0 for r in ratios}
    figures = {}
    for size in SIZES:
        session = _session(os.path.join(a.models, f"detector_{size}p_fp32.onnx"))
        kept = []  # (rows at the threshold, their views) per plate
        for p in plates:
            r = rows_of(session, p[2], size)
            names = view_names(len(r), size)
            on = r[:, 4] >= THRESHOLD
            kept.append((r[on], names[on]))
        for ratio in ratios:
            crops, owner, where = [], [], []
            for i, ((rows, names), p) in enumerate(zip(kept, plates)):
                boxes, views = kept_boxes(rows, names, ratio, a.min_width, p[2].shape[:2])
                ious = _iou(np.asarray(p[3], np.float64), boxes) if len(boxes) else np.zeros(0)
                if not len(boxes) or ious.max() < 0.5:
                    where.append("no box" if not len(boxes) else ("a box at IoU under 0.5" if ious.max() > 0 else
                                                                 "boxes elsewhere only"))
                    continue
                bi = len(ious) - 1 - int(np.argmax(ious[::-1]))  # the last of equally good boxes
                c = realdata.plate_cut(p[2], boxes[bi])
                where.append(str(views[bi]))
                if c.size:
                    crops.append(np.ascontiguousarray(c[..., ::-1]))
                    owner.append(i)
            right = np.zeros(len(plates), bool)
            for i, r in zip(owner, reader.predict(crops) if crops else []):
                right[i] = r[0] == plates[i][1]
            exact[ratio] += int(right.sum())
            lost = collections.Counter(w for w, ok, al in zip(where, right, alone) if al and not ok)
            gained = collections.Counter(w for w, ok, al in zip(where, right, alone) if ok and not al)
            figures[f"{size} {ratio}"] = dict(exact=int(right.sum()), alone=int(alone.sum()), plates=len(plates),
                                              lost=dict(lost), gained=dict(gained))
            print(f"{size} ratio {ratio:.2f}: exact {right.sum()} ({right.mean():6.1%}), reader alone "
                  f"{alone.sum()} ({alone.mean():6.1%}); lost against the reader alone: "
                  + ", ".join(f"{n} {w}" for w, n in lost.most_common())
                  + "; gained: " + ", ".join(f"{n} {w}" for w, n in gained.most_common()), flush=True)
    top = max(exact.values())
    chosen = min(r for r in ratios if exact[r] >= top - a.tolerance)
    print("exact reads at 320 and 640 together: " + ", ".join(f"{r:.2f} {n}" for r, n in exact.items())
          + f"; chosen {chosen:.2f}")
    with open(a.out, "w", encoding="utf-8") as f:
        json.dump(dict(ratio=chosen, exact={str(r): n for r, n in exact.items()}, figures=figures), f, indent=1)


if __name__ == "__main__":
    main()
