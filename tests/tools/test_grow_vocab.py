"""Characters appended to the vocabulary: earlier indices keep their meaning, readers trained
before them read as before, and their rows are learnt without touching the others."""
from __future__ import annotations

import json
import os
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from platesynth import charset as cs  # noqa: E402

import grow_vocab  # noqa: E402


@pytest.fixture
def torch():
    return pytest.importorskip("torch")


@pytest.fixture
def nets(torch):
    import nets

    return nets


def test_every_shipped_index_keeps_its_character():
    # a shipped reader's class rows are indices into this list; the vocabulary may only grow at its end
    with open(os.path.join(ROOT, "python", "zentrova_anpr", "models", "recognizer_fp32.json"), encoding="utf-8") as f:
        shipped = json.load(f)["vocab"]
    assert cs.VOCAB[:len(shipped)] == shipped
    assert cs.VOCAB[:cs.BASE_CLASSES] == shipped[:cs.BASE_CLASSES]
    assert len(set(cs.VOCAB)) == len(cs.VOCAB)
    assert set(cs.SERVICE_CHARS) == set(cs.KOREAN_MILITARY + "".join(cs.KOREAN_DIPLOMATIC)) - set(cs.VOCAB[:cs.BASE_CLASSES])


def _reader(torch, nets, classes, steps=4, seed=0):
    torch.manual_seed(seed)
    net = nets.Recognizer(classes, steps=steps).eval()
    with torch.no_grad():
        net.cls.weight.normal_(std=2.0)
    return net


def test_an_older_reader_reads_as_before_with_rows_that_never_win(torch, nets):
    old = _reader(torch, nets, cs.BASE_CLASSES)
    x = torch.rand(3, 3, 48, 160)
    grown = nets.load_recognizer({"model": old.state_dict()}, len(cs.VOCAB), steps=4)
    with torch.no_grad():
        a, b = old(x), grown(x)
    assert b.shape[-1] == len(cs.VOCAB)
    torch.testing.assert_close(b[..., :cs.BASE_CLASSES], a)
    assert (b[..., cs.BASE_CLASSES:] == nets.UNSEEN_CLASS_BIAS).all()
    # its probabilities stay those of the reader it was
    torch.testing.assert_close(b.softmax(-1)[..., :cs.BASE_CLASSES], a.softmax(-1), atol=1e-9, rtol=0)


def test_a_reader_with_more_rows_than_the_vocabulary_is_refused(torch, nets):
    big = _reader(torch, nets, len(cs.VOCAB) + 1)
    with pytest.raises(ValueError, match="classes"):
        nets.fit_classes(big.state_dict(), len(cs.VOCAB))


def test_labels_end_with_the_end_token_and_pad_the_rest():
    y = grow_vocab.labels_of(["12육3456", "A"], steps=10)
    assert y[0].tolist() == cs.encode("12육3456") + [cs.EOS] + [cs.PAD] * 2
    assert y[1].tolist() == cs.encode("A") + [cs.EOS] + [cs.PAD] * 8


def test_new_rows_are_learnt_and_the_old_ones_left_alone(torch):
    # two feature directions: the first marks steps of an old character, the second a new one
    rng = np.random.default_rng(0)
    d, old_n, first = 8, 6, 6
    weight = np.zeros((old_n + 2, d), np.float32)
    bias = np.zeros(old_n + 2, np.float32)
    weight[4, 0] = 4.0  # old character 4
    weight[cs.EOS, 2] = 4.0
    feats, y = [], []
    for k in range(400):
        new = k % 2 == 0
        step = np.zeros((2, d), np.float32)
        step[0, 1 if new else 0] = 1.0
        step[1, 2] = 1.0
        feats.append(step + rng.normal(0, 0.05, (2, d)).astype(np.float32))
        y.append([first if new else 4, cs.EOS])
    w, b = grow_vocab.fit_rows(np.stack(feats), np.array(y), weight, bias, first, steps=300, lr=0.05)
    np.testing.assert_array_equal(w[:first], weight[:first])
    np.testing.assert_array_equal(b[:first], bias[:first])
    logits = np.stack(feats) @ w.T + b
    assert (logits.argmax(-1) == np.array(y)).mean() > 0.99
    # the row nothing taught stays below every trained one
    assert (logits[..., first + 1] < logits.max(-1)).all()
