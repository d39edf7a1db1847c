"""Exports trained checkpoints to the model files the engine loads.

    python tools/export_models.py --det CKPT --rec CKPT --out python/zentrova_anpr/models [--real DIR]

Writes detector_320p_fp32.onnx and detector_640p_fp32.onnx (same weights, fixed square input,
rows 1 × N × 5; a checkpoint from tools/calibrate_detector.py carries the shift of its
score, one from tools/detector_canvas.py the view of its input shrunk into a grey square, one
from tools/fit_confidence.py the temperature of its logits), recognizer_fp32.onnx with
recognizer_fp32.json, and recognizer_int8.onnx
with recognizer_int8.json: onnxruntime's dynamic int8 quantisation of those matrix products of
the fp32 network that change the fewest readings, measured on the plate crops of the real
training sources in DIR (tools/realdata.py; the validation sources are never read). For a reader
of a round run with --keep-fit-out, `--int8-on fit` measures them on the fit tenth instead, cut
at the labelled boxes and at the detectors' boxes (--det-boxes): plates it never trained on.
With --det-boxes, the training crops are cut at the detectors' boxes too.
Fewer crops let more readings flip under the same floor, so it is not always the better choice
(tools/README.md).
"""
from __future__ import annotations

import argparse
import json
import os
import re
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nets import DetectorExport, load_detector, load_recognizer  # noqa: E402
from platesynth import charset as cs  # noqa: E402

REC_H, REC_W, REC_T = 48, 160, 16
# the share of the training crops on which int8 must still read what fp32 reads
INT8_FLOOR = 0.993


def _export(module, example, path, in_name, out_name, dynamic_batch):
    kw = dict(input_names=[in_name], output_names=[out_name], opset_version=17, do_constant_folding=True)
    if dynamic_batch:
        kw["dynamic_axes"] = {in_name: {0: "n"}, out_name: {0: "n"}}
    torch.onnx.export(module, (example,), path, dynamo=False, **kw)


def export_detector(ckpt, out_dir):
    state = torch.load(ckpt, map_location="cpu")
    net = load_detector(state["model"])
    net.eval()
    for size in (320, 640):
        # the 640 network also reads its input at half size (tools/detector_scales.py)
        fine = state.get("fine_shift") if size == 640 else None
        # both also read their input shrunk into a grey square (tools/detector_canvas.py)
        m = DetectorExport(net, size, state.get("score_shift", 0.0), fine, state.get("canvas")).eval()
        _export(m, torch.zeros(1, 3, size, size), os.path.join(out_dir, f"detector_{size}p_fp32.onnx"),
                "images", "rows", False)


def _weight_products(path):
    """Names of the matrix products with a constant weight, in graph order (the products of
    two activations, inside attention, have nothing to quantise ahead of time)."""
    import onnx

    m = onnx.load(path)
    consts = {i.name for i in m.graph.initializer}
    return [n.name for n in m.graph.node if n.op_type in ("MatMul", "Gemm") and n.input[1] in consts]


def _quantize(fp32, int8, products, keep):
    """Dynamic int8 of the products in `keep`: int8 weights with one scale per output channel,
    activations quantised per run. The rest stay float."""
    from onnxruntime.quantization import QuantType, quantize_dynamic

    # the quantiser turns a Gemm into a MatMul named after it before it looks at the exclusions
    skip = [x for i, n in enumerate(products) if i not in keep for x in (n, n + "_MatMul")]
    quantize_dynamic(fp32, int8, weight_type=QuantType.QInt8, op_types_to_quantize=["MatMul", "Gemm"],
                     per_channel=True, nodes_to_exclude=skip)


def _readings(path, x):
    """Greedy token sequences (up to the end token) of the crops x, as the engine decodes them."""
    import onnxruntime as ort

    so = ort.SessionOptions()
    so.intra_op_num_threads = 2
    s = ort.InferenceSession(path, so, providers=["CPUExecutionProvider"])
    idx = np.concatenate([s.run(None, {"images": x[i:i + 256]})[0].argmax(-1) for i in range(0, len(x), 256)])
    out = []
    for r in idx.tolist():
        out.append(tuple(r[:r.index(cs.EOS)] if cs.EOS in r else r))
    return out


