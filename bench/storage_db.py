"""History database benchmark: insert rate, plate search page time and hourly statistics on a
history of 1,000,000 detections.

Targets: at least 2,000 inserts per second through ``add_detection``; a search page under
100 ms for a query that matches at least one detection in a thousand, and for a
``min_confidence`` filter that no detection reaches. The time of a query that matches nothing
is reported as well.

The million rows are generated in one transaction through the sqlite3 module (a bulk path only
for building the file); the insert rate is measured separately on the public operation.

    .venv/bin/python bench/storage_db.py [--rows N] [--dir DIR] [--keep] [--quick]
"""

import json
import os
import random
import shutil
import sqlite3
import statistics
import string
import tempfile
import time
from datetime import datetime, timedelta
from pathlib import Path

import _benchlib
from zentrova_anpr.zentrova_anpr_server_db import ANPRDatabase

INSERT_TARGET = 2000.0
SEARCH_TARGET_MS = 100.0
NEEDLE = "QZ7"          # in one detection of a thousand
HANGUL_NEEDLE = "호88"   # in one detection of a thousand, stored escaped
LETTERS = "ABCDEFGHJKLMNPRSTUVWXY"  # no Q, Z: the needles never occur by chance
DIGITS = string.digits


def random_plate(rng):
    return "".join(rng.choice(LETTERS) for _ in range(2)) + "".join(
        rng.choice(DIGITS) for _ in range(rng.randint(3, 5)))


def generate(path, rows, seed=7):
    """Fills the detections table with `rows` rows spread over the last 30 days."""
    rng = random.Random(seed)
    end = datetime.now()
    start = end - timedelta(days=30)
    span = (end - start).total_seconds()
    colors = ["white", "black", "silver", "blue", "red"]
    makes = ["Toyota", "Kia", "Ford", "BMW", "Hyundai"]

    def rows_iter():
        for i in range(rows):
            ts = (start + timedelta(seconds=span * i / rows)).isoformat()
            n = 1 if rng.random() < 0.8 else 2
            plates = [random_plate(rng) for _ in range(n)]
            if i % 1000 == 500:
                plates[0] = plates[0][:2] + NEEDLE + plates[0][5:]
            if i % 1000 == 250:
                plates[0] = "12" + HANGUL_NEEDLE + "45"
            confs = [round(rng.uniform(40, 99.9), 2) for _ in plates]
            boxes = [[rng.randint(0, 1000), rng.randint(0, 600), rng.randint(1000, 1900),
                      rng.randint(600, 1000)] for _ in plates]
            dets = [round(rng.uniform(0.3, 0.99), 4) for _ in plates]
            mmc = None
            if i % 4 == 0:
                mmc = json.dumps({"meta": {"mmc_model_sec": 0.21},
                                  "per_plate": [{"mmc_make": rng.choice(makes),
                                                 "mmc_color": rng.choice(colors)} for _ in plates]})
            yield (ts, n, json.dumps(plates), json.dumps(confs), json.dumps(boxes),
                   round(rng.uniform(0.02, 0.2), 4), 0.01, 0.02, f"{i}_full.jpg",
                   f"{i}_thumb.jpg", 1, mmc, json.dumps(dets), "bench")

    conn = sqlite3.connect(path)
    try:
        conn.executemany(
            "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes,"
            " processing_time, detector_time, ocr_time, image_path, thumbnail_path, success,"
            " mmc_data, detection_confidences, source)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", rows_iter())
        conn.commit()
    finally:
        conn.close()


def timed(fn, repeat=5):
    """Median wall time in milliseconds of `repeat` calls, and the last result."""
    times, result = [], None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append((time.perf_counter() - t0) * 1000.0)
    return statistics.median(times), result


