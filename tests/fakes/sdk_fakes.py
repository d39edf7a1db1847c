"""Plain-Python stand-ins for the objects the SDK pipeline is handed: a detector, recognisers
(one plate per call, or a batch of cut-outs per call) and a vehicle-attribute client."""
from __future__ import annotations

import time

import numpy as np


class FakeDetector:
    """Answers every call with the given detector records; remembers what it was given."""

    def __init__(self, records=()):
        self.records = list(records)
        self.calls = []

    def detector(self, image):
        self.calls.append(image)
        return [dict(r) for r in self.records]


def plate(bbox, score=0.9, key="bbox"):
    """One detector record."""
    return {key: list(bbox), "score": score, "class": "license_plate"}


class FakeRecognizer:
    """Reads one image object per call. `reader(array)` gives the reading; by default the text
    is the crop's first pixel as hex and the confidence the crop's width, which lets tests see
    which crop a record came from."""

    def __init__(self, reader=None, delay=0.0):
        self.reader = reader or (lambda a: (a[0, 0].tobytes().hex(), a.shape[1]))
        self.delay = delay
        self.inputs = []

    def predict(self, image):
        self.inputs.append(image)
        if self.delay:
            time.sleep(self.delay)
        return self.reader(np.asarray(image))


class FakeOcrV14Batch:
    """A batch recogniser (its class name carries "v14"): one call with a list of cut-outs."""

    def __init__(self, readings=None):
        self.readings = readings
        self.inputs = []

    def predict(self, images):
        self.inputs.append(images)
        if self.readings is not None:
            return list(self.readings)
        return [(a[0, 0].tobytes().hex(), a.shape[1]) for a in images]


class FakeMMCClient:
    """Vehicle-attribute client: returns `reply` (or what `reply(image, plates)` returns), or
    raises `error`."""

    def __init__(self, reply=None, error=None):
        self.reply = reply if reply is not None else {"results": []}
        self.error = error
        self.calls = []

    def enrich(self, image, plates, *rest, **kwargs):
        self.calls.append((image, plates, rest, kwargs))
        if self.error is not None:
            raise self.error
        return self.reply(image, plates) if callable(self.reply) else self.reply


def attributes(**overrides):
    """A complete attribute record (the 14 per-plate keys) with overrides."""
    item = {
        "mmc_make": "Volvo",
        "mmc_make_conf": 0.8,
        "mmc_model": "V70",
        "mmc_model_conf": 0.7,
        "mmc_color": "blue",
        "mmc_color_conf": 0.9,
        "mmc_type": "car",
        "mmc_type_conf": 0.95,
        "mmc_plate": "",
        "mmc_plate_conf": 0.0,
        "mmc_plate_nation": "SE",
        "mmc_plate_nation_conf": 0.6,
        "mmc_vehicle_side": "front",
        "mmc_vehicle_side_conf": 0.85,
    }
    item.update(overrides)
    return item
