"""Contract-only recogniser networks, built at test time with the `onnx` package.

Each network takes the recogniser's input (N x 3 x H x W float32, dynamic N) and returns
N x T x C float32 scores. They read nothing: they only honour the shapes the engine relies
on (or, for `channel_means_network`, a trivial function of the input). `realistic_network`
has the weight of a small real recogniser, for benchmarks.
"""
from __future__ import annotations

import json
import os
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
LOW = -1.0e4  # a logit whose exponential is exactly zero after the soft-max shift

__all__ = [
    "LOW",
    "constant_network",
    "channel_means_network",
    "realistic_network",
    "one_hot_logits",
    "make_config",
    "write_models",
    "RecordingSource",
]


def _model(nodes, inits, input_size, name):
    h, w = input_size
    graph = helper.make_graph(
        nodes,
        name,
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, ["N", 3, h, w])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", None, None])],
        initializer=inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model.SerializeToString()


def constant_network(logits, input_size=(32, 96)) -> bytes:
    """Returns the same T x C `logits` for every crop of the batch (N x T x C)."""
    logits = np.asarray(logits, dtype=np.float32)
    assert logits.ndim == 2
    inits = [
        numpy_helper.from_array(logits[None], "table"),
        numpy_helper.from_array(np.zeros((), np.float32), "zero"),
        numpy_helper.from_array(np.array([-1, 1, 1], np.int64), "shape"),
    ]
    nodes = [
        # 0 * mean(input) ties the output's batch axis to the input's.
        helper.make_node("ReduceMean", ["images"], ["m"], axes=[1, 2, 3], keepdims=1),
        helper.make_node("Mul", ["m", "zero"], ["z"]),
        helper.make_node("Reshape", ["z", "shape"], ["z3"]),
        helper.make_node("Add", ["z3", "table"], ["logits"]),
    ]
    return _model(nodes, inits, input_size, "constant_recognizer")


def channel_means_network(weights, input_size=(32, 96)) -> bytes:
    """One step whose C scores are `weights` (3 x C) applied to the R, G, B means of a crop."""
    weights = np.asarray(weights, dtype=np.float32)
    inits = [
        numpy_helper.from_array(weights, "w"),
        numpy_helper.from_array(np.array([-1, 3], np.int64), "flat"),
        numpy_helper.from_array(np.array([1], np.int64), "axis1"),
    ]
    nodes = [
        helper.make_node("ReduceMean", ["images"], ["m"], axes=[2, 3], keepdims=0),
        helper.make_node("Reshape", ["m", "flat"], ["m2"]),
        helper.make_node("MatMul", ["m2", "w"], ["s"]),
        helper.make_node("Unsqueeze", ["s", "axis1"], ["logits"]),
    ]
    return _model(nodes, inits, input_size, "channel_recognizer")


def realistic_network(classes, input_size=(32, 128), seed=0) -> bytes:
    """A small convolutional recogniser with random weights: three conv/pool stages, one
    step per remaining column (width / 8), a linear layer to `classes` scores."""
    rng = np.random.default_rng(seed)
    h, w = input_size
    chans = [3, 32, 64, 128]
    inits, nodes, x = [], [], "images"
    for i in range(3):
        wt = (rng.standard_normal((chans[i + 1], chans[i], 3, 3)) * 0.1).astype(np.float32)
        inits += [numpy_helper.from_array(wt, f"cw{i}"),
                  numpy_helper.from_array(np.zeros(chans[i + 1], np.float32), f"cb{i}")]
        nodes += [
            helper.make_node("Conv", [x, f"cw{i}", f"cb{i}"], [f"c{i}"], pads=[1, 1, 1, 1]),
            helper.make_node("Relu", [f"c{i}"], [f"r{i}"]),
            helper.make_node("MaxPool", [f"r{i}"], [f"p{i}"], kernel_shape=[2, 2], strides=[2, 2]),
        ]
        x = f"p{i}"
    fc = (rng.standard_normal((chans[-1], classes)) * 0.1).astype(np.float32)
    inits.append(numpy_helper.from_array(fc, "fc"))
    nodes += [
        helper.make_node("ReduceMean", [x], ["col"], axes=[2], keepdims=0),  # N x 128 x T
        helper.make_node("Transpose", ["col"], ["seq"], perm=[0, 2, 1]),  # N x T x 128
        helper.make_node("MatMul", ["seq", "fc"], ["logits"]),
    ]
    return _model(nodes, inits, (h, w), "realistic_recognizer")


