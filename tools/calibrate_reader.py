"""Fits the exported reader's confidence on real plates it never trained on, and writes the fit
into both reader files.

The engine's confidence of a reading is the product of the chosen class probabilities of every
step up to and including the end token. A reader trained with label smoothing, or whose logits
were divided by a temperature chosen for a 98 % precision target, gives a clean seven-character
plate a confidence of 50 to 70: the console's default threshold then hides many right readings.
Here the temperature of each step (or one for all of them) is chosen to minimise the negative
log-likelihood of "the reading is right" under that product, so that readings at confidence c
are right about c % of the time. A temperature changes no reading, only how sure it is.

The plates: the training side of the sources split by photo (which no shipped round saw) and the
fit tenth of the older training sources (tools/realdata.py), each cut at its labelled box and
where the engine's pipeline cuts it at both detector sizes. The validation sources and the
validation side of the split sources are never read. Half of the plates (by photo) check the fit
of the other half, to choose between one temperature and one per step.

The fitted temperatures replace the constant the exported graph divides its logits by (the
joined reader's temperature); both recognizer_fp32.onnx and recognizer_int8.onnx get the same.
Needs the engine (the pipeline's cuts), onnx and onnxruntime.

    python tools/calibrate_reader.py --models python/zentrova_anpr/models [--real DIR] [--dry-run]
"""
from __future__ import annotations

import argparse
import hashlib
import json
import os
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import realdata  # noqa: E402
from platesynth import charset as cs  # noqa: E402

# multipliers of the current temperature tried for each step
GRID = np.round(np.arange(0.30, 1.5001, 0.01), 2)
EPS = 1e-6
# a step reached by fewer readings than this (the tail of long readings) keeps the common
# temperature: a handful of readings would fit it to their noise
MIN_SUPPORT = 100


# ---------------------------------------------------------------- the fit

def step_logprobs(logits, grid=GRID):
    """(L, used): L[n, t, g] the log-probability of step t's chosen class with the logits divided
    by grid[g]; used[n, t] whether step t counts towards the confidence (up to and including the
    first end token, as the engine decodes)."""
    z = logits.astype(np.float64)
    idx = z.argmax(-1)
    is_eos = idx == cs.EOS
    first = np.where(is_eos.any(1), is_eos.argmax(1), z.shape[1] - 1)
    used = np.arange(z.shape[1])[None] <= first[:, None]
    z = z - z.max(-1, keepdims=True)  # the chosen class sits at 0
    out = np.empty(z.shape[:2] + (len(grid),))
    for g, t in enumerate(grid):
        out[..., g] = -np.log(np.exp(z / t).sum(-1))
    return out, used


def confidences(L, used, choice):
    """Confidences (0..1) with grid index choice[t] at step t."""
    steps = np.arange(L.shape[1])
    return np.exp((L[:, steps, choice] * used).sum(1))


def nll(conf, right):
    p = np.clip(conf, EPS, 1 - EPS)
    return float(-np.mean(np.where(right, np.log(p), np.log1p(-p))))


def ece(conf, right, step=0.1):
    """Expected calibration error in points: readings grouped by confidence in steps of 10."""
    b = np.minimum((conf / step).astype(int), int(round(1 / step)) - 1)
    gap = 0.0
    for k in np.unique(b):
        m = b == k
        gap += m.sum() * abs(right[m].mean() - conf[m].mean())
    return 100.0 * gap / max(len(conf), 1)


def fit(L, used, right, per_step, sweeps=4, min_support=MIN_SUPPORT):
    """Grid indices per step minimising the NLL: one index for every step, or one per step by
    coordinate descent from the best common one (for the steps at least `min_support` readings
    reach)."""
    T, G = L.shape[1], L.shape[2]
    scores = [nll(confidences(L, used, np.full(T, g)), right) for g in range(G)]
    choice = np.full(T, int(np.argmin(scores)))
    if not per_step:
        return choice
    for _ in range(sweeps):
        moved = False
        for t in range(T):
            if used[:, t].sum() < min_support:
                continue
            best, bg = None, choice[t]
            for g in range(G):
                c = choice.copy()
                c[t] = g
                v = nll(confidences(L, used, c), right)
                if best is None or v < best - 1e-12:
                    best, bg = v, g
            moved |= bg != choice[t]
            choice[t] = bg
        if not moved:
            break
    return choice


# ---------------------------------------------------------------- the graph

def _const_input(model, name):
    """(kind, holder) of a constant tensor: an initializer or a Constant node's value."""
    for i in model.graph.initializer:
        if i.name == name:
            return "init", i
    for n in model.graph.node:
        if n.op_type == "Constant" and n.output[0] == name:
            return "node", n
    return None, None


