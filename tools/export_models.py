"""Exports trained checkpoints to the model files the engine loads.

    python tools/export_models.py --det CKPT --rec CKPT --out python/zentrova_anpr/models

Writes detector_320p_fp32.onnx and detector_640p_fp32.onnx (same weights, fixed square input,
rows 1 × N × 5), recognizer_fp32.onnx with recognizer_fp32.json, and recognizer_int8.onnx
(onnxruntime's dynamic quantisation of the fp32 network) with recognizer_int8.json.
"""
from __future__ import annotations

import argparse
import json
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nets import Detector, DetectorExport, Recognizer  # noqa: E402
from platesynth import charset as cs  # noqa: E402

REC_H, REC_W, REC_T = 48, 160, 16


def _export(module, example, path, in_name, out_name, dynamic_batch):
    kw = dict(input_names=[in_name], output_names=[out_name], opset_version=17, do_constant_folding=True)
    if dynamic_batch:
        kw["dynamic_axes"] = {in_name: {0: "n"}, out_name: {0: "n"}}
    torch.onnx.export(module, (example,), path, dynamo=False, **kw)


def export_detector(ckpt, out_dir):
    net = Detector()
    net.load_state_dict(torch.load(ckpt, map_location="cpu")["model"])
    net.eval()
    for size in (320, 640):
        m = DetectorExport(net, size).eval()
        _export(m, torch.zeros(1, 3, size, size), os.path.join(out_dir, f"detector_{size}p_fp32.onnx"),
                "images", "rows", False)


def export_recognizer(ckpt, out_dir):
    from onnxruntime.quantization import QuantType, quantize_dynamic

    net = Recognizer(len(cs.VOCAB), steps=REC_T)
    net.load_state_dict(torch.load(ckpt, map_location="cpu")["model"])
    net.eval()
    fp32 = os.path.join(out_dir, "recognizer_fp32.onnx")
    _export(net, torch.zeros(2, 3, REC_H, REC_W), fp32, "images", "logits", True)
    int8 = os.path.join(out_dir, "recognizer_int8.onnx")
    # The matrix products (decoder, attention, classifier) take int8 weights, one scale per
    # output channel (closer to fp32 than one scale per matrix). Convolutions stay float: as
    # ConvInteger they ran three times slower here and moved the reads away from fp32.
    quantize_dynamic(fp32, int8, weight_type=QuantType.QInt8, op_types_to_quantize=["MatMul", "Gemm"],
                     per_channel=True)
    cfg = cs.model_config((REC_H, REC_W), REC_T)
    for key in ("fp32", "int8"):
        with open(os.path.join(out_dir, f"recognizer_{key}.json"), "w", encoding="utf-8") as f:
            json.dump(cfg, f, ensure_ascii=False, separators=(",", ":"))
            f.write("\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--det")
    ap.add_argument("--rec")
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    if a.det:
        export_detector(a.det, a.out)
    if a.rec:
        export_recognizer(a.rec, a.out)
    for n in sorted(os.listdir(a.out)):
        if n.endswith((".onnx", ".json")):
            print(n, os.path.getsize(os.path.join(a.out, n)))


if __name__ == "__main__":
    main()
