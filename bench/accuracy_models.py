"""Accuracy of the shipped detector and recogniser.

Per plate family, on a held-out synthetic set (fixed seed, never used for training):
detection recall and precision at IoU 0.5, the exact-read rate of whole plates through the
pipeline (detector box → crop → recogniser), and the recogniser's exact reads on ground-truth
crops for fp32 and int8 with their agreement. When ../shared/data/real-br exists (or the folder
named by ZENTROVA_REAL_BR), the same detection and pipeline figures on those photos with the
region "univ". Also prints compute (multiply-accumulates) and single-thread times.

The pipeline is run through the engine modules when they are built, else through an
equivalent ONNX Runtime path of this script (stretch to the square input, threshold 0.25, NMS
0.5, truncated crop, bilinear resize of the crop, greedy decode that stops at token 3).

    python bench/accuracy_models.py [--scenes 60] [--crops 200] [--size 320|640]
"""
from __future__ import annotations

import argparse
import json
import os
import sys
import time

import numpy as np
from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "python"))

from platesynth import plates, scenes  # noqa: E402
from platesynth.onnxpipe import OnnxPipeline, OnnxRecognizer, _session  # noqa: E402

MODEL_DIR = os.environ.get("ZENTROVA_ANPR_MODEL_DIR") or os.path.join(ROOT, "python", "zentrova_anpr", "models")
REAL_BR = os.environ.get("ZENTROVA_REAL_BR") or os.path.join(os.path.dirname(ROOT), "shared", "data", "real-br")
SEED = 20261213


def _engine():
    """(detector factory, recogniser factory) of the built engine modules, or None."""
    try:
        from zentrova_anpr.zentrova_anpr_d_v17 import zv_anpr_detector_v17
        from zentrova_anpr.zentrova_anpr_r_v17 import zv_anpr_ocr_v17
        return zv_anpr_detector_v17, zv_anpr_ocr_v17
    except Exception:
        return None


class EnginePipeline:
    def __init__(self, size, factories):
        d, r = factories
        self.det = d(f"{size}p_fp32", "cpu")
        self.rec = r("fp32", "univ", "cpu")

    def __call__(self, rgb):
        bgr = np.ascontiguousarray(rgb[..., ::-1])
        boxes, texts = [], []
        for p in self.det.detector(bgr):
            x1, y1, x2, y2 = (int(v) for v in p["bbox"])
            c = bgr[y1:y2, x1:x2]
            if c.size == 0:
                continue
            boxes.append([x1, y1, x2, y2])
            texts.append(self.rec.predict(Image.fromarray(c))[0])
        return np.array(boxes, np.float32).reshape(-1, 4), texts


