"""Trains the plate recogniser on the shards that tools/gen_data.py writes.

    python tools/train_recognizer.py --data DIR --out CKPT.pt --steps 12000 [--threads 4]

Shards that appear in DIR while training runs are picked up at the next pass over the data.
Batches mix shard samples with a light photometric jitter. The learning rate follows a
one-cycle schedule over the fixed number of steps, so a run is repeatable for a given seed
and data.

With --real FOLDER, a share of every batch (--real-share, at most a half: the synthetic
families are forgotten otherwise) is augmented crops of the real training plates
(tools/realdata.py). --save-minutes writes the full training state (weights, optimiser,
schedule, random state) to OUT.state every few minutes; --resume continues from it, so a long
round can be stopped and picked up again.
"""
from __future__ import annotations

import argparse
import glob
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import realdata  # noqa: E402
import schedule  # noqa: E402
import trainstate  # noqa: E402
from shards import ShardPool  # noqa: E402
from nets import Recognizer, fit_classes  # noqa: E402
from platesynth import charset as cs  # noqa: E402
from platesynth.plates import FAMILIES  # noqa: E402


def to_tensor(images, rng=None):
    x = torch.from_numpy(images).permute(0, 3, 1, 2).float() / 255.0
    if rng is not None:
        n = x.shape[0]
        a = torch.from_numpy(rng.uniform(0.75, 1.25, (n, 1, 1, 1))).float()
        b = torch.from_numpy(rng.uniform(-0.12, 0.12, (n, 1, 1, 1))).float()
        x = (x - 0.5) * a + 0.5 + b
        gray = torch.from_numpy(rng.random(n) < 0.1)
        if gray.any():
            g = x[gray].mean(1, keepdim=True).expand(-1, 3, -1, -1)
            x[gray] = g
        x = x.clamp(0, 1)
    return x.contiguous(memory_format=torch.channels_last)


def encode_labels(texts, steps=16):
    """Plate texts → N × steps vocabulary indices: the characters, the end token, padding."""
    lab = np.zeros((len(texts), steps), np.int16)
    for k, t in enumerate(texts):
        ids = cs.encode(t)[:steps - 1]
        lab[k, :len(ids)] = ids
        lab[k, len(ids)] = cs.EOS
    return lab


def exact(logits, labels):
    pred = logits.argmax(-1)
    ok = []
    for p, l in zip(pred.tolist(), labels.tolist()):
        e = l.index(cs.EOS)
        pe = p.index(cs.EOS) if cs.EOS in p else len(p)
        ok.append([v for v in p[:pe] if v > 3] == l[:e])
    return np.array(ok)


def val_exact(model, vx, vy):
    """Share of the held-out synthetic plates the model reads exactly."""
    model.eval()
    oks = []
    with torch.no_grad():
        for i in range(0, len(vx), 500):
            oks.append(exact(model(to_tensor(vx[i:i + 500])), torch.from_numpy(vy[i:i + 500].astype(np.int64))))
    return np.concatenate(oks).mean()


def evaluate_and_save(model, vx, vy, out, step):
    print(f"val exact {val_exact(model, vx, vy):.4f}", flush=True)
    torch.save({"model": model.state_dict(), "step": step}, out)


