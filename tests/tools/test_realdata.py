"""The real-data reader of the trainers: validation sources refused, the held-out split kept
apart, crops cut where the labels say."""
from __future__ import annotations

import json
import os
import sys

import numpy as np
import pytest
from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import realdata  # noqa: E402


def _write_source(folder, name, records, splits=None):
    os.makedirs(os.path.join(folder, name, "images"), exist_ok=True)
    with open(os.path.join(folder, name, "labels.jsonl"), "w", encoding="utf-8") as f:
        for k, (image, size, plates) in enumerate(records):
            Image.new("RGB", size, (90, 90, 90)).save(os.path.join(folder, name, image))
            rec = {"image": image, "width": size[0], "height": size[1], "plates": plates}
            if splits is not None and splits[k] is not None:
                rec["split"] = splits[k]
            f.write(json.dumps(rec) + "\n")


def _plate(text, box):
    return {"box": box, "corners": None, "text": text, "country": None, "lines": 1}


@pytest.fixture
def folder(tmp_path):
    """One scene source: a white plate drawn on grey, labelled; one unreadable plate without
    text; one plate with a character outside the vocabulary."""
    recs = []
    texts = [f"AB{k:03d}CD" for k in range(40)]
    for k, t in enumerate(texts):
        recs.append((f"images/{k}.jpg", (200, 120), [_plate(t, [50, 40, 150, 70]), _plate(None, [5, 5, 30, 15])]))
    recs.append(("images/x.jpg", (200, 120), [_plate("AB€12", [50, 40, 150, 70])]))
    _write_source(str(tmp_path), "openlpr_mixed", recs)
    for k, _ in enumerate(texts):  # the plate is white, so a crop at the box is mostly white
        p = os.path.join(str(tmp_path), "openlpr_mixed", f"images/{k}.jpg")
        im = Image.open(p)
        im.paste((250, 250, 250), (50, 40, 150, 70))
        im.save(p, quality=95)
    return str(tmp_path), texts


@pytest.mark.parametrize("source", realdata.VALIDATION)
def test_validation_sources_are_refused(tmp_path, source):
    _write_source(str(tmp_path), source, [("images/a.jpg", (20, 10), [_plate("AB12", [0, 0, 20, 10])])])
    with pytest.raises(ValueError, match="validation"):
        realdata.RecCrops(str(tmp_path), sources=(source,))
    with pytest.raises(ValueError, match="validation"):
        realdata.DetScenes(str(tmp_path), sources=(source,))
    for crops, scenes in (((source,), ()), ((), (source,))):
        with pytest.raises(ValueError, match="validation"):
            realdata.CloseUps(str(tmp_path), crops=crops, scenes=scenes)


@pytest.mark.parametrize("source, splits, kept", [
    ("chirag_mixed_web", ["train", "validation", "train"], ["A0", "A2"]),
    # a record of a split source that names no side is not trusted as training
    ("aryanntated_in", ["train", None, "validation"], ["A0"]),
    # a source that is not split is read whole, and its records' side is honoured if they name one
    ("openlpr_mixed", [None, None, "validation"], ["A0", "A1"]),
])
def test_only_the_training_side_of_a_split_source_is_read(tmp_path, source, splits, kept):
    recs = [(f"images/{k}.jpg", (40, 20), [_plate(f"A{k}", [2, 2, 38, 18])]) for k in range(3)]
    _write_source(str(tmp_path), source, recs, splits)
    assert [r["plates"][0]["text"] for r in realdata.read_labels(str(tmp_path), source)] == kept
    crops = realdata.RecCrops(str(tmp_path), sources=(source,), part="all")
    assert sorted(crops.texts) == kept


def test_held_out_tenth_is_disjoint_and_stable(folder):
    path, texts = folder
    vocab = set("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")
    train = realdata.RecCrops(path, sources=("openlpr_mixed",), vocab=vocab)
    check = realdata.RecCrops(path, sources=("openlpr_mixed",), part="check", vocab=vocab)
    assert set(train.texts) | set(check.texts) == set(texts)  # no text lost, none outside the vocabulary
    assert not set(train.texts) & set(check.texts)
    assert set(check.texts) == {t for t in texts if realdata.held_out(t)}


