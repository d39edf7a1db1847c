"""Stand-ins for the history, watchlist and alert endpoint tests: an application whose state
holds a real history database in a temporary folder (the start-up is not run), and helpers that
seed detections with chosen timestamps, raw column texts and saved image files."""
from __future__ import annotations

import sqlite3
from pathlib import Path

from fastapi.testclient import TestClient

LOCAL = "http://127.0.0.1:8000"


class Records:
    """The application, its client and the history database of one test."""

    def __init__(self, srv, folder: Path):
        from zentrova_anpr.zentrova_anpr_server_config import load_config
        from zentrova_anpr.zentrova_anpr_server_db import ANPRDatabase

        self.srv = srv
        self.db_path = folder / "history.db"
        self.results = folder / "results"
        (self.results / "images").mkdir(parents=True)
        config = load_config()
        config["health"]["enabled"] = False
        self.app = srv.create_app(config)
        self.client = TestClient(self.app, base_url=LOCAL, raise_server_exceptions=False)
        self.db = ANPRDatabase(str(self.db_path))
        srv.state.db = self.db
        srv.state.results_dir = self.results

    def close(self):
        self.client.close()
        pool = getattr(self.srv, "executor", None)
        if pool is not None:
            pool.shutdown(wait=False)

    # ------------------------------------------------------------ requests (compact JSON)
    def get(self, path, **params):
        return self.client.get(path, params={"pretty": "false", **params})

    def post(self, path, **kwargs):
        return self.client.post(path, params={"pretty": "false"}, **kwargs)

    def delete(self, path):
        return self.client.delete(path, params={"pretty": "false"})

    # ------------------------------------------------------------ seeding
    def detection(self, plates=(), confidences=None, bboxes=None, times=(0.25, 0.1, 0.05),
                  success=True, source=None, timestamp=None, mmc=None, thumbnail=None):
        plates = list(plates)
        if confidences is None:
            confidences = [90.0 + i for i in range(len(plates))]
        if bboxes is None:
            bboxes = [[10 * i, 20, 10 * i + 100, 60] for i in range(len(plates))]
        det_id = self.db.add_detection(plates, list(confidences), list(bboxes), *times,
                                       thumbnail_path=thumbnail, success=success, source=source)
        if mmc is not None:
            self.db.update_mmc_data(det_id, mmc)
        if timestamp is not None:
            self.set_column(det_id, "timestamp", timestamp)
        return det_id

    def bulk(self, n):
        """Stores n detections without plates in one transaction (fast seeding)."""
        rows = [(f"2026-01-01T00:00:{i // 1000:02d}.{i % 1000:06d}",) for i in range(n)]
        with sqlite3.connect(self.db_path) as conn:
            conn.executemany("INSERT INTO detections (timestamp, num_plates, plates, confidences,"
                             " bboxes) VALUES (?, 0, '[]', '[]', '[]')", rows)

    def bulk_alerts(self, n):
        """Stores n unread alerts P0..P(n-1) without detections, the last one newest."""
        rows = [(f"2026-01-01T00:00:{i // 1000:02d}.{i % 1000:06d}", f"P{i}") for i in range(n)]
        with sqlite3.connect(self.db_path) as conn:
            conn.executemany("INSERT INTO alerts (timestamp, plate, watchlist_label, confidence)"
                             " VALUES (?, ?, 'x', 50.0)", rows)

    def set_column(self, det_id, column, value, table="detections"):
        """Writes a column as raw SQL, for values the database's own methods never store."""
        with sqlite3.connect(self.db_path) as conn:
            conn.execute(f"UPDATE {table} SET {column} = ? WHERE id = ?", (value, det_id))

    def image(self, name):
        path = self.results / "images" / name
        path.write_bytes(b"\xff\xd8\xff\xd9")
        return path


def per_plate(*attrs):
    """An MMCData record: one mapping of vehicle attributes per plate."""
    return {"meta": {"backend": "cloud"}, "per_plate": [dict(a) for a in attrs]}
