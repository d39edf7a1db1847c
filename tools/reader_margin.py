"""Chooses how many columns of margin the reader's input gets back, on the fit tenth.

    python tools/reader_margin.py --rec CKPT --out CKPT --real DIR [--det-boxes FILE] [--max-pad 6]

The engine cuts a plate at the detector's box, often tighter than the plate's label, while the
reader learnt plates with a margin around them; at a tight cut the first and last characters
touch the edges and are read less well. `nets.CutMargin` pads the 48 x 160 input on the left and
right by repeating its edge columns and resizes it back, inside the exported network. This
reads the fit tenth (cut at the labelled boxes and, with --det-boxes, at the detector's boxes;
no reader round trains on it) with 0 to --max-pad columns and keeps the pad of the most exact
readings among those whose readings with `ocr_conf` >= 50 stay exact at least --target of the
time at the checkpoint's temperature (the smaller pad on a tie). The copy of the checkpoint it
writes carries it as `input_pad`; tools/export_models.py builds it into the network.
"""
from __future__ import annotations

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fit_confidence import REC_H, REC_T, REC_W, decode, fit_crops, kept_rate, reader_logits  # noqa: E402
from platesynth import charset as cs  # noqa: E402


def choose(table, target):
    """The pad of the highest exact share among those whose confident share meets the target
    (the smaller on a tie); 0 when none does. table: {pad: (exact, confident exact, kept)}."""
    ok = [(ex, -pad) for pad, (ex, conf, _) in table.items() if conf >= target]
    return -max(ok)[1] if ok else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rec", required=True, help="reader checkpoint (rounds run with --keep-fit-out)")
    ap.add_argument("--out", required=True)
    ap.add_argument("--real", default=None, help="folder of the real plate data")
    ap.add_argument("--det-boxes", default=None, help="tools/detector_boxes.py output")
    ap.add_argument("--max-pad", type=int, default=6)
    ap.add_argument("--target", type=float, default=0.97)
    ap.add_argument("--threads", type=int, default=4)
    a = ap.parse_args()
    import torch

    from nets import CutMargin, load_recognizer

    torch.set_num_threads(a.threads)
    state = torch.load(a.rec, map_location="cpu")
    x, truth, n_plates = fit_crops(a.real, a.det_boxes)
    print(f"fit tenth: {n_plates} plates, {len(truth)} crops")
    reader = load_recognizer(dict(state, input_pad=0), len(cs.VOCAB), REC_T, (REC_H, REC_W))
    table = {}
    for pad in range(a.max_pad + 1):
        logits = reader_logits(CutMargin(reader, pad, (REC_H, REC_W)) if pad else reader, x)
        texts, _ = decode(logits)
        rate, kept = kept_rate(logits, truth, 1.0)
        table[pad] = (float(np.mean([p == q for p, q in zip(texts, truth)])), rate, kept)
        print(f"  pad {pad}: exact {table[pad][0]:6.1%}, conf>=50 exact {rate:6.1%} keeps {kept}", flush=True)
    pad = choose(table, a.target)
    print(f"pad {pad} columns on each side")
    torch.save(dict(state, input_pad=pad), a.out)


if __name__ == "__main__":
    main()
