"""Stall benchmark of the HTTP server on loopback.

Starts `python -m zentrova_anpr.server` on 127.0.0.1 with the installed engine and its trained
models, a history of --rows detections (50,000 by default) and a cloud vehicle-attribute
stand-in that takes --mmc-delay seconds (3 by default) per call. Then, for --seconds (30):

- 4 clients recognise the sample scene, two in region "kr" and two in "de", each alternating
  plain recognitions and recognitions with vehicle attributes;
- 1 client switches the server's region back and forth (PUT /api/region);
- 1 client exports the whole history, CSV and JSON in turn;
- 1 client posts 12000x12000 PNGs (a few kilobytes each, 144 megapixels decoded), which the
  server must refuse (413) without decoding them;
- 1 client polls /api/health;
- 200 clients open /api/events over 2 s and read it (the server keeps at most 100; the others
  must be refused at once with 503);
- 4 clients post 10 MB base64 bodies (the sample scene padded to 7.5 MB);
- 400 slow clients (opened over 2 s) trickle a request in, one byte every 5 s (the server must
  close them);
- 1 client switches the models back and forth (PUT /api/models);
- 8 clients post 36-megapixel PNGs and 1 client 6324x6324 ones (under the 40-megapixel cap,
  a few hundred bytes on the wire): the server's memory must stay bounded.

Then, for as long again, batch deletes of 100,000 ids each run back to back beside 2
recognising clients and the health poll.

Prints the health latency (p50, p99, max), the errors of every client, what each got done, and
the server's peak resident memory; targets: health p99 under 50 ms, no error, peak under 1 GB.
The figures depend on the machine and its load; a shared, busy machine gives a worse p99.

    python bench/server_stall.py [--seconds 30] [--rows 50000] [--mmc-delay 3] [--quick]
                                 [--without recognise switch export bomb events base64 slow
                                            models png]

--quick runs a few seconds with a small history and a short stand-in delay (a smoke run).
"""
from __future__ import annotations

import argparse
import base64
import io
import json
import os
import selectors
import socket
import sqlite3
import sys
import tempfile
import threading
import time

import _benchlib
from server_load import percentile


def require_engine():
    """The installed engine, SDK, database and server modules; stops loudly without them."""
    try:
        import zentrova_anpr
        from zentrova_anpr import zentrova_anpr_server_app  # noqa: F401
        from zentrova_anpr.zentrova_anpr_server_db import ANPRDatabase

        zentrova_anpr.zv_anpr_detector_v17, zentrova_anpr.zv_anpr_ocr_v17
        zentrova_anpr.zentrova_anpr_from_cv2
    except (ImportError, AttributeError) as err:
        raise SystemExit(f"server_stall: cannot import the installed engine ({err}); build the "
                         "extension modules first (make setup, or make dev)") from err
    folder = os.environ.get("ZENTROVA_ANPR_MODEL_DIR") or os.path.join(
        os.path.dirname(zentrova_anpr.__file__), "models")
    need = ["detector_640p_fp32.onnx", "recognizer_fp32.onnx", "recognizer_fp32.json"]
    missing = [n for n in need if not os.path.isfile(os.path.join(folder, n))]
    if missing:
        raise SystemExit(f"server_stall: model files missing in {folder}: {', '.join(missing)}")
    return ANPRDatabase, folder


def seed_history(database_cls, path, rows):
    """`rows` detections with one or two plates each, written in one transaction."""
    database_cls(path)  # creates the schema
    conn = sqlite3.connect(path)
    with conn:
        conn.executemany(
            "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, "
            "processing_time, detector_time, ocr_time, success, detection_confidences, source) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, ?, 'bench')",
            ((f"2026-01-01T00:00:00.{i:06d}" if i < 10 ** 6 else f"2026-01-02T{i}",
              1 + i % 2, json.dumps(["AB%04d" % (i % 10000)] * (1 + i % 2)),
              json.dumps([91.5] * (1 + i % 2)), json.dumps([[10, 20, 110, 60]] * (1 + i % 2)),
              0.25, 0.1, 0.05, json.dumps([88] * (1 + i % 2))) for i in range(rows)))
    conn.close()


def bomb_png(side=12000):
    """A valid PNG of side x side one-bit pixels: a few kilobytes on the wire."""
    from PIL import Image

    buf = io.BytesIO()
    Image.new("1", (side, side)).save(buf, "PNG", optimize=True)
    return buf.getvalue()


