"""Accuracy of the shipped detector and recogniser, through the engine modules.

Real validation photos (never trained on, region "univ"): ../shared/data/real (folder
ZENTROVA_REAL_DATA): `kaggle_carplate_subset`, `cvlab_kr`, `fastplateocr_ar`, and the validation
side (`"split": "validation"`) of `aryanntated_in`, `chirag_mixed_web` and `openimages_lp2_crops`;
and ../shared/data/real-br (ZENTROVA_REAL_BR). Decisions are taken on all their plates with text
pooled; each source is printed beside the pooled figure with its 95 % (Wilson) interval, so a
source's move can be told from its noise. Scene sources go through the SDK's one-call pipeline at
its default settings at each detector size, crop sources are read by the recogniser alone:
- per scene source: recall at IoU 0.5 and stray boxes per image (detections that match no
  labelled plate and overlap none, IoU < 0.1, so a loose or second box on a plate is not stray);
- per source, pooled, and over the US and the Indian plates (by the records' country): exact
  reads (a plate with text but no box counts as read when a detection elsewhere reads it), also
  with O≡0 and I≡1 folded;
- the calibration table: readings grouped by `ocr_conf` in steps of 10, their count and share
  right; the expected calibration error, the median confidence of the right readings, and at
  the console's default threshold (0.5, `ocr_conf` >= 50) the share of right readings kept and
  the share of kept readings that are right;
- close-ups: every validation plate as a photo of its own (a crop source's image, or the plate
  cut from its scene with a crop's margins) through the pipeline: found share and exact reads,
  beside the reader alone on the same plate;
- the reader alone on every plate cut at its labelled box, fp32 and int8 and their agreement.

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
from realdata import closeup, plate_cut  # noqa: E402

MODEL_DIR = os.environ.get("ZENTROVA_ANPR_MODEL_DIR") or os.path.join(ROOT, "python", "zentrova_anpr", "models")
SHARED = os.path.join(os.path.dirname(ROOT), "shared", "data")
REAL = os.environ.get("ZENTROVA_REAL_DATA") or os.path.join(SHARED, "real")
REAL_BR = os.environ.get("ZENTROVA_REAL_BR") or os.path.join(SHARED, "real-br")
SCENE_SOURCES = ("kaggle_carplate_subset", "cvlab_kr", "aryanntated_in", "chirag_mixed_web")
CROP_SOURCES = ("fastplateocr_ar", "openimages_lp2_crops")
VALIDATION_SOURCES = ("real-br",) + SCENE_SOURCES + CROP_SOURCES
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
    """[(image path, [(box or None, text or None, country or None)])] of the validation photos of
    a source (a source split by photo gives only its validation side), or None when its folder is
    absent."""
    if name == "real-br":
        path = os.path.join(REAL_BR, "labels.json")
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as f:
            recs = [(os.path.join(REAL_BR, r["image"]), [(r["box"], r["plate"], "BR")]) for r in json.load(f)]
    else:
        path = os.path.join(REAL, name, "labels.jsonl")
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as f:
            recs = [json.loads(line) for line in f if line.strip()]
        recs = [(os.path.join(REAL, name, r["image"]),
                 [(p.get("box"), p.get("text"), p.get("country")) for p in r["plates"]])
                for r in recs if validation_record(r)]
    return recs[:limit] if limit else recs


def validation_record(rec):
    """A record of a validation source, or of the validation side of a source split by photo;
    a record of the training side is never measured on."""
    return rec.get("split", "validation") == "validation"


def wilson(k, n, z=1.96):
    """95 % Wilson interval (low, high) of k successes in n."""
    if n == 0:
        return 0.0, 1.0
    p = k / n
    d = 1 + z * z / n
    c = (p + z * z / (2 * n)) / d
    h = z * np.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / d
    return max(0.0, c - h), min(1.0, c + h)


def share(k, n):
    """'k/n  pp.p % [lo, hi]' with the 95 % interval."""
    lo, hi = wilson(k, n)
    return f"{k}/{n} {k / max(n, 1):6.1%} [{lo:5.1%}, {hi:5.1%}]"


class Reading:
    """One plate with text of a validation source and what was read of it: `read` is None when
    nothing was read (no box found)."""
    __slots__ = ("source", "country", "truth", "read", "conf")

    def __init__(self, source, country, truth, read=None, conf=0.0):
        self.source, self.country, self.truth, self.read, self.conf = source, country, truth, read, conf

    @property
    def right(self):
        return self.read == self.truth


def calibration(readings, step=10):
    """Readings (those with something read) grouped by `ocr_conf` in steps of `step`:
    [(low, count, share right, mean confidence)], the expected calibration error in points
    (count-weighted mean gap between share right and mean confidence), and the median confidence
    of the right readings."""
    done = [r for r in readings if r.read is not None]
    rows, gap = [], 0.0
    for lo in range(0, 100, step):
        hi = lo + step
        b = [r for r in done if lo <= r.conf < hi or (hi == 100 and r.conf == 100)]
        if not b:
            continue
        acc = float(np.mean([r.right for r in b]))
        mean = float(np.mean([r.conf for r in b]))
        rows.append((lo, len(b), acc, mean))
        gap += len(b) * abs(100 * acc - mean)
    right = [r.conf for r in done if r.right]
    return rows, gap / max(len(done), 1), float(np.median(right)) if right else 0.0


def threshold_keep(readings, conf=CONF):
    """(share of the right readings kept at ocr_conf >= conf, share of the kept readings that are
    right, right, kept)."""
    right = [r for r in readings if r.right]
    kept = [r for r in readings if r.read is not None and r.conf >= conf]
    kr = sum(r.conf >= conf for r in right)
    return kr / max(len(right), 1), sum(r.right for r in kept) / max(len(kept), 1), len(right), len(kept)


def print_summary(title, readings):
    """Pooled exact reads with their interval, each source and the US and Indian plates beside
    them, the calibration table and what the console's default threshold keeps."""
    print(f"  -- {title}")
    by = {}
    for r in readings:
        by.setdefault(r.source, []).append(r)
    for src, rs in by.items():
        print(f"     {src:22s} exact {share(sum(r.right for r in rs), len(rs))}  "
              f"folded {np.mean([r.read is not None and fold(r.read) == fold(r.truth) for r in rs]):6.1%}")
    for c in ("US", "IN"):
        rs = [r for r in readings if r.country == c]
        if rs:
            print(f"     {'plates of ' + c:22s} exact {share(sum(r.right for r in rs), len(rs))}")
    print(f"     {'POOLED':22s} exact {share(sum(r.right for r in readings), len(readings))}")
    rows, ece, med = calibration(readings)
    print("     ocr_conf  readings  right  mean conf")
    for lo, n, acc, mean in rows:
        print(f"     {lo:3d}-{lo + 10:<3d}  {n:8d}  {acc:6.1%}  {mean:6.1f}")
    keep, prec, n_right, n_kept = threshold_keep(readings)
    print(f"     calibration error {ece:.1f} points; median confidence of right readings {med:.1f}; "
          f"ocr_conf >= {CONF} keeps {keep:6.1%} of {n_right} right readings, "
          f"{prec:6.1%} of its {n_kept} kept readings are right")