def test_fit_tenth_is_apart_from_the_check_and_the_rest():
    texts = [f"AB{k:04d}" for k in range(2000)]
    parts = {p: {t for t in texts if realdata.in_part(t, p)} for p in ("train", "check", "fit", "rest")}
    assert parts["check"] | parts["fit"] | parts["rest"] == set(texts)
    assert not parts["check"] & parts["fit"] and not parts["fit"] & parts["rest"]
    assert parts["train"] == parts["fit"] | parts["rest"]  # the usual training part is unchanged
    assert 0.07 < len(parts["fit"]) / len(texts) < 0.13
    with pytest.raises(ValueError, match="unknown part"):
        realdata.in_part("AB12", "validation")


def test_plain_crop_at_a_detector_box_stays_inside_the_region(folder):
    path, _ = folder
    rc = realdata.RecCrops(path, sources=("openlpr_mixed",), part="all", vocab=set("ABCD0123456789"))
    # the region is 170 x 59 around the 100 x 30 plate: a box reaching past it is cut at its edge
    assert rc.plain(0, [10, 20, 115, 45]).shape[:2] == (25, 105)
    assert rc.plain(0, [-5, -5, 500, 500]).shape[:2] == rc.regions[0].shape[:2]


def test_crops_are_cut_at_the_labelled_box(folder):
    path, _ = folder
    rc = realdata.RecCrops(path, sources=("openlpr_mixed",), part="all", vocab=set("ABCD0123456789"))
    rng = np.random.default_rng(0)
    x, texts = rc.batch(rng, 16)
    assert x.shape == (16, 48, 160, 3) and x.dtype == np.uint8
    assert all(t in rc.texts for t in texts)
    # unaugmented: the white plate fills the crop, none of the grey around it
    assert rc.plain(0).shape[:2] == (30, 100)
    assert rc.plain(0).mean() > 240


def test_frames_of_one_video_share_a_side_of_the_split():
    names = [f"images/train_dayride_type1_001.mp4_t_{k}.jpg" for k in range(30)]
    groups = {realdata.image_group("robertlucian_ro", n) for n in names}
    assert len(groups) == 1


def test_scenes_are_stretched_with_their_boxes(folder):
    path, _ = folder
    ds = realdata.DetScenes(path, sources=("openlpr_mixed",), part="all", size=320, hires=640)
    assert ds.images[0].shape == (320, 320, 3)
    # every plate with a box is kept, also the one without text; scaled 1.6 × 2.667
    np.testing.assert_allclose(ds.boxes[0][0], [80, 106.67, 240, 186.67], atol=0.01)
    assert len(ds.boxes[0]) == 2
    # the sharper copy is the same scene twice as large: the white plate lies at twice the box
    images, boxes, sharp = ds.batch(np.random.default_rng(0), 3, hires=True)
    for _, b, h in zip(images, boxes, sharp):
        assert h.shape == (640, 640, 3)
        x0, y0, x1, y1 = (2 * b[0]).astype(int)
        assert h[y0 + 4:y1 - 4, x0 + 4:x1 - 4].mean() > 240
        assert h[y1 + 8:y1 + 30, x0:x1].mean() < 120


def test_scenes_of_a_weighted_source_are_drawn_more_often(folder):
    # two scenes of another source, weighted as many times as the fixture has scenes, draw half
    path, _ = folder
    _write_source(path, "openimages_plates", [(f"images/o{k}.jpg", (200, 120), [_plate("XY12", [0, 0, 20, 10])])
                                              for k in range(2)])
    sources = ("openlpr_mixed", "openimages_plates")
    n = len(realdata.DetScenes(path, sources=sources[:1], part="all", size=320))
    ds = realdata.DetScenes(path, sources=sources, part="all", size=320, source_weights={"openimages_plates": n / 2})
    _, boxes = ds.batch(np.random.default_rng(0), 4000)
    share = np.mean([b[0][0] == 0 for b in boxes])
    assert 0.45 < share < 0.55
    plain = realdata.DetScenes(path, sources=sources, part="all", size=320)
    _, boxes = plain.batch(np.random.default_rng(0), 4000)
    assert np.mean([b[0][0] == 0 for b in boxes]) < 0.1


