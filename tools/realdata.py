"""Real plate photos and crops for the trainers, read from the shared data folder.

The folder (`--real`, default ../shared/data/real beside the repository) holds one directory
per source with `labels.jsonl` (one image per line: `plates` with `box`, `text`, ...). Nothing
of it is copied anywhere: images are read where they lie and kept in memory as small arrays.

- `RecCrops`: plate crops for the recogniser, cut from the labelled boxes with margins jittered
  like the engine's detector boxes and augmented as photos vary (angle, resolution, blur,
  exposure, JPEG); with the detector's own boxes (tools/detector_boxes.py), part of them cut
  where the engine would cut them.
- `DetScenes`: scenes for the detector, stretched to the network's square input as the engine
  stretches a photo, with their boxes.
- `CloseUps`: photos that a plate fills, for the detector: crops shown whole, and the plates of
  the training scenes cut with a small margin.

Only the training sources, and the training side of the sources split by photo, are read; the
validation sources are refused. A fixed tenth of the
training plates (by a hash of the plate text, or of the image group for scenes) is held out as
the trainers' own final check: `part="train"` leaves it out, `part="check"` gives only it.
A second tenth (`part="fit"`) is where the reader's confidence is fitted: a round that is to be
fitted trains on `part="rest"`, which leaves out both tenths.
"""
from __future__ import annotations

import hashlib
import io
import json
import os
import re

import numpy as np
from PIL import Image, ImageFilter

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_DIR = os.path.join(os.path.dirname(ROOT), "shared", "data", "real")

REC_SOURCES = ("openlpr_crops", "openlpr_mixed", "robertlucian_ro", "openimages_plates", "lprnet_ccpd_cn")
DET_SOURCES = ("robertlucian_ro", "openlpr_mixed", "openimages_plates")
VALIDATION = ("kaggle_carplate_subset", "cvlab_kr", "fastplateocr_ar", "real-br")
# sources split by photo: each image record says which side it is on
SPLIT_SOURCES = ("aryanntated_in", "chirag_mixed_web", "openimages_lp2_crops")
# of those, the ones of whole photos (the last one holds plate crops)
SPLIT_SCENE_SOURCES = ("aryanntated_in", "chirag_mixed_web")
# photos a plate fills: crops (the plate's box inside each) and scenes whose plates are cut out
CLOSEUP_CROPS = ("openlpr_crops", "openimages_lp2_crops")
CLOSEUP_SCENES = DET_SOURCES + SPLIT_SCENE_SOURCES
# augmented copies drawn per plate are weighted so the Chinese crops (one province, one layout)
# do not outnumber the Latin plates
SOURCE_WEIGHT = {"lprnet_ccpd_cn": 0.3}


def data_dir(path=None):
    return path or os.environ.get("ZENTROVA_REAL_DATA") or DEFAULT_DIR


def read_labels(folder, source):
    if source in VALIDATION:
        raise ValueError(f"{source} is a validation source and is never trained on")
    with open(os.path.join(folder, source, "labels.jsonl"), encoding="utf-8") as f:
        recs = [json.loads(line) for line in f if line.strip()]
    # the validation side of a source split by photo is never trained on either; a record that
    # names no side is taken as training only in a source that is not split
    default = "validation" if source in SPLIT_SOURCES else "train"
    return [r for r in recs if r.get("split", default) == "train"]


def _bucket(key):
    return hashlib.sha1(key.encode("utf-8")).digest()[0]


def held_out(key):
    """True for the fixed tenth of keys kept as the final check."""
    return _bucket(key) < 26


def fit_slice(key):
    """True for the second fixed tenth, kept out of a reader round whose confidence is fitted."""
    return 26 <= _bucket(key) < 52


def image_group(source, name):
    """Frames of one dash-cam video are near-copies: they share a group, so a split keeps them
    on one side."""
    if source == "robertlucian_ro":
        return source + ":" + re.sub(r"\.mp4.*$", "", os.path.basename(name))
    return source + ":" + name


PARTS = ("all", "train", "check", "fit", "rest")


def in_part(key, part):
    if part not in PARTS:
        raise ValueError(f"unknown part {part!r}: one of {', '.join(PARTS)}")
    if part == "all":
        return True
    if part == "fit":
        return fit_slice(key)
    if part == "rest":
        return not held_out(key) and not fit_slice(key)
    return (part == "check") == held_out(key)


# ---------------------------------------------------------------- recogniser crops

