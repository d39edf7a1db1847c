"""Contract-only detector networks built with `onnx` at test time (never real models).

Every network takes the detector's input, float32 1 x 3 x S x S, and returns candidate rows of
cx, cy, w, h, score as its first output.
"""
from __future__ import annotations

import os

import numpy as np
import onnx
import onnxruntime
from onnx import TensorProto, helper, numpy_helper

_OPSET = [helper.make_opsetid("", 17)]


def _model(nodes, inputs, outputs, initializers=()):
    graph = helper.make_graph(nodes, "detector", inputs, outputs, list(initializers))
    model = helper.make_model(graph, opset_imports=_OPSET)
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model.SerializeToString()


def _input(size):
    return helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, size, size])


def constant_rows(rows, size=320, batched=True):
    """Returns `rows` (N x 5 or more columns) whatever the image, as 1 x N x C or N x C.

    The rows are added to 0 * mean(input), so the input is really consumed by the graph.
    """
    rows = np.asarray(rows, dtype=np.float32).reshape(len(rows), -1)
    shape = [1, *rows.shape] if batched else list(rows.shape)
    const = numpy_helper.from_array(rows.reshape(shape), "rows")
    zero = numpy_helper.from_array(np.zeros((), np.float32), "zero")
    nodes = [
        helper.make_node("ReduceMean", ["images"], ["mean"], keepdims=0),
        helper.make_node("Mul", ["mean", "zero"], ["nothing"]),
        helper.make_node("Add", ["rows", "nothing"], ["output"]),
    ]
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, shape)
    return _model(nodes, [_input(size)], [out], [const, zero])


def channel_means(size=320):
    """One row (mean red, mean green, mean blue, 0.5, 1.0): shows what reached the network."""
    nodes = [
        helper.make_node("ReduceMean", ["images"], ["m"], axes=[2, 3], keepdims=0),
        helper.make_node("Concat", ["m", "tail"], ["row"], axis=1),
    ]
    tail = numpy_helper.from_array(np.array([[0.5, 1.0]], np.float32), "tail")
    # ReduceMean takes its axes as an input from opset 18 on; opset 17 keeps the attribute.
    out = helper.make_tensor_value_info("row", TensorProto.FLOAT, [1, 5])
    return _model(nodes, [_input(size)], [out], [tail])


def conv_net(size=640, width=24, seed=0):
    """A small convolutional detector of realistic cost with random weights, for benchmarks.

    Five stride-2 stages of two 3x3 convolutions; 1x1 heads on the stride 8, 16 and 32 maps
    give (S/8)^2 + (S/16)^2 + (S/32)^2 rows (8400 at 640), squashed by a sigmoid. The score
    channel starts low, as in a trained detector, so only a few rows pass the threshold.
    """
    rng = np.random.default_rng(seed)
    inits, nodes, heads = [], [], []
    x, cin = "images", 3
    for stage in range(5):
        cout = width * (2 ** min(stage, 3))
        for k in range(2):
            name = f"s{stage}c{k}"
            w = rng.normal(0, np.sqrt(2.0 / (9 * cin)), (cout, cin, 3, 3)).astype(np.float32)
            inits += [numpy_helper.from_array(w, name + "_w"),
                      numpy_helper.from_array(np.zeros(cout, np.float32), name + "_b")]
            nodes.append(helper.make_node(
                "Conv", [x, name + "_w", name + "_b"], [name], kernel_shape=[3, 3],
                pads=[1, 1, 1, 1], strides=[2, 2] if k == 0 else [1, 1]))
            nodes.append(helper.make_node("Relu", [name], [name + "_r"]))
            x, cin = name + "_r", cout
        if stage >= 2:
            h = f"head{stage}"
            hw = rng.normal(0, 0.02, (5, cin, 1, 1)).astype(np.float32)
            hb = np.array([0, 0, -2, -2, -4], np.float32)
            inits += [numpy_helper.from_array(hw, h + "_w"), numpy_helper.from_array(hb, h + "_b"),
                      numpy_helper.from_array(np.array([1, 5, -1], np.int64), h + "_shape")]
            nodes += [
                helper.make_node("Conv", [x, h + "_w", h + "_b"], [h], kernel_shape=[1, 1]),
                helper.make_node("Reshape", [h, h + "_shape"], [h + "_flat"]),
            ]
            heads.append(h + "_flat")
    rows = sum((size // s) ** 2 for s in (8, 16, 32))
    nodes += [
        helper.make_node("Concat", heads, ["all"], axis=2),
        helper.make_node("Sigmoid", ["all"], ["sig"]),
        helper.make_node("Transpose", ["sig"], ["output"], perm=[0, 2, 1]),
    ]
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, rows, 5])
    return _model(nodes, [_input(size)], [out], inits)


def write_models(folder, net320: bytes, net640: bytes | None = None) -> str:
    """Writes the two detector files of the model store's naming into `folder`."""
    os.makedirs(folder, exist_ok=True)
    for name, data in (("320p_fp32", net320), ("640p_fp32", net640 if net640 else net320)):
        with open(os.path.join(folder, f"detector_{name}.onnx"), "wb") as f:
            f.write(data)
    return str(folder)


PLATE_ROW = [0.5, 0.5, 0.1, 0.05, 0.9]


class DetectorStore:
    """Stands in for the module's `model_source`: serves the contract networks by name and
    records every request. `data` replaces the answer (bytes, None, or an exception to raise).
    """

    _MISSING = object()

    def __init__(self, rows=(PLATE_ROW,), data=_MISSING):
        self.rows = [list(r) for r in rows]
        self.data = data
        self.calls = []

    def load_detector_model(self, model_filename):
        self.calls.append(model_filename)
        if self.data is not self._MISSING:
            if isinstance(self.data, BaseException):
                raise self.data
            return self.data
        size = 320 if str(model_filename).startswith("320p") else 640
        return constant_rows(self.rows, size)


# Kept before any test replaces onnxruntime.InferenceSession with ProviderSession.
_RealSession = onnxruntime.InferenceSession


class ProviderSession:
    """An ONNX Runtime session that reports the providers a GPU machine would run, while the
    work is done by a real CPU session. Instances record how they were created.
    """

    created = []
    offered = ["CPUExecutionProvider"]  # providers that would really start on this "machine"

    def __init__(self, model, providers=None, **kwargs):
        self.providers_requested = list(providers or [])
        ProviderSession.created.append(self)
        self._real = _RealSession(model, providers=["CPUExecutionProvider"])

    def get_providers(self):
        active = [p for p in self.providers_requested if p in self.offered]
        return active or ["CPUExecutionProvider"]

    def get_inputs(self):
        return self._real.get_inputs()

    def get_outputs(self):
        return self._real.get_outputs()

    def run(self, output_names, feed):
        return self._real.run(output_names, feed)