def rss_mb(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return float("nan")


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.done = {}
        self.errors = {}
        self.samples = []

    def ok(self, who, n=1):
        with self.lock:
            self.done[who] = self.done.get(who, 0) + n

    def error(self, who, what):
        with self.lock:
            self.errors.setdefault(who, []).append(what)


def _address(base):
    host, port = base.rsplit("/", 1)[1].split(":")
    return host, int(port)


def event_subscribers(base, stop, tally, count=200, ramp=2.0):
    """`count` clients that open /api/events over `ramp` seconds (as dashboards reconnecting
    after a restart would) and keep reading it; one thread serves them all."""
    def serve():
        sel = selectors.DefaultSelector()
        host, port = _address(base)
        for i in range(count):
            stop.wait(ramp / count)
            try:
                conn = socket.create_connection((host, port), timeout=30)
                conn.sendall(f"GET /api/events HTTP/1.1\r\nHost: {host}:{port}\r\n"
                             "Accept: text/event-stream\r\n\r\n".encode())
                conn.setblocking(False)
                sel.register(conn, selectors.EVENT_READ, {"head": b"", "status": None})
            except OSError as err:
                tally.error("events", repr(err))
        try:
            while not stop.is_set():
                for key, _ in sel.select(timeout=0.2):
                    try:
                        data = key.fileobj.recv(65536)
                    except BlockingIOError:
                        continue
                    except OSError:
                        data = b""
                    info = key.data
                    if info["status"] is None:
                        info["head"] += data
                        if b"\r\n" in info["head"]:
                            info["status"] = int(info["head"].split(b" ", 2)[1])
                            tally.ok({200: "events streaming", 503: "events refused (503)"}
                                     .get(info["status"], f"events status {info['status']}"))
                            if info["status"] not in (200, 503):
                                tally.error("events", f"status {info['status']}")
                    else:
                        tally.ok("events bytes", len(data))
                    if not data:
                        sel.unregister(key.fileobj)
                        key.fileobj.close()
        finally:
            for key in list(sel.get_map().values()):
                key.fileobj.close()
            sel.close()

    return [threading.Thread(target=serve)]


def base64_posters(base, stop, tally, image, count=4, mb=10):
    """`count` clients posting base64 JSON bodies of about `mb` MB (a valid JPEG, padded)."""
    import httpx

    padded = image + b"\0" * max(0, int(mb * 1e6 * 3 / 4) - len(image))
    body = json.dumps({"image": base64.b64encode(padded).decode(), "region": "kr"}).encode()

    def post():
        with httpx.Client(base_url=base, timeout=120) as c:
            while not stop.is_set():
                try:
                    r = c.post("/api/anpr/base64", params={"pretty": "false", "store": "false"},
                               content=body, headers={"content-type": "application/json"})
                    if r.status_code == 200 and r.json().get("success") is True:
                        tally.ok(f"base64 {len(body) / 1e6:.0f} MB")
                    else:
                        tally.error("base64", f"{r.status_code} {r.text[:120]}")
                except httpx.HTTPError as err:
                    tally.error("base64", repr(err))

    return [threading.Thread(target=post) for _ in range(count)]


def slow_clients(base, stop, tally, count=400, every=5.0, ramp=2.0):
    """`count` connections, opened over `ramp` seconds, that send their request one byte every
    `every` seconds; counts how many the server has closed by the end (all of them, with a read
    time-out)."""
    def trickle():
        host, port = _address(base)
        request = (f"POST /api/anpr HTTP/1.1\r\nHost: {host}:{port}\r\n"
                   "Content-Length: 1000000\r\n\r\n").encode() + b"x" * 1000000
        conns = {}
        for _ in range(count):
            stop.wait(ramp / count)
            try:
                conn = socket.create_connection((host, port), timeout=30)
                conn.setblocking(False)
                conns[conn] = 0
            except OSError as err:
                tally.error("slow clients", repr(err))
        closed = 0
        while conns and not stop.is_set():
            for conn in list(conns):
                try:
                    if conn.recv(4096) == b"":
                        raise ConnectionResetError
                except BlockingIOError:
                    pass
                except OSError:
                    closed += 1
                    del conns[conn]
                    conn.close()
                    continue
                try:
                    conn.send(request[conns[conn]:conns[conn] + 1])
                    conns[conn] += 1
                except BlockingIOError:
                    pass
                except OSError:
                    closed += 1
                    del conns[conn]
                    conn.close()
            stop.wait(every)
        tally.ok("slow clients closed by the server", closed)
        tally.ok("slow clients still held at the end", len(conns))
        for conn in conns:
            conn.close()

    return [threading.Thread(target=trickle)]


def model_switcher(base, stop, tally, pause=2.0):
    """Switches both models back and forth (PUT /api/models), pausing `pause` s in between."""
    import httpx

    pairs = [{"detector_model": "320p_fp32", "ocr_model": "int8"},
             {"detector_model": "640p_fp32", "ocr_model": "fp32"}]

    def switch():
        with httpx.Client(base_url=base, timeout=300) as c:
            i = 0
            while not stop.is_set():
                try:
                    r = c.put("/api/models", params={"pretty": "false"}, json=pairs[i % 2])
                    if r.status_code == 200:
                        tally.ok("model switch")
                    else:
                        tally.error("model switch", f"{r.status_code} {r.text[:120]}")
                except httpx.HTTPError as err:
                    tally.error("model switch", repr(err))
                i += 1
                stop.wait(pause)

    return [threading.Thread(target=switch)]


def png_posters(base, stop, tally, big=36, huge=6324, count=8):
    """`count` clients posting PNGs of `big` megapixels and one posting `huge` x `huge` ones,
    all under the default 40-megapixel cap and a few hundred bytes each: what they cost is
    what they decode to."""
    import httpx

    side = int((big * 1e6) ** 0.5)
    images = {f"{big} MP PNG": bomb_png(side), f"{huge}x{huge} PNG": bomb_png(huge)}

    def post(name):
        data = images[name]
        with httpx.Client(base_url=base, timeout=300) as c:
            while not stop.is_set():
                try:
                    r = c.post("/api/anpr", params={"pretty": "false", "store": "false"},
                               files={"image": ("big.png", data, "image/png")})
                    if r.status_code == 200:
                        tally.ok(name)
                    else:
                        tally.error(name, f"{r.status_code} {r.text[:120]}")
                except httpx.HTTPError as err:
                    tally.error(name, repr(err))

    return ([threading.Thread(target=post, args=(f"{big} MP PNG",)) for _ in range(count)]
            + [threading.Thread(target=post, args=(f"{huge}x{huge} PNG",))])


def poll_health(base, stop, tally, health_ms, health_at=None, start=0.0):
    """Polls /api/health every 20 ms until `stop` is set: the milliseconds of each answer go to
    `health_ms`, and with `health_at` also (ms, seconds since `start`)."""
    import httpx

    with httpx.Client(base_url=base, timeout=30) as c:
        while not stop.is_set():
            t0 = time.perf_counter()
            try:
                r = c.get("/api/health", params={"pretty": "false"})
                dt = (time.perf_counter() - t0) * 1000.0
                if r.status_code == 200:
                    health_ms.append(dt)
                    if health_at is not None:
                        health_at.append((dt, time.monotonic() - start))
                else:
                    tally.error("health", f"{r.status_code}")
            except httpx.HTTPError as err:
                tally.error("health", repr(err))
            stop.wait(0.02)


def recognise_until(base, stop, tally, image, name, region=None, with_mmc=False):
    """One client posting `image` until `stop` is set; with_mmc alternates plain recognitions
    and recognitions with vehicle attributes."""
    import httpx

    data = {"region": region} if region is not None else None
    with httpx.Client(base_url=base, timeout=120) as c:
        i = 0
        while not stop.is_set():
            path = "/api/anpr/mmc" if with_mmc and i % 2 else "/api/anpr"
            i += 1
            try:
                r = c.post(path, params={"pretty": "false", "source": "bench"},
                           data=data, files={"image": ("s.jpg", image)})
                if r.status_code == 200 and r.json().get("success") is True:
                    tally.ok(name)
                else:
                    tally.error(name, f"{r.status_code} {r.text[:120]}")
            except httpx.HTTPError as err:
                tally.error(name, repr(err))


def run(base, pid, seconds, image, bomb, without=()):
    import httpx

    tally = Tally()
    stop = threading.Event()
    health_ms = []
    health_at = []  # (ms, seconds into the run) of every poll, to tell which phase was slow
    memory = {"peak_rss": 0.0}

    def recogniser(name, region):
        recognise_until(base, stop, tally, image, name, region=region, with_mmc=True)

    def switcher():
        with httpx.Client(base_url=base, timeout=120) as c:
            i = 0
            while not stop.is_set():
                region = ("kr", "de", "univ")[i % 3]
                i += 1
                try:
                    r = c.put("/api/region", params={"pretty": "false"}, json={"region": region})
                    if r.status_code == 200:
                        tally.ok("region switch")
                    else:
                        tally.error("region switch", f"{r.status_code} {r.text[:120]}")
                except httpx.HTTPError as err:
                    tally.error("region switch", repr(err))
                stop.wait(0.05)

    def exporter():
        with httpx.Client(base_url=base, timeout=600) as c:
            i = 0
            while not stop.is_set():
                fmt = ("csv", "json")[i % 2]
                i += 1
                size = 0
                try:
                    with c.stream("GET", f"/api/history/export/{fmt}",
                                  params={"pretty": "false"}) as r:
                        for chunk in r.iter_bytes():
                            size += len(chunk)
                        if r.status_code == 200:
                            tally.ok(f"export {fmt}")
                            tally.ok(f"export {fmt} MB", size / 1e6)
                        else:
                            tally.error("export", f"{r.status_code}")
                except httpx.HTTPError as err:
                    tally.error("export", repr(err))

    def bomber():
        with httpx.Client(base_url=base, timeout=120) as c:
            while not stop.is_set():
                try:
                    r = c.post("/api/anpr", params={"pretty": "false"},
                               files={"image": ("bomb.png", bomb, "image/png")})
                    if r.status_code == 413:
                        tally.ok("12000x12000 refused")
                    else:
                        tally.error("12000x12000", f"{r.status_code} {r.text[:120]}")
                except httpx.HTTPError as err:
                    tally.error("12000x12000", repr(err))
                stop.wait(0.2)

    def poller():
        poll_health(base, stop, tally, health_ms, health_at, start)

    def sampler():
        while not stop.is_set():
            memory["peak_rss"] = max(memory["peak_rss"], rss_mb(pid, "VmRSS"))
            stop.wait(0.05)

    threads = [] if "recognise" in without else [
        threading.Thread(target=recogniser, args=(f"recognise {r} #{n}", r))
        for r in ("kr", "de") for n in (1, 2)]
    others = {"switch": switcher, "export": exporter, "bomb": bomber}
    threads += [threading.Thread(target=f) for k, f in others.items() if k not in without]
    if "events" not in without:
        threads += event_subscribers(base, stop, tally)
    if "base64" not in without:
        threads += base64_posters(base, stop, tally, image)
    if "slow" not in without:
        threads += slow_clients(base, stop, tally)
    if "models" not in without:
        threads += model_switcher(base, stop, tally)
    if "png" not in without:
        threads += png_posters(base, stop, tally)
    threads += [threading.Thread(target=poller), threading.Thread(target=sampler)]
    start = time.monotonic()
    for t in threads:
        t.start()
    stop.wait(seconds)
    stop.set()
    for t in threads:
        t.join()
    worst = sorted(health_at, reverse=True)[:max(1, len(health_at) // 100)]
    tally.slowest = [(round(ms), round(at, 1)) for ms, at in worst]
    return tally, health_ms, memory, time.monotonic() - start


def batch_delete_phase(base, image, seconds, ids_per_request=100_000):
    """Batch deletes of `ids_per_request` ids each, back to back, while 2 clients recognise and
    1 polls /api/health; prints its own figures and targets (health p99 under 50 ms, no failed
    recognition)."""
    import httpx

    tally = Tally()
    stop = threading.Event()
    health_ms, delete_s = [], []

    def deleter():
        with httpx.Client(base_url=base, timeout=600) as c:
            while not stop.is_set():
                t0 = time.perf_counter()
                try:
                    r = c.post("/api/history/batch-delete", params={"pretty": "false"},
                               json={"ids": list(range(1, ids_per_request + 1))})
                    if r.status_code == 200:
                        delete_s.append(time.perf_counter() - t0)
                        tally.ok("rows deleted", r.json()["deleted"])
                    else:
                        tally.error("batch delete", f"{r.status_code} {r.text[:120]}")
                except httpx.HTTPError as err:
                    tally.error("batch delete", repr(err))

    def recogniser(name):
        recognise_until(base, stop, tally, image, name)

    def poller():
        poll_health(base, stop, tally, health_ms)

    threads = [threading.Thread(target=deleter), threading.Thread(target=poller)]
    threads += [threading.Thread(target=recogniser, args=(f"recognise #{n}",)) for n in (1, 2)]
    for t in threads:
        t.start()
    stop.wait(seconds)
    stop.set()
    for t in threads:
        t.join()

    p99 = percentile(health_ms, 99)
    worst = max(health_ms) if health_ms else float("nan")
    failed = sum(len(v) for v in tally.errors.values())
    per_delete = sum(delete_s) / len(delete_s) if delete_s else float("nan")
    print(f"\nbatch delete phase: {len(delete_s)} requests of {ids_per_request} ids in "
          f"{seconds:g} s, {per_delete:.2f} s each on average; "
          f"{tally.done.get('rows deleted', 0)} rows deleted")
    print(f"  health: {len(health_ms)} polls  p50 {percentile(health_ms, 50):.1f} ms  "
          f"p99 {p99:.1f} ms  max {worst:.1f} ms")
    print(f"  recognitions: {sum(v for k, v in tally.done.items() if k.startswith('recognise'))}")
    for who, what in sorted(tally.errors.items()):
        print(f"  {who}: {len(what)} errors, first: {what[0]}")
    print(f"  health p99 < 50 ms: {'met' if p99 < 50 else 'MISSED'} ({p99:.1f} ms)")
    print(f"  no failed request: {'met' if failed == 0 else 'MISSED'} ({failed})")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--rows", type=int, default=50000)
    ap.add_argument("--mmc-delay", type=float, default=3.0)
    ap.add_argument("--quick", action="store_true", help="a few seconds, small history")
    ap.add_argument("--without", nargs="*", default=[],
                    choices=["recognise", "switch", "export", "bomb", "events", "base64",
                             "slow", "models", "png"],
                    help="leave these clients out (to see which one slows health down)")
    args = ap.parse_args()
    if args.quick:
        args.seconds, args.rows, args.mmc_delay = 3.0, 2000, 0.3

    database_cls, models = require_engine()
    from fakes.mmc_cloud import FakeCloudService

    with open(_benchlib.ROOT / "samples" / "sample_scene.jpg", "rb") as f:
        image = f.read()
    bomb = bomb_png()
    cloud = FakeCloudService()
    cloud.delay = args.mmc_delay
    cloud.start()
    with tempfile.TemporaryDirectory(prefix="zv-stall-") as tmp:
        home = os.path.join(tmp, "home")
        server_dir = os.path.join(home, "server")
        os.makedirs(server_dir)
        seed_history(database_cls, os.path.join(server_dir, "server_history.db"), args.rows)
        env = {"ZENTROVA_MMC_ENDPOINT": cloud.url, "ZENTROVA_MMC_USER": "bench",
               "ZENTROVA_MMC_KEY": "bench-key"}
        proc, base, health = _benchlib.start_server(
            home, dict(env, ZENTROVA_ANPR_MODEL_DIR=models))
        try:
            print(_benchlib.machine_line())
            print(f"server {base}  workers {health['threads']}  cores {os.cpu_count()}  "
                  f"history {args.rows} detections  vehicle attributes {args.mmc_delay:g} s/call"
                  f"  bomb PNG {len(bomb)} bytes  run {args.seconds:g} s")
            print(f"vehicle-attribute back-end available: {health.get('mmc_available')}")
            tally, health_ms, memory, elapsed = run(base, proc.pid, args.seconds, image, bomb,
                                                  args.without)
            hwm = rss_mb(proc.pid, "VmHWM")
            batch_delete_phase(base, image, args.seconds)
        finally:
            _benchlib.stop_server(proc)
            cloud.stop()

    p50, p99 = percentile(health_ms, 50), percentile(health_ms, 99)
    worst = max(health_ms) if health_ms else float("nan")
    errors = sum(len(v) for v in tally.errors.values())
    print(f"\nran {elapsed:.1f} s")
    print(f"health: {len(health_ms)} polls  p50 {p50:.1f} ms  p99 {p99:.1f} ms  max {worst:.1f} ms")
    print("  slowest 1% (ms, at s): " + ", ".join(f"{ms} @{at}" for ms, at in tally.slowest))
    for who in sorted(tally.done):
        v = tally.done[who]
        print(f"  {who:<24} {v:.1f}" if isinstance(v, float) else f"  {who:<24} {v}")
    print(f"errors: {errors}")
    for who, what in sorted(tally.errors.items()):
        print(f"  {who}: {len(what)}, first: {what[0]}")
    print(f"server memory: peak sampled RSS {memory['peak_rss']:.0f} MB, VmHWM {hwm:.0f} MB")
    refused = tally.done.get("12000x12000 refused", 0)
    print("\ntargets (a loaded, shared machine gives worse latency than an idle one):")
    print(f"  health p99 < 50 ms: {'met' if p99 < 50 else 'MISSED'} ({p99:.1f} ms)")
    print(f"  no error: {'met' if errors == 0 else 'MISSED'} ({errors})")
    failed = sum(len(v) for k, v in tally.errors.items() if k.startswith("recognise"))
    print(f"  no failed recognition: {'met' if failed == 0 else 'MISSED'} ({failed})")
    held = tally.done.get("slow clients still held at the end")
    if held is not None:
        print(f"  slow clients all closed: {'met' if held == 0 else 'MISSED'} ({held} held)")
    print(f"  peak memory < 1024 MB while {refused} 12000x12000 PNGs were refused: "
          f"{'met' if hwm < 1024 else 'MISSED'} ({hwm:.0f} MB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
