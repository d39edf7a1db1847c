"""Teaches a trained reader the characters appended to the vocabulary after it was trained.

Only the class rows of the new characters are learnt; every other weight stays as it is, so a
reading changes only where a new character wins a step. Each reader (each member of a joined
reader) has its last features (the normalised decoder output, one vector per step) computed
once on the plates given; then the new rows are fitted on them by cross-entropy over every step
up to the end token, as the reader itself was trained.

    python tools/grow_vocab.py --rec CKPT --out CKPT --synthetic SHARD ... [--real DIR --det-boxes FILE]
        [--check SHARD ...] [--compare SHARD ...] [--shifts S ... --max-changes N --min-check R]

`--synthetic` shards (tools/gen_data.py rec) hold plates with the new characters and ordinary
ones; `--real` adds the training sources' crops outside the fit tenth and the held-out tenth,
so that the new rows learn not to fire on real plates. `--check` shards are read before and
after (exact reads); `--compare` counts the readings that change on the fit tenth (with
`--real`) and the shards given.

Plates with the new characters are rare on the road and common in what the rows learn from, so
the new rows are too eager: `--shifts` lowers their bias by each value in turn and keeps the
smallest with at most `--max-changes` changed readings on the compared plates and at least
`--min-check` of the check plates read exactly (none kept: exit status 1, nothing written).
"""
from __future__ import annotations

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ensemble_recognizer import synthetic_crops  # noqa: E402
from fit_confidence import REC_T, decode, fit_crops, reader_logits  # noqa: E402
from platesynth import charset as cs  # noqa: E402


def labels_of(texts, steps=REC_T):
    """Training targets of plate texts: indices, the end token, then padding."""
    y = np.full((len(texts), steps), cs.PAD, np.int64)
    for i, t in enumerate(texts):
        ids = cs.encode(t)[:steps - 1]
        y[i, :len(ids)] = ids
        y[i, len(ids)] = cs.EOS
    return y


def step_features(net, x, batch=256):
    """The reader's last features of crops x (N × T × d): what its class rows are applied to."""
    import torch

    out = []
    with torch.no_grad():
        for i in range(0, len(x), batch):
            out.append(net.features(torch.from_numpy(x[i:i + batch])).numpy())
    return np.concatenate(out)


def fit_rows(feats, y, weight, bias, first, *, steps=600, lr=0.02, decay=1e-3, batch=1024, seed=0):
    """New class rows (rows `first` onwards of `weight`/`bias`) fitted with the others fixed.

    feats: N × T × d features, y: N × T targets (padding ignored). Returns the full weight and
    bias with the new rows replaced."""
    import torch
    import torch.nn.functional as F

    g = torch.Generator().manual_seed(seed)
    h = torch.from_numpy(np.ascontiguousarray(feats, np.float32))
    t = torch.from_numpy(np.asarray(y, np.int64))
    w_old = torch.as_tensor(weight[:first], dtype=torch.float32)
    b_old = torch.as_tensor(bias[:first], dtype=torch.float32)
    k = weight.shape[0] - first
    w_new = torch.zeros(k, h.shape[-1], requires_grad=True)
    # start a little below the trained rows, so that the new ones are learnt rather than dragged
    # up from the unseen-class floor
    b_new = torch.full((k,), float(b_old.mean()) - 5.0, requires_grad=True)
    opt = torch.optim.Adam([w_new, b_new], lr=lr)
    n = h.shape[0]
    for _ in range(steps):
        idx = torch.randint(0, n, (min(batch, n),), generator=g)
        hb, tb = h[idx], t[idx]
        logits = torch.cat([hb @ w_old.T + b_old, hb @ w_new.T + b_new], dim=-1)
        loss = F.cross_entropy(logits.reshape(-1, logits.shape[-1]), tb.reshape(-1), ignore_index=cs.PAD)
        loss = loss + decay * (w_new ** 2).sum()
        opt.zero_grad()
        loss.backward()
        opt.step()
    w = torch.cat([w_old, w_new.detach()]).numpy()
    b = torch.cat([b_old, b_new.detach()]).numpy()
    return w, b


def _each_reader(state, fn):
    """The checkpoint with every reader (each member, or the checkpoint itself) replaced by
    fn(index, reader)."""
    if "members" in state:
        return dict(state, members=[fn(k, r) for k, r in enumerate(state["members"])])
    return fn(0, state)


def shifted(state, first, shift):
    """The checkpoint with the bias of every reader's rows from `first` on lowered by `shift`."""
    def one(_, r):
        m = dict(r["model"])
        b = m["cls.bias"].clone()
        b[first:] -= shift
        m["cls.bias"] = b
        return dict(r, model=m)

    return _each_reader(state, one)