class RecCrops:
    """Plates with text, kept as a region around the box (up to 35% of the plate's size on
    each side) so that margins can be jittered outwards as well as inwards. With source_weights
    ({source: weight}, 1 for a source not named), a batch draws each plate of a source that many
    times as often (on top of SOURCE_WEIGHT)."""

    def __init__(self, folder=None, sources=REC_SOURCES, part="train", vocab=None, out_hw=(48, 160),
                 det_boxes=None, det_share=0.5, det_jitter=None, shear=0.0, source_weights=None):
        folder = data_dir(folder)
        self.out_h, self.out_w = out_hw
        # with shear s, half the crops lean (letters up to s of their height sideways) and slope
        # (the baseline up to s/3 of the width), as plates photographed from the side or below
        self.shear = shear
        self.regions, self.boxes, self.texts, self.weights, self.lines = [], [], [], [], []
        # the detector's own boxes of a plate (tools/detector_boxes.py), region coordinates
        self.det_boxes, self.det_share = [], det_share
        found = read_detector_boxes(det_boxes) if det_boxes else {}
        for src in sources:
            for rec in read_labels(folder, src):
                plates = [p for p in rec["plates"] if p.get("text") and p.get("box")]
                plates = [p for p in plates if vocab is None or all(c in vocab for c in p["text"])]
                plates = [p for p in plates if in_part(p["text"], part)]
                if not plates:
                    continue
                with Image.open(os.path.join(folder, src, rec["image"])) as im:
                    im = im.convert("RGB")
                    for p in plates:
                        key = (src, rec["image"], tuple(float(v) for v in p["box"]))
                        weight = SOURCE_WEIGHT.get(src, 1.0) * float((source_weights or {}).get(src, 1.0))
                        self._add(im, p, weight, found.get(key, ()))
        w = np.array(self.weights, np.float64)
        self.p = w / w.sum() if len(w) else w
        # (x, y) spread of a detector cut's edges as shares of the box; None keeps a pixel or two
        self.det_jitter = box_spread(self.boxes, self.det_boxes) if det_jitter == "spread" else det_jitter

    def _add(self, im, p, weight, det_boxes=()):
        x1, y1, x2, y2 = p["box"]
        w, h = x2 - x1, y2 - y1
        if w < 4 or h < 3:
            return
        rx1, ry1 = max(0, int(x1 - 0.35 * w)), max(0, int(y1 - 0.35 * h))
        rx2, ry2 = min(im.size[0], int(np.ceil(x2 + 0.35 * w))), min(im.size[1], int(np.ceil(y2 + 0.35 * h)))
        self.regions.append(np.asarray(im.crop((rx1, ry1, rx2, ry2))))
        self.boxes.append(np.array([x1 - rx1, y1 - ry1, x2 - rx1, y2 - ry1], np.float32))
        self.texts.append(p["text"])
        self.weights.append(weight)
        self.lines.append(p.get("lines") or 1)
        self.det_boxes.append([np.array([b[0] - rx1, b[1] - ry1, b[2] - rx1, b[3] - ry1], np.float32)
                               for b in det_boxes])

    def __len__(self):
        return len(self.texts)

    def sample(self, rng, i):
        """One augmented crop of plate i, resized to the recogniser input (H × W × 3 uint8)."""
        reg = Image.fromarray(self.regions[i])
        if self.det_boxes[i] and rng.random() < self.det_share:
            # cut where a detector cut it, give or take what one plate's cuts vary by
            x1, y1, x2, y2 = self.det_boxes[i][rng.integers(len(self.det_boxes[i]))]
            w, h = x2 - x1, y2 - y1
            if self.det_jitter is None:
                dx = rng.uniform(-0.02, 0.02, 2)
                dy = rng.uniform(-0.04, 0.04, 2)
            else:
                sx, sy = self.det_jitter
                dx = np.clip(rng.normal(0.0, sx, 2), -2.5 * sx, 2.5 * sx)
                dy = np.clip(rng.normal(0.0, sy, 2), -2.5 * sy, 2.5 * sy)
            x1, x2 = x1 - w * dx[0], x2 + w * dx[1]
            y1, y2 = y1 - h * dy[0], y2 + h * dy[1]
        else:
            x1, y1, x2, y2 = self.boxes[i]
            w, h = x2 - x1, y2 - y1
            loose = rng.random() < 0.2
            hi = 0.3 if loose else 0.1
            x1 -= w * rng.uniform(-0.05, hi)
            x2 += w * rng.uniform(-0.05, hi)
            y1 -= h * rng.uniform(-0.075, hi * 1.5)
            y2 += h * rng.uniform(-0.075, hi * 1.5)
        if self.shear and rng.random() < 0.5:
            kx, ky = rng.uniform(-self.shear, self.shear), rng.uniform(-self.shear / 3, self.shear / 3)
            cx, cy = (x1 + x2) / 2, (y1 + y2) / 2
            # about the cut's centre, filled from the photo around it; the cut grows to hold the
            # corners that moved out of it
            reg = reg.transform(reg.size, Image.AFFINE, (1.0, kx, -kx * cy, ky, 1.0, -ky * cx),
                                resample=Image.BILINEAR)
            gx, gy = abs(kx) * (y2 - y1) / 2, abs(ky) * (x2 - x1) / 2
            x1, x2, y1, y2 = x1 - gx, x2 + gx, y1 - gy, y2 + gy
        X1, Y1 = max(0, int(x1)), max(0, int(y1))
        X2, Y2 = min(reg.size[0], int(np.ceil(x2))), min(reg.size[1], int(np.ceil(y2)))
        if X2 - X1 < 4 or Y2 - Y1 < 3:
            X1, Y1, X2, Y2 = 0, 0, reg.size[0], reg.size[1]
        c = reg.crop((X1, Y1, X2, Y2))
        if rng.random() < 0.5:
            c = c.rotate(float(rng.uniform(-5, 5)), resample=Image.BILINEAR, expand=False, fillcolor=None)
        # capture resolution: down to 14 rows (28 for two-line plates) or up by half
        lo = 14 if self.lines[i] == 1 else 28
        th = int(np.clip(c.size[1] * np.exp(rng.uniform(np.log(0.3), np.log(1.5))), lo, 160))
        if th != c.size[1]:
            c = c.resize((max(8, int(c.size[0] * th / c.size[1])), th),
                         Image.BILINEAR if rng.random() < 0.5 else Image.BOX)
        if rng.random() < 0.4:
            c = c.filter(ImageFilter.GaussianBlur(float(rng.uniform(0.3, 1.2))))
        a = np.asarray(c, np.float32)
        a = (a - 128.0) * rng.uniform(0.6, 1.4) + 128.0 + rng.uniform(-40, 40)
        if rng.random() < 0.1:  # light-on-dark seen as dark-on-light and back
            a = 255.0 - a
        c = Image.fromarray(np.clip(a, 0, 255).astype(np.uint8))
        if rng.random() < 0.4:
            buf = io.BytesIO()
            c.save(buf, "JPEG", quality=int(rng.integers(25, 90)))
            c = Image.open(io.BytesIO(buf.getvalue())).convert("RGB")
        return np.asarray(c.resize((self.out_w, self.out_h), Image.BILINEAR), np.uint8)

    def plain(self, i, box=None):
        """Plate i cut at its labelled box (or at `box`, region coordinates such as one of
        `det_boxes[i]`), without augmentation (for checks)."""
        if box is None:
            x1, y1, x2, y2 = self.boxes[i]
            c = Image.fromarray(self.regions[i]).crop((int(x1), int(y1), int(np.ceil(x2)), int(np.ceil(y2))))
            return np.asarray(c)
        # a detector box may reach past the kept region: cut what lies inside, as the engine does
        reg = self.regions[i]
        X1, Y1 = max(0, int(box[0])), max(0, int(box[1]))
        X2, Y2 = min(reg.shape[1], int(np.ceil(box[2]))), min(reg.shape[0], int(np.ceil(box[3])))
        return np.ascontiguousarray(reg[Y1:Y2, X1:X2])

    def batch(self, rng, n):
        """(images, texts) of n augmented crops drawn with replacement by source weight."""
        idx = rng.choice(len(self), size=n, p=self.p)
        return np.stack([self.sample(rng, i) for i in idx]), [self.texts[i] for i in idx]


