"""Accuracy of the shipped detector and recogniser, through the engine modules.

Real photos (validation sources never trained on, region "univ"): ../shared/data/real
(`kaggle_carplate_subset`, `cvlab_kr`, `fastplateocr_ar`; folder ZENTROVA_REAL_DATA) and
../shared/data/real-br (ZENTROVA_REAL_BR). For each scene source and detector size, through the
SDK's one-call pipeline at its default settings:
- recall: labelled plates found at IoU 0.5;
- stray boxes per image: detections that match no labelled plate and overlap none (IoU < 0.1),
  so a loose or second box on a plate is not counted as stray;
- exact reads among the plates with text, also with O≡0 and I≡1 folded (a plate with text but
  no box counts as read when a detection elsewhere reads it);
- among the readings of found plates with `ocr_conf` ≥ 50: the exact-read rate and how many of
  the readings that threshold keeps.
The crop source (`fastplateocr_ar`) is read by the recogniser alone. Then, on every validation
plate with text cut at its labelled box: reader-alone exact reads for fp32 and int8 and their
agreement, per source and over all of them.

Held-out synthetic (fixed seed, never used for training): per plate family, detection recall
and precision at IoU 0.5 and exact reads through the pipeline, and the recogniser's exact reads
on ground-truth crops for fp32 and int8 with their agreement. Also prints compute-free
single-thread times of the networks (ONNX Runtime) and their file sizes.

The engine modules must be importable (the worktree's build with PYTHONPATH=python, or the
installed package); the script stops with an error otherwise. ZENTROVA_ANPR_MODEL_DIR points
the engine at candidate model files.

    python bench/accuracy_models.py [--scenes 60] [--crops 200] [--size 320|640] [--real-only]
    python bench/accuracy_models.py --quick     # a few images per source, in seconds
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
if os.path.isdir(os.path.join(ROOT, "python", "zentrova_anpr")) and any(
        n.endswith(".so") for n in os.listdir(os.path.join(ROOT, "python", "zentrova_anpr"))):
    sys.path.insert(0, os.path.join(ROOT, "python"))  # the worktree's build, else the installed package

from platesynth import plates, scenes  # noqa: E402
from platesynth.onnxpipe import _session  # noqa: E402

MODEL_DIR = os.environ.get("ZENTROVA_ANPR_MODEL_DIR") or os.path.join(ROOT, "python", "zentrova_anpr", "models")
SHARED = os.path.join(os.path.dirname(ROOT), "shared", "data")
REAL = os.environ.get("ZENTROVA_REAL_DATA") or os.path.join(SHARED, "real")
REAL_BR = os.environ.get("ZENTROVA_REAL_BR") or os.path.join(SHARED, "real-br")
SCENE_SOURCES = ("kaggle_carplate_subset", "cvlab_kr")
CROP_SOURCES = ("fastplateocr_ar",)
SEED = 20261213
CONF = 50


def _engine():
    """The engine's module functions; a missing build is an error, never a silent fallback."""
    # the engine reads the same model files as the timings below (this checkout's, unless named)
    os.environ.setdefault("ZENTROVA_ANPR_MODEL_DIR", MODEL_DIR)
    try:
        import zentrova_anpr as z
        return z.zv_anpr_detector_v17, z.zv_anpr_ocr_v17, z.zentrova_anpr_from_cv2
    except (ImportError, AttributeError) as exc:
        raise SystemExit(f"accuracy_models: the engine modules cannot be imported ({exc}); build them "
                         "(PYTHONPATH=python after the cmake build) or install the package") from exc


class EnginePipeline:
    """The SDK's one-call path: detector at its default threshold, crops, recogniser."""

    def __init__(self, size, engine, key="fp32"):
        d, r, self.run = engine
        self.det = d(f"{size}p_fp32", "cpu")
        self.rec = r(key, "univ", "cpu")

    def plates(self, rgb):
        """[(box, text, ocr_conf, score)] of one RGB image."""
        out = self.run(self.det, self.rec, np.ascontiguousarray(rgb[..., ::-1]))
        return [(p["ltrb"], p["ocr"], p["ocr_conf"], p["ltrb_conf"]) for p in out["results"]]

    def __call__(self, rgb):
        found = self.plates(rgb)
        return np.array([f[0] for f in found], np.float32).reshape(-1, 4), [f[1] for f in found]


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


def _reader(engine, key):
    return engine[1](key, "univ", "cpu")


