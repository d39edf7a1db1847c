"""Writes shards of synthetic training data for the detector and the recogniser.

    python tools/gen_data.py det  OUT_DIR --shards 8 --per-shard 2500 --seed 1 --workers 2
    python tools/gen_data.py rec  OUT_DIR --shards 40 --per-shard 10000 --seed 2 --workers 2

Detector shards: `det_<k>.npz` with `images` (N × S × S × 3 uint8, already stretched to the
network's square input) and `boxes` (object array of M × 4 float32 pixel boxes per image).
Recogniser shards: `rec_<k>.npz` with `images` (N × H × W × 3 uint8, crops resized to the
network input with Pillow's bilinear filter, as the engine does), `labels` (N × T int16 of
vocabulary indices, end token then padding) and `families`.
Every shard has its own seed (base seed + shard number), so a shard is the same on every run.
"""
from __future__ import annotations

import argparse
import contextlib
import multiprocessing as mp
import os
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from platesynth import charset as cs  # noqa: E402
from platesynth import plates, scenes  # noqa: E402

REC_H, REC_W, REC_T = 48, 160, 16
DET_S = 320


def rec_sample(rng, family=None, legible=False, plain=False, more=False, words=False, word_glyphs=False,
               us=False):
    with plates.plain_glyphs() if plain else contextlib.nullcontext(), \
            plates.us_layouts() if us else contextlib.nullcontext(), \
            plates.more_formats() if more else contextlib.nullcontext(), \
            plates.vanity_words() if words else contextlib.nullcontext(), \
            plates.word_glyphs() if word_glyphs else contextlib.nullcontext():
        c, text, fam, lines = scenes.crop(rng, family, legible=legible)
    a = np.asarray(c.resize((REC_W, REC_H), Image.BILINEAR), dtype=np.uint8)
    lab = np.zeros(REC_T, np.int16)
    ids = cs.encode(text)[:REC_T - 1]
    lab[:len(ids)] = ids
    lab[len(ids)] = cs.EOS
    return a, lab, fam, text


def _det_shard(args):
    out, k, n, seed = args
    path = os.path.join(out, f"det_{k:03d}.npz")
    if os.path.exists(path):
        return path
    rng = np.random.default_rng(seed + k)
    imgs = np.zeros((n, DET_S, DET_S, 3), np.uint8)
    boxes = np.empty(n, object)
    for i in range(n):
        im, b, _ = scenes.scene(rng, DET_S)
        imgs[i] = np.asarray(im)
        boxes[i] = b
    np.savez(path + ".tmp.npz", images=imgs, boxes=boxes)
    os.replace(path + ".tmp.npz", path)
    return path


def _rec_shard(args):
    out, k, n, seed, family, options = args
    path = os.path.join(out, f"rec_{k:03d}.npz")
    if os.path.exists(path):
        return path
    rng = np.random.default_rng(seed + k)
    imgs = np.zeros((n, REC_H, REC_W, 3), np.uint8)
    labs = np.zeros((n, REC_T), np.int16)
    fams = []
    for i in range(n):
        imgs[i], labs[i], fam, _ = rec_sample(rng, family, **options)
        fams.append(plates.FAMILIES.index(fam))
    np.savez(path + ".tmp.npz", images=imgs, labels=labs, families=np.array(fams, np.int8))
    os.replace(path + ".tmp.npz", path)
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=["det", "rec"])
    ap.add_argument("out")
    ap.add_argument("--shards", type=int, default=8)
    ap.add_argument("--first", type=int, default=0)
    ap.add_argument("--per-shard", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--legible", action="store_true",
                    help="reader crops whose every labelled character stays readable (scenes.crop)")
    ap.add_argument("--plain-glyphs", action="store_true",
                    help="reader crops whose characters are all drawn as themselves (no look-alikes)")
    ap.add_argument("--more-formats", action="store_true",
                    help="reader crops with the mixed North American serials and the black Argentine plates too")
    ap.add_argument("--vanity-words", action="store_true",
                    help="reader crops whose North American vanity plates spell words (I, O and Q included)")
    ap.add_argument("--word-glyphs", action="store_true",
                    help="with --vanity-words: most vanity plates draw O and 0, or I and 1, in one shape")
    ap.add_argument("--us-layouts", action="store_true",
                    help="reader crops whose North American plates vary as US plates do (state name "
                         "above or below, narrow faces, stacked small characters, pressed-together groups)")
    ap.add_argument("--family", default=None, choices=sorted(plates.FAMILIES + ["korea_service"]),
                    help="reader crops of this plate family only (korea_service: military and diplomatic plates)")
    a = ap.parse_args()
    if (a.legible or a.plain_glyphs or a.family or a.more_formats or a.vanity_words or a.us_layouts) \
            and a.kind != "rec":
        ap.error("--legible, --plain-glyphs, --family, --more-formats, --vanity-words and --us-layouts apply "
                 "to reader crops (rec)")
    if a.word_glyphs and not a.vanity_words:
        ap.error("--word-glyphs draws the glyphs of the vanity words: it needs --vanity-words")
    os.makedirs(a.out, exist_ok=True)
    fn = _det_shard if a.kind == "det" else _rec_shard
    # the switches of the reader crops, as rec_sample takes them
    options = dict(legible=a.legible, plain=a.plain_glyphs, more=a.more_formats, words=a.vanity_words,
                   word_glyphs=a.word_glyphs, us=a.us_layouts)
    jobs = [(a.out, k, a.per_shard, a.seed * 100003) + ((a.family, options) if a.kind == "rec" else ())
            for k in range(a.first, a.first + a.shards)]
    with mp.Pool(a.workers) as pool:
        for p in pool.imap(fn, jobs):
            print("wrote", p, flush=True)


if __name__ == "__main__":
    main()
