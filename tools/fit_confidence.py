"""Fits the reader's confidence on real plates that its round did not train on.

A reader that learns more real plates grows sure of readings it gets wrong, so its confidence is
fitted afterwards instead of being left as training made it: the logits are divided by one
temperature T >= 1, the smallest on a grid for which the readings with `ocr_conf` >= 50 are
exact at least `--target` of the time. The plates are the fit tenth of the training sources
(tools/realdata.py, part "fit"), which a round run with `train_recognizer.py --keep-fit-out`
never sees; each is read cut at its labelled box and at every box the detectors drew around it
(tools/detector_boxes.py), as the engine would cut it. Dividing the logits changes no reading,
only how sure it is; the checkpoint written carries T and tools/export_models.py folds it into
the classifier.

    python tools/fit_confidence.py --rec CKPT --out CKPT [--real DIR] [--det-boxes FILE] [--target 0.98]
"""
from __future__ import annotations

import argparse
import os
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import realdata  # noqa: E402
from platesynth import charset as cs  # noqa: E402

REC_H, REC_W, REC_T = 48, 160, 16
CONF = 0.5
# label smoothing caps each step near 0.95, so a long reading sits just above 50 and a small
# temperature already moves it: the grid is fine and short
GRID = np.round(np.arange(1.0, 1.5001, 0.01), 2)
# without smoothing the confidences spread out, and the temperature may need to go further
WIDE_GRID = np.round(np.arange(1.0, 3.0001, 0.01), 2)


def decode(logits, temperature=1.0):
    """(texts, confidences) as the engine reads them with every class allowed: each step's most
    likely class, the confidence the product of the chosen probabilities up to and including
    the end token; padding, start and unknown are passed over."""
    z = logits.astype(np.float64) / temperature
    z -= z.max(-1, keepdims=True)
    p = np.exp(z)
    p /= p.sum(-1, keepdims=True)
    idx = p.argmax(-1)
    best = np.take_along_axis(p, idx[..., None], -1)[..., 0]
    texts, confs = [], []
    for row, pr in zip(idx.tolist(), best):
        conf, chars = 1.0, []
        for t, k in enumerate(row):
            conf *= float(pr[t])
            if k == cs.EOS:
                break
            if k > cs.EOS:
                chars.append(cs.VOCAB[k])
        texts.append("".join(chars))
        confs.append(conf)
    return texts, np.array(confs)


def kept_rate(logits, truth, temperature):
    """(exact rate among readings with confidence >= 50, how many are kept)."""
    texts, confs = decode(logits, temperature)
    ok = np.array([a == b for a, b in zip(texts, truth)])
    kept = confs >= CONF
    return (float(ok[kept].mean()) if kept.any() else 1.0), int(kept.sum())


def choose_temperature(logits, truth, target, grid=GRID):
    """The smallest temperature of the grid whose confident readings meet the target (the
    largest of the grid if none does)."""
    for t in grid:
        rate, _ = kept_rate(logits, truth, t)
        if rate >= target:
            return float(t)
    return float(grid[-1])


def reader_logits(net, x, batch=256):
    """The reader's logits of crops x (N × 3 × H × W floats), in batches, without gradients."""
    import torch

    with torch.no_grad():
        return np.concatenate([net(torch.from_numpy(x[i:i + batch])).numpy() for i in range(0, len(x), batch)])


def fit_crops(real, det_boxes, sources=realdata.REC_SOURCES):
    """(crops resized to the reader's input, their texts) of the fit tenth."""
    crops = realdata.RecCrops(real, sources=sources, part="fit", vocab=set(cs.VOCAB), det_boxes=det_boxes)
    images, truth = [], []
    for i in range(len(crops)):
        for box in [None] + list(crops.det_boxes[i]):
            c = crops.plain(i, box)
            if c.shape[0] < 3 or c.shape[1] < 4:
                continue
            images.append(np.asarray(Image.fromarray(c).resize((REC_W, REC_H), Image.BILINEAR), np.float32) / 255.0)
            truth.append(crops.texts[i])
    return np.stack(images).transpose(0, 3, 1, 2).copy(), truth, len(crops)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rec", required=True, help="reader checkpoint of a round run with --keep-fit-out")
    ap.add_argument("--out", required=True)
    ap.add_argument("--real", default=None, help="folder of the real plate data")
    ap.add_argument("--det-boxes", default=None, help="tools/detector_boxes.py output")
    ap.add_argument("--target", type=float, default=0.98)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--wide", action="store_true", help="search temperatures up to 3 (a reader trained without smoothing)")
    a = ap.parse_args()
    import torch
    from nets import Recognizer, fit_classes

    torch.set_num_threads(a.threads)
    state = torch.load(a.rec, map_location="cpu")
    net = Recognizer(len(cs.VOCAB), steps=REC_T)
    net.load_state_dict(fit_classes(state["model"], len(cs.VOCAB)))
    net.eval()
    x, truth, n_plates = fit_crops(a.real, a.det_boxes)
    logits = reader_logits(net, x)
    print(f"fit tenth: {n_plates} plates, {len(truth)} crops")
    for t in (1.0, 1.05, 1.1, 1.2, 1.5, 2.0):
        rate, kept = kept_rate(logits, truth, t)
        print(f"  T {t:.2f}: conf>=50 exact {rate:6.1%} keeps {kept}/{len(truth)}")
    t = choose_temperature(logits, truth, a.target, WIDE_GRID if a.wide else GRID)
    rate, kept = kept_rate(logits, truth, t)
    texts, _ = decode(logits)
    exact = np.mean([p == q for p, q in zip(texts, truth)])
    print(f"temperature {t:.2f}: exact {exact:6.1%}, conf>=50 exact {rate:6.1%} keeps {kept}/{len(truth)}",
          flush=True)
    state = dict(state)
    state["logit_temperature"] = t
    torch.save(state, a.out)


if __name__ == "__main__":
    main()
