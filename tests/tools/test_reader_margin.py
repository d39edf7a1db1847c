"""The margin's choice: the most exact readings among the pads whose confident readings stay
right often enough."""
from __future__ import annotations

import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
pytest.importorskip("PIL")
import reader_margin as rm  # noqa: E402


@pytest.mark.parametrize("table, expected", [
    ({0: (0.82, 0.977, 387), 3: (0.854, 0.980, 396), 6: (0.837, 0.972, 397)}, 3),
    ({0: (0.82, 0.977, 387), 3: (0.854, 0.960, 396)}, 0),       # the best misses the target
    ({0: (0.80, 0.98, 1), 2: (0.85, 0.98, 1), 4: (0.85, 0.99, 1)}, 2),  # a tie keeps the smaller pad
    ({0: (0.80, 0.90, 1), 2: (0.85, 0.95, 1)}, 0),              # none meets it: no margin
])
def test_choice_of_the_margin(table, expected):
    assert rm.choose(table, 0.97) == expected