def test_crops_of_a_weighted_source_are_drawn_more_often(folder):
    # two plates of another source, weighted as many times as the fixture has plates, draw half;
    # the weight multiplies the Chinese crops' own lower one
    path, _ = folder
    vocab = set("ABCDXY0123456789")
    _write_source(path, "openimages_plates", [(f"images/o{k}.jpg", (200, 120), [_plate(f"XY1{k}", [50, 40, 150, 70])])
                                              for k in range(2)])
    _write_source(path, "lprnet_ccpd_cn", [(f"images/c{k}.jpg", (200, 120), [_plate(f"CY1{k}", [50, 40, 150, 70])])
                                           for k in range(2)])
    n = len(realdata.RecCrops(path, sources=("openlpr_mixed",), part="all", vocab=vocab))
    sources = ("openlpr_mixed", "openimages_plates", "lprnet_ccpd_cn")
    rng = np.random.default_rng(0)
    weighted = realdata.RecCrops(path, sources=sources, part="all", vocab=vocab,
                                 source_weights={"openimages_plates": n / 2, "lprnet_ccpd_cn": n / 2})
    idx = rng.choice(len(weighted), size=4000, p=weighted.p)
    drawn = [weighted.texts[i][:2] for i in idx]
    cn = realdata.SOURCE_WEIGHT["lprnet_ccpd_cn"]
    assert abs(drawn.count("XY") / len(drawn) - 1 / (2 + cn)) < 0.03
    assert abs(drawn.count("CY") / len(drawn) - cn / (2 + cn)) < 0.03
    plain = realdata.RecCrops(path, sources=sources, part="all", vocab=vocab)
    idx = rng.choice(len(plain), size=4000, p=plain.p)
    assert np.mean([plain.texts[i].startswith("XY") for i in idx]) < 0.1


def _detector_box_file(tmp_path, box320, box640):
    """tools/detector_boxes.py's file for the first plate of the fixture: one box per detector
    size. Returns its lines and its path."""
    lines = [{"source": "openlpr_mixed", "image": "images/0.jpg", "label": [50, 40, 150, 70], "size": s,
              "box": box} for s, box in ((320, box320), (640, box640))]
    boxes = tmp_path / "det.jsonl"
    boxes.write_text("".join(json.dumps(r) + "\n" for r in lines), encoding="utf-8")
    return lines, str(boxes)


def test_detector_boxes_join_their_plates(folder, tmp_path):
    # tools/detector_boxes.py writes one line per plate the detector found; the crops keep
    # those boxes beside the labelled one, in the coordinates of the region they keep
    path, texts = folder
    lines, boxes = _detector_box_file(tmp_path, [48, 42, 152, 68], [55, 44, 145, 66])
    rc = realdata.RecCrops(path, sources=("openlpr_mixed",), part="all", vocab=set("ABCD0123456789"),
                           det_boxes=boxes, det_share=1.0)
    i = rc.texts.index(texts[0])
    origin = np.array([15, 29, 15, 29], np.float32)  # the region: 35 % of 100 x 30 around, rounded down
    assert [b.tolist() for b in rc.det_boxes[i]] == [(np.array(l["box"]) - origin).tolist() for l in lines]
    assert sum(bool(b) for b in rc.det_boxes) == 1
    x = rc.sample(np.random.default_rng(1), i)
    assert x.shape == (48, 160, 3)


def test_plates_are_cut_at_their_detector_boxes_where_asked(folder, tmp_path):
    # the crops int8 is chosen on: each labelled plate at each of its detector boxes, a box that
    # reaches past the image cut at the image's edge; plates the detector missed give none
    path, texts = folder
    _, boxes = _detector_box_file(tmp_path, [48, 42, 152, 68], [150, 100, 230, 140])
    labelled = realdata.plate_cuts(path, sources=("openlpr_mixed",), part="all")
    cut = realdata.plate_cuts(path, sources=("openlpr_mixed",), part="all", det_boxes=boxes)
    assert len(labelled) == 2 * 40 + 1  # every plate with a box, with text or not
    assert [c.shape for _, c in cut] == [(26, 104, 3), (20, 50, 3)]


@pytest.mark.parametrize("boxes, spread", [
    # two boxes 2 px apart on every edge of a 100 x 20 label: each edge lies 1 px from the mean,
    # the pair's sample sd is sqrt(2) px, i.e. 0.01414 of the width and 0.0707 of the height
    ([[[0, 0, 100, 20], [2, 2, 102, 22]]], (0.01414, 0.07071)),
    # a plate with one box says nothing of the spread
    ([[[0, 0, 100, 20], [2, 2, 102, 22]], [[5, 5, 50, 50]]], (0.01414, 0.07071)),
    # identical boxes: no spread
    ([[[0, 0, 100, 20], [0, 0, 100, 20], [0, 0, 100, 20]]], (0.0, 0.0)),
])
def test_box_spread_pools_the_plates_with_several_boxes(boxes, spread):
    labels = [np.array([0, 0, 100, 20], np.float32)] * len(boxes)
    assert realdata.box_spread(labels, boxes) == pytest.approx(spread, abs=1e-4)


