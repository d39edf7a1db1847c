"""The trainers' sample pool: plates of chosen generator families drawn more often, shards
without family labels drawn evenly, the validation shard never drawn."""
from __future__ import annotations

import os
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from shards import ShardPool  # noqa: E402


def _shard(path, families, label, with_families=True):
    n = len(families)
    arrays = {"images": np.full((n, 2, 2, 3), label, np.uint8), "labels": np.full((n, 4), label, np.int16)}
    if with_families:
        arrays["families"] = np.asarray(families, np.int8)
    np.savez(path, **arrays)


def _share_of_family(pool, family, n=20000):
    x, _ = pool.batch(n)
    # each shard's images carry its family as their value in these fixtures
    return float(np.mean(x[:, 0, 0, 0] == family))


@pytest.mark.parametrize("weights, expected", [
    (None, 0.5),           # no weights: every sample as likely
    ({1: 3.0}, 0.75),      # family 1 three times as often: 3 / (1 + 3)
    ({0: 1.0, 1: 0.25}, 0.2),
    ({5: 4.0}, 0.5),       # a family no shard holds changes nothing
])
def test_family_weights_set_the_share_drawn(tmp_path, weights, expected):
    _shard(tmp_path / "rec_001.npz", [0] * 60, 0)
    _shard(tmp_path / "rec_002.npz", [1] * 60, 1)
    pool = ShardPool(str(tmp_path / "rec_*.npz"), np.random.default_rng(3), "labels", family_weights=weights)
    assert _share_of_family(pool, 1) == pytest.approx(expected, abs=0.02)


def test_weights_hold_for_shards_added_later_and_leave_unlabelled_shards_even(tmp_path):
    _shard(tmp_path / "rec_000.npz", [2] * 40, 9)  # the validation shard: never drawn
    _shard(tmp_path / "rec_001.npz", [0] * 40, 0, with_families=False)
    pool = ShardPool(str(tmp_path / "rec_*.npz"), np.random.default_rng(4), "labels",
                     keep_out=str(tmp_path / "rec_000.npz"), family_weights={1: 4.0, 0: 4.0})
    _shard(tmp_path / "rec_002.npz", [1] * 40, 1)
    pool.refresh()
    x, labels = pool.batch(20000)
    values = x[:, 0, 0, 0]
    assert not (values == 9).any()
    # the unlabelled shard counts as weight 1, the family-1 shard as 4
    assert float(np.mean(values == 1)) == pytest.approx(0.8, abs=0.02)
    assert all(int(t[0]) == int(v) for t, v in zip(labels[:50], values[:50]))