def output_temperature(model):
    """The constant the graph's logits are divided by (a NumPy array), or None when the logits
    are not the output of a division by a constant."""
    from onnx import numpy_helper

    out = model.graph.output[0].name
    node = next((n for n in model.graph.node if out in n.output), None)
    if node is None or node.op_type != "Div":
        return None
    kind, holder = _const_input(model, node.input[1])
    if kind == "init":
        return numpy_helper.to_array(holder)
    if kind == "node":
        return numpy_helper.to_array(holder.attribute[0].t)
    return None


def set_output_temperature(model, temperature):
    """Divides the graph's logits by `temperature` (a scalar or one value per step, shape
    (steps, 1)): the constant of the last division is replaced, or a division is added."""
    import onnx
    from onnx import numpy_helper

    t = np.asarray(temperature, np.float32)
    out = model.graph.output[0].name
    node = next(n for n in model.graph.node if out in n.output)
    if node.op_type == "Div" and _const_input(model, node.input[1])[0] is not None:
        name = node.input[1] + "_fitted"
    else:
        raw = out + "_raw"
        for n in model.graph.node:
            n.output[:] = [raw if o == out else o for o in n.output]
        node = onnx.helper.make_node("Div", [raw, out + "_temperature"], [out], name="/FittedTemperature")
        model.graph.node.append(node)
        name = out + "_temperature"
    model.graph.initializer.append(numpy_helper.from_array(t, name))
    node.input[1] = name
    # a replaced constant that nothing reads any more is dropped
    used = {i for n in model.graph.node for i in n.input}
    for n in [n for n in model.graph.node if n.op_type == "Constant" and n.output[0] not in used]:
        model.graph.node.remove(n)
    keep = [i for i in model.graph.initializer if i.name in used]
    del model.graph.initializer[:]
    model.graph.initializer.extend(keep)
    return model


# ---------------------------------------------------------------- the plates

def _group_half(key):
    return hashlib.sha1(key.encode("utf-8")).digest()[1] & 1


def fit_plates(real, engine_sizes=(320, 640), tenth_only=False):
    """[(group, truth, crop)] of the plates with text of the training side of the split sources
    and of the fit tenth of the older training sources: each cut at its labelled box and at the
    box the engine's pipeline draws on it (IoU 0.5) at each detector size. With `tenth_only`
    (a reader that trained on the split sources too), only their fit tenth as well."""
    real = realdata.data_dir(real)
    pipes = []
    if engine_sizes:
        import zentrova_anpr as z

        rec = z.zv_anpr_ocr_v17("fp32", "univ", "cpu")
        pipes = [(z.zv_anpr_detector_v17(f"{s}p_fp32", "cpu"), rec, z.zentrova_anpr_from_cv2) for s in engine_sizes]
    out = []
    for src in realdata.SPLIT_SOURCES + realdata.REC_SOURCES:
        if not os.path.exists(os.path.join(real, src, "labels.jsonl")):
            continue
        for rec in realdata.read_labels(real, src):
            plates = [p for p in rec["plates"] if p.get("text") and p.get("box")]
            if tenth_only or src in realdata.REC_SOURCES:  # only the tenth no round trained on
                plates = [p for p in plates if realdata.fit_slice(p["text"])]
            if not plates:
                continue
            group = realdata.image_group(src, rec["image"])
            with Image.open(os.path.join(real, src, rec["image"])) as im:
                img = np.asarray(im.convert("RGB"))
            found = []
            for det, r, run in pipes:
                res = run(det, r, np.ascontiguousarray(img[..., ::-1]))["results"]
                found.append([p["ltrb"] for p in res])
            for p in plates:
                boxes = [p["box"]]
                for f in found:
                    best = max(f, key=lambda b: _iou(b, p["box"]), default=None)
                    if best is not None and _iou(best, p["box"]) >= 0.5:
                        boxes.append(best)
                for b in boxes:
                    x1, y1 = max(0, int(b[0])), max(0, int(b[1]))
                    x2, y2 = min(img.shape[1], int(np.ceil(b[2]))), min(img.shape[0], int(np.ceil(b[3])))
                    if x2 - x1 >= 4 and y2 - y1 >= 3:
                        out.append((group, p["text"], np.ascontiguousarray(img[y1:y2, x1:x2])))
    return out


