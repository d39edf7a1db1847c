"""The accuracy benchmark's figures: which records it measures on, the intervals beside each
source, the calibration table and what the console's default threshold keeps, and the
close-ups it cuts."""
from __future__ import annotations

import json
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
am = pytest.importorskip("accuracy_models")


@pytest.mark.parametrize("k, n, lo, hi", [
    (0, 10, 0.0, 0.2775),
    (10, 10, 0.7225, 1.0),
    (5, 10, 0.2366, 0.7634),
    (693, 990, 0.6707, 0.7277),
    (0, 0, 0.0, 1.0),       # nothing measured: nothing known
])
def test_wilson_interval(k, n, lo, hi):
    assert am.wilson(k, n) == pytest.approx((lo, hi), abs=1e-4)


def _source(folder, name, records):
    (folder / name).mkdir(parents=True)
    with open(folder / name / "labels.jsonl", "w", encoding="utf-8") as f:
        for r in records:
            f.write(json.dumps(r) + "\n")


def _rec(image, text, split=None, country=None):
    r = {"image": image, "width": 100, "height": 50,
         "plates": [{"box": [10, 10, 90, 40], "text": text, "country": country}]}
    if split:
        r["split"] = split
    return r


def test_only_the_validation_side_of_a_split_source_is_measured(tmp_path, monkeypatch):
    monkeypatch.setattr(am, "REAL", str(tmp_path))
    _source(tmp_path, "chirag_mixed_web", [_rec("a.jpg", "TRAIN1", "train"), _rec("b.jpg", "VAL1", "validation", "US"),
                                          _rec("c.jpg", "TRAIN2", "train")])
    _source(tmp_path, "cvlab_kr", [_rec("d.jpg", "12가3456")])  # a validation source names no side
    assert [(Path(p).name, labels) for p, labels in am.load_source("chirag_mixed_web")] == [
        ("b.jpg", [([10, 10, 90, 40], "VAL1", "US")])]
    assert [labels[0][1] for _, labels in am.load_source("cvlab_kr")] == ["12가3456"]
    assert am.load_source("aryanntated_in") is None


def _readings(pairs):
    """Readings from (right, conf) pairs; conf None for a plate nothing was read of."""
    out = []
    for right, conf in pairs:
        r = am.Reading("s", None, "AB12")
        if conf is not None:
            r.read, r.conf = ("AB12" if right else "AB13"), conf
        out.append(r)
    return out


def test_calibration_table_groups_by_ten_points_and_leaves_out_plates_never_read():
    rs = _readings([(True, 95.0), (True, 99.0), (False, 92.0), (True, 100.0),
                    (False, 5.0), (True, 55.0), (False, None)])
    rows, ece, med = am.calibration(rs)
    assert [(lo, n) for lo, n, _, _ in rows] == [(0, 1), (50, 1), (90, 4)]
    assert rows[2][2] == pytest.approx(0.75) and rows[2][3] == pytest.approx(96.5)
    # |0 - 5| + |100 - 55| + 4 * |75 - 96.5|, over the six readings
    assert ece == pytest.approx((5 + 45 + 4 * 21.5) / 6)
    assert med == pytest.approx(97.0)


@pytest.mark.parametrize("pairs, keep, prec", [
    # every right reading sure, the wrong one not: all kept readings right
    ([(True, 90.0), (True, 60.0), (False, 30.0)], 1.0, 1.0),
    # a right reading under the threshold is lost; a sure wrong one is kept
    ([(True, 90.0), (True, 40.0), (False, 70.0)], 0.5, 0.5),
    # a plate never read is neither right nor kept
    ([(True, 50.0), (False, None)], 1.0, 1.0),
])
def test_what_the_default_threshold_keeps(pairs, keep, prec):
    k, p, _, _ = am.threshold_keep(_readings(pairs))
    assert (k, p) == (pytest.approx(keep), pytest.approx(prec))


@pytest.mark.parametrize("box, crop_source, shape, inside", [
    # margins of 15 % of the width and 30 % of the height, the box moved with the cut
    ([100, 100, 200, 150], False, (80, 130), [15, 15, 115, 65]),
    # at the photo's edge the cut stops there
    ([0, 0, 100, 50], False, (65, 115), [0, 0, 100, 50]),
    # a crop source's image is the close-up as it is
    ([10, 5, 50, 25], True, (300, 400), [10, 5, 50, 25]),
])
def test_closeup_cut(box, crop_source, shape, inside):
    img = np.zeros((300, 400, 3), np.uint8)
    photo, pbox = am.closeup(img, box, crop_source)
    assert photo.shape[:2] == shape
    assert pbox == pytest.approx(inside)


def test_a_plate_without_a_box_found_counts_as_not_read():
    t = am.RealTally("s")
    t.add([([0, 0, 100, 40], "AB12", "US"), ([200, 0, 300, 40], "CD34", None)],
          [([2, 1, 101, 40], "AB12", 97.0, 0.9), ([400, 300, 450, 320], "XX", 3.0, 0.4)])
    assert [(r.read, r.right) for r in t.readings] == [("AB12", True), (None, False)]
    assert (t.found, t.boxed, t.stray) == (1, 2, 1)
