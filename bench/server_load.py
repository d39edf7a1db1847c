"""Load test of the HTTP server on loopback.

Starts `python -m zentrova_anpr.server` on 127.0.0.1 (a port the system picks) with a fresh
home folder and `--workers` recognition workers (the server's `threads` setting; by default one
per usable core), then runs 1, 4 and 8 concurrent clients, each posting the same 1280x720 JPEG
with one plate to /api/anpr in a loop for --seconds (30 by default). Prints images per second,
p50 and p99 latency, failures, the server's CPU use and peak resident memory per step, and the
ratios of 4 clients to 1 (target at least 3 with at least 4 cores) and of 8 clients to 4
(target at least 1.6 with at least 8 cores), with no failed request.

Models: the trained ones of the installed package when they are there (or the folder in
ZENTROVA_ANPR_MODEL_DIR); otherwise stand-ins of realistic cost with random weights (a
convolutional detector and recogniser built with `onnx`), so the figures still show how the
server spreads work over cores.

    python bench/server_load.py [--seconds 30] [--clients 1 4 8] [--workers N]
                                [--models auto|synthetic] [--quick]
"""
from __future__ import annotations

import io
import os
import tempfile
import threading
import time

import httpx
import numpy as np
from PIL import Image

import _benchlib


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
    folder = str(_benchlib.model_dir())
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


def machine_ceiling(models, thread_counts, seconds):
    """Runs per second of the detector's bare session, one ONNX Runtime thread each, on 1, 4 and
    8 threads at once: what the machine itself gives parallel work right now, with no server
    and no Python between the runs. The server's ratios are read against these."""
    import onnxruntime as ort

    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    options.add_session_config_entry("session.intra_op.allow_spinning", "0")
    session = ort.InferenceSession(os.path.join(models, "detector_640p_fp32.onnx"), options,
                                   providers=["CPUExecutionProvider"])
    feed = {session.get_inputs()[0].name: np.zeros((1, 3, 640, 640), np.float32)}
    session.run(None, feed)
    rates = {}
    for n in thread_counts:
        done = [0] * n
        stop_at = time.monotonic() + seconds

        def work(i):
            while time.monotonic() < stop_at:
                session.run(None, feed)
                done[i] += 1

        threads = [threading.Thread(target=work, args=(i,)) for i in range(n)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        rates[n] = sum(done) / (time.monotonic() - start)
    return rates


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
    ap = _benchlib.parser(__doc__)
    ap.add_argument("--seconds", type=float, default=None, help="seconds per step (default 30)")
    ap.add_argument("--clients", type=int, nargs="+", default=None)
    ap.add_argument("--workers", type=int, default=None,
                    help="the server's recognition workers (default: the usable cores)")
    ap.add_argument("--models", choices=["auto", "synthetic"], default="auto")
    args = ap.parse_args()
    seconds = args.seconds or (1.0 if args.quick else 30.0)
    clients = args.clients or ([1, 2] if args.quick else [1, 4, 8])
    cores = _benchlib.usable_cores()
    workers = args.workers or cores

    image = scene_jpeg()
    rates = {}
    with tempfile.TemporaryDirectory(prefix="zv-load-") as tmp:
        models = trained_models_dir() if args.models == "auto" else None
        kind = "trained"
        if models is None:
            models = synthetic_models(os.path.join(tmp, "models"))
            kind = "synthetic stand-ins of realistic cost (random weights)"
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        proc, base, health = _benchlib.start_server(
            home, {"ZENTROVA_ANPR_MODEL_DIR": models, "ANPR_THREADS": str(workers)})
        print(_benchlib.machine_line())
        print(f"server {base}  version {health['version']}  workers {health['threads']}  "
              f"models: {kind}")
        print(f"image 1280x720 JPEG, {len(image)} bytes; {seconds:g} s per step")
        try:
            # One request first, so lazily loaded parts are warm before timing.
            httpx.post(base + "/api/anpr", files={"image": ("w.jpg", image)}, timeout=60)
            print(f"{'clients':>7} {'images/s':>9} {'p50 ms':>8} {'p99 ms':>8} {'failed':>7} "
                  f"{'plates/img':>10} {'peak MB':>8} {'server cores':>12} {'load':>5}")
            for n in clients:
                cpu0 = cpu_seconds(proc.pid)
                lat, failed, plates, elapsed = run_clients(base, image, n, seconds)
                busy = (cpu_seconds(proc.pid) - cpu0) / elapsed
                rate = len(lat) / elapsed
                rates[n] = (rate, failed)
                per_image = plates / len(lat) if lat else 0.0
                print(f"{n:>7} {rate:>9.2f} {percentile(lat, 50) * 1000:>8.1f} "
                      f"{percentile(lat, 99) * 1000:>8.1f} {failed:>7} {per_image:>10.2f} "
                      f"{peak_rss_mb(proc.pid):>8.1f} {busy:>12.2f} {os.getloadavg()[0]:>5.1f}",
                      flush=True)
        finally:
            _benchlib.stop_server(proc)
        ceiling = machine_ceiling(models, clients, 1.0 if args.quick else 5.0)
    failed = sum(f for _, f in rates.values())
    print("bare detector session runs, one thread each, at the same time: " + ", ".join(
        f"{n} threads {r:.1f}/s" for n, r in ceiling.items()))
    for low, high, target, need in ((1, 4, 3.0, 4), (4, 8, 1.6, 8)):
        if low not in rates or high not in rates or rates[low][0] <= 0:
            continue
        ratio = rates[high][0] / rates[low][0]
        verdict = "met" if ratio >= target and failed == 0 else "NOT met"
        if cores < need:
            verdict += f" (only {cores} usable cores: the target assumes at least {need})"
        bare = ceiling[high] / ceiling[low] if ceiling.get(low) else float("nan")
        print(f"ratio {high} clients / {low}: {ratio:.2f} (target >= {target}, no failures): "
              f"{verdict}; the machine's own ratio for {high} / {low} busy threads now: "
              f"{bare:.2f}")
    print(f"failed requests: {failed}; load average now {_benchlib.load_average()} "
          "(other work on the machine lowers the figures)")
    return 1 if failed else 0


if __name__ == "__main__":
    raise SystemExit(main())
