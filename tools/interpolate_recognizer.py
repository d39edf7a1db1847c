"""Interpolates two readers of one lineage: (1 - a) START + a TUNED, every tensor.

A reader fine-tuned on real plates forgets part of what its start knew, and the formats that only
the synthetic plates teach go first. A point on the line between the two weights often keeps most
of both. After the weights are mixed, the batch-norm statistics are estimated again on batches
drawn as the real round draws them (a share of augmented real training crops, the rest synthetic
training shards), since a mix of two sets of statistics describes neither network.

`a` is chosen on the training side only: for each value of --alphas, the exact reads on the fit
tenth of the real training plates (tools/realdata.py part "fit"; cut at the labelled box and at
the detectors' boxes, as tools/fit_confidence.py reads them) and on the held-out synthetic shard
of --data (the first shard, as tools/train_recognizer.py keeps it out), and on each --check shard
(synthetic plates of one family that no round trained on, for kinds of plates the real sources
lack). The highest mean of these wins; a tie goes to the larger `a`. Both ends must not have
trained on any of them: the start a synthetic-only reader or an earlier round run with
--keep-fit-out, the tuned one a round run with --keep-fit-out on the same --data.

    python tools/interpolate_recognizer.py --start CKPT --tuned CKPT --out CKPT --data DIR --real DIR \
        [--det-boxes FILE] [--sources SRC ...] [--check SHARD ...] [--alphas 0.5,0.6,0.7,0.8,0.9]
"""
from __future__ import annotations

import argparse
import glob
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import realdata  # noqa: E402
from fit_confidence import decode, fit_crops, reader_logits  # noqa: E402
from mix_detectors import check_lineage, mix  # noqa: E402
from nets import Recognizer, fit_classes  # noqa: E402
from platesynth import charset as cs  # noqa: E402
from shards import ShardPool  # noqa: E402
from train_recognizer import to_tensor, val_exact  # noqa: E402


def refresh_batchnorm(net, batches):
    """Estimates every batch-norm layer's statistics again, as a plain mean over the batches."""
    bns = [m for m in net.modules() if isinstance(m, torch.nn.BatchNorm2d)]
    net.eval()
    for m in bns:
        m.reset_running_stats()
        m.momentum = None
        m.train()
    with torch.no_grad():
        for x in batches:
            net(x)
    for m in bns:
        m.momentum = 0.1
    net.eval()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--start", required=True, help="the reader the tuned one started from (synthetic only)")
    ap.add_argument("--tuned", required=True, help="a round run with --keep-fit-out")
    ap.add_argument("--out", required=True)
    ap.add_argument("--data", required=True, help="the synthetic shards of the tuned round")
    ap.add_argument("--real", required=True, help="folder of the real plate data")
    ap.add_argument("--det-boxes", default=None, help="tools/detector_boxes.py output")
    ap.add_argument("--sources", nargs="+", default=list(realdata.REC_SOURCES),
                    help="real sources of the fit tenth and of the statistics' crops")
    ap.add_argument("--check", nargs="*", default=[], help="more held-out synthetic shards, each scored")
    ap.add_argument("--alphas", default="0.5,0.6,0.7,0.8,0.9")
    ap.add_argument("--real-share", type=float, default=0.35, help="share of real crops in the statistics' batches")
    ap.add_argument("--bn-batches", type=int, default=50)
    ap.add_argument("--batch", type=int, default=128)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=4)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    rng = np.random.default_rng(a.seed)

    start = fit_classes(torch.load(a.start, map_location="cpu")["model"], len(cs.VOCAB))
    tuned_state = torch.load(a.tuned, map_location="cpu")
    tuned = fit_classes(tuned_state["model"], len(cs.VOCAB))
    check_lineage(start, tuned)

    shards = sorted(glob.glob(os.path.join(a.data, "rec_*.npz")))
    z = np.load(shards[0])
    vx, vy = z["images"][:2000], z["labels"][:2000]
    pool = ShardPool(os.path.join(a.data, "rec_*.npz"), rng, "labels", keep_out=shards[0])
    crops = realdata.RecCrops(a.real, sources=a.sources, part="rest", vocab=set(cs.VOCAB), det_boxes=a.det_boxes, det_share=0.5,
                              det_jitter="spread")
    n_real = int(round(a.batch * a.real_share))
    batches = []
    for _ in range(a.bn_batches):
        xb, _ = pool.batch(a.batch - n_real)
        xr, _ = crops.batch(rng, n_real)
        batches.append(to_tensor(np.concatenate([np.asarray(xb), xr]), rng))
    # the fit tenth source by source, to see where a mix gains and loses
    fits = [fit_crops(a.real, a.det_boxes, [s]) for s in a.sources]
    fx = np.concatenate([f[0] for f in fits])
    ftruth = [t for f in fits for t in f[1]]
    n_plates = sum(f[2] for f in fits)
    fsrc = np.concatenate([np.full(len(f[1]), k) for k, f in enumerate(fits)])
    del fits
    checks = []
    for path in a.check:
        z = np.load(path)
        checks.append((os.path.basename(path), z["images"][:2000], z["labels"][:2000]))
    print(f"fit tenth: {n_plates} plates, {len(ftruth)} crops; synthetic held-out: {len(vx)} plates"
          + "".join(f"; {name}: {len(cx)} plates" for name, cx, _ in checks), flush=True)

    net = Recognizer(len(cs.VOCAB))
    best = None
    for alpha in sorted(float(s) for s in a.alphas.split(",")):
        net.load_state_dict(mix(start, tuned, alpha))
        refresh_batchnorm(net, batches)
        logits = reader_logits(net, fx)
        syn = val_exact(net, vx, vy)
        texts, _ = decode(logits)
        ok = np.array([p == q for p, q in zip(texts, ftruth)])
        fit = float(ok.mean())
        extra = [float(val_exact(net, cx, cy)) for _, cx, cy in checks]
        score = float(np.mean([fit, float(syn)] + extra))
        per_source = "  ".join(f"{s} {ok[fsrc == k].mean():.1%}" for k, s in enumerate(a.sources) if (fsrc == k).any())
        print(f"a {alpha:.2f}: fit tenth exact {fit:6.1%}  synthetic exact {syn:6.1%}"
              + "".join(f"  {name} {e:6.1%}" for (name, _, _), e in zip(checks, extra))
              + f"  mean {score:6.2%}\n    {per_source}", flush=True)
        if best is None or score >= best[0]:
            best = (score, alpha, {k: v.clone() for k, v in net.state_dict().items()})
    score, alpha, state = best
    print(f"chosen a {alpha:.2f} (mean {score:.2%})", flush=True)
    torch.save({"model": state, "step": tuned_state.get("step"), "mixed_from": [a.start, a.tuned, alpha]}, a.out)


if __name__ == "__main__":
    main()