def _agreement(path, x, ref):
    return float(np.mean([a == b for a, b in zip(_readings(path, x), ref)]))


def quantized_products(path):
    """Names of the fp32 products that an int8 file of this exporter holds in int8."""
    import onnx

    names = [n.name for n in onnx.load(path).graph.node if n.op_type in ("MatMulInteger", "DynamicQuantizeMatMul")]
    return [re.sub(r"(_MatMul)?_quant$", "", n) for n in names]


def int8_like(fp32, int8, x, like, floor=INT8_FLOOR):
    """Quantises the products that the int8 file `like` (a reader of the same shape) holds in
    int8, instead of choosing them again one by one; int8 must still agree with fp32 on `floor`
    of the crops x. Returns [(product, agreement)]."""
    products = _weight_products(fp32)
    names = set(quantized_products(like))
    keep = [i for i, n in enumerate(products) if n in names]
    if len(keep) != len(names):
        raise SystemExit(f"{like}: quantises products this reader does not have")
    _quantize(fp32, int8, products, keep)
    ag = _agreement(int8, x, _readings(fp32, x))
    if ag < floor:
        raise SystemExit(f"int8 as in {like} agrees with fp32 on {ag:.2%} of the crops, under {floor:.2%}")
    return [(products[i], ag) for i in keep]


def choose_int8(fp32, int8, x, floor=INT8_FLOOR):
    """Quantises the products whose int8 form changes the fewest readings of the crops x, one at
    a time from the least sensitive, while int8 still agrees with fp32 on `floor` of them.
    Each product alone flips a few near-tied readings and the flips add up, so quantising them
    all loses about two points of agreement. Returns [(product, agreement)] of the kept ones."""
    products = _weight_products(fp32)
    ref = _readings(fp32, x)
    alone = []
    for i in range(len(products)):
        _quantize(fp32, int8, products, [i])
        alone.append((1.0 - _agreement(int8, x, ref), i))
    keep, kept = [], []
    for _, i in sorted(alone):
        _quantize(fp32, int8, products, keep + [i])
        ag = _agreement(int8, x, ref)
        if ag < floor:
            break
        keep.append(i)
        kept.append((products[i], ag))
    _quantize(fp32, int8, products, keep)
    return kept


def fix_reshapes(path):
    """Gives every Reshape whose target the graph computes from tensor shapes a constant target,
    with -1 for the one dimension that follows the batch: the same tensors, without the chains
    of Shape, Gather, Unsqueeze and Concat that dominate the run time of a graph this small."""
    import onnx
    import onnxruntime as ort
    from onnx import numpy_helper

    m = onnx.load(path)
    fixed_names = {i.name for i in m.graph.initializer}
    fixed_names |= {o for n in m.graph.node if n.op_type == "Constant" for o in n.output}
    targets = sorted({n.input[1] for n in m.graph.node if n.op_type == "Reshape" and n.input[1] not in fixed_names})
    probe = onnx.load(path)
    for t in targets:
        probe.graph.output.append(onnx.helper.make_tensor_value_info(t, onnx.TensorProto.INT64, None))
    so = ort.SessionOptions()
    so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    s = ort.InferenceSession(probe.SerializeToString(), so, providers=["CPUExecutionProvider"])
    rng = np.random.default_rng(0)
    runs = [s.run(targets, {"images": rng.random((b, 3, REC_H, REC_W), dtype=np.float32)}) for b in (1, 2, 5)]
    const = {}
    for k, t in enumerate(targets):
        vs = [r[k] for r in runs]
        if any(v.shape != vs[0].shape or -1 in v.tolist() for v in vs):
            continue
        moving = [i for i in range(len(vs[0])) if len({int(v[i]) for v in vs}) > 1]
        if len(moving) > 1:
            continue
        c = vs[0].astype(np.int64)
        if moving:
            c[moving[0]] = -1
        const[t] = c
    for n in m.graph.node:
        if n.op_type == "Reshape" and n.input[1] in const:
            name = n.input[1] + "_fixed"
            if name not in fixed_names:
                m.graph.initializer.append(numpy_helper.from_array(const[n.input[1]], name))
                fixed_names.add(name)
            n.input[1] = name
    while True:  # drop what no longer feeds anything
        used = {i for n in m.graph.node for i in n.input} | {o.name for o in m.graph.output}
        dead = [n for n in m.graph.node if not any(o in used for o in n.output)]
        if not dead:
            break
        for n in dead:
            m.graph.node.remove(n)
    used = {i for n in m.graph.node for i in n.input}
    keep = [i for i in m.graph.initializer if i.name in used]
    del m.graph.initializer[:]
    m.graph.initializer.extend(keep)
    onnx.save(m, path)


