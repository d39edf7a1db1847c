"""Console reading speed: `zv-anpr read <folder>` against the same loop through the SDK.

Both run as fresh processes over the same folder of images (copies of the bundled sample
scene), so each pays what a user pays: interpreter start, package import, model load and the
per-image work. The SDK loop builds one detector and one recogniser and calls
`zentrova_anpr_from_image_file` for every file; the console program must not do more than
that. Each round runs both, one after the other, and which one goes first alternates, so a change
of machine load biases neither.

Target: the console program takes at most 10% longer than the SDK loop over 50 images.

    python bench/cli_read.py            # 50 images, 6 rounds
    python bench/cli_read.py --quick    # 5 images, 1 round: a check that it runs
"""
from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

try:
    import resource
except ImportError:  # Windows: wall time only
    resource = None

ROOT = Path(__file__).resolve().parents[1]
SAMPLE = ROOT / "samples" / "sample_scene.jpg"
TARGET = 0.10

SDK_LOOP = """
import sys
from pathlib import Path
from zentrova_anpr import zentrova_anpr_from_image_file, zv_anpr_detector_v17, zv_anpr_ocr_v17
detector = zv_anpr_detector_v17("640p_fp32", backend="cpu")
recognizer = zv_anpr_ocr_v17("fp32", "univ", backend="cpu")
plates = 0
for path in sorted(Path(sys.argv[1]).iterdir()):
    output = zentrova_anpr_from_image_file(detector, recognizer, str(path))
    plates += len(output.get("results", []))
print(plates)
"""


def _package_env():
    """The environment for the children: the source tree's package when it is built there,
    else whatever package the interpreter has installed."""
    env = dict(os.environ)
    source = ROOT / "python"
    if any((source / "zentrova_anpr").glob("zentrova_anpr_cli*.so")) or any(
        (source / "zentrova_anpr").glob("zentrova_anpr_cli*.pyd")
    ):
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(source), env.get("PYTHONPATH")]))
    return env


def _check_imports(env):
    """Fail loudly when the console program or the engine cannot be imported."""
    probe = subprocess.run(
        [sys.executable, "-c",
         "import zentrova_anpr.zentrova_anpr_cli, zentrova_anpr;"
         "zentrova_anpr.zv_anpr_detector_v17; zentrova_anpr.zv_anpr_ocr_v17;"
         "print(zentrova_anpr.__file__)"],
        capture_output=True, text=True, env=env,
    )
    if probe.returncode != 0:
        sys.exit("cli_read bench: cannot import the zentrova_anpr package and its engine "
                 "(build it, or install it into this interpreter):\n" + probe.stderr.strip())
    return probe.stdout.strip()


def _cpu_of_children():
    if resource is None:
        return float("nan")
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def _timed(argv, env, cwd):
    """(wall seconds, CPU seconds of the child, its standard output)."""
    cpu0, t0 = _cpu_of_children(), time.perf_counter()
    done = subprocess.run(argv, capture_output=True, text=True, env=env, cwd=cwd)
    elapsed, cpu = time.perf_counter() - t0, _cpu_of_children() - cpu0
    if done.returncode != 0:
        sys.exit(f"cli_read bench: {' '.join(argv[:4])} ... failed ({done.returncode}):\n"
                 + done.stderr.strip())
    return elapsed, cpu, done.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="5 images, 1 round")
    opts = parser.parse_args()
    count, rounds = (5, 1) if opts.quick else (50, 6)

    env = _package_env()
    package = _check_imports(env)
    with tempfile.TemporaryDirectory(prefix="zv-bench-cli-") as tmp:
        folder = Path(tmp) / "images"
        folder.mkdir()
        for i in range(count):
            shutil.copyfile(SAMPLE, folder / f"scene_{i:03d}.jpg")

        cli_argv = [sys.executable, "-m", "zentrova_anpr", "read", str(folder)]
        sdk_argv = [sys.executable, "-c", SDK_LOOP, str(folder)]
        cli_times, sdk_times, cli_cpu, sdk_cpu = [], [], [], []
        for n in range(rounds):
            # Which one goes first alternates, so that neither always meets the other's wake.
            if n % 2 == 0:
                sdk_s, sdk_c, sdk_out = _timed(sdk_argv, env, tmp)
                cli_s, cli_c, cli_out = _timed(cli_argv, env, tmp)
            else:
                cli_s, cli_c, cli_out = _timed(cli_argv, env, tmp)
                sdk_s, sdk_c, sdk_out = _timed(sdk_argv, env, tmp)
            sdk_times.append(sdk_s)
            cli_times.append(cli_s)
            sdk_cpu.append(sdk_c)
            cli_cpu.append(cli_c)

    sdk_plates = int(sdk_out.strip())
    cli_plates = int(cli_out.strip().splitlines()[-1].split()[1])
    if cli_plates != sdk_plates:
        sys.exit(f"cli_read bench: the CLI kept {cli_plates} plates, the SDK loop found "
                 f"{sdk_plates}; the runs do not read the same")

    sdk_med, cli_med = statistics.median(sdk_times), statistics.median(cli_times)
    # Each round's two runs follow each other, so their ratio cancels most of the drift of a
    # shared machine's load; the median of those ratios is the figure judged.
    ratios = [c / s for c, s in zip(cli_times, sdk_times)]
    overhead = statistics.median(ratios) - 1
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    print(f"package {package}")
    print(f"{count} images ({SAMPLE.name} copies), {rounds} round(s), {os.cpu_count()} CPUs "
          f"(load average {load:.1f}); whole processes, medians of the rounds")
    print(f"  SDK loop         {sdk_med:8.3f} s   ({sdk_med / count * 1e3:7.1f} ms per image)")
    print(f"  zv-anpr read     {cli_med:8.3f} s   ({cli_med / count * 1e3:7.1f} ms per image)")
    print(f"  CPU time (user + system), medians: SDK loop {statistics.median(sdk_cpu):.2f} s, "
          f"zv-anpr read {statistics.median(cli_cpu):.2f} s")
    print(f"  rounds (SDK / CLI, s): "
          + ", ".join(f"{s:.2f}/{c:.2f}" for s, c in zip(sdk_times, cli_times)))
    print(f"  CLI over SDK, median of the rounds' ratios: {overhead * 100:+.1f}% "
          f"(target <= {TARGET * 100:.0f}%) "
          f"{'OK' if overhead <= TARGET else 'MISSED'}")
    print(f"  spread of the rounds' ratios: {min(ratios) - 1:+.0%} to {max(ratios) - 1:+.0%} "
          "(a wide spread means a busy machine: the figure is only as good as that)")
    if opts.quick:
        print("  (quick mode: too few images and rounds for the ratio to carry weight)")


if __name__ == "__main__":
    main()