def _iou(a, b):
    ix = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    iy = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    i = ix * iy
    return i / max((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - i, 1e-9)


def reader_logits(path, crops, h, w, threads=4):
    import onnxruntime as ort

    so = ort.SessionOptions()
    so.intra_op_num_threads = threads
    s = ort.InferenceSession(path, so, providers=["CPUExecutionProvider"])
    out = []
    for i in range(0, len(crops), 256):
        x = np.stack([np.asarray(Image.fromarray(c).resize((w, h), Image.BILINEAR), np.float32) / 255.0
                      for c in crops[i:i + 256]]).transpose(0, 3, 1, 2).copy()
        out.append(s.run(None, {"images": x})[0])
    return np.concatenate(out)


def readings(logits, vocab):
    idx = logits.argmax(-1)
    texts = []
    for row in idx.tolist():
        row = row[:row.index(cs.EOS)] if cs.EOS in row else row
        texts.append("".join(vocab[k] for k in row if k > cs.EOS))
    return texts


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--models", required=True, help="folder of the exported reader files (rewritten in place)")
    ap.add_argument("--real", default=None, help="folder of the real plate data")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--fit-tenth-only", action="store_true",
                    help="the reader trained on the training side of the split sources: fit on "
                         "their fit tenth only (train_recognizer.py --keep-fit-out leaves it out)")
    ap.add_argument("--one", action="store_true", help="one temperature for every step, whatever the check says")
    ap.add_argument("--dry-run", action="store_true", help="fit and print, write nothing")
    a = ap.parse_args()
    import onnx

    os.environ.setdefault("ZENTROVA_ANPR_MODEL_DIR", os.path.abspath(a.models))
    fp32 = os.path.join(a.models, "recognizer_fp32.onnx")
    with open(os.path.join(a.models, "recognizer_fp32.json"), encoding="utf-8") as f:
        cfg = json.load(f)
    h, w = cfg["input_size"]
    plates = fit_plates(a.real, tenth_only=a.fit_tenth_only)
    groups = np.array([_group_half(g) for g, _, _ in plates])
    truth = [t for _, t, _ in plates]
    logits = reader_logits(fp32, [c for _, _, c in plates], h, w, a.threads)
    right = np.array([x == t for x, t in zip(readings(logits, cfg["vocab"]), truth)])
    L, used = step_logprobs(logits)
    one = int(np.where(GRID == 1.0)[0][0])
    base = confidences(L, used, np.full(L.shape[1], one))
    print(f"{len(plates)} cuts of {len(set(g for g, _, _ in plates))} photos; exact {right.mean():6.1%}; "
          f"as exported: calibration error {ece(base, right):.1f} points, NLL {nll(base, right):.4f}, "
          f"median confidence of right readings {100 * np.median(base[right]):.1f}")
    held = {}
    for per_step in (False, True):
        err = []
        for k in (0, 1):
            fit_on, check = groups == k, groups != k
            c = fit(L[fit_on], used[fit_on], right[fit_on], per_step)
            conf = confidences(L[check], used[check], c)
            err.append((nll(conf, right[check]) * check.sum(), ece(conf, right[check]) * check.sum()))
        e = np.sum(err, 0) / len(right)
        held[per_step] = e[0]
        print(f"  {'per step' if per_step else 'one temperature'}: on the other half NLL {e[0]:.4f}, "
              f"calibration error {e[1]:.1f} points")
    per_step = not a.one and held[True] < held[False]
    choice = fit(L, used, right, per_step)
    conf = confidences(L, used, choice)
    factor = GRID[choice]
    print(f"chosen: {'per step' if per_step else 'one temperature'}, multipliers {factor.tolist()}, "
          f"readings reaching each step {used.sum(0).tolist()}")
    print(f"  fitted: calibration error {ece(conf, right):.1f} points, NLL {nll(conf, right):.4f}, "
          f"median confidence of right readings {100 * np.median(conf[right]):.1f}, "
          f"conf >= 50 keeps {np.mean(conf[right] >= 0.5):6.1%} of the right readings, "
          f"{np.mean(right[conf >= 0.5]):6.1%} of those kept right")
    if a.dry_run:
        return
    for key in ("fp32", "int8"):
        path = os.path.join(a.models, f"recognizer_{key}.onnx")
        m = onnx.load(path)
        old = output_temperature(m)
        if old is None:
            old = np.float32(1.0)
        new = (old * factor[:, None]).astype(np.float32) if per_step else np.float32(old * factor[0])
        onnx.save(set_output_temperature(m, new), path)
        print(f"{path}: temperature {np.asarray(old).ravel()[:1]} -> {np.asarray(new).ravel().round(3).tolist()}")


if __name__ == "__main__":
    main()
