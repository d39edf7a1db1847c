"""The reader's fitted confidence: readings and confidences as the engine decodes them, and the
smallest temperature whose confident readings meet the target."""
from __future__ import annotations

import os
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import fit_confidence as fc  # noqa: E402
from platesynth import charset as cs  # noqa: E402

C = len(cs.VOCAB)


def _logits(tokens, margin):
    """One reading: each step puts `margin` on its token over every other class."""
    z = np.zeros((len(tokens), C), np.float32)
    for t, k in enumerate(tokens):
        z[t, k] = margin
    return z


def _tok(ch):
    return cs.VOCAB.index(ch)


@pytest.mark.parametrize("tokens, text", [
    (["A", "B", 1, "7"], "AB7"),      # a start token is passed over, as the engine does
    (["A", cs.EOS, "B"], "A"),        # nothing after the end token
    (["7"] * 16, "7" * 16),           # no end token: every step is read
])
def test_decode_reads_like_the_engine(tokens, text):
    z = _logits([_tok(t) if isinstance(t, str) else t for t in tokens], 8.0)
    texts, confs = fc.decode(z[None])
    assert texts == [text]
    # the product of the chosen steps up to and including the end token
    p = np.exp(8.0) / (np.exp(8.0) + C - 1)
    steps = min(len(text) + (1 if len(text) < len(tokens) else 0) + tokens.count(1), len(tokens))
    assert confs[0] == pytest.approx(p ** steps, rel=1e-5)


def test_temperature_lowers_confidence_but_keeps_the_reading():
    z = _logits([_tok("A"), _tok("1"), cs.EOS], 9.0)[None]
    (t1,), (c1,) = fc.decode(z)
    (t2,), (c2,) = fc.decode(z, 1.3)
    assert t1 == t2 == "A1" and c2 < c1


def test_smallest_temperature_meeting_the_target():
    # two right readings held with a wide margin, one wrong reading held with a narrower one:
    # at T = 1 all three pass 50, so only two thirds of the kept ones are right
    right = _logits([_tok("A"), _tok("B"), cs.EOS], 12.0)
    wrong = _logits([_tok("A"), _tok("8"), cs.EOS], 7.5)
    logits = np.stack([right, right, wrong])
    truth = ["AB", "AB", "AB"]
    assert fc.kept_rate(logits, truth, 1.0) == (pytest.approx(2 / 3), 3)
    t = fc.choose_temperature(logits, truth, 0.98)
    rate, kept = fc.kept_rate(logits, truth, t)
    assert 1.0 < t < fc.GRID[-1] and rate == 1.0 and kept == 2
    # the step before it still kept the wrong reading
    assert fc.kept_rate(logits, truth, round(t - 0.01, 2))[1] == 3