class RealTally:
    """Counts of one source at one detector size, and the readings of its plates with text."""

    def __init__(self, source=""):
        self.source = source
        self.images = self.boxed = self.found = self.stray = 0
        self.readings = []

    def add(self, labels, found):
        """labels: [(box or None, text or None, country)]; found: the pipeline's
        [(box, text, conf, score)]."""
        self.images += 1
        used = set()
        for box, text, country in labels:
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
            if box is None:  # text without a box: read if some other detection reads it
                bi = next((i for i, f in enumerate(found) if i not in used and f[1] == text), -1)
                if bi >= 0:
                    used.add(bi)
            r = Reading(self.source, country, text)
            if bi >= 0:
                r.read, r.conf = found[bi][1], found[bi][2]
            self.readings.append(r)
        boxes = [b[0] for b in labels if b[0] is not None]
        for i, f in enumerate(found):
            if i not in used and all(_iou(b, f[0]) < 0.1 for b in boxes):
                self.stray += 1

    def line(self):
        return (f"recall {self.found / max(self.boxed, 1):6.1%} ({self.boxed})  "
                f"stray/img {self.stray / max(self.images, 1):5.2f} ({self.images} images)")


def _rgb(path):
    with Image.open(path) as im:
        return np.asarray(im.convert("RGB"))


