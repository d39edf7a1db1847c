"""Training samples drawn from the data shards that tools/gen_data.py writes.

Shards are large, so samples are addressed by (shard, row) pairs instead of one concatenated
copy. Shards that appear while training runs are picked up by `refresh`.
"""
from __future__ import annotations

import glob

import numpy as np


class ShardPool:
    def __init__(self, pattern, rng, target, keep_out=None, family_weights=None):
        """`target`: the shard array that goes with `images` ("boxes" or "labels").
        `family_weights`: {family index: weight}; a sample of that family is drawn that many
        times as often as one of a family not named (shards without `families` count as not
        named)."""
        self.pattern, self.rng, self.target, self.keep_out = pattern, rng, target, keep_out
        self.family_weights = dict(family_weights or {})
        self.loaded = {}
        self.refresh()

    def refresh(self):
        for p in sorted(glob.glob(self.pattern)):
            if p in self.loaded or p == self.keep_out:
                continue
            try:
                z = np.load(p, allow_pickle=True)  # detector boxes are an object array
                fam = z["families"] if "families" in z.files else None
                self.loaded[p] = (z["images"], z[self.target], fam)
            except Exception:
                continue
        self.shards = list(self.loaded.values())
        self.index = np.array([(k, i) for k, v in enumerate(self.shards) for i in range(len(v[0]))])
        self.cum = None
        if self.family_weights:
            w = np.concatenate([self._weights(v[2], len(v[0])) for v in self.shards])
            self.cum = np.cumsum(w / w.sum())

    def _weights(self, fam, n):
        w = np.ones(n)
        if fam is not None:
            for f, x in self.family_weights.items():
                w[np.asarray(fam) == f] = x
        return w

    def __len__(self):
        return len(self.index)

    def batch(self, n):
        """(images stacked, list of their targets) of n samples drawn with replacement."""
        if self.cum is None:
            pick = self.index[self.rng.integers(len(self.index), size=n)]
        else:
            rows = np.searchsorted(self.cum, self.rng.random(n), side="right")
            pick = self.index[np.minimum(rows, len(self.index) - 1)]
        return (np.stack([self.shards[k][0][i] for k, i in pick]),
                [self.shards[k][1][i] for k, i in pick])