def read_detector_boxes(path):
    """{(source, image, labelled box): [detector boxes]} from tools/detector_boxes.py's file."""
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                r = json.loads(line)
                key = (r["source"], r["image"], tuple(float(v) for v in r["label"]))
                out.setdefault(key, []).append(r["box"])
    return out


def box_spread(labels, det_boxes):
    """(x, y): how far the edges of one plate's detector boxes lie from their mean, as the
    standard deviation of shares of the labelled width and height, pooled over the plates that
    have two boxes or more (sizes and detectors)."""
    dev = []
    for (x1, y1, x2, y2), boxes in zip(labels, det_boxes):
        if len(boxes) < 2:
            continue
        b = np.asarray(boxes, np.float64)
        n = len(b)
        d = (b - b.mean(0)) / np.array([x2 - x1, y2 - y1, x2 - x1, y2 - y1])
        dev.append(d * np.sqrt(n / (n - 1)))
    if not dev:
        raise ValueError("no plate has two detector boxes: the spread needs boxes of several sizes or detectors")
    d = np.concatenate(dev)
    return float(np.sqrt((d[:, [0, 2]] ** 2).mean())), float(np.sqrt((d[:, [1, 3]] ** 2).mean()))


def plate_cuts(folder=None, sources=REC_SOURCES, part="train", det_boxes=None):
    """Every boxed plate of the sources cut at its labelled box, with or without text, as
    [(source, H × W × 3 uint8)]: readings to compare two forms of the recogniser on, where no
    text is needed. With `det_boxes` (tools/detector_boxes.py's file), each plate is cut at each
    of its detector boxes instead, as the engine cuts them."""
    folder = data_dir(folder)
    found = read_detector_boxes(det_boxes) if det_boxes else None
    out = []
    for src in sources:
        for rec in read_labels(folder, src):
            plates = [p for p in rec["plates"] if p.get("box")]
            # the same split as the trainers': plates by their text, the rest by their image
            plates = [p for p in plates if in_part(p.get("text") or image_group(src, rec["image"]), part)]
            if found is not None:
                boxes = [found.get((src, rec["image"], tuple(float(v) for v in p["box"])), []) for p in plates]
            else:
                boxes = [[p["box"]] for p in plates]
            if not any(boxes):
                continue
            with Image.open(os.path.join(folder, src, rec["image"])) as im:
                img = np.asarray(im.convert("RGB"))
            for b in (b for bs in boxes for b in bs):
                if found is not None:  # a detector box may reach past the image: what lies inside
                    x1, y1 = max(0, int(b[0])), max(0, int(b[1]))
                    x2, y2 = min(img.shape[1], int(np.ceil(b[2]))), min(img.shape[0], int(np.ceil(b[3])))
                else:
                    x1, y1, x2, y2 = (int(v) for v in b)
                    x1, y1 = max(0, x1), max(0, y1)
                c = img[y1:y2, x1:x2]
                if c.shape[0] >= 3 and c.shape[1] >= 4:
                    out.append((src, np.ascontiguousarray(c)))
    return out


