"""History database fixtures: a fresh file per test and direct SQL access to it."""

import json
import sqlite3

import pytest

from zentrova_anpr.zentrova_anpr_server_db import ANPRDatabase


@pytest.fixture
def db(tmp_path):
    return ANPRDatabase(tmp_path / "server" / "history.db")


@pytest.fixture
def raw(db):
    """Executes SQL straight on the file, committing at once; returns fetched rows."""
    def run(sql, params=()):
        conn = sqlite3.connect(db.db_path)
        try:
            rows = conn.execute(sql, params).fetchall()
            conn.commit()
            return rows
        finally:
            conn.close()
    return run


@pytest.fixture
def put(raw):
    """Stores a detection with a chosen timestamp and returns its id."""
    def insert(timestamp, plates=(), confidences=(), num_plates=None, success=1,
               processing_time=0.1, source=None, mmc_data=None):
        plates = list(plates)
        raw(
            "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes,"
            " processing_time, success, source, mmc_data) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (timestamp, len(plates) if num_plates is None else num_plates, json.dumps(plates),
             json.dumps(list(confidences)), "[]", processing_time, success, source,
             None if mmc_data is None else json.dumps(mmc_data)),
        )
        return raw("SELECT max(id) FROM detections")[0][0]
    return insert