def training_crops(real, det_boxes=None):
    """The plate crops of the training sources (never the validation ones), cut at their
    labelled boxes (and, with `det_boxes`, also at their detector boxes) and resized to the
    recogniser input as the engine does it."""
    import realdata
    from PIL import Image

    cuts = realdata.plate_cuts(real, part="train")
    if det_boxes:
        cuts += realdata.plate_cuts(real, part="train", det_boxes=det_boxes)
    return np.stack([np.asarray(Image.fromarray(c).resize((REC_W, REC_H), Image.BILINEAR), np.float32) / 255.0
                     for _, c in cuts]).transpose(0, 3, 1, 2).copy()


def int8_crops(real, on="train", det_boxes=None):
    if on == "fit":
        from fit_confidence import fit_crops

        return fit_crops(real, det_boxes)[0], "fit-tenth crops"
    return training_crops(real, det_boxes), "training crops" + (" and detector cuts" if det_boxes else "")


def export_recognizer(ckpt, out_dir, real, int8_on="train", det_boxes=None, int8_floor=INT8_FLOOR, like=None):
    # a checkpoint from tools/fit_confidence.py (or tools/ensemble_recognizer.py) carries the
    # temperature its logits are divided by; it is folded into the network
    net = load_recognizer(torch.load(ckpt, map_location="cpu"), len(cs.VOCAB), REC_T)
    fp32 = os.path.join(out_dir, "recognizer_fp32.onnx")
    _export(net, torch.zeros(2, 3, REC_H, REC_W), fp32, "images", "logits", True)
    int8 = os.path.join(out_dir, "recognizer_int8.onnx")
    # Only the matrix products (decoder, attention, classifier) are candidates: as ConvInteger
    # the convolutions ran three times slower here and moved the reads away from fp32.
    x, what = int8_crops(real, int8_on, det_boxes)
    chosen = int8_like(fp32, int8, x, like, int8_floor) if like else choose_int8(fp32, int8, x, int8_floor)
    for name, ag in chosen:
        print(f"int8: {name} (agreement on {len(x)} {what} {ag:.2%})")
    fix_reshapes(int8)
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
    ap.add_argument("--real", help="real plate photos; the int8 recogniser is chosen on the crops of its "
                    "training sources (default ../shared/data/real beside the repository)")
    ap.add_argument("--int8-on", choices=("train", "fit"), default="train",
                    help="crops the int8 products are chosen on: the training sources, or the fit tenth "
                    "(a reader of a round run with --keep-fit-out)")
    ap.add_argument("--det-boxes", default=None,
                    help="tools/detector_boxes.py output: the crops int8 is chosen on are also cut at "
                    "these detector boxes")
    ap.add_argument("--int8-floor", type=float, default=INT8_FLOOR,
                    help="share of those crops on which int8 must still read what fp32 reads; on plates "
                    "a round never trained on, int8 agrees about half a point less often than on its "
                    "training crops")
    ap.add_argument("--int8-like", default=None,
                    help="an int8 reader file of the same shape (the shipped one): quantise the products "
                    "it quantises instead of choosing them again, if int8 still meets --int8-floor")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    if a.det:
        export_detector(a.det, a.out)
    if a.rec:
        export_recognizer(a.rec, a.out, a.real, a.int8_on, a.det_boxes, a.int8_floor, a.int8_like)
    for n in sorted(os.listdir(a.out)):
        if n.endswith((".onnx", ".json")):
            print(n, os.path.getsize(os.path.join(a.out, n)))


if __name__ == "__main__":
    main()