# ---------------------------------------------------------------- detector scenes

class DetScenes:
    """Scenes stretched to size × size with their boxes (pixels of the stretched image); with
    size None, the photos as they are. With hires, each scene is also kept stretched to
    hires × hires (a sharper copy for close-ups at a larger input size). With source_weights
    ({source: weight}, 1 for a source not named), a batch draws each scene of a source that
    many times as often."""

    def __init__(self, folder=None, sources=DET_SOURCES, part="train", size=320, hires=None, negatives=None,
                 source_weights=None):
        folder = data_dir(folder)
        self.images, self.boxes, self.hires, self.negatives, weights = [], [], [], [], []
        negatives = negatives or {}
        for src in sources:
            for rec in read_labels(folder, src):
                if not in_part(image_group(src, rec["image"]), part):
                    continue
                b = [p["box"] for p in rec["plates"] if p.get("box")]
                if not b:
                    continue
                with Image.open(os.path.join(folder, src, rec["image"])) as im:
                    if size is None:  # the photo as it is
                        sx = sy = 1.0
                        self.images.append(np.asarray(im.convert("RGB")))
                    else:
                        sx, sy = size / im.size[0], size / im.size[1]
                        rgb = im.convert("RGB")
                        self.images.append(np.asarray(rgb.resize((size, size), Image.BILINEAR)))
                        if hires:
                            self.hires.append(np.asarray(rgb.resize((hires, hires), Image.BILINEAR)))
                scale = np.array([sx, sy, sx, sy], np.float32)
                self.boxes.append(np.array(b, np.float32).reshape(-1, 4) * scale)
                neg = negatives.get((src, rec["image"]), [])
                self.negatives.append(np.array(neg, np.float32).reshape(-1, 4) * scale)
                weights.append(float((source_weights or {}).get(src, 1.0)))
        self.p = np.array(weights) / sum(weights) if source_weights and weights else None

    def __len__(self):
        return len(self.images)

    def batch(self, rng, n, hires=False, negatives=False):
        """(images, boxes) of n scenes drawn with replacement; with hires, also the list of their
        sharper copies (None where none are kept); with negatives, then the list of their
        known non-plate boxes, in the same pixels as the boxes."""
        idx = rng.integers(len(self), size=n) if self.p is None else rng.choice(len(self), size=n, p=self.p)
        out = np.stack([self.images[i] for i in idx]), [self.boxes[i] for i in idx]
        if hires:
            out += ([self.hires[i] if self.hires else None for i in idx],)
        if negatives:
            out += ([self.negatives[i] for i in idx],)
        return out