def test_box_spread_needs_two_boxes_of_a_plate():
    with pytest.raises(ValueError):
        realdata.box_spread([np.array([0, 0, 100, 20])], [[[0, 0, 100, 20]]])


def test_crops_take_the_spread_of_their_own_detector_boxes(folder, tmp_path):
    path, texts = folder
    _, boxes = _detector_box_file(tmp_path, [48, 42, 152, 68], [55, 44, 145, 66])
    rc = realdata.RecCrops(path, sources=("openlpr_mixed",), part="all", vocab=set("ABCD0123456789"),
                           det_boxes=boxes, det_share=1.0, det_jitter="spread")
    # left and right edges 3.5 px from their mean on a 100 px plate, top and bottom 1 px on 30
    assert rc.det_jitter == pytest.approx((3.5 * 2 ** 0.5 / 100, 2 ** 0.5 / 30), abs=1e-4)
    i = rc.texts.index(texts[0])
    assert rc.sample(np.random.default_rng(3), i).shape == (48, 160, 3)


@pytest.mark.parametrize("labels, boxes, pairs", [
    ([[0, 0, 10, 10]], [[1, 1, 10, 10]], [(0, 0)]),
    ([[0, 0, 10, 10]], [[50, 50, 60, 60]], []),                            # no overlap: no box
    ([[0, 0, 10, 10]], [[0, 0, 10, 12], [0, 0, 10, 10]], [(0, 1)]),          # the label keeps its best box
    ([[0, 0, 10, 10], [8, 0, 18, 10]], [[7, 0, 17, 10]], [(1, 0)]),          # a box goes to one label only
    ([[0, 0, 10, 10], [20, 0, 30, 10]], [[20, 0, 30, 10], [0, 0, 9, 10]], [(0, 1), (1, 0)]),
])
def test_detector_boxes_pair_with_labels(labels, boxes, pairs):
    import detector_boxes

    assert detector_boxes.assign(labels, boxes) == pairs


def test_sheared_crops_keep_their_plate_at_the_centre(folder):
    # the lean and slope turn about the cut's own centre, so even a strong one leaves the plate
    # in the middle of the crop (white on grey here, inverted now and then: compare with the rim)
    path, texts = folder
    rc = realdata.RecCrops(path, sources=("openlpr_mixed",), part="all", vocab=set("ABCD0123456789"), shear=1.0)
    i = rc.texts.index(texts[0])
    rng = np.random.default_rng(5)
    for _ in range(40):
        x = rc.sample(rng, i).astype(np.float32).mean(-1)
        rim = np.concatenate([x[:2].ravel(), x[-2:].ravel()])
        assert abs(float(x[20:28, 70:90].mean()) - float(np.median(rim))) > 20


@pytest.mark.parametrize("box, stray", [
    ([300, 300, 340, 310], True),     # far from every plate
    ([52, 41, 148, 69], False),       # the plate itself
    ([50, 40, 80, 70], False),        # a box on a third of the plate: part of it, not a stray
    ([140, 40, 200, 70], True),       # touching the plate's edge, mostly beside it
    ([0, 0, 400, 300], True),         # a box round the whole scene overlaps the plate by IoU < 0.1
])
def test_strays_are_the_boxes_apart_from_every_plate(box, stray):
    import stray_boxes

    assert bool(stray_boxes.strays([[50, 40, 150, 70]], [{"ltrb": box}])) == stray


def test_known_non_plates_follow_their_scene(folder, tmp_path):
    # strays of a source left out, or read with confidence, are no known non-plates; those kept
    # are scaled as the scene's boxes are and drawn with it
    path, _ = folder
    lines = [("openlpr_mixed", "images/3.jpg", [10, 90, 40, 100], 0),
             ("openlpr_mixed", "images/3.jpg", [160, 5, 190, 20], 45),
             ("openimages_plates", "images/3.jpg", [10, 10, 20, 20], 0)]
    f = tmp_path / "strays.jsonl"
    f.write_text("".join(json.dumps({"source": s, "image": i, "size": 640, "box": b, "ocr": "", "ocr_conf": c,
                                     "score": 30}) + "\n" for s, i, b, c in lines), encoding="utf-8")
    neg = realdata.read_negatives(str(f), sources=("openlpr_mixed",), max_conf=30)
    assert neg == {("openlpr_mixed", "images/3.jpg"): [[10, 90, 40, 100]]}
    # a box the detector scored high is left alone when a score ceiling is given
    assert realdata.read_negatives(str(f), sources=("openlpr_mixed",), max_conf=30, max_score=30) == {}
    assert realdata.read_negatives(str(f), sources=("openlpr_mixed",), max_conf=30, max_score=31) == neg
    ds = realdata.DetScenes(path, sources=("openlpr_mixed",), part="all", size=320, negatives=neg)
    i = [k for k, b in enumerate(ds.negatives) if len(b)]
    assert len(i) == 1 and len(ds.negatives) == 41
    np.testing.assert_allclose(ds.negatives[i[0]], [[16, 240, 64, 266.67]], atol=0.01)
    _, _, known = ds.batch(np.random.default_rng(0), 200, negatives=True)
    assert 0 < sum(len(k) for k in known) < 200


