"""Joining readers: synthetic shards read back as the texts they were drawn with, and the joined
logits the choice of a member's vote is made on are those of the reader that gets saved."""
from __future__ import annotations

import os
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import ensemble_recognizer as er  # noqa: E402
from platesynth import charset as cs  # noqa: E402


def _shard(path, texts, steps=16):
    labels = np.zeros((len(texts), steps), np.int16)
    for i, t in enumerate(texts):
        row = cs.encode(t) + [cs.EOS]
        labels[i, :len(row)] = row
    images = np.arange(len(texts) * 48 * 160 * 3, dtype=np.int64).reshape(len(texts), 48, 160, 3) % 256
    np.savez(path, images=images.astype(np.uint8), labels=labels)
    return images


def test_synthetic_shards_give_their_texts_and_crops_as_the_reader_takes_them(tmp_path):
    # a full-length plate (end token in the last step), a Korean one and a short one, over two shards
    a = _shard(tmp_path / "a.npz", ["AB12CD3456789XY", "12가3456"])
    b = _shard(tmp_path / "b.npz", ["7"])
    x, texts = er.synthetic_crops([str(tmp_path / "a.npz"), str(tmp_path / "b.npz")])
    assert texts == ["AB12CD3456789XY", "12가3456", "7"]
    assert x.shape == (3, 3, 48, 160) and x.dtype == np.float32
    np.testing.assert_allclose(x[1], a[1].transpose(2, 0, 1) / 255.0, rtol=1e-6)
    np.testing.assert_allclose(x[2], b[0].transpose(2, 0, 1) / 255.0, rtol=1e-6)


def test_joined_logits_are_the_saved_joined_readers_output():
    torch = pytest.importorskip("torch")
    import nets

    c, steps = len(cs.VOCAB), 4
    members = []
    for seed in (3, 4):
        torch.manual_seed(seed)
        net = nets.Recognizer(c, steps=steps).eval()
        with torch.no_grad():
            net.cls.weight.normal_(std=2.0)
        members.append(net)
    x = torch.rand(2, 3, 48, 160)
    with torch.no_grad():
        raw = [m(x).numpy() for m in members]
    temps = [1.75, 1.1]
    state = {"members": [{"model": m.state_dict(), "logit_temperature": t} for m, t in zip(members, temps)],
             "logit_temperature": 1.0}
    with torch.no_grad():
        want = nets.load_recognizer(state, c, steps=steps)(x).numpy()
    np.testing.assert_allclose(er.joined_logits(raw, temps), want, atol=1e-4)


@pytest.mark.parametrize("suffix, member", [("", None), ("#0", 0), ("#1", 1)])
def test_a_member_of_a_joined_reader_joins_as_it_is(tmp_path, suffix, member):
    torch = pytest.importorskip("torch")
    members = [{"model": {"w": torch.full((2,), float(k))}, "logit_temperature": 1.5 + k} for k in (0, 1)]
    path = tmp_path / "joined.pt"
    torch.save({"members": members, "logit_temperature": 1.2}, path)
    got = er.load_member(str(path) + suffix, torch)
    if member is None:
        assert "members" in got  # the whole joined reader, which main() refuses as a member
    else:
        assert got["logit_temperature"] == 1.5 + member
        assert torch.equal(got["model"]["w"], members[member]["model"]["w"])


@pytest.mark.parametrize("suffix", ["#2", "#x"])
def test_a_member_that_is_not_there_is_an_error(tmp_path, suffix):
    torch = pytest.importorskip("torch")
    torch.save({"members": [{"model": {}, "logit_temperature": 1.0}]}, tmp_path / "joined.pt")
    with pytest.raises(SystemExit, match="not a member"):
        er.load_member(str(tmp_path / "joined.pt") + suffix, torch)
