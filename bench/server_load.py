"""Load test of the HTTP server on loopback.

Starts `python -m zentrova_anpr.server` on 127.0.0.1 with a fresh home folder, then runs 1, 4
and 8 concurrent clients, each posting the same 1280x720 JPEG with one plate to /api/anpr in
a loop for --seconds (30 by default). Prints images per second, p50 and p99 latency, failures
and the server's peak resident memory per step, and the ratio of 4 clients to 1 client, whose
target is at least 3 on a machine with at least 4 cores, with no failed request.

Models: the trained ones in python/zentrova_anpr/models when they are there (or the folder in
ZENTROVA_ANPR_MODEL_DIR); otherwise stand-ins of realistic cost with random weights (a
convolutional detector and recogniser built with `onnx`), so the figures still show how the
server spreads work over cores.

    python bench/server_load.py [--seconds 30] [--clients 1 4 8] [--models auto|synthetic]
"""
from __future__ import annotations

import argparse
import io
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "tests"))

import httpx  # noqa: E402


def scene_jpeg() -> bytes:
    """1280x720 street-like frame with one light plate with dark characters."""
    rng = np.random.default_rng(7)
    img = rng.integers(60, 110, (720, 1280, 3), dtype=np.uint8)
    y0, y1, x0, x1 = 400, 460, 560, 780
    img[y0:y1, x0:x1] = 235
    for i in range(7):  # characters
        cx = x0 + 14 + i * 29
        img[y0 + 12:y1 - 12, cx:cx + 14] = 30
    buf = io.BytesIO()
    Image.fromarray(img).save(buf, "JPEG", quality=90)
    return buf.getvalue()


def trained_models_dir():
    folder = os.environ.get("ZENTROVA_ANPR_MODEL_DIR") or os.path.join(
        ROOT, "python", "zentrova_anpr", "models")
    need = ["detector_640p_fp32.onnx", "recognizer_fp32.onnx", "recognizer_fp32.json"]
    if all(os.path.isfile(os.path.join(folder, n)) for n in need):
        return folder
    return None


def synthetic_models(folder):
    from fakes import onnx_detector, onnx_recognizer

    vocab = ["<p>", "<s>", "<u>", "</s>"] + list("0123456789ABCDEFGHJKLMNPRSTUVWXYZ")
    onnx_detector.write_models(folder, onnx_detector.conv_net(320), onnx_detector.conv_net(640))
    config = onnx_recognizer.make_config(vocab, {}, input_size=(32, 128), max_seq_length=16)
    onnx_recognizer.write_models(
        folder, onnx_recognizer.realistic_network(len(vocab), input_size=(32, 128)), config)
    return folder


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def peak_rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return float("nan")


def cpu_seconds(pid):
    """User plus system CPU time of the process (all its threads) so far."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return float("nan")


def start_server(models, home, **env_extra):
    port = free_port()
    env = dict(os.environ, ZENTROVA_ANPR_HOME=home, ZENTROVA_ANPR_STARTED_BY="bench",
               PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "python"),
                                           os.environ.get("PYTHONPATH", "")]), **env_extra)
    if models:
        env["ZENTROVA_ANPR_MODEL_DIR"] = models
    log = open(os.path.join(home, "server-output.log"), "wb")
    proc = subprocess.Popen([sys.executable, "-m", "zentrova_anpr.server", "--host", "127.0.0.1",
                             "--port", str(port)], env=env, stdout=log, stderr=subprocess.STDOUT)
    base = f"http://127.0.0.1:{port}"
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        try:
            health = httpx.get(base + "/api/health?pretty=false", timeout=2).json()
            if health.get("models_loaded"):
                return proc, base, health
        except (httpx.HTTPError, ValueError):
            pass
        if proc.poll() is not None:
            break
        time.sleep(0.3)
    proc.kill()
    raise SystemExit("the server did not start; see " + log.name)


def run_clients(base, image, clients, seconds):
    latencies, failures, plates = [], [0], [0]
    lock = threading.Lock()
    stop_at = time.monotonic() + seconds

    def client():
        with httpx.Client(base_url=base, timeout=60) as c:
            while time.monotonic() < stop_at:
                t0 = time.perf_counter()
                try:
                    r = c.post("/api/anpr", params={"pretty": "false", "source": "bench"},
                               files={"image": ("scene.jpg", image, "image/jpeg")})
                    ok = r.status_code == 200 and r.json().get("success") is True
                    found = len(r.json().get("results", [])) if ok else 0
                except httpx.HTTPError:
                    ok, found = False, 0
                dt = time.perf_counter() - t0
                with lock:
                    if ok:
                        latencies.append(dt)
                        plates[0] += found
                    else:
                        failures[0] += 1

    threads = [threading.Thread(target=client) for _ in range(clients)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    return latencies, failures[0], plates[0], elapsed


def percentile(values, q):
    if not values:
        return float("nan")
    values = sorted(values)
    k = min(len(values) - 1, max(0, int(round(q / 100.0 * (len(values) - 1)))))
    return values[k]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--clients", type=int, nargs="+", default=[1, 4, 8])
    ap.add_argument("--models", choices=["auto", "synthetic"], default="auto")
    args = ap.parse_args()

    image = scene_jpeg()
    with tempfile.TemporaryDirectory(prefix="zv-load-") as tmp:
        models = trained_models_dir() if args.models == "auto" else None
        kind = "trained"
        if models is None:
            models = synthetic_models(os.path.join(tmp, "models"))
            kind = "synthetic stand-ins of realistic cost (random weights)"
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        proc, base, health = start_server(models, home)
        cores = os.cpu_count() or 1
        print(f"server {base}  version {health['version']}  workers {health['threads']}  "
              f"cores {cores}  models: {kind}")
        print(f"image 1280x720 JPEG, {len(image)} bytes; {args.seconds:g} s per step")
        try:
            # One request first, so lazily loaded parts are warm before timing.
            httpx.post(base + "/api/anpr", files={"image": ("w.jpg", image)}, timeout=60)
            rates = {}
            print(f"{'clients':>7} {'images/s':>9} {'p50 ms':>8} {'p99 ms':>8} {'failed':>7} "
                  f"{'plates/img':>10} {'peak MB':>8} {'server cores':>12}")
            for n in args.clients:
                cpu0 = cpu_seconds(proc.pid)
                lat, failed, plates, elapsed = run_clients(base, image, n, args.seconds)
                busy = (cpu_seconds(proc.pid) - cpu0) / elapsed
                rate = len(lat) / elapsed
                rates[n] = (rate, failed)
                per_image = plates / len(lat) if lat else 0.0
                print(f"{n:>7} {rate:>9.2f} {percentile(lat, 50) * 1000:>8.1f} "
                      f"{percentile(lat, 99) * 1000:>8.1f} {failed:>7} {per_image:>10.2f} "
                      f"{peak_rss_mb(proc.pid):>8.1f} {busy:>12.2f}", flush=True)
        finally:
            proc.terminate()
            proc.wait(timeout=30)
    if 1 in rates and 4 in rates and rates[1][0] > 0:
        ratio = rates[4][0] / rates[1][0]
        failed = sum(f for _, f in rates.values())
        verdict = "met" if ratio >= 3.0 and failed == 0 else "NOT met"
        if cores < 4:
            verdict += f" (only {cores} cores: the 3x target assumes at least 4)"
        print(f"ratio 4 clients / 1 client: {ratio:.2f} (target >= 3.0, no failures): {verdict}")
        print(f"machine load average now: {os.getloadavg()[0]:.1f} on {cores} cores "
              "(other work on the machine lowers the figures)")


if __name__ == "__main__":
    main()