def main():
    ap = _benchlib.parser(__doc__)
    ap.add_argument("--rows", type=int, default=None, help="history size (default 1,000,000)")
    ap.add_argument("--inserts", type=int, default=None, help="timed inserts (default 2,000)")
    ap.add_argument("--dir", default=None, help="directory for the database file")
    ap.add_argument("--keep", action="store_true", help="keep the generated file")
    args = ap.parse_args()
    args.rows = args.rows or (5_000 if args.quick else 1_000_000)
    args.inserts = args.inserts or (50 if args.quick else 2000)
    print(_benchlib.machine_line())

    workdir = Path(tempfile.mkdtemp(prefix="zv_db_bench_", dir=args.dir))
    path = workdir / "history.db"
    try:
        db = ANPRDatabase(path)
        t0 = time.perf_counter()
        generate(path, args.rows)
        print(f"generated {args.rows} detections in {time.perf_counter() - t0:.1f} s (bulk path)")
        t0 = time.perf_counter()
        db = ANPRDatabase(path)  # the construction a server start-up does on this file
        print(f"construction on the full file: {(time.perf_counter() - t0) * 1000:.1f} ms")

        # Insert rate of the public operation: one connection and one commit per call.
        t0 = time.perf_counter()
        for i in range(args.inserts):
            db.add_detection([f"BX{i:05d}"], [91.5], [[10, 20, 110, 60]], 0.05, 0.02, 0.03,
                             detection_confidences=[0.91], source="bench")
        rate = args.inserts / (time.perf_counter() - t0)
        print(f"insert rate: {rate:.0f} per second over {args.inserts} calls "
              f"(target {INSERT_TARGET:.0f}, ratio {rate / INSERT_TARGET:.2f})")
        # The same work through the runtime's sqlite3 module with the same file settings
        # (rollback journal, full sync): what the file system allows per committed insert.
        t0 = time.perf_counter()
        n = max(args.inserts // 4, 1)
        for i in range(n):
            conn = sqlite3.connect(path, timeout=5)
            conn.execute("INSERT INTO detections (timestamp, num_plates, plates, confidences,"
                         " bboxes, processing_time) VALUES (?, 1, ?, '[91.5]', '[]', 0.05)",
                         (datetime.now().isoformat(), json.dumps([f"SX{i:05d}"])))
            conn.commit()
            conn.close()
        base = n / (time.perf_counter() - t0)
        print(f"  same inserts through the sqlite3 module: {base:.0f} per second "
              f"(this file system's bound for one commit per insert)")

        cases = [
            ("plate search, 1 in 1000 matches", dict(query=NEEDLE.lower())),
            ("plate search, Hangul, 1 in 1000", dict(query=HANGUL_NEEDLE)),
            ("plate search, page 5 (offset 400)", dict(query=NEEDLE, offset=400)),
            ("plate search + min_confidence 50", dict(query=NEEDLE, min_confidence=50)),
            ("attribute search colour white", dict(mmc_color="white")),
        ]
        for label, kw in cases:
            ms, rows = timed(lambda: db.search_plates(limit=100, **kw))
            print(f"{label}: {ms:.1f} ms for {len(rows)} rows "
                  f"(target {SEARCH_TARGET_MS:.0f} ms, ratio {ms / SEARCH_TARGET_MS:.2f})")
        ms, rows = timed(lambda: db.search_plates(query="ZZZZ9", limit=100), repeat=3)
        print(f"plate search, no match: {ms:.1f} ms for {len(rows)} rows")
        # No stored confidence reaches 99.99 (they lie between 40 and 99.9): a rare filter.
        ms, rows = timed(lambda: db.search_plates(min_confidence=99.99, limit=100))
        print(f"min_confidence 99.99, no match: {ms:.1f} ms for {len(rows)} rows "
              f"(target {SEARCH_TARGET_MS:.0f} ms, ratio {ms / SEARCH_TARGET_MS:.2f})")
        ms, rows = timed(lambda: db.search_plates(min_confidence=99.85, limit=100))
        print(f"min_confidence 99.85 (about 1 in 1000): {ms:.1f} ms for {len(rows)} rows "
              f"(target {SEARCH_TARGET_MS:.0f} ms, ratio {ms / SEARCH_TARGET_MS:.2f})")
        ms, rows = timed(lambda: db.search_plates(min_confidence=80, limit=100))
        print(f"min_confidence 80 (common): {ms:.1f} ms for {len(rows)} rows "
              f"(target {SEARCH_TARGET_MS:.0f} ms, ratio {ms / SEARCH_TARGET_MS:.2f})")
        ms, rows = timed(lambda: db.get_history(limit=100))
        print(f"history page (no filter): {ms:.1f} ms for {len(rows)} rows")

        ms, hours = timed(lambda: db.get_hourly_stats(24))
        print(f"statistics by hour, last 24 h: {ms:.1f} ms, {len(hours)} hours, "
              f"{sum(h['count'] for h in hours)} detections")
        ms, hours = timed(lambda: db.get_hourly_stats(24 * 31), repeat=3)
        print(f"statistics by hour, whole history: {ms:.1f} ms, {len(hours)} hours, "
              f"{sum(h['count'] for h in hours)} detections")
        ms, _ = timed(db.get_statistics, repeat=3)
        print(f"totals (get_statistics): {ms:.1f} ms")
        ms, _ = timed(db.get_top_plates, repeat=3)
        print(f"top plates: {ms:.1f} ms")
        print(f"file size: {path.stat().st_size / 1e6:.0f} MB at {path}")
    finally:
        if args.keep:
            print(f"kept {path}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