def _weights(ap, option, pairs, names, what):
    """{name: weight} of an option's (NAME, W) pairs; the parser fails on a name not in `names`
    or a weight that is not a number above 0."""
    weights = {}
    for name, w in pairs:
        try:
            weight = float(w)
        except ValueError:
            weight = 0.0
        if name not in names or not weight > 0:
            ap.error(f"{option} {name} {w}: {what} and a weight above 0")
        weights[name] = weight
    return weights


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--steps", type=int, default=12000)
    ap.add_argument("--batch", type=int, default=128)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--init", default=None, help="checkpoint to start from")
    ap.add_argument("--warmup", type=float, default=0.08, help="fraction of steps of rising learning rate")
    ap.add_argument("--real", default=None, help="folder of the real plate data (tools/realdata.py)")
    ap.add_argument("--real-share", type=float, default=0.5, help="share of each batch of real crops")
    ap.add_argument("--det-boxes", default=None,
                    help="the detector's boxes of the real training plates (tools/detector_boxes.py)")
    ap.add_argument("--det-share", type=float, default=0.5,
                    help="share of the real crops cut at a detector box where the plate has one")
    ap.add_argument("--det-jitter", choices=("pixel", "spread"), default="pixel",
                    help="move a detector cut's edges by a pixel or two, or by as much as the "
                         "boxes of one plate vary across the sizes and detectors of --det-boxes")
    ap.add_argument("--label-smoothing", type=float, default=0.05,
                    help="smoothing of the cross-entropy targets; it caps each step's confidence")
    ap.add_argument("--keep-fit-out", action="store_true",
                    help="leave the fit tenth of the real plates out too (tools/fit_confidence.py)")
    ap.add_argument("--sources", nargs="+", default=list(realdata.REC_SOURCES),
                    help="real sources of the crops (the sources split by photo add their training side: "
                         + ", ".join(realdata.SPLIT_SOURCES) + ")")
    ap.add_argument("--shear", type=float, default=0.0,
                    help="real crops lean and slope by up to this (tools/realdata.py RecCrops)")
    ap.add_argument("--family-weight", nargs=2, action="append", default=[], metavar=("FAMILY", "W"),
                    help="draw the synthetic plates of that generator family W times as often "
                    "(repeatable; families: " + ", ".join(FAMILIES) + ")")
    ap.add_argument("--source-weight", nargs=2, action="append", default=[], metavar=("SOURCE", "W"),
                    help="draw the real crops of SOURCE (one of --sources) W times as often (repeatable)")
    schedule.add_arguments(ap)
    trainstate.add_arguments(ap)
    a = ap.parse_args()
    source_weights = _weights(ap, "--source-weight", a.source_weight, a.sources, "one of --sources")
    family_weights = {FAMILIES.index(name): w for name, w in
                      _weights(ap, "--family-weight", a.family_weight, FAMILIES, "a family of the generator").items()}
    if not 0.0 <= a.real_share <= 0.5:
        ap.error("--real-share must lie in [0, 0.5]: half or more of every batch stays synthetic")
    # tiny gradients turn into denormal floats, which the CPU handles many times slower; the
    # flag must be set before the worker threads start, as they inherit it
    torch.set_flush_denormal(True)
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    rng = np.random.default_rng(a.seed)
    shards = sorted(glob.glob(os.path.join(a.data, "rec_*.npz")))
    val_path = shards[0]
    z = np.load(val_path)
    vx, vy = z["images"][:2000], z["labels"][:2000]
    pool = ShardPool(os.path.join(a.data, "rec_*.npz"), rng, "labels", keep_out=val_path,
                     family_weights=family_weights)
    real = realdata.RecCrops(a.real, sources=a.sources, part="rest" if a.keep_fit_out else "train",
                             vocab=set(cs.VOCAB),
                             det_boxes=a.det_boxes, det_share=a.det_share,
                             det_jitter="spread" if a.det_jitter == "spread" else None,
                             shear=a.shear, source_weights=source_weights) if a.real else None
    n_real = int(round(a.batch * a.real_share)) if real is not None else 0
    if real is not None:
        with_det = sum(bool(b) for b in real.det_boxes)
        print(f"real crops: {len(real)} plates, {with_det} with detector boxes", flush=True)
        if real.det_jitter is not None:
            print("detector cuts moved by %.3f of the width and %.3f of the height (sd)" % real.det_jitter,
                  flush=True)
    model = Recognizer(len(cs.VOCAB))
    if a.init and not a.resume:
        model.load_state_dict(fit_classes(torch.load(a.init, map_location="cpu")["model"], len(cs.VOCAB)))
    # channels-last runs the depthwise convolutions about twice as fast on the CPU
    model = model.to(memory_format=torch.channels_last)
    opt = torch.optim.AdamW(model.parameters(), lr=a.lr, weight_decay=0.02)
    sched, last = schedule.one_cycle(opt, a, final_div_factor=200)
    first = trainstate.restore(a, model, opt, sched, rng) + 1
    saver = trainstate.Saver(a, model, opt, sched, rng)
    t0 = time.time()
    run = 0.0
    for step in range(first, last + 1):
        if getattr(sched, "finished", False):
            last = step - 1
            break
        if step % 100 == 0:  # shards written while the round runs join soon
            pool.refresh()
        xb, yb = pool.batch(a.batch - n_real)
        yb = np.stack(yb)
        if n_real:
            xr, tr = real.batch(rng, n_real)
            xb, yb = np.concatenate([xb, xr]), np.concatenate([yb, encode_labels(tr, yb.shape[1])])
        x = to_tensor(xb, rng)
        y = torch.from_numpy(yb.astype(np.int64))
        model.train()
        out = model(x)
        loss = F.cross_entropy(out.reshape(-1, out.shape[-1]), y.reshape(-1), ignore_index=cs.PAD,
                               label_smoothing=a.label_smoothing)
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 2.0)
        opt.step()
        sched.step()
        run = 0.98 * run + 0.02 * loss.item() if step > first else loss.item()
        if step % 100 == 0:
            print(f"step {step} loss {run:.3f} lr {sched.get_last_lr()[0]:.2e} samples {len(pool)} "
                  f"{time.time() - t0:.0f}s", flush=True)
        if step % 1000 == 0 or step == last:
            evaluate_and_save(model, vx, vy, a.out, step)
        saver.maybe_save(step, final=step == last)
    if a.minutes > 0:
        evaluate_and_save(model, vx, vy, a.out, last)
        print(f"steps done {last}", flush=True)


if __name__ == "__main__":
    main()