def closeup(img, box, crop_source):
    """The photo a plate fills: a crop source's image as it is, or the plate cut from its scene
    with 15 % of its width on each side and 30 % of its height above and below (as crops are
    cut); with the plate's box in that photo's pixels."""
    if crop_source:
        return img, list(box)
    x1, y1, x2, y2 = box
    w, h = x2 - x1, y2 - y1
    X1, Y1 = max(0, int(x1 - 0.15 * w)), max(0, int(y1 - 0.3 * h))
    X2 = min(img.shape[1], int(np.ceil(x2 + 0.15 * w)))
    Y2 = min(img.shape[0], int(np.ceil(y2 + 0.3 * h)))
    return np.ascontiguousarray(img[Y1:Y2, X1:X2]), [x1 - X1, y1 - Y1, x2 - X1, y2 - Y1]


def plate_cut(img, box):
    """The pixels inside a box (x1, y1, x2, y2), cut as the reader is given them."""
    x1, y1, x2, y2 = (int(v) for v in box)
    return np.ascontiguousarray(img[max(0, y1):y2, max(0, x1):x2])


class CloseUps:
    """Photos in which one plate fills most of the frame, as gate cameras, crops from another
    system and phone photos of a plate give them: the crop sources' images shown whole, and the
    plates of the training scenes cut with a margin of 0 to 40 % of the plate's width on the
    left and right and 0 to 100 % of its height above and below (each side drawn apart). A
    sample is stretched to the network's square input as the engine stretches a photo; its
    boxes are every labelled plate mostly inside it. Half the samples are crops, half scene cuts
    (`crop_share`). Plates with no text count too: the detector needs only their boxes.
    A share of the samples (`tight`) is cut at the plate's own edges (margins of at most
    `TIGHT` of its size): crops from another system often hold the plate and nothing else,
    and a margin drawn from 0 to 40 % rarely comes that close."""

    # the widest margins drawn, as shares of the plate's width (sides) and height (top, bottom)
    SIDE, TOP = 0.4, 1.0
    TIGHT = 0.02

    def __init__(self, folder=None, crops=CLOSEUP_CROPS, scenes=CLOSEUP_SCENES, part="train", crop_share=0.5,
                 max_side=640, tight=0.0):
        folder = data_dir(folder)
        self.crop_share = crop_share
        self.tight = tight
        self.crops, self.crop_boxes = [], []
        for src in crops:
            for rec in read_labels(folder, src):
                if not in_part(image_group(src, rec["image"]), part) or not rec["plates"]:
                    continue
                with Image.open(os.path.join(folder, src, rec["image"])) as im:
                    img = np.asarray(im.convert("RGB"))
                h, w = img.shape[:2]
                b = [p["box"] or [0, 0, w, h] for p in rec["plates"]]
                self.crops.append(img)
                self.crop_boxes.append(np.array(b, np.float32).reshape(-1, 4))
        # scene plates: the region of the widest cut, with the plate's box and its neighbours'
        self.regions, self.region_boxes, self.targets = [], [], []
        for src in scenes:
            for rec in read_labels(folder, src):
                if not in_part(image_group(src, rec["image"]), part):
                    continue
                b = np.array([p["box"] for p in rec["plates"] if p.get("box")], np.float32).reshape(-1, 4)
                b = b[(b[:, 2] - b[:, 0] >= 16) & (b[:, 3] - b[:, 1] >= 6)]
                if not len(b):
                    continue
                with Image.open(os.path.join(folder, src, rec["image"])) as im:
                    im = im.convert("RGB")
                    for t in range(len(b)):
                        self._add_region(im, b, t, max_side)
        if not self.crops and not self.regions:
            raise ValueError("no close-ups: neither crops nor scene plates in the training sources")

    def _add_region(self, im, boxes, t, max_side):
        x1, y1, x2, y2 = boxes[t]
        w, h = x2 - x1, y2 - y1
        rx1, ry1 = max(0, int(x1 - self.SIDE * w)), max(0, int(y1 - self.TOP * h))
        rx2 = min(im.size[0], int(np.ceil(x2 + self.SIDE * w)))
        ry2 = min(im.size[1], int(np.ceil(y2 + self.TOP * h)))
        reg = im.crop((rx1, ry1, rx2, ry2))
        k = min(1.0, max_side / max(reg.size))  # a plate larger than the network's input needs no more pixels
        if k < 1.0:
            reg = reg.resize((max(1, round(reg.size[0] * k)), max(1, round(reg.size[1] * k))), Image.BILINEAR)
        off = np.array([rx1, ry1, rx1, ry1], np.float32)
        self.regions.append(np.asarray(reg))
        self.region_boxes.append((boxes - off) * k)
        self.targets.append(t)

    def __len__(self):
        return len(self.crops) + len(self.regions)

    def sample(self, rng, size):
        """One close-up stretched to size × size (uint8) and its boxes in those pixels."""
        tight = self.tight > 0 and rng.random() < self.tight
        if self.regions and (not self.crops or rng.random() >= self.crop_share):
            i = int(rng.integers(len(self.regions)))
            img, boxes = self._cut(rng, self.regions[i], self.region_boxes[i], self.targets[i], tight)
        else:
            i = int(rng.integers(len(self.crops)))
            img, boxes = self.crops[i], self.crop_boxes[i]
            if tight and len(boxes) == 1:
                img, boxes = self._cut(rng, img, boxes, 0, True)
        sy, sx = size / img.shape[0], size / img.shape[1]
        out = np.asarray(Image.fromarray(np.ascontiguousarray(img)).resize((size, size), Image.BILINEAR))
        boxes = boxes * np.array([sx, sy, sx, sy], np.float32)
        # plates cut by the frame: kept (clipped) when most of each lies inside
        keep = []
        for b in boxes:
            c = np.clip(b, 0, size)
            area = (b[2] - b[0]) * (b[3] - b[1])
            if area > 0 and (c[2] - c[0]) * (c[3] - c[1]) >= 0.6 * area:
                keep.append(c)
        return out, np.array(keep, np.float32).reshape(-1, 4)

    def _cut(self, rng, img, boxes, t, tight):
        """img cut around its plate t with margins drawn for each side apart, and the boxes
        moved into the cut."""
        x1, y1, x2, y2 = boxes[t]
        w, h = x2 - x1, y2 - y1
        side, top = (self.TIGHT, self.TIGHT) if tight else (self.SIDE, self.TOP)
        mx, my = rng.uniform(0, side, 2) * w, rng.uniform(0, top, 2) * h
        cx1, cy1 = max(0, int(x1 - mx[0])), max(0, int(y1 - my[0]))
        cx2 = min(img.shape[1], int(np.ceil(x2 + mx[1])))
        cy2 = min(img.shape[0], int(np.ceil(y2 + my[1])))
        return img[cy1:cy2, cx1:cx2], boxes - np.array([cx1, cy1, cx1, cy1], np.float32)

    def batch(self, rng, n, size):
        """(images, boxes) of n close-ups at size × size."""
        drawn = [self.sample(rng, size) for _ in range(n)]
        return np.stack([d[0] for d in drawn]), [d[1] for d in drawn]


def read_negatives(path, sources=DET_SOURCES, max_conf=30, max_score=None):
    """Known non-plate boxes of the training scenes from a tools/stray_boxes.py file:
    {(source, image): [box, ...]} of the strays of `sources` read with `ocr_conf` under
    max_conf (a stray read with confidence may well be a plate nobody boxed) and, given
    max_score, scored by the detector under it (so may a box the detector was sure of)."""
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            r = json.loads(line)
            if r["source"] in VALIDATION:
                raise ValueError(f"{r['source']} is a validation source and is never trained on")
            unsure = max_score is None or r["score"] < max_score
            if r["source"] in sources and r["ocr_conf"] < max_conf and unsure:
                out.setdefault((r["source"], r["image"]), []).append(r["box"])
    return out
