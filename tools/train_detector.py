"""Trains the plate detector on the scene shards that tools/gen_data.py writes.

    python tools/train_detector.py --data DIR --out CKPT.pt --steps 6000 [--threads 4]

Images are already the network's square input (scenes stretched as the engine stretches a
photo). Each batch gets a colour jitter and, for half the images, a random zoom-out that
places the scene smaller on a padded canvas, which adds small plates; with --zoom-in, a share
of the images is instead a window around one plate enlarged up to threefold (close-ups). With
--hires-crop, a share of the real scenes is a window of the sharper copy kept for the larger
input instead, so the plates come at the size the detector sees them at 640, small ones too.

With --real FOLDER, a share of every batch (--real-share, at most a half) is real scenes of the
training sources (tools/realdata.py), through the same augmentation. Many plates in those
photos are not boxed, so where the network sees a small plate away from the boxed ones the
background loss leaves the cell out (`nets.unboxed_small`); larger look-alikes (lamps, grilles,
badges) are still taught as background. With --negatives FILE (tools/stray_boxes.py), the
boxes the shipped pipeline wrongly keeps on those scenes are known non-plates: their regions
move with the pixels through the augmentation and are taught as background. --save-minutes
and --resume as for the recogniser (tools/trainstate.py).

With --closeups N, every step also learns N photos that one plate fills (`realdata.CloseUps`:
the training crops shown whole, and training-scene plates cut with a small margin), stretched to
each of --closeup-sizes in turn as the engine stretches a photo, with that plate's one box: the
zoom-ins above enlarge at most threefold, while gate cameras, crops from another system and phone
photos of a plate put a plate across 60 to 100 % of the input, at 320 and at 640.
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
from nets import (CONTEXT_PREFIXES, Detector, box_teacher_loss, detector_loss, gaussian_targets,  # noqa: E402
                  grow_detector, load_detector, unboxed_small)

S = 320


def _visible(b, size, min_area=0.6):
    """Boxes clipped to a size × size window; those with less than min_area of them inside are
    dropped."""
    keep = []
    for bb in b:
        cl = np.clip(bb, 0, size)
        area = (bb[2] - bb[0]) * (bb[3] - bb[1])
        if area > 0 and (cl[2] - cl[0]) * (cl[3] - cl[1]) >= min_area * area:
            keep.append(cl)
    return np.array(keep, np.float32).reshape(-1, 4)


def _zoom_in(img, b, rng, crop, scale=1.0):
    """A window around one plate enlarged to crop × crop, or None: close-ups larger than the
    scenes hold, as a large plate in a photo is at the larger input sizes.

    `img` may be a sharper copy of the scene, `scale` times as large as the S × S frame the
    boxes are given in. Windows no larger than the frame enlarge 1.25 to 3 times; a larger
    window (the size of a larger input) enlarges its source at least to the window, from 1 for
    the sharper copy, so a whole photo as the detector sees it at that size is among them.
    Returns the window, its boxes and its enlargement over the S × S frame."""
    if not len(b):
        return None
    size = img.shape[-1]
    b = b * scale
    t = b[rng.integers(len(b))]
    zlo = 1.25 if crop <= S else max(1.0, crop / size)
    zmax = min(3.0, 0.9 * crop / max(t[2] - t[0], 1.0), 0.9 * crop / max(t[3] - t[1], 1.0))
    if zmax < zlo:
        return None
    z = float(np.exp(rng.uniform(np.log(zlo), np.log(zmax))))
    m = min(size, int(round(crop / z)))
    lo, hi = np.maximum(0, t[2:] - m), np.minimum(t[:2], size - m)
    if (hi < lo).any():
        return None
    ox, oy = (int(rng.uniform(lo[k], hi[k])) for k in range(2))
    win = F.interpolate(img[None, :, oy:oy + m, ox:ox + m], size=(crop, crop), mode="bilinear", align_corners=False)
    return win[0], _visible((b - np.array([ox, oy, ox, oy], np.float32)) * (crop / m), crop), scale * crop / m


def _jitter(x, rng):
    """Brightness, contrast and colour of each image. A fourth channel (the known non-plate
    mask) is split off unchanged: returns (RGB, mask or None)."""
    mask = None
    if x.shape[1] == 4:
        x, mask = x[:, :3], x[:, 3:].contiguous()
    n = x.shape[0]
    a = torch.from_numpy(rng.uniform(0.7, 1.3, (n, 1, 1, 1))).float()
    c = torch.from_numpy(rng.uniform(0.85, 1.15, (n, 3, 1, 1))).float()
    off = torch.from_numpy(rng.uniform(-0.1, 0.1, (n, 1, 1, 1))).float()
    x = ((x - 0.5) * a + 0.5) * c + off
    return x.clamp(0, 1).contiguous(memory_format=torch.channels_last), mask


def negative_mask(boxes, size):
    """A size × size channel that is 255 inside the given boxes (pixels of that frame)."""
    m = np.zeros((size, size, 1), np.uint8)
    for b in np.asarray(boxes, np.float32).reshape(-1, 4):
        x1, y1 = (int(np.clip(np.floor(v), 0, size)) for v in b[:2])
        x2, y2 = (int(np.clip(np.ceil(v), 0, size)) for v in b[2:])
        m[y1:y2, x1:x2] = 255
    return m


def _chw(h):
    """An H × W × C uint8 image as a C × H × W float tensor in [0, 1]."""
    return torch.from_numpy(h.copy()).permute(2, 0, 1).float() / 255.0


def _hires_window(h, b, rng, crop):
    """A random crop × crop window of the sharper copy `h` (H × H × C uint8, H >= crop) of a
    scene whose boxes `b` are given in the S × S frame: (window, its boxes, its enlargement over
    the frame)."""
    size = h.shape[0]
    scale = size / S
    ox, oy = int(rng.integers(0, size - crop + 1)), int(rng.integers(0, size - crop + 1))
    win = _chw(h[oy:oy + crop, ox:ox + crop])
    return win, _visible(b * scale - np.array([ox, oy, ox, oy], np.float32), crop), scale


def augment(images, boxes, rng, crop=S, zoom_in=0.0, zoom_size=0, hires=None, hires_crop=0.0):
    """The batch as groups of equal-sized windows: [(x, boxes, batch indices, enlargement over
    the S × S frame per image, mask)]. With zoom_size, the zoomed windows are that large and form
    a second group; `hires[i]`, where given, is a sharper copy of scene i to zoom from. With
    hires_crop, that share of the scenes with a sharper copy (and no zoom) is a crop × crop
    window of the copy, at the copy's scale. Images (and their sharper copies) may carry a fourth
    channel, the mask of known non-plate regions: it moves with the pixels and comes back apart
    from them (N × 1 × H × W, else None)."""
    x = torch.from_numpy(images).permute(0, 3, 1, 2).float() / 255.0
    out_boxes = []
    zoomed, big, enlarged = {}, {}, {}
    scaled = {}  # enlargement of the windows cut from a sharper copy
    for i in range(x.shape[0]):
        b = np.array(boxes[i], np.float32).reshape(-1, 4).copy()
        if zoom_in > 0 and rng.random() < zoom_in:
            h = None if hires is None else hires[i]
            src = x[i] if h is None else _chw(h)
            z = _zoom_in(src, b, rng, zoom_size or crop, src.shape[-1] / S)
            if z is not None:
                (big if zoom_size else zoomed)[i], enlarged[i] = z[0], z[2]
                out_boxes.append(z[1])
                continue
        if (hires_crop > 0 and hires is not None and hires[i] is not None and hires[i].shape[0] >= crop
                and rng.random() < hires_crop):
            zoomed[i], wb, scaled[i] = _hires_window(hires[i], b, rng, crop)
            out_boxes.append(wb)
            continue
        if rng.random() < 0.35:  # zoom out: smaller plates, padded with a tiled border
            s = rng.uniform(0.45, 0.9)
            n = int(S * s)
            ox, oy = int(rng.integers(0, S - n + 1)), int(rng.integers(0, S - n + 1))
            small = F.interpolate(x[i:i + 1], size=(n, n), mode="bilinear", align_corners=False)
            canvas = x[i:i + 1].flip(-1).flip(-2) * float(rng.uniform(0.3, 1.0))
            canvas[:, :, oy:oy + n, ox:ox + n] = small
            x[i] = canvas[0]
            b = b * s + np.array([ox, oy, ox, oy], np.float32)
        elif rng.random() < 0.3:  # horizontal stretch/squeeze around the centre: other photo aspects
            k = rng.uniform(0.7, 1.3)
            n = int(S * k)
            t = F.interpolate(x[i:i + 1], size=(S, n), mode="bilinear", align_corners=False)
            if n >= S:
                o = int(rng.integers(0, n - S + 1))
                x[i] = t[0, :, :, o:o + S]
                b[:, [0, 2]] = b[:, [0, 2]] * k - o
            else:
                o = int(rng.integers(0, S - n + 1))
                c = x[i].flip(-1) * 0.5
                c[:, :, o:o + n] = t[0]
                x[i] = c
                b[:, [0, 2]] = b[:, [0, 2]] * k + o
            keep = []
            for bb in b:
                cl = np.clip(bb, 0, S)
                if (cl[2] - cl[0]) > 0.6 * (bb[2] - bb[0]) and cl[3] > cl[1]:
                    keep.append(cl)
            b = np.array(keep, np.float32).reshape(-1, 4)
        out_boxes.append(b)
    idx = [i for i in range(x.shape[0]) if i not in big]
    bi = sorted(big)
    big_boxes = [out_boxes[i] for i in bi]
    if crop < S or zoomed:  # random square window: cheaper steps, plates cut by the border are dropped
        xs, bs = [], []
        for i in idx:
            if i in zoomed:  # already a crop × crop window
                xs.append(zoomed[i])
                bs.append(out_boxes[i])
                continue
            ox, oy = int(rng.integers(0, S - crop + 1)), int(rng.integers(0, S - crop + 1))
            xs.append(x[i, :, oy:oy + crop, ox:ox + crop])
            bs.append(_visible(out_boxes[i] - np.array([ox, oy, ox, oy], np.float32), crop))
        x, out_boxes = torch.stack(xs), bs
    else:
        x, out_boxes = x[idx], [out_boxes[i] for i in idx]
    groups = [(*_jitter(x, rng), out_boxes, idx, np.array([scaled.get(i, 1.0) for i in idx], np.float32))]
    if bi:
        groups.append((*_jitter(torch.stack([big[i] for i in bi]), rng), big_boxes, bi,
                       np.array([enlarged[i] for i in bi], np.float32)))
    return [(x, b, i, z, m) for x, m, b, i, z in groups]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--steps", type=int, default=6000)
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--warmup", type=float, default=0.05, help="fraction of steps of rising learning rate")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--seed", type=int, default=11)
    ap.add_argument("--init", default=None)
    ap.add_argument("--crop", type=int, default=S, help="train on random square windows of this size")
    ap.add_argument("--zoom-in", type=float, default=0.0,
                    help="share of images replaced by an enlarged window around one plate")
    ap.add_argument("--zoom-size", type=int, default=0,
                    help="size of those windows (default --crop); a larger one, as large as a larger "
                         "input, runs as a group of its own and zooms from sharper copies of the real scenes")
    ap.add_argument("--hires-crop", type=float, default=0.0,
                    help="share of the real scenes seen as a --crop window of their sharper copy (needs "
                         "--zoom-size): plates at the size of the larger input")
    ap.add_argument("--context", action="store_true",
                    help="with the stride-64 context stage (added to an --init without it)")
    ap.add_argument("--context-lr-scale", type=float, default=10.0,
                    help="learning rate of the context stage as a multiple of --lr")
    ap.add_argument("--expand", type=int, default=3,
                    help="expansion of the blocks from stride 8 on (an --init with less grows to it)")
    ap.add_argument("--extra-blocks", type=int, default=0,
                    help="blocks added at strides 16 and 32 each (an --init with fewer grows to it)")
    ap.add_argument("--real", default=None, help="folder of the real plate data (tools/realdata.py)")
    ap.add_argument("--real-share", type=float, default=0.5, help="share of each batch of real scenes")
    ap.add_argument("--unboxed-width", type=float, default=32.0,
                    help="in real scenes, predicted plates narrower than this (pixels) away from the "
                         "boxed ones are left out of the background loss")
    ap.add_argument("--stray-weight", type=float, default=0.0,
                    help="weight of the plain background term for high-scoring cells away from plates")
    ap.add_argument("--stray-floor", type=float, default=0.1,
                    help="score above which a cell away from plates counts for that term")
    ap.add_argument("--box-teacher", default=None,
                    help="detector checkpoint whose boxes this one keeps to where that one is sure and right "
                         "(the reader learnt to read plates where it cuts them); its heat map is not taught")
    ap.add_argument("--box-teacher-weight", type=float, default=1.0)
    ap.add_argument("--negatives", default=None,
                    help="stray boxes of the real training scenes (tools/stray_boxes.py): taught as background")
    ap.add_argument("--negative-sources", nargs="+", default=list(realdata.DET_SOURCES),
                    help="the sources whose strays are taught (where few of them are unboxed plates)")
    ap.add_argument("--negative-max-conf", type=float, default=30.0,
                    help="strays read with this ocr_conf or more are left alone (likely plates)")
    ap.add_argument("--negative-max-score", type=float, default=None,
                    help="strays the detector scored this or more are left alone too (many are unboxed plates)")
    ap.add_argument("--negative-weight", type=float, default=1.0,
                    help="weight of a plain background term over the known non-plate cells")
    ap.add_argument("--source-weight", nargs=2, action="append", default=[], metavar=("SOURCE", "WEIGHT"),
                    help="draw the real scenes of SOURCE WEIGHT times as often as the others (repeatable)")
    ap.add_argument("--closeups", type=int, default=0,
                    help="photos that a plate fills added to every batch (needs --real), split evenly "
                         "over --closeup-sizes")
    ap.add_argument("--closeup-sizes", type=int, nargs="+", default=[320, 640],
                    help="input sizes the close-ups are shown at")
    ap.add_argument("--closeup-tight", type=float, default=0.0,
                    help="share of the close-ups cut at the plate's own edges (no margin)")
    schedule.add_arguments(ap)
    trainstate.add_arguments(ap)
    a = ap.parse_args()
    if a.closeups and not a.real:
        ap.error("--closeups needs --real")
    if any(z % 32 for z in a.closeup_sizes):
        ap.error("--closeup-sizes must be multiples of 32")
    if a.hires_crop and not (a.zoom_size and a.real):
        ap.error("--hires-crop needs --real and --zoom-size (the size of the sharper copies)")
    if not 0.0 <= a.real_share <= 0.5:
        ap.error("--real-share must lie in [0, 0.5]: half or more of every batch stays synthetic")
    # tiny gradients turn into denormal floats, which the CPU handles many times slower; the
    # flag must be set before the worker threads start, as they inherit it
    torch.set_flush_denormal(True)
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    rng = np.random.default_rng(a.seed)
    shards = sorted(glob.glob(os.path.join(a.data, "det_*.npz")))
    pool = ShardPool(os.path.join(a.data, "det_*.npz"), rng, "boxes", keep_out=shards[0])
    negatives = None
    if a.negatives:
        if not a.real:
            ap.error("--negatives needs --real")
        negatives = realdata.read_negatives(a.negatives, tuple(a.negative_sources), a.negative_max_conf,
                                           a.negative_max_score)
        print(f"scenes with known non-plate boxes: {len(negatives)}", flush=True)
    weights = {src: float(w) for src, w in a.source_weight}
    if any(src not in realdata.DET_SOURCES or w <= 0 for src, w in weights.items()):
        ap.error(f"--source-weight takes one of {', '.join(realdata.DET_SOURCES)} and a weight above 0")
    real = realdata.DetScenes(a.real, size=S, hires=a.zoom_size or None, negatives=negatives,
                              source_weights=weights) if a.real else None
    n_real = int(round(a.batch * a.real_share)) if real is not None else 0
    if real is not None:
        print(f"real scenes: {len(real)}", flush=True)
    closeups, n_close = None, []
    if a.closeups:
        closeups = realdata.CloseUps(a.real, tight=a.closeup_tight)
        k = len(a.closeup_sizes)
        n_close = [(z, a.closeups // k + (j < a.closeups % k)) for j, z in enumerate(a.closeup_sizes)]
        n_close = [(z, n) for z, n in n_close if n]
        print(f"close-ups: {len(closeups.crops)} crops, {len(closeups.regions)} scene plates; per step "
              + ", ".join(f"{n} at {z}" for z, n in n_close), flush=True)
    total = a.batch + sum(n for _, n in n_close)
    model = Detector(context=a.context, expand=a.expand, extra=a.extra_blocks)
    if a.init and not a.resume:
        model = load_detector(torch.load(a.init, map_location="cpu")["model"], grow_context=a.context)
        if model.context != a.context:
            ap.error("--init holds the context stage: train it on with --context")
        if model.expand > a.expand or model.extra > a.extra_blocks:
            ap.error(f"--init is a detector of --expand {model.expand} --extra-blocks {model.extra}: "
                     "train it on with at least those")
        model = grow_detector(model, a.expand, a.extra_blocks)
    # channels-last runs the depthwise convolutions about twice as fast on the CPU
    model = model.to(memory_format=torch.channels_last)
    teacher, teacher_shift = None, 0.0
    if a.box_teacher:
        ck = torch.load(a.box_teacher, map_location="cpu")
        teacher = load_detector(ck["model"])
        teacher = teacher.to(memory_format=torch.channels_last).eval()
        teacher_shift = float(ck.get("score_shift", 0.0))
    # the context stage, new in a round grown from a detector without it, learns faster
    new = [p for n, p in model.named_parameters() if n.startswith(CONTEXT_PREFIXES)]
    rest = [p for n, p in model.named_parameters() if not n.startswith(CONTEXT_PREFIXES)]
    groups = [{"params": rest}] + ([{"params": new, "lr_scale": a.context_lr_scale}] if new else [])
    opt = torch.optim.AdamW(groups, lr=a.lr, weight_decay=1e-4)
    sched, last = schedule.one_cycle(opt, a, final_div_factor=100)
    first = trainstate.restore(a, model, opt, sched, rng) + 1
    saver = trainstate.Saver(a, model, opt, sched, rng)
    t0 = time.time()
    run = None
    for step in range(first, last + 1):
        if getattr(sched, "finished", False):
            last = step - 1
            break
        if step % 100 == 0:  # shards written while the round runs join soon
            pool.refresh()
        xb, bb = pool.batch(a.batch - n_real)
        hb = None
        if n_real:
            xr, br, hr, nr = real.batch(rng, n_real, hires=True, negatives=True)
            if negatives is not None:  # the known non-plate regions ride along as a fourth channel
                xb = np.concatenate([xb, np.zeros(xb.shape[:3] + (1,), np.uint8)], -1)
                xr = np.concatenate([xr, np.stack([negative_mask(n, S) for n in nr])], -1)
                hr = [None if h is None else np.concatenate([h, negative_mask(n * (h.shape[0] / S), h.shape[0])], -1)
                      for h, n in zip(hr, nr)]
            xb, bb = np.concatenate([xb, xr]), list(bb) + list(br)
            hb = [None] * (a.batch - n_real) + hr if a.zoom_size else None
        model.train()
        loss, parts, k = 0.0, np.zeros(4), a.batch - n_real
        groups = augment(xb, bb, rng, a.crop, a.zoom_in, a.zoom_size, hb, a.hires_crop)
        for z, n in n_close:
            # fully labelled (one plate, or its neighbours boxed too): no cell is left out as unboxed
            xc, bc = closeups.batch(rng, n, z)
            xc, _ = _jitter(torch.from_numpy(xc).permute(0, 3, 1, 2).float() / 255.0, rng)
            groups.append((xc, bc, [-1] * n, np.ones(n, np.float32), None))
        for x, boxes, idx, zoom, known in groups:
            heat, reg, mask = gaussian_targets(boxes, x.shape[-1])
            out = model(x)
            neg_weight = None
            real_rows = [j for j, i in enumerate(idx) if i >= k]  # close-ups (index -1) are not among them
            if real_rows:
                # the narrowest unboxed plate that counts as background grows with the enlargement
                neg_weight = torch.ones_like(heat)
                w = torch.from_numpy(zoom[real_rows] * a.unboxed_width / 4.0)[:, None, None]
                neg_weight[real_rows] = (~unboxed_small(out[real_rows], heat[real_rows], w)).float()
            if known is not None:  # grid cells that hold any of a known non-plate region
                known = F.max_pool2d(known, 4)[:, 0].gt(0.5).float()
            gl, gp = detector_loss(out, heat, reg, mask, neg_weight, a.stray_weight, a.stray_floor,
                                   known, a.negative_weight)
            tl = 0.0
            if teacher is not None:
                with torch.no_grad():
                    ref = teacher(x)
                t = box_teacher_loss(out, ref, boxes, teacher_shift)
                gl, tl = gl + a.box_teacher_weight * t, t.item()
            share = len(idx) / total
            loss, parts = loss + share * gl, parts + share * np.array(gp + (tl,))
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
        opt.step()
        sched.step()
        run = loss.item() if run is None else 0.98 * run + 0.02 * loss.item()
        if step % 50 == 0:
            print(f"step {step} loss {run:.3f} parts {parts[0]:.2f}/{parts[1]:.2f}/{parts[2]:.2f}"
                  + (f"/{parts[3]:.3f}" if teacher is not None else "") + " "
                  f"lr {sched.get_last_lr()[0]:.2e} scenes {len(pool)} {time.time() - t0:.0f}s", flush=True)
        if step % 500 == 0 or step == last:
            torch.save({"model": model.state_dict(), "step": step}, a.out)
        saver.maybe_save(step, final=step == last)
    if a.minutes > 0:
        torch.save({"model": model.state_dict(), "step": last}, a.out)
        print(f"steps done {last}", flush=True)


if __name__ == "__main__":
    main()