def _read(reader, crops):
    """[(text, ocr_conf)] of RGB crops, read by the engine's recogniser."""
    if not crops:
        return []
    return [tuple(r) for r in reader.predict([np.ascontiguousarray(c[..., ::-1]) for c in crops])]


def bench_crops(engine, n_crops):
    print(f"== recogniser on ground-truth crops, {n_crops} per family (fp32 / int8 / agreement)")
    r32, r8 = _reader(engine, "fp32"), _reader(engine, "int8")
    agree_all = n_all = agree_ok = n_ok = 0
    for fi, fam in enumerate(plates.FAMILIES):
        rng = np.random.default_rng(SEED + 100 + fi)
        items = [scenes.crop(rng, fam) for _ in range(n_crops)]
        crops = [np.asarray(c) for c, *_ in items]
        truth = [t for _, t, *_ in items]
        a = [t for t, _ in _read(r32, crops)]
        b = [t for t, _ in _read(r8, crops)]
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


# ---------------------------------------------------------------- real validation photos

def fold(text):
    """O≡0 and I≡1: the look-alikes that many plate faces draw the same."""
    return text.replace("O", "0").replace("I", "1")


def load_source(name, limit=None):
    """[(image path, [(box or None, text or None)])] of a validation source, or None when its
    folder is absent."""
    if name == "real-br":
        path = os.path.join(REAL_BR, "labels.json")
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as f:
            recs = [(os.path.join(REAL_BR, r["image"]), [(r["box"], r["plate"])]) for r in json.load(f)]
    else:
        path = os.path.join(REAL, name, "labels.jsonl")
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as f:
            recs = [json.loads(line) for line in f if line.strip()]
        recs = [(os.path.join(REAL, name, r["image"]), [(p.get("box"), p.get("text")) for p in r["plates"]])
                for r in recs]
    return recs[:limit] if limit else recs


class RealTally:
    """Counts of one source at one detector size."""

    def __init__(self):
        self.images = self.boxed = self.found = self.stray = 0
        self.with_text = self.exact = self.folded = 0
        self.readings = self.kept = self.kept_exact = 0
        self.stray_confident = 0

    def add(self, labels, found):
        """labels: [(box or None, text or None)]; found: the pipeline's [(box, text, conf, score)]."""
        self.images += 1
        used = set()
        for box, text in labels:
            bi = -1
            if box is not None:
                self.boxed += 1
                best = 0.5
                for i, f in enumerate(found):
                    v = _iou(box, f[0])
                    if i not in used and v >= best:
                        best, bi = v, i
                if bi >= 0:
                    used.add(bi)
                    self.found += 1
            if not text:
                continue
            self.with_text += 1
            if box is None:  # text without a box: read if some other detection reads it
                bi = next((i for i, f in enumerate(found) if i not in used and f[1] == text), -1)
                if bi >= 0:
                    used.add(bi)
            if bi < 0:
                continue
            read, conf = found[bi][1], found[bi][2]
            self.exact += read == text
            self.folded += fold(read) == fold(text)
            self.readings += 1
            if conf >= CONF:
                self.kept += 1
                self.kept_exact += read == text
        boxes = [b for b, _ in labels if b is not None]
        for i, f in enumerate(found):
            if i not in used and all(_iou(b, f[0]) < 0.1 for b in boxes):
                self.stray += 1
                self.stray_confident += f[2] >= CONF

    def line(self):
        n = max(self.with_text, 1)
        return (f"recall {self.found / max(self.boxed, 1):6.1%} ({self.boxed})  "
                f"stray/img {self.stray / max(self.images, 1):5.2f}  "
                f"exact {self.exact / n:6.1%}  folded {self.folded / n:6.1%} ({self.with_text})  "
                f"conf>={CONF}: exact {self.kept_exact / max(self.kept, 1):6.1%} keeps {self.kept}/{self.readings}  "
                f"stray conf>={CONF}/img {self.stray_confident / max(self.images, 1):.2f}")


def _rgb(path):
    with Image.open(path) as im:
        return np.asarray(im.convert("RGB"))


