"""Joins readers into one: the mean of their log-probabilities, with a fitted temperature.

Two readers that went different ways from one start (a round on fresh synthetic plates, a mix
with the synthetic-only reader) get different plates wrong; where they disagree, the one that is
surer mostly wins, and where both are unsure the reading's `ocr_conf` falls. The recogniser's
budget (0.3 GFLOPs per crop) holds two of today's readers (0.136 each). Each member's logits are
divided by its own temperature (its checkpoint's `logit_temperature`, from
tools/fit_confidence.py), the log-probabilities averaged, and the mean divided by one temperature
fitted on the fit tenth as tools/fit_confidence.py fits one reader's. No member may have
trained on the fit tenth (rounds run with --keep-fit-out).

    python tools/ensemble_recognizer.py --members CKPT CKPT --out CKPT --real DIR [--det-boxes FILE]
        [--target 0.97] [--synthetic SHARD ...] [--second-t T ...]

A member may be one member of a joined reader, `CKPT#k` (the k-th, from 0), with its weights
and temperature: a new second reader is joined with the shipped first one as it is.

The fit tenth holds only the kinds of plates the training sources hold. `--synthetic` adds the
crops of tools/gen_data.py shards (that no member trained on) to the plates the choice and the
fit are made on, so that kinds the real sources lack count too. `--second-t` tries several
temperatures for the last member's vote (instead of its own) and keeps the one whose joined
reader reads those plates most often exactly, a tie going to the larger.

tools/export_models.py --rec takes the checkpoint written (`members` and `logit_temperature`).
"""
from __future__ import annotations

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fit_confidence import (REC_T, WIDE_GRID, choose_temperature, decode, fit_crops, kept_rate,  # noqa: E402
                            reader_logits)
from platesynth import charset as cs  # noqa: E402


def _figures(logits, truth, temperature=1.0):
    texts, _ = decode(logits, temperature)
    rate, kept = kept_rate(logits, truth, temperature)
    return float(np.mean([a == b for a, b in zip(texts, truth)])), rate, kept


def synthetic_crops(paths):
    """(crops as the reader takes them, their texts) of tools/gen_data.py rec shards."""
    xs, texts = [], []
    for p in paths:
        z = np.load(p)
        xs.append(z["images"].astype(np.float32).transpose(0, 3, 1, 2) / 255.0)
        for row in z["labels"].tolist():
            texts.append("".join(cs.VOCAB[k] for k in row[:row.index(cs.EOS)] if k > cs.EOS))
    return np.concatenate(xs), texts


def joined_logits(raw, temperatures):
    """What RecognizerEnsemble returns (temperature 1) from its members' raw logits."""
    logp = []
    for r, t in zip(raw, temperatures):
        v = r.astype(np.float64) / t
        v -= v.max(-1, keepdims=True)
        logp.append(v - np.log(np.exp(v).sum(-1, keepdims=True)))
    return np.mean(logp, axis=0)


def load_member(path, torch):
    """A reader checkpoint, or `PATH#k`: the k-th member of a joined reader."""
    path, _, k = path.partition("#")
    state = torch.load(path, map_location="cpu")
    if not k:
        return state
    if "members" not in state or not k.isdigit() or int(k) >= len(state["members"]):
        raise SystemExit(f"{path}#{k}: not a member of a joined reader")
    return state["members"][int(k)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--members", nargs="+", required=True, help="reader checkpoints (rounds run with --keep-fit-out)")
    ap.add_argument("--out", required=True)
    ap.add_argument("--real", default=None, help="folder of the real plate data")
    ap.add_argument("--det-boxes", default=None, help="tools/detector_boxes.py output")
    ap.add_argument("--target", type=float, default=0.97)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--synthetic", nargs="+", default=[], help="gen_data.py rec shards added to the fit tenth")
    ap.add_argument("--second-t", nargs="+", type=float, default=[],
                    help="temperatures tried for the last member's vote")
    a = ap.parse_args()
    import torch

    from nets import load_recognizer

    torch.set_num_threads(a.threads)
    states = [load_member(p, torch) for p in a.members]
    if any("members" in s for s in states):
        raise SystemExit("a member is an ensemble already")
    x, truth, n_plates = fit_crops(a.real, a.det_boxes)
    print(f"fit tenth: {n_plates} plates, {len(truth)} crops")
    if a.synthetic:
        sx, struth = synthetic_crops(a.synthetic)
        x, truth = np.concatenate([x, sx]), truth + struth
        print(f"and {len(struth)} synthetic crops")
    temps = [float(s.get("logit_temperature", 1.0)) for s in states]
    raw = []
    for path, st in zip(a.members, states):
        raw.append(reader_logits(load_recognizer(dict(st, logit_temperature=1.0), len(cs.VOCAB), REC_T), x))
        ex, rate, kept = _figures(raw[-1], truth, float(st.get("logit_temperature", 1.0)))
        print(f"  {os.path.basename(path)}: exact {ex:6.1%}, conf>=50 exact {rate:6.1%} keeps {kept}")
    if a.second_t:
        tried = []
        for t2 in sorted(a.second_t):
            ex, rate, kept = _figures(joined_logits(raw, temps[:-1] + [t2]), truth)
            print(f"  last member's vote T {t2:.2f}: joined exact {ex:6.2%}, conf>=50 exact {rate:6.1%} keeps {kept}")
            tried.append((ex, t2))
        best = max(ex for ex, _ in tried)
        temps[-1] = max(t2 for ex, t2 in tried if ex == best)
        print(f"  kept {temps[-1]:.2f}")
    out = {"members": [{"model": s["model"], "logit_temperature": t} for s, t in zip(states, temps)]}
    joined = load_recognizer(dict(out, logit_temperature=1.0), len(cs.VOCAB), REC_T)
    logits = reader_logits(joined, x)
    t = choose_temperature(logits, truth, a.target, WIDE_GRID)
    ex, rate, kept = _figures(logits, truth, t)
    print(f"joined, temperature {t:.2f}: exact {ex:6.1%}, conf>=50 exact {rate:6.1%} keeps {kept}/{len(truth)}",
          flush=True)
    out["logit_temperature"] = t
    torch.save(out, a.out)


if __name__ == "__main__":
    main()
