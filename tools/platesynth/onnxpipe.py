"""The engine's detection and reading path on ONNX Runtime, for the tools and the benchmark.

Mirrors what the engine does: the image is stretched to the detector's square input, rows at
or above 0.25 are kept and suppressed at IoU 0.5, boxes are cut with truncated coordinates,
crops are resized bilinearly to the recogniser input and decoded greedily until token 3.
Images here are RGB arrays.
"""
from __future__ import annotations

import json
import os

import numpy as np
import onnxruntime as ort
from PIL import Image

def _session(path):
    so = ort.SessionOptions()
    so.intra_op_num_threads = 1
    so.inter_op_num_threads = 1
    so.log_severity_level = 3
    return ort.InferenceSession(path, so, providers=["CPUExecutionProvider"])


def _nms(boxes, scores, thr):
    order = np.argsort(-scores, kind="stable")
    keep = []
    while order.size:
        i = order[0]
        keep.append(i)
        xx1 = np.maximum(boxes[i, 0], boxes[order[1:], 0])
        yy1 = np.maximum(boxes[i, 1], boxes[order[1:], 1])
        xx2 = np.minimum(boxes[i, 2], boxes[order[1:], 2])
        yy2 = np.minimum(boxes[i, 3], boxes[order[1:], 3])
        inter = np.clip(xx2 - xx1, 0, None) * np.clip(yy2 - yy1, 0, None)
        a = (boxes[i, 2] - boxes[i, 0]) * (boxes[i, 3] - boxes[i, 1])
        b = (boxes[order[1:], 2] - boxes[order[1:], 0]) * (boxes[order[1:], 3] - boxes[order[1:], 1])
        iou = inter / np.maximum(a + b - inter, 1e-9)
        order = order[1:][iou <= thr]
    return keep


class OnnxDetector:
    def __init__(self, model_dir, size):
        self.size = size
        self.sess = _session(os.path.join(model_dir, f"detector_{size}p_fp32.onnx"))

    def __call__(self, rgb, conf=0.25):
        h, w = rgb.shape[:2]
        x = np.asarray(Image.fromarray(rgb).resize((self.size, self.size), Image.BILINEAR), np.float32) / 255.0
        x = x.transpose(2, 0, 1)[None].copy()
        rows = self.sess.run(None, {self.sess.get_inputs()[0].name: x})[0].reshape(-1, 5)
        rows = rows[rows[:, 4] >= conf]
        if not len(rows):
            return np.zeros((0, 4), np.float32), np.zeros(0, np.float32)
        b = np.stack([(rows[:, 0] - rows[:, 2] / 2) * w, (rows[:, 1] - rows[:, 3] / 2) * h,
                      (rows[:, 0] + rows[:, 2] / 2) * w, (rows[:, 1] + rows[:, 3] / 2) * h], 1)
        b[:, [0, 2]] = b[:, [0, 2]].clip(0, w)
        b[:, [1, 3]] = b[:, [1, 3]].clip(0, h)
        ok = (b[:, 2] > b[:, 0]) & (b[:, 3] > b[:, 1])
        b, s = b[ok], rows[ok, 4]
        k = _nms(b, s, 0.5)
        return b[k], s[k]


class OnnxRecognizer:
    def __init__(self, model_dir, key):
        self.sess = _session(os.path.join(model_dir, f"recognizer_{key}.onnx"))
        with open(os.path.join(model_dir, f"recognizer_{key}.json"), encoding="utf-8") as f:
            self.cfg = json.load(f)
        self.h, self.w = self.cfg["input_size"]
        self.vocab = self.cfg["vocab"]

    def logits(self, crops):
        x = np.stack([np.asarray(Image.fromarray(c).resize((self.w, self.h), Image.BILINEAR), np.float32) / 255.0
                      for c in crops]).transpose(0, 3, 1, 2).copy()
        return self.sess.run(None, {self.sess.get_inputs()[0].name: x})[0]

    def read(self, crops):
        out = []
        for l in self.logits(crops):
            text = []
            for step in l:
                i = int(np.argmax(step))
                if i == 3:
                    break
                if i > 3:
                    text.append(self.vocab[i])
            out.append("".join(text))
        return out


class OnnxPipeline:
    def __init__(self, model_dir, size, key="fp32"):
        self.det = OnnxDetector(model_dir, size)
        self.rec = OnnxRecognizer(model_dir, key)

    def __call__(self, rgb):
        b, _ = self.det(rgb)
        boxes, crops = [], []
        for x1, y1, x2, y2 in b.astype(np.int64):
            c = rgb[y1:y2, x1:x2]
            if c.size:
                boxes.append([x1, y1, x2, y2])
                crops.append(np.ascontiguousarray(c))
        texts = self.rec.read(crops) if crops else []
        return np.array(boxes, np.float32).reshape(-1, 4), texts
