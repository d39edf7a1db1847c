"""Recogniser hot path: native preprocessing and decoding of a batch of 8 plate crops, against
the same steps written with Pillow and NumPy, and against the session run they surround.

Targets: native preprocessing and decoding each at least 5x faster than the array code, and
together under 10% of the session run. Uses the shipped fp32 recogniser when it exists, else a
contract-shaped convolutional network of comparable cost with random weights.

    python bench/engine_recognizer.py [--quick]
"""
from __future__ import annotations

import json
import os
import time

import numpy as np
from PIL import Image

import _benchlib
from fakes.onnx_recognizer import RecordingSource, make_config, realistic_network, reference_decode
from zentrova_anpr import zentrova_anpr_r_v17 as rv17

BATCH = 8


def model_files():
    models = _benchlib.model_dir()
    net, cfg = models / "recognizer_fp32.onnx", models / "recognizer_fp32.json"
    if net.is_file() and cfg.is_file():
        return "shipped recognizer_fp32", net.read_bytes(), cfg.read_bytes()
    # The shape the shipped model has (48 x 160 input, 228 classes), with random weights.
    vocab = ["<p>", "<s>", "<u>", "</s>"] + [chr(c) for c in range(0x21, 0x21 + 224)]
    config = make_config(vocab, {"eude": list(range(4, 40)), "kr": list(range(4, 60))},
                         input_size=(48, 160), max_seq_length=20)
    net = realistic_network(len(vocab), (48, 160))
    return ("contract network (3 conv stages, 48 x 160 input, 228 classes, 20 steps)", net,
            json.dumps(config).encode())


def reference_preprocess(crops, height, width):
    out = np.zeros((len(crops), 3, height, width), dtype=np.float32)
    for i, c in enumerate(crops):
        a = np.array(Image.fromarray(c).resize((width, height), Image.BILINEAR))
        out[i] = (a[..., ::-1].astype(np.float32) / 255.0).transpose(2, 0, 1)
    return out


def main():
    args = _benchlib.parser(__doc__).parse_args()
    rounds = 2 if args.quick else 100
    label, net, cfg = model_files()
    rv17.model_source = RecordingSource(net, cfg)
    os.environ.pop("ZENTROVA_VERBOSE", None)
    config = json.loads(cfg)
    vocab = config["vocab"]
    region = "univ"
    ocr = rv17.zv_anpr_ocr_v17("fp32", region, "cpu")
    height, width = config["input_size"]
    allowed = list(range(len(vocab)))

    rng = np.random.default_rng(0)
    crops = [rng.integers(0, 256, (int(rng.integers(28, 90)), int(rng.integers(90, 280)), 3),
                         dtype=np.uint8) for _ in range(BATCH)]

    batch = ocr._preprocess_batch(crops)
    assert np.array_equal(batch, reference_preprocess(crops, height, width))
    output = np.asarray(ocr._run_inference(batch), dtype=np.float32)
    # Random weights read noise: give the scores a plate-like shape (a few characters, then the
    # end id) so that decoding walks a realistic number of steps.
    steps = output.shape[1]
    scores = output.copy()
    scores[:, min(7, steps - 1):, 3] += 50.0

    class Cached(type(ocr)):
        def _preprocess_batch(self, images):
            return batch

        def _run_inference(self, b):
            return scores

    cached = Cached("fp32", region, "cpu")
    expected = [reference_decode(s, allowed, vocab) for s in scores]
    assert cached.predict(crops) == expected

    # The stages are timed in turn within each round, so that all of them see the same load
    # on the machine; the figures are medians over the rounds.
    stages = {
        "pre_native": lambda: ocr._preprocess_batch(crops),
        "pre_ref": lambda: reference_preprocess(crops, height, width),
        "dec_native": lambda: cached.predict(crops),
        "dec_ref": lambda: [reference_decode(s, allowed, vocab) for s in scores],
        "run": lambda: ocr._run_inference(batch),
        "predict": lambda: ocr.predict(crops),
    }
    times = {name: [] for name in stages}
    for fn in stages.values():
        fn()
    for _ in range(rounds):
        for name, fn in stages.items():
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)
    med = {name: float(np.median(v)) for name, v in times.items()}
    t_pre_native, t_pre_ref = med["pre_native"], med["pre_ref"]
    t_dec_native, t_dec_ref = med["dec_native"], med["dec_ref"]
    t_run, t_predict = med["run"], med["predict"]

    native = t_pre_native + t_dec_native
    print(_benchlib.machine_line())
    print(f"network: {label}; batch {BATCH} crops -> {batch.shape}, output {output.shape}")
    for name, mine, ref in (("preprocessing", t_pre_native, t_pre_ref),
                            ("decoding", t_dec_native, t_dec_ref)):
        print(f"{name:14} native {mine * 1e6:8.1f} us   array code {ref * 1e6:8.1f} us   "
              f"speed-up {ref / mine:5.1f}x (target >= 5x)")
    ref = t_pre_ref + t_dec_ref
    print(f"{'both':14} native {native * 1e6:8.1f} us   array code {ref * 1e6:8.1f} us   "
          f"speed-up {ref / native:5.1f}x (target >= 5x)")
    print(f"session run    {t_run * 1e6:8.1f} us;  predict total {t_predict * 1e6:8.1f} us")
    print(f"preprocessing + decoding = {native / t_run * 100:.1f}% of the session run "
          "(target < 10%)")


if __name__ == "__main__":
    main()
