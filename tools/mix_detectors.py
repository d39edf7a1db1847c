"""Mixes the weights of two detectors of one lineage: (1 - w) A + w B, every floating tensor.

A detector round trained on from another (a stronger background term, no place left out of the
background loss) fires on far fewer lamps and grilles, but moves its boxes on plates the reader
has learnt to read where the first one cuts them. Half of each keeps most of both. The score
shift of a calibration is dropped: the mix is calibrated again (tools/calibrate_detector.py).

    python tools/mix_detectors.py --a CKPT --b CKPT --out CKPT [--weight 0.5]
"""
from __future__ import annotations

import argparse
import sys

import torch


def check_lineage(a, b):
    """Exits when two state dicts differ in shape: they are then not of one lineage."""
    if a.keys() != b.keys() or any(a[k].shape != b[k].shape for k in b):
        sys.exit("the two networks differ in shape: they are not of one lineage")


def mix(a, b, w):
    """(1 - w) a + w b for floating tensors of two state dicts; counters come from b."""
    check_lineage(a, b)
    return {k: (1.0 - w) * a[k] + w * v if v.is_floating_point() else v.clone() for k, v in b.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--a", required=True, help="detector checkpoint")
    ap.add_argument("--b", required=True, help="detector checkpoint trained on from --a")
    ap.add_argument("--out", required=True)
    ap.add_argument("--weight", type=float, default=0.5, help="share of --b")
    a = ap.parse_args()
    if not 0.0 <= a.weight <= 1.0:
        ap.error("--weight must lie in [0, 1]")
    sa = torch.load(a.a, map_location="cpu")["model"]
    sb = torch.load(a.b, map_location="cpu")["model"]
    torch.save({"model": mix(sa, sb, a.weight), "step": None, "mixed_from": [a.a, a.b, a.weight]}, a.out)


if __name__ == "__main__":
    main()
