"""The boxes the shipped detector draws around the labelled plates of the real training scenes.

The engine cuts each plate at the detector's box, which is seldom the labelled box: at 640 it is
often a little tighter in height, at 320 a little looser. The recogniser reads better when it
has seen such cuts, so this tool runs the engine (detector alone at each size, default
threshold) on every training scene and writes, for each labelled plate that a box overlaps
(IoU at least 0.3), the box it got, as JSON lines:

    {"source": ..., "image": ..., "label": [x1, y1, x2, y2], "size": 640, "box": [x1, y1, x2, y2]}

`train_recognizer.py --det-boxes FILE` cuts part of its real crops at these boxes. Only the
training sources are read (tools/realdata.py refuses the validation sources); the held-out tenth
is kept out later, where the crops are made, by the same split as every other real crop.

    python tools/detector_boxes.py --real DIR --out FILE [--sizes 320 640]

It needs the engine (the package installed, or PYTHONPATH=python after a build) and the model
files to measure against (ZENTROVA_ANPR_MODEL_DIR, default the package's own).
"""
from __future__ import annotations

import argparse
import json
import os
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import realdata  # noqa: E402

MIN_IOU = 0.3


def iou(a, b):
    ix = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    iy = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    i = ix * iy
    return i / max((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - i, 1e-9)


def assign(labels, boxes, min_iou=MIN_IOU):
    """Pairs (label index, box index): each box goes to the label it overlaps most, and each
    label keeps the best box that chose it."""
    best = {}
    for j, b in enumerate(boxes):
        scores = [iou(l, b) for l in labels]
        if not scores:
            break
        i = int(np.argmax(scores))
        if scores[i] >= min_iou and (i not in best or scores[i] > best[i][0]):
            best[i] = (scores[i], j)
    return sorted((i, j) for i, (_, j) in best.items())


def scene_photos(folder, part, labels, sources=realdata.DET_SOURCES):
    """(source, label record, its boxes, BGR photo) of every scene of the training sources in
    `part` where `labels(record)` gives boxes; the others are never decoded."""
    for src in sources:
        for r in realdata.read_labels(folder, src):
            if not realdata.in_part(realdata.image_group(src, r["image"]), part):
                continue
            boxes = labels(r)
            if not boxes:
                continue
            with Image.open(os.path.join(folder, src, r["image"])) as im:
                yield src, r, boxes, np.ascontiguousarray(np.asarray(im.convert("RGB"))[..., ::-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--real", default=None, help="folder of the real plate data")
    ap.add_argument("--out", required=True)
    ap.add_argument("--sizes", type=int, nargs="+", default=[320, 640])
    ap.add_argument("--sources", nargs="+", default=list(realdata.DET_SOURCES),
                    help="scene sources to run the detector on (the photo sources split by photo "
                         "add their training side: " + ", ".join(realdata.SPLIT_SCENE_SOURCES) + ")")
    a = ap.parse_args()
    import zentrova_anpr as z

    folder = realdata.data_dir(a.real)
    dets = {s: z.zv_anpr_detector_v17(f"{s}p_fp32", "cpu") for s in a.sizes}
    n_plates = n_found = 0
    with open(a.out + ".part", "w", encoding="utf-8") as out:
        read_plates = scene_photos(folder, "all", lambda r: [p["box"] for p in r["plates"]
                                                             if p.get("box") and p.get("text")],
                                 a.sources)
        for src, r, labels, bgr in read_plates:
            n_plates += len(labels) * len(dets)
            for size, det in dets.items():
                found = z.zentrova_anpr_from_cv2(det, None, bgr)["results"]
                boxes = [f["ltrb"] for f in found]
                for i, j in assign(labels, boxes):
                    n_found += 1
                    out.write(json.dumps({"source": src, "image": r["image"], "label": labels[i],
                                          "size": size, "box": [int(v) for v in boxes[j]]}) + "\n")
    os.replace(a.out + ".part", a.out)
    print(f"detector boxes: {n_found} of {n_plates} plate cuts found", flush=True)


if __name__ == "__main__":
    main()