def bench_real(engine, sizes, limit=None):
    """Detector and pipeline figures of each scene source; reader-alone figures of the crop
    source and of every labelled plate, fp32 against int8."""
    print("== real validation photos (region univ)")
    present = {n: load_source(n, limit) for n in ("real-br",) + SCENE_SOURCES + CROP_SOURCES}
    for n, recs in present.items():
        if recs is None:
            print(f"  {n}: not found, skipped")
    for size in sizes:
        pipe = EnginePipeline(size, engine)
        for n in ("real-br",) + SCENE_SOURCES:
            if present[n] is None:
                continue
            t = RealTally()
            for path, labels in present[n]:
                t.add(labels, pipe.plates(_rgb(path)))
            print(f"  {size}p {n:22s} {t.line()}")
    # reader alone: each plate with text cut at its labelled box (crop sources: the whole crop)
    r32, r8 = _reader(engine, "fp32"), _reader(engine, "int8")
    agree_all = n_all = 0
    for n, recs in present.items():
        if recs is None:
            continue
        crops, truth = [], []
        for path, labels in recs:
            img = _rgb(path)
            for box, text in labels:
                if not text or box is None:
                    continue
                x1, y1, x2, y2 = (int(v) for v in box)
                c = img[max(0, y1):y2, max(0, x1):x2]
                if c.size:
                    crops.append(c)
                    truth.append(text)
        a, b = _read(r32, crops), _read(r8, crops)
        m = max(len(truth), 1)
        ex = sum(x[0] == t for x, t in zip(a, truth))
        fo = sum(fold(x[0]) == fold(t) for x, t in zip(a, truth))
        kept = [(x[0] == t) for x, t in zip(a, truth) if x[1] >= CONF]
        ex8 = sum(x[0] == t for x, t in zip(b, truth))
        ag = sum(x[0] == y[0] for x, y in zip(a, b))
        print(f"  reader alone {n:22s} exact {ex / m:6.1%}  folded {fo / m:6.1%}  "
              f"conf>={CONF}: exact {sum(kept) / max(len(kept), 1):6.1%} keeps {len(kept)}/{len(truth)}  "
              f"int8 exact {ex8 / m:6.1%}  int8/fp32 agreement {ag / m:6.1%} ({len(truth)})")
        agree_all += ag
        n_all += len(truth)
    print(f"  int8/fp32 agreement over all validation readings {agree_all / max(n_all, 1):6.1%} ({n_all})")


def bench_final_check(engine, sizes):
    """The held-out tenth of the training sources (tools/realdata.py): looked at only when a
    line of work stops, never to choose between changes."""
    import realdata

    try:
        crops = realdata.RecCrops(REAL, part="check")
        scenes_ = realdata.DetScenes(REAL, part="check", size=None)
    except FileNotFoundError:
        print(f"== final check: {REAL} not found, skipped")
        return
    print(f"== final check: held-out training plates ({len(crops)} crops, {len(scenes_)} scenes)")
    r32 = _reader(engine, "fp32")
    a = _read(r32, [crops.plain(i) for i in range(len(crops))])
    ok = [x[0] == t for x, t in zip(a, crops.texts)]
    kept = [o for o, x in zip(ok, a) if x[1] >= CONF]
    print(f"  reader alone exact {np.mean(ok):6.1%}  conf>={CONF}: exact {np.mean(kept) if kept else 0:6.1%} "
          f"keeps {len(kept)}/{len(ok)}")
    for size in sizes:
        pipe = EnginePipeline(size, engine)
        t = RealTally()
        for img, boxes in zip(scenes_.images, scenes_.boxes):
            t.add([(b, None) for b in boxes], pipe.plates(img))
        print(f"  {size}p scenes recall {t.found / max(t.boxed, 1):6.1%} ({t.boxed})  "
              f"stray/img {t.stray / max(t.images, 1):5.2f}")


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
                    help="detector size (default: both)")
    ap.add_argument("--real-only", action="store_true")
    ap.add_argument("--final-check", action="store_true",
                    help="only the held-out tenth of the training sources (look at it last)")
    ap.add_argument("--quick", action="store_true",
                    help="a few images per source and family: a check that the script runs, in seconds")
    a = ap.parse_args()
    engine = _engine()
    print(f"pipeline: engine modules ({os.path.dirname(sys.modules['zentrova_anpr'].__file__)}), models {MODEL_DIR}")
    sizes = (a.size,) if a.size else (320, 640)
    if a.quick:
        bench_real(engine, (320,), limit=3)
        bench_synthetic(EnginePipeline(320, engine), 1, 320)
        bench_crops(engine, 3)
        return
    if a.final_check:
        bench_final_check(engine, sizes)
        return
    bench_real(engine, sizes)
    if a.real_only:
        return
    for size in sizes:
        bench_synthetic(EnginePipeline(size, engine), a.scenes, size)
    bench_crops(engine, a.crops)
    bench_speed()


if __name__ == "__main__":
    main()
