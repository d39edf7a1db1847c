"""Training samples drawn from the data shards that tools/gen_data.py writes.

Shards are large, so samples are addressed by (shard, row) pairs instead of one concatenated
copy. Shards that appear while training runs are picked up by `refresh`.
"""
from __future__ import annotations

import glob

import numpy as np


class ShardPool:
    def __init__(self, pattern, rng, target, keep_out=None):
        """`target`: the shard array that goes with `images` ("boxes" or "labels")."""
        self.pattern, self.rng, self.target, self.keep_out = pattern, rng, target, keep_out
        self.loaded = {}
        self.refresh()

    def refresh(self):
        for p in sorted(glob.glob(self.pattern)):
            if p in self.loaded or p == self.keep_out:
                continue
            try:
                z = np.load(p, allow_pickle=True)  # detector boxes are an object array
                self.loaded[p] = (z["images"], z[self.target])
            except Exception:
                continue
        self.shards = list(self.loaded.values())
        self.index = np.array([(k, i) for k, v in enumerate(self.shards) for i in range(len(v[0]))])

    def __len__(self):
        return len(self.index)

    def batch(self, n):
        """(images stacked, list of their targets) of n samples drawn with replacement."""
        pick = self.index[self.rng.integers(len(self.index), size=n)]
        return (np.stack([self.shards[k][0][i] for k, i in pick]),
                [self.shards[k][1][i] for k, i in pick])