def test_known_non_plates_of_a_validation_source_are_refused(tmp_path):
    f = tmp_path / "strays.jsonl"
    f.write_text(json.dumps({"source": "kaggle_carplate_subset", "image": "a.jpg", "size": 640,
                             "box": [0, 0, 5, 5], "ocr": "", "ocr_conf": 0, "score": 30}) + "\n", encoding="utf-8")
    with pytest.raises(ValueError, match="validation"):
        realdata.read_negatives(str(f))


@pytest.fixture
def closeup_folder(tmp_path):
    """A scene with one white plate on grey, a crop with a white plate inside its margin, and a
    crop whose record gives no box (the plate is the whole crop)."""
    path = str(tmp_path)
    _write_source(path, "openlpr_mixed", [("images/s.jpg", (400, 240), [_plate("AB123", [150, 100, 250, 130])])])
    _write_source(path, "openlpr_crops", [("images/c.png", (125, 45), [_plate("CD456", [15, 9, 111, 37])]),
                                          ("images/w.png", (100, 30), [_plate("EF789", None)])])
    for src, name, box in (("openlpr_mixed", "s.jpg", (150, 100, 250, 130)), ("openlpr_crops", "c.png", (15, 9, 111, 37)),
                           ("openlpr_crops", "w.png", (0, 0, 100, 30))):
        p = os.path.join(path, src, "images", name)
        im = Image.open(p)
        im.paste((250, 250, 250), box)
        im.save(p, quality=95)
    return path


@pytest.mark.parametrize("size", [320, 640])
@pytest.mark.parametrize("crop_share", [0.0, 1.0])
def test_closeups_box_the_whole_plate_that_fills_the_frame(closeup_folder, size, crop_share):
    c = realdata.CloseUps(closeup_folder, crops=("openlpr_crops",), scenes=("openlpr_mixed",), part="all",
                          crop_share=crop_share)
    rng = np.random.default_rng(3)
    whole = 0
    for _ in range(30):
        img, boxes = c.sample(rng, size)
        assert img.shape == (size, size, 3)
        assert len(boxes) == 1
        x0, y0, x1, y1 = boxes[0]
        # the plate spans most of the frame: at most 40 % of its width beside it on each side,
        # at most its height above and below
        assert x1 - x0 >= size / 1.8 - 2 and y1 - y0 >= size / 3 - 2
        # the box is the white plate, and the grey around it is outside
        m = size // 40
        X0, Y0, X1, Y1 = int(np.ceil(x0)), int(np.ceil(y0)), int(x1), int(y1)
        assert img[Y0 + m:Y1 - m, X0 + m:X1 - m].mean() > 235
        if X0 > 2 * m:
            assert img[Y0 + m:Y1 - m, X0 - 2 * m:X0 - m].mean() < 130
        if size - X1 > 2 * m:
            assert img[Y0 + m:Y1 - m, X1 + m:X1 + 2 * m].mean() < 130
        whole += bool(x0 == 0 and x1 == size and y0 == 0 and y1 == size)
    # crops only: the crop without a box is shown whole, boxed whole, about half the time
    assert (whole > 5) if crop_share == 1.0 else whole == 0


@pytest.mark.parametrize("crop_share", [0.0, 1.0])
def test_tight_closeups_are_cut_at_the_plate_edges(closeup_folder, crop_share):
    c = realdata.CloseUps(closeup_folder, crops=("openlpr_crops",), scenes=("openlpr_mixed",), part="all",
                          crop_share=crop_share, tight=1.0)
    rng = np.random.default_rng(5)
    for _ in range(20):
        img, boxes = c.sample(rng, 320)
        assert len(boxes) == 1
        x0, y0, x1, y1 = boxes[0]
        # the plate fills the frame, the crop's grey margin included in none of the cuts
        assert x1 - x0 >= 0.95 * 320 and y1 - y0 >= 0.9 * 320
        assert img[16:-16, 16:-16].mean() > 235
