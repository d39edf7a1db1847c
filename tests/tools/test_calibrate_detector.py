"""The detector's calibration: the highest threshold that keeps the share of plates found within
the allowed loss."""
from __future__ import annotations

import os
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import calibrate_detector as cal  # noqa: E402


@pytest.mark.parametrize("scores, loss, expected", [
    # every plate far above the threshold: the bar rises to the lowest plate score
    ([0.9, 0.8, 0.7, 0.6], 0.0, 0.6),
    # one plate of ten may go: the second-lowest decides
    ([0.3] + [0.8] * 9, 0.1, 0.8),
    # no loss allowed and a plate right at the threshold: nothing moves
    ([0.25, 0.9, 0.9], 0.0, 0.25),
    # plates never found stay out of both shares
    ([0.0, 0.0, 0.5, 0.5], 0.0, 0.5),
])
def test_threshold_keeps_the_plates_within_the_loss(scores, loss, expected):
    chosen, _ = cal.choose_threshold(np.array(scores), 0.25, loss)
    assert chosen == pytest.approx(expected, abs=1e-6)