def _real_crops(real, det_boxes, rng, per_plate=2):
    import realdata

    crops = realdata.RecCrops(real, part="rest", vocab=set(cs.VOCAB), det_boxes=det_boxes, det_jitter="spread")
    xs, texts = [], []
    for i in range(len(crops)):
        for _ in range(per_plate):
            xs.append(crops.sample(rng, i))
            texts.append(crops.texts[i])
    x = np.stack(xs).astype(np.float32).transpose(0, 3, 1, 2) / 255.0
    return np.ascontiguousarray(x), texts


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rec", required=True, help="reader checkpoint (one reader or a joined one)")
    ap.add_argument("--out", required=True)
    ap.add_argument("--synthetic", nargs="+", required=True, help="gen_data.py rec shards to learn from")
    ap.add_argument("--real", default=None, help="folder of the real plate data")
    ap.add_argument("--det-boxes", default=None, help="tools/detector_boxes.py output")
    ap.add_argument("--check", nargs="+", default=[], help="shards read before and after")
    ap.add_argument("--compare", nargs="+", default=[], help="shards whose changed readings are counted")
    ap.add_argument("--shifts", nargs="+", type=float, default=[0.0], help="bias shifts of the new rows tried")
    ap.add_argument("--max-changes", type=int, default=None, help="changed readings allowed on the compared plates")
    ap.add_argument("--min-check", type=float, default=0.0, help="share of check plates to read exactly")
    ap.add_argument("--first", type=int, default=cs.BASE_CLASSES,
                    help="first row learnt (default: the first character added after the readers were trained)")
    ap.add_argument("--steps", type=int, default=600)
    ap.add_argument("--seed", type=int, default=80)
    ap.add_argument("--threads", type=int, default=4)
    a = ap.parse_args()
    import torch

    from nets import Recognizer, fit_classes, load_recognizer

    torch.set_num_threads(a.threads)
    rng = np.random.default_rng(a.seed)
    nc = len(cs.VOCAB)
    state = torch.load(a.rec, map_location="cpu")
    # the rows from `first` on are learnt here, whether the reader has them already (a reader
    # trained from scratch since the vocabulary grew) or gets them now
    first = a.first
    if not 0 < first < nc:
        raise SystemExit(f"--first must lie between 1 and {nc - 1}")
    print(f"new characters: {''.join(cs.VOCAB[first:])} (rows {first} to {nc - 1})", flush=True)

    x, texts = synthetic_crops(a.synthetic)
    if a.real:
        rx, rtexts = _real_crops(a.real, a.det_boxes, rng)
        x, texts = np.concatenate([x, rx]), texts + rtexts
    y = labels_of(texts)
    print(f"learning from {len(texts)} crops", flush=True)

    def joined(st):
        return load_recognizer(st, nc, REC_T)

    check = synthetic_crops(a.check) if a.check else None
    compare = None
    if a.compare or a.real:
        parts = ([fit_crops(a.real, a.det_boxes)[:2]] if a.real else []) + ([synthetic_crops(a.compare)] if a.compare else [])
        compare = (np.concatenate([p[0] for p in parts]), [t for p in parts for t in p[1]])

    def read(net, crops):
        return decode(reader_logits(net, crops[0]))[0]

    def exact(readings, crops):
        return np.mean([p == t for p, t in zip(readings, crops[1])])

    before_net = joined(state)
    before_check = read(before_net, check) if check else None
    before_cmp = read(before_net, compare) if compare else None

    def grow(k, r):
        m = fit_classes(r["model"], nc)
        net = Recognizer(nc, steps=REC_T)
        net.load_state_dict(m)
        net.eval()
        w, b = fit_rows(step_features(net, x), y, m["cls.weight"].numpy(), m["cls.bias"].numpy(), first,
                        steps=a.steps, seed=a.seed + k)
        m = dict(m, **{"cls.weight": torch.from_numpy(w), "cls.bias": torch.from_numpy(b)})
        print(f"  reader {k}: rows fitted", flush=True)
        return dict(r, model=m)

    out = _each_reader(state, grow)

    for shift in sorted(a.shifts):
        trial = shifted(out, first, shift)
        after_net = joined(trial)
        ok, line = True, [f"shift {shift:.2f}:"]
        if check:
            ex1 = exact(read(after_net, check), check)
            line.append(f"check plates ({len(check[1])}) exact {exact(before_check, check):6.1%} -> {ex1:6.1%};")
            ok &= ex1 >= a.min_check
        if compare:
            after = read(after_net, compare)
            changed = sum(p != q for p, q in zip(before_cmp, after))
            line.append(f"compared plates ({len(compare[1])}) {changed} readings changed, "
                        f"exact {exact(before_cmp, compare):6.2%} -> {exact(after, compare):6.2%}")
            ok &= a.max_changes is None or changed <= a.max_changes
        print(" ".join(line), flush=True)
        if ok:
            print(f"kept shift {shift:.2f}", flush=True)
            torch.save(trial, a.out)
            return
    raise SystemExit("no shift keeps the limits: nothing written")


if __name__ == "__main__":
    main()
