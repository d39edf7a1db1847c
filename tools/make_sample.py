"""Renders the demo image: a generated street scene with one or two plates that the shipped
models find and read correctly.

    python tools/make_sample.py --models python/zentrova_anpr/models --out samples/sample_scene.jpg

Scenes are drawn from a fixed seed onwards; the first one whose plates are all found and read
exactly (detector 640p, recogniser fp32, region univ) is saved. The plate texts are written
into the JPEG comment as "plates=TEXT1,TEXT2" so tests can check the reads.
"""
from __future__ import annotations

import argparse
import io
import os
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from platesynth import scenes  # noqa: E402
from platesynth.onnxpipe import OnnxPipeline  # noqa: E402


def _iou(a, b):
    ix = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    iy = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    i = ix * iy
    return i / max((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - i, 1e-9)


def _all_read(pipe, rgb, gt_boxes, gt_texts):
    boxes, texts = pipe(rgb)
    if len(boxes) != len(gt_boxes):
        return False
    for g, t in zip(gt_boxes, gt_texts):
        if not any(_iou(g, b) >= 0.5 and r == t for b, r in zip(boxes, texts)):
            return False
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=4242)
    a = ap.parse_args()
    pipes = [OnnxPipeline(a.models, 640), OnnxPipeline(a.models, 320), OnnxPipeline(a.models, 640, "int8")]
    for k in range(500):
        rng = np.random.default_rng(a.seed + k)
        fam = ["eu", "generic", "uk", "na"][k % 4]
        img, boxes, texts = scenes.scene(rng, size=540, plates_max=2, family=fam, stretch=False, min_plates=1,
                                           street=True)
        w, h = img.size
        pw = [(b[2] - b[0]) / w for b in boxes]
        if not (1 <= len(boxes) <= 2) or min(pw) < 0.08 or max(pw) > 0.3 or w < h:
            continue
        # the saved file is a JPEG: check the reads on the decoded JPEG
        buf = io.BytesIO()
        img.save(buf, "JPEG", quality=90)
        rgb = np.asarray(Image.open(io.BytesIO(buf.getvalue())).convert("RGB"))
        if all(_all_read(p, rgb, boxes, texts) for p in pipes):
            os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
            Image.fromarray(rgb).save(a.out, "JPEG", quality=90,
                                      comment=("plates=" + ",".join(texts)).encode("utf-8"))
            print(f"saved {a.out} ({w}x{h}) plates {texts} seed {a.seed + k}")
            return
    sys.exit("no generated scene was read correctly by the models")


if __name__ == "__main__":
    main()
