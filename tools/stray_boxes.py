"""The stray boxes the shipped pipeline draws on the real training scenes.

Most boxes the detector keeps away from the labelled plates of a real photo are tail lamps,
headlamps, paving, badges and blurred windows, each a stray result at the default threshold.
Training leaves small unboxed regions of the real scenes out of the background loss, since many
are plates nobody boxed, so nothing teaches the detector that these are not plates. This tool
runs the engine's one-call pipeline (default threshold, region "univ") at each size on every
training scene and writes each box that overlaps no labelled plate (IoU under 0.1 and under a
third of it inside one), with its reading, as JSON lines:

    {"source": ..., "image": ..., "size": 640, "box": [x1, y1, x2, y2], "ocr": ..., "ocr_conf": 0, "score": 31}

`train_detector.py --negatives FILE` teaches the boxes read with low confidence as background.
Only the training sources are read (tools/realdata.py refuses the validation sources), and only
their training part: the held-out tenth stays unseen.

    python tools/stray_boxes.py --real DIR --out FILE [--sizes 320 640]

It needs the engine (the package installed, or PYTHONPATH=python after a build) and the model
files to measure against (ZENTROVA_ANPR_MODEL_DIR, default the package's own).
"""
from __future__ import annotations

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import realdata  # noqa: E402
from detector_boxes import iou, scene_photos  # noqa: E402


def inside(a, b):
    """Share of box a's area that lies inside box b."""
    ix = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    iy = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    return ix * iy / max((a[2] - a[0]) * (a[3] - a[1]), 1e-9)


def strays(labels, found):
    """The detections of `found` (engine results) that are no part of any labelled box."""
    return [f for f in found
            if all(iou(l, f["ltrb"]) < 0.1 and inside(f["ltrb"], l) < 1 / 3 for l in labels)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--real", default=None, help="folder of the real plate data")
    ap.add_argument("--out", required=True)
    ap.add_argument("--sizes", type=int, nargs="+", default=[320, 640])
    a = ap.parse_args()
    import zentrova_anpr as z

    folder = realdata.data_dir(a.real)
    dets = {s: z.zv_anpr_detector_v17(f"{s}p_fp32", "cpu") for s in a.sizes}
    rec = z.zv_anpr_ocr_v17("fp32", "univ", "cpu")
    n_scenes, n_stray = 0, {s: 0 for s in a.sizes}
    with open(a.out + ".part", "w", encoding="utf-8") as out:
        boxed = scene_photos(folder, "train", lambda r: [p["box"] for p in r["plates"] if p.get("box")])
        for src, r, labels, bgr in boxed:
            n_scenes += 1
            for size, det in dets.items():
                for f in strays(labels, z.zentrova_anpr_from_cv2(det, rec, bgr)["results"]):
                    n_stray[size] += 1
                    out.write(json.dumps({"source": src, "image": r["image"], "size": size,
                                          "box": [int(v) for v in f["ltrb"]], "ocr": f["ocr"],
                                          "ocr_conf": f["ocr_conf"], "score": f["ltrb_conf"]},
                                         ensure_ascii=False) + "\n")
    os.replace(a.out + ".part", a.out)
    print(f"{n_scenes} scenes; stray boxes per scene: "
          + ", ".join(f"{s}: {n / max(n_scenes, 1):.2f}" for s, n in n_stray.items()), flush=True)


if __name__ == "__main__":
    main()
