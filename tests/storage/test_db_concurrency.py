import os
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from zentrova_anpr.zentrova_anpr_server_db import ANPRDatabase
from fakes.pkgpath import child_pythonpath

WRITER = textwrap.dedent("""
    import sys, time
    from zentrova_anpr.zentrova_anpr_server_db import ANPRDatabase
    path, tag, count, start = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    db = ANPRDatabase(path)
    while time.time() < start:
        time.sleep(0.001)
    for i in range(count):
        db.add_detection([f"{tag}{i}"], [90.0], [[0, 0, 1, 1]], 0.01, 0.0, 0.0, source=tag)
""")


def test_two_processes_writing_at_once_lose_nothing(tmp_path):
    path = tmp_path / "shared.db"
    env = dict(os.environ, PYTHONPATH=child_pythonpath())
    start = time.time() + 1.0
    procs = [subprocess.Popen([sys.executable, "-c", WRITER, str(path), tag, "1000", str(start)],
                              env=env, stderr=subprocess.PIPE, text=True)
             for tag in ("P", "Q")]
    for p in procs:
        _, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
    db = ANPRDatabase(path)
    rows = db.get_history(limit=-1)
    assert len(rows) == 2000 and len({r["id"] for r in rows}) == 2000
    for tag in ("P", "Q"):
        mine = sorted(r["plates"][0] for r in rows if r["source"] == tag)
        assert mine == sorted(f"{tag}{i}" for i in range(1000))


def test_threads_share_one_instance(db):
    def work(tag):
        for i in range(100):
            db.add_detection([f"{tag}{i}"], [90.0], [], 0, 0, 0)
            db.get_history(limit=5)
    threads = [threading.Thread(target=work, args=(t,)) for t in "ABCD"]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert db.get_statistics()["total_detections"] == 400


def hold_write_lock(path, seconds):
    conn = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    conn.execute("BEGIN IMMEDIATE")
    timer = threading.Timer(seconds, lambda: (conn.execute("COMMIT"), conn.close()))
    timer.start()
    return timer


def test_a_writer_waits_for_a_lock_without_holding_the_interpreter(db):
    timer = hold_write_lock(db.db_path, 1.0)
    result = {}
    writer = threading.Thread(target=lambda: result.setdefault(
        "id", db.add_detection(["W1"], [1.0], [], 0, 0, 0)))
    began = time.monotonic()
    writer.start()
    spins = 0
    while writer.is_alive():
        spins += 1  # runs only while the waiting writer has let the interpreter go
    timer.join()
    assert time.monotonic() - began >= 0.9
    assert spins > 1000
    assert result["id"] == 1


def test_a_lock_held_past_the_busy_wait_fails_the_write_and_stores_nothing(db):
    # Held until the write has given up, however long a loaded machine makes that take.
    holder = sqlite3.connect(db.db_path, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    try:
        began = time.monotonic()
        with pytest.raises(sqlite3.OperationalError, match="locked"):
            db.add_detection(["W1"], [1.0], [], 0, 0, 0)
        waited = time.monotonic() - began
    finally:
        holder.execute("COMMIT")
        holder.close()
    assert 4.8 <= waited < 60  # the five-second busy wait, not an endless one
    assert db.get_history() == []