def bench_real(engine, sizes, limit=None):
    """Every validation plate with text: scene sources through the pipeline at each detector
    size, crop sources by the reader alone, pooled and per source; the same plates as close-ups
    through the pipeline beside the reader alone on them; fp32 against int8."""
    print("== real validation photos (region univ; scene sources through the pipeline, "
          "crop sources by the reader alone; 95 % intervals)")
    present = {n: load_source(n, limit) for n in VALIDATION_SOURCES}
    for n, recs in present.items():
        if recs is None:
            print(f"  {n}: not found, skipped")
    present = {n: r for n, r in present.items() if r is not None}
    # every plate with text and a box, cut at its box (the reader alone) and as a close-up
    plates = []  # (source, country, truth, plate cut, close-up, box in the close-up)
    for n, recs in present.items():
        for path, labels in recs:
            img = _rgb(path)
            for box, text, country in labels:
                if not text or box is None:
                    continue
                c = plate_cut(img, box)
                if c.shape[0] < 3 or c.shape[1] < 4:
                    continue
                photo, pbox = closeup(img, box, n in CROP_SOURCES)
                plates.append((n, country, text, c, photo, pbox))
    r32, r8 = _reader(engine, "fp32"), _reader(engine, "int8")
    a = _read(r32, [p[3] for p in plates])
    b = _read(r8, [p[3] for p in plates])
    alone = [Reading(p[0], p[1], p[2], x[0], x[1]) for p, x in zip(plates, a)]
    agree = sum(x[0] == y[0] for x, y in zip(a, b))
    int8_right = sum(y[0] == p[2] for y, p in zip(b, plates))
    print(f"  int8/fp32 agreement over all validation readings {share(agree, len(plates))}; "
          f"int8 exact {int8_right / max(len(plates), 1):6.1%}, fp32 {np.mean([r.right for r in alone]):6.1%}")
    print_summary("reader alone, every validation plate cut at its labelled box", alone)
    crop_readings = [r for r in alone if r.source in CROP_SOURCES]
    for size in sizes:
        pipe = EnginePipeline(size, engine)
        readings = list(crop_readings)
        for n in ("real-br",) + SCENE_SOURCES:
            if n not in present:
                continue
            t = RealTally(n)
            for path, labels in present[n]:
                t.add(labels, pipe.plates(_rgb(path)))
            print(f"  {size}p {n:22s} {t.line()}")
            readings += t.readings
        print_summary(f"{size}p pooled validation plates", readings)
        # close-ups: each plate as a photo of its own, through the pipeline
        by = {}
        for p, r in zip(plates, alone):
            t = by.setdefault(p[0], (RealTally(p[0]), []))
            t[0].add([(p[5], p[2], p[1])], pipe.plates(p[4]))
            t[1].append(r.right)
        print(f"  -- {size}p close-ups (each validation plate as a photo of its own) against the reader alone")
        tot = np.zeros(4, np.int64)
        for n, (t, ok) in by.items():
            ex = sum(r.right for r in t.readings)
            print(f"     {n:22s} found {share(t.found, t.boxed)}  exact {ex / max(t.boxed, 1):6.1%}  "
                  f"reader alone {np.mean(ok):6.1%}")
            tot += (t.found, t.boxed, ex, sum(ok))
        print(f"     {'POOLED':22s} found {share(int(tot[0]), int(tot[1]))}  exact {share(int(tot[2]), int(tot[1]))}  "
              f"reader alone {tot[3] / max(tot[1], 1):6.1%}")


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
            t.add([(b, None, None) for b in boxes], pipe.plates(img))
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