def one_hot_logits(choices, classes) -> np.ndarray:
    """T x C scores where step t certainly picks choices[t] (its probability is exactly 1)."""
    out = np.full((len(choices), classes), LOW, dtype=np.float32)
    for t, c in enumerate(choices):
        out[t, c] = 0.0
    return out


def make_config(vocab, national_mappings=None, input_size=(32, 96), max_seq_length=8,
                drop=(), **extra) -> dict:
    """An OcrModelConfig; `drop` names keys to leave out, `extra` adds or replaces keys."""
    cfg = {
        "vocab": list(vocab),
        "national_mappings": dict(national_mappings or {}),
        "mean": [0.5, 0.5, 0.5],
        "std": [0.5, 0.5, 0.5],
        "input_size": list(input_size),
        "max_seq_length": max_seq_length,
    }
    cfg.update(extra)
    for key in drop:
        cfg.pop(key, None)
    return cfg


def write_models(folder, network: bytes, config, keys=("fp32", "int8")) -> Path:
    """Writes recognizer_<key>.onnx and recognizer_<key>.json into `folder` for each key.
    `config` may be a dict (written as JSON) or raw bytes (written as they are)."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    raw = config if isinstance(config, bytes) else json.dumps(config).encode("utf-8")
    for key in keys:
        (folder / f"recognizer_{key}.onnx").write_bytes(network)
        (folder / f"recognizer_{key}.json").write_bytes(raw)
    return folder


if __name__ == "__main__":  # pragma: no cover - manual check of the builders
    import onnxruntime as ort

    for net in (constant_network(one_hot_logits([4, 5, 3], 6)),
                realistic_network(40)):
        s = ort.InferenceSession(net, providers=["CPUExecutionProvider"])
        h, w = s.get_inputs()[0].shape[2:]
        print(s.run(None, {"images": np.zeros((2, 3, h, w), np.float32)})[0].shape)
    print(os.environ.get("ZENTROVA_ANPR_MODEL_DIR", ""))


class RecordingSource:
    """A model source that serves fixed bytes (or raises) and records the keys it was asked."""

    def __init__(self, network=b"", config=b"", error=None, answer=None):
        self.network = network
        self.config = config if isinstance(config, bytes) else json.dumps(config).encode()
        self.error = error
        self.answer = answer
        self.calls = []

    def load_recogniser_model(self, model_key):
        self.calls.append(model_key)
        if self.error is not None:
            raise self.error
        if self.answer is not None:
            return self.answer
        return self.network, self.config


def reference_decode(scores, allowed, vocab):
    """The decoding steps written plainly with NumPy, one step at a time."""
    confidence = np.float32(1.0)
    tokens = []
    for step in np.asarray(scores, dtype=np.float32):
        e = np.exp(step - np.max(step))
        p = e / np.sum(e)
        m = np.zeros(p.shape[0], dtype=np.float32)
        for k in allowed:
            if k < p.shape[0]:
                m[k] = p[k]
        total = np.sum(m)
        dist = m / total if total > 0 else p
        idx = int(np.argmax(dist))
        confidence = np.float32(confidence * dist[idx])
        if idx == 3:
            break
        if idx in (0, 1, 2):
            continue
        tokens.append(idx)
    return "".join(vocab[i] for i in tokens if i < len(vocab)), int(float(confidence) * 100.0)
