"""Detector speed: preprocessing, session run and decoding for a 1920x1080 frame, at 320 and 640.

Compares the native preprocessing with the literal library path (Pillow fromarray + BILINEAR
resize, then NumPy channel flip, /255, transpose). Targets: the native preprocessing is at
least 2x faster than the library path, and preprocessing plus decoding take under 10% of the
session run.

The session runs the trained model of the installed package when it is there, else a
contract-shaped convolutional network of realistic cost built here with `onnx` (random
weights; never saved as a model).

    python bench/engine_detector.py [--quick]
"""
from __future__ import annotations

import os
import statistics
import sys
import time

import numpy as np
from PIL import Image

import _benchlib
import zentrova_anpr.zentrova_anpr_d_v17 as m


class _Store:
    def __init__(self, data):
        self.data = data

    def load_detector_model(self, name):
        return self.data


def _network(size):
    real = _benchlib.model_dir() / f"detector_{size}p_fp32.onnx"
    if real.is_file():
        return real.read_bytes(), f"trained model {real.name}"
    from fakes.onnx_detector import conv_net

    return conv_net(size), "contract-shaped conv net (random weights, 3 heads)"


def reference_preprocess(frame, size):
    img = Image.fromarray(frame).resize((size, size), Image.BILINEAR)
    arr = np.array(img)[:, :, ::-1].copy()
    arr = arr.astype(np.float32) / 255.0
    arr = arr.transpose(2, 0, 1)
    return np.expand_dims(arr, 0).astype(np.float32)


def timed_rounds(stages, rounds):
    """Median milliseconds of each stage, the stages run in turn every round, so that a change
    of machine load between stages does not bias their ratios."""
    for fn in stages.values():
        fn()
    samples = {name: [] for name in stages}
    for _ in range(rounds):
        for name, fn in stages.items():
            t0 = time.perf_counter()
            fn()
            samples[name].append(time.perf_counter() - t0)
    return {name: statistics.median(v) * 1e3 for name, v in samples.items()}


def with_candidates(outputs):
    """The session output with three plates of three overlapping candidate rows each, as a
    trained network gives them; every other row stays below the threshold."""
    out = np.array(outputs, copy=True)
    rows = out.reshape(-1, out.shape[-1])
    for i, (cx, cy) in enumerate([(0.3, 0.6), (0.5, 0.5), (0.8, 0.7)]):
        for j, shift in enumerate((-0.002, 0.0, 0.002)):
            rows[i * 97 + j * 13] = [cx + shift, cy, 0.08, 0.04, 0.6 + 0.1 * j]
    return out


def frame_1080p():
    # A photo-like frame: smooth gradients with noise (content does not change the cost).
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0:1080, 0:1920]
    base = ((x // 4 + y // 3) % 256).astype(np.int16)
    noise = rng.integers(-20, 21, (1080, 1920, 3), dtype=np.int16)
    return np.clip(base[..., None] + noise, 0, 255).astype(np.uint8)


def main():
    args = _benchlib.parser(__doc__).parse_args()
    rounds = 2 if args.quick else 40
    os.environ.pop("ZENTROVA_VERBOSE", None)
    frame = frame_1080p()
    ok = True
    print(f"frame 1920x1080x3, {_benchlib.machine_line()}; medians of interleaved runs")
    for size in (320, 640):
        data, what = _network(size)
        m.model_source = _Store(data)
        det = m.zv_anpr_detector_v17(f"{size}p_fp32", "cpu")
        tensor = det._preprocess(frame)
        outputs = det._run_inference(tensor)
        ref = reference_preprocess(frame, size)
        diff = float(np.abs(tensor - ref).max()) * 255

        decoded = with_candidates(outputs)
        t = timed_rounds({
            "pre": lambda: det._preprocess(frame),
            "ref": lambda: reference_preprocess(frame, size),
            "run": lambda: det._run_inference(tensor),
            "dec": lambda: det._postprocess(decoded, (1080, 1920)),
        }, rounds)
        pre, ref_t, run, dec = t["pre"], t["ref"], t["run"], t["dec"]
        kept = len(det._postprocess(decoded, (1080, 1920)))
        rows = outputs.shape[-2]

        speedup = ref_t / pre
        share = (pre + dec) / run
        print(f"\n== {size}x{size}: {what}")
        print(f"  session output     {rows} rows; decoded with 9 candidates over the threshold, "
              f"{kept} plates kept")
        print(f"  preprocessing      {pre:8.3f} ms   (library path {ref_t:.3f} ms; "
              f"max difference {diff:.0f}/255)")
        print(f"  session run        {run:8.3f} ms")
        print(f"  decoding           {dec:8.3f} ms")
        print(f"  preprocessing speed-up vs library path: {speedup:.2f}x (target >= 2x) "
              f"{'PASS' if speedup >= 2 else 'FAIL'}")
        print(f"  (preprocessing + decoding) / session run: {share * 100:.1f}% (target < 10%) "
              f"{'PASS' if share < 0.10 else 'FAIL'}")
        ok &= speedup >= 2 and share < 0.10
    print("\nall targets met" if ok else "\nsome targets missed (see above; figures depend on the "
          "machine's free cores)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