def _iou(a, b):
    ix = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    iy = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    i = ix * iy
    return i / max((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - i, 1e-9)


def match(gt_boxes, gt_texts, boxes, texts):
    """Per ground-truth plate: (found at IoU 0.5, read exactly), each detection used once."""
    used = set()
    out = []
    for g, t in zip(gt_boxes, gt_texts):
        best, bi = 0.5, -1
        for i, b in enumerate(boxes):
            if i in used:
                continue
            v = _iou(g, b)
            if v >= best:
                best, bi = v, i
        if bi >= 0:
            used.add(bi)
        out.append((bi >= 0, bi >= 0 and texts[bi] == t))
    return out


def _counts(matches, n_detections):
    """(true positives, ground truths, detections, exact reads) from `match`'s result."""
    return sum(f for f, _ in matches), len(matches), n_detections, sum(r for _, r in matches)


def score(gt_boxes, gt_texts, boxes, texts):
    """(true positives, ground truths, detections, exact reads) for one image."""
    return _counts(match(gt_boxes, gt_texts, boxes, texts), len(boxes))


def _fmt(tp, n, nd, reads):
    rec = tp / max(n, 1)
    prec = tp / max(nd, 1)
    return f"recall {rec:6.1%}  precision {prec:6.1%}  exact reads {reads / max(n, 1):6.1%}  ({n} plates)"


def bench_synthetic(pipe, n_scenes, size):
    print(f"== held-out synthetic scenes, detector {size}p, {n_scenes} scenes per family")
    totals = np.zeros(4, np.int64)
    # plate width as a fraction of the image width: plates, found, read
    edges = (0.0, 0.03, 0.06, 0.12, 0.25, 1.01)
    by_width = np.zeros((len(edges) - 1, 3), np.int64)
    for fi, fam in enumerate(plates.FAMILIES):
        rng = np.random.default_rng(SEED + fi)
        acc = np.zeros(4, np.int64)
        for _ in range(n_scenes):
            img, b, t = scenes.scene(rng, size=size, family=fam, stretch=False, min_plates=1)
            boxes, texts = pipe(np.asarray(img))
            m = match(b, t, boxes, texts)
            acc += _counts(m, len(boxes))
            for g, (found, read) in zip(b, m):
                k = int(np.searchsorted(edges, (g[2] - g[0]) / img.size[0], side="right")) - 1
                by_width[k] += (1, found, read)
        totals += acc
        print(f"  {fam:8s} {_fmt(*acc)}")
    print(f"  {'all':8s} {_fmt(*totals)}")
    for k, (n, found, read) in enumerate(by_width):
        span = f"{edges[k]:.0%}-{min(edges[k + 1], 1):.0%}"
        print(f"  width {span:8s} of the image: recall {found / max(n, 1):6.1%}  exact reads {read / max(n, 1):6.1%}"
              f"  ({n} plates)")


def bench_crops(n_crops):
    print(f"== recogniser on ground-truth crops, {n_crops} per family (fp32 / int8 / agreement)")
    r32, r8 = OnnxRecognizer(MODEL_DIR, "fp32"), OnnxRecognizer(MODEL_DIR, "int8")
    agree_all = n_all = agree_ok = n_ok = 0
    for fi, fam in enumerate(plates.FAMILIES):
        rng = np.random.default_rng(SEED + 100 + fi)
        items = [scenes.crop(rng, fam) for _ in range(n_crops)]
        crops = [np.asarray(c) for c, *_ in items]
        truth = [t for _, t, *_ in items]
        a = r32.read(crops)
        b = r8.read(crops)
        ok32 = np.mean([x == y for x, y in zip(a, truth)])
        ok8 = np.mean([x == y for x, y in zip(b, truth)])
        ag = sum(x == y for x, y in zip(a, b))
        agree_all += ag
        n_all += len(a)
        # most disagreements fall on crops that neither network reads: also count the plates
        # that fp32 reads right
        agree_ok += sum(x == y for x, y, t in zip(a, b, truth) if x == t)
        n_ok += sum(x == t for x, t in zip(a, truth))
        print(f"  {fam:8s} fp32 {ok32:6.1%}  int8 {ok8:6.1%}  agreement {ag / len(a):6.1%}")
    print(f"  int8/fp32 agreement overall {agree_all / n_all:6.1%}, "
          f"on the plates that fp32 reads {agree_ok / max(n_ok, 1):6.1%}")


def bench_real(pipe, size):
    labels = os.path.join(REAL_BR, "labels.json")
    if not os.path.exists(labels):
        print(f"== real photos: {REAL_BR} not found, skipped")
        return
    with open(labels, encoding="utf-8") as f:
        recs = json.load(f)
    acc = np.zeros(4, np.int64)
    misses = []
    for r in recs:
        img = np.asarray(Image.open(os.path.join(REAL_BR, r["image"])).convert("RGB"))
        boxes, texts = pipe(img)
        s = score([r["box"]], [r["plate"]], boxes, texts)
        acc += s
        if s[3] == 0:
            misses.append((r["plate"], texts))
    print(f"== real photos ({len(recs)}, region univ), detector {size}p")
    print(f"  {'real-br':8s} {_fmt(*acc)}")
    for p, t in misses[:15]:
        print(f"    missed {p}: read {t}")


def bench_speed():
    print("== single-thread times (ONNX Runtime, CPU)")
    for size in (320, 640):
        s = _session(os.path.join(MODEL_DIR, f"detector_{size}p_fp32.onnx"))
        x = np.random.rand(1, 3, size, size).astype(np.float32)
        s.run(None, {s.get_inputs()[0].name: x})
        t = time.perf_counter()
        for _ in range(10):
            s.run(None, {s.get_inputs()[0].name: x})
        print(f"  detector {size}p: {(time.perf_counter() - t) / 10 * 1000:.1f} ms per image")
    for key in ("fp32", "int8"):
        s = _session(os.path.join(MODEL_DIR, f"recognizer_{key}.onnx"))
        with open(os.path.join(MODEL_DIR, f"recognizer_{key}.json"), encoding="utf-8") as f:
            h, w = json.load(f)["input_size"]
        x = np.random.rand(1, 3, h, w).astype(np.float32)
        s.run(None, {s.get_inputs()[0].name: x})
        t = time.perf_counter()
        for _ in range(50):
            s.run(None, {s.get_inputs()[0].name: x})
        print(f"  recognizer {key}: {(time.perf_counter() - t) / 50 * 1000:.2f} ms per crop")
    for n in sorted(os.listdir(MODEL_DIR)):
        if n.endswith(".onnx"):
            print(f"  {n}: {os.path.getsize(os.path.join(MODEL_DIR, n)) / 1e6:.2f} MB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scenes", type=int, default=60)
    ap.add_argument("--crops", type=int, default=200)
    ap.add_argument("--size", type=int, choices=[320, 640],
                    help="detector of the synthetic run (default: both, as for the real photos)")
    ap.add_argument("--real-only", action="store_true")
    a = ap.parse_args()
    factories = _engine()
    print("pipeline:", "engine modules" if factories else "ONNX Runtime path of this script (engine modules not built)")

    def make(size):
        return EnginePipeline(size, factories) if factories else OnnxPipeline(MODEL_DIR, size)

    for size in (320, 640):
        bench_real(make(size), size)
    if a.real_only:
        return
    for size in (a.size,) if a.size else (320, 640):
        bench_synthetic(make(size), a.scenes, size)
    bench_crops(a.crops)
    bench_speed()


if __name__ == "__main__":
    main()
