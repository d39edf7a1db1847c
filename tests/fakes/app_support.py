"""Stand-ins for the application tests: the test configuration, a fake recognition step, fake
networks for the state, and contract-only model files that make the real engine read one
plate."""
from __future__ import annotations

import io
import threading
import time

import numpy as np
from PIL import Image


def make_config(**overrides):
    """The default configuration with the health monitor off, sections updated from
    `overrides` (a None value removes the section)."""
    from zentrova_anpr.zentrova_anpr_server_config import load_config

    config = load_config()
    config["health"]["enabled"] = False
    for section, values in overrides.items():
        if values is None:
            config.pop(section, None)
        else:
            config.setdefault(section, {}).update(values)
    return config


def jpeg(size=(320, 240), color=(120, 130, 140)) -> bytes:
    buf = io.BytesIO()
    Image.new("RGB", size, color).save(buf, "JPEG")
    return buf.getvalue()


def plate(text="AB123", conf=97.5, box=(10, 20, 110, 60), det=91, **extra):
    return {"ocr": text, "ocr_conf": conf, "ltrb": list(box), "ltrb_conf": det, **extra}


def result(plates=(), detection_id=7, **extra):
    out = {"detection_id": detection_id, "results": list(plates), "processing_sec": 0.1234,
           "detector_sec": 0.05, "ocr_sec": 0.0456, "watchlist_hits": [], "image_paths": {}}
    out.update(extra)
    return out


class FakeProcess:
    """Replaces process_image: records each call (with its thread) and answers from `answer`,
    a result mapping, an exception to raise, or a function of the image bytes."""

    def __init__(self, answer=None, delay=0.0):
        self.answer = answer if answer is not None else result([plate()])
        self.delay = delay
        self.calls = []
        self.threads = []
        self._lock = threading.Lock()

    def __call__(self, image_bytes, client_ip="unknown", region=None, use_mmc=0, store=True,
                 source=None):
        with self._lock:
            self.calls.append((image_bytes, client_ip, region, use_mmc, store, source))
            self.threads.append(threading.current_thread().name)
        if self.delay:
            time.sleep(self.delay(image_bytes) if callable(self.delay) else self.delay)
        answer = self.answer
        if callable(answer) and not isinstance(answer, type):
            answer = answer(image_bytes)
        if isinstance(answer, BaseException):
            raise answer
        return answer


class FakeOcr:
    """A recogniser with the region surface the server reads."""

    def __init__(self, regions=("de", "kr"), region="univ"):
        self._regions = list(regions)
        self.current_region = region
        self.calls = []

    @property
    def available_regions(self):
        return sorted(self._regions) + ["univ"]

    def set_region(self, region):
        self.calls.append(region)
        if not isinstance(region, str):
            raise TypeError("region must be text")
        key = region.strip().lower()
        if key == "boom":
            raise ValueError("broken region table")
        self.current_region = key if key in self._regions else "univ"


class FakeDetector:
    active_backend = "cpu"


def install_fake_models(srv, monkeypatch, fail=False, loads=None):
    """Replaces init_models: it installs FakeDetector/FakeOcr (or fails) and counts calls.
    `loads` may be a list of booleans, one per call, to fail some loads."""
    calls = []

    def init_models(config):
        calls.append(dict(config["models"]))
        ok = loads.pop(0) if loads else not fail
        if not ok:
            srv.add_log("Failed to load models: no such model", "error")
            return False
        srv.state.detector = FakeDetector()
        srv.state.ocr = FakeOcr()
        srv.state.default_region = config["models"].get("region", "univ")
        return True

    monkeypatch.setattr(srv, "init_models", init_models)
    return calls


# ---------------------------------------------------------------- contract-only model files

VOCAB = ["<p>", "<s>", "<u>", "</s>"]


def write_plate_models(folder, text="AB123", box=(0.5, 0.5, 0.25, 0.12, 0.9)):
    """Model files under the store's names: the detector always finds one plate at `box`
    (centre x, centre y, width, height, score as fractions) and the recogniser always reads
    `text`. Needs the `onnx` package."""
    from fakes import onnx_detector, onnx_recognizer

    vocab = VOCAB + sorted(set(text))
    onnx_detector.write_models(folder, onnx_detector.constant_rows([list(box)], 320),
                               onnx_detector.constant_rows([list(box)], 640))
    steps = [vocab.index(c) for c in text] + [vocab.index("</s>")]
    logits = onnx_recognizer.one_hot_logits(steps, len(vocab))
    config = onnx_recognizer.make_config(vocab, {}, max_seq_length=len(steps))
    onnx_recognizer.write_models(folder, onnx_recognizer.constant_network(logits), config)
    return str(folder)


def plate_scene(size=(1280, 720)) -> bytes:
    """A JPEG scene with one light plate-like rectangle in the middle."""
    w, h = size
    arr = np.full((h, w, 3), 90, np.uint8)
    arr[int(h * 0.44):int(h * 0.56), int(w * 0.4):int(w * 0.6)] = 235
    buf = io.BytesIO()
    Image.fromarray(arr).save(buf, "JPEG", quality=90)
    return buf.getvalue()
