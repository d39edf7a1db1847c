import sqlite3

import pytest

from zentrova_anpr.zentrova_anpr_server_db import ANPRDatabase

DETECTION_COLUMNS = [
    "id", "timestamp", "num_plates", "plates", "confidences", "bboxes", "processing_time",
    "detector_time", "ocr_time", "image_path", "thumbnail_path", "success", "mmc_data",
    "detection_confidences", "source",
]
WATCHLIST_COLUMNS = ["id", "plate", "label", "note", "created_at"]
ALERT_COLUMNS = ["id", "timestamp", "plate", "watchlist_label", "note", "detection_id",
                 "confidence", "is_read"]


def columns(path, table):
    with sqlite3.connect(path) as conn:
        return [r[1] for r in conn.execute(f"PRAGMA table_info({table})")]


def schema(path):
    with sqlite3.connect(path) as conn:
        return dict(conn.execute("SELECT name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"))


def test_fresh_file_in_missing_directories_gets_every_table_column_and_index(tmp_path):
    path = tmp_path / "a" / "b" / "history.db"
    db = ANPRDatabase(str(path))
    assert path.is_file()
    assert db.db_path == path and type(db.db_path).__name__.endswith("Path")
    assert columns(path, "detections") == DETECTION_COLUMNS
    assert columns(path, "watchlist") == WATCHLIST_COLUMNS
    assert columns(path, "alerts") == ALERT_COLUMNS
    names = schema(path)
    assert names["idx_timestamp"] == "CREATE INDEX idx_timestamp ON detections(timestamp DESC)"
    assert names["idx_alerts_ts"] == "CREATE INDEX idx_alerts_ts ON alerts(timestamp DESC)"
    assert set(names) == {"detections", "watchlist", "alerts", "idx_timestamp", "idx_alerts_ts",
                          "idx_timestamp_plates", "idx_confidence_peak"}
    assert names["watchlist"] == (
        "CREATE TABLE watchlist (\n"
        "                    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "                    plate TEXT NOT NULL,\n"
        "                    label TEXT DEFAULT '',\n"
        "                    note TEXT DEFAULT '',\n"
        "                    created_at TEXT NOT NULL\n"
        "                )")


def test_second_construction_changes_nothing(tmp_path):
    path = tmp_path / "h.db"
    first = ANPRDatabase(path)
    first.add_detection(["A1"], [90.0], [[0, 0, 1, 1]], 0.1, 0.05, 0.05)
    before = schema(path)
    second = ANPRDatabase(path)
    assert schema(path) == before
    assert [r["plates"] for r in second.get_history()] == [["A1"]]


def test_old_layout_gains_new_columns_at_the_end_with_their_defaults(tmp_path):
    path = tmp_path / "old.db"
    with sqlite3.connect(path) as conn:
        conn.executescript("""
            CREATE TABLE detections (id INTEGER PRIMARY KEY AUTOINCREMENT,
                timestamp TEXT NOT NULL, num_plates INTEGER DEFAULT 0, plates TEXT,
                confidences TEXT, bboxes TEXT, processing_time REAL, detector_time REAL,
                ocr_time REAL, image_path TEXT, thumbnail_path TEXT, success INTEGER DEFAULT 1);
            CREATE TABLE watchlist (id INTEGER PRIMARY KEY AUTOINCREMENT, plate TEXT NOT NULL,
                label TEXT DEFAULT '', created_at TEXT NOT NULL);
            CREATE TABLE alerts (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL,
                plate TEXT NOT NULL, watchlist_label TEXT DEFAULT '', detection_id INTEGER,
                confidence REAL);
            INSERT INTO detections (timestamp, num_plates, plates) VALUES ('2025-01-01T00:00:00', 1, '["X1"]');
            INSERT INTO watchlist (plate, created_at) VALUES ('X1', '2025-01-01T00:00:00');
            INSERT INTO alerts (timestamp, plate, detection_id, confidence) VALUES ('2025-01-01T00:00:00', 'X1', 1, 50);
        """)
    db = ANPRDatabase(path)
    assert columns(path, "detections") == DETECTION_COLUMNS
    assert columns(path, "watchlist") == ["id", "plate", "label", "created_at", "note"]
    assert columns(path, "alerts") == ["id", "timestamp", "plate", "watchlist_label",
                                       "detection_id", "confidence", "note", "is_read"]
    row = db.get_detection(1)
    assert (row["mmc_data"], row["detection_confidences"], row["source"]) == (None, None, None)
    assert list(row)[-3:] == ["mmc_data", "detection_confidences", "source"]
    assert db.get_watchlist()[0]["note"] == ""
    alert = db.get_alerts()[0]
    assert list(alert)[-2:] == ["note", "is_read"] and alert["note"] == "" and alert["is_read"] == 0
    assert db.get_alert_count() == 1


def test_migration_failure_other_than_an_existing_column_is_raised(tmp_path):
    # A watchlist that is a view cannot take the column: that must not pass silently.
    path = tmp_path / "odd.db"
    with sqlite3.connect(path) as conn:
        conn.execute("CREATE VIEW watchlist AS SELECT 1 AS id, 'A' AS plate")
    with pytest.raises(sqlite3.OperationalError, match="view"):
        ANPRDatabase(path)


@pytest.mark.parametrize("obstacle", ["file_as_parent", "not_a_database"])
def test_construction_failures_reach_the_caller(tmp_path, obstacle):
    if obstacle == "file_as_parent":
        (tmp_path / "blocker").write_text("x")
        with pytest.raises(OSError):
            ANPRDatabase(tmp_path / "blocker" / "h.db")
    else:
        path = tmp_path / "junk.db"
        path.write_bytes(b"this is not a database file at all" * 100)
        with pytest.raises(sqlite3.DatabaseError, match="not a database"):
            ANPRDatabase(path)


def test_row_to_dict_decodes_json_columns_and_keeps_what_is_not_json(db, raw):
    raw("INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, mmc_data,"
        " detection_confidences) VALUES ('t', 1, '[\"A1\"]', '', 'abc', NULL, 'null')")
    raw("INSERT INTO detections (timestamp, plates, confidences, bboxes, mmc_data)"
        " VALUES ('u', '[]', 5, '[NaN, Infinity]', '{\"k\": \"\\u00e9\"}')")
    first, second = db.get_detection(1), db.get_detection(2)
    assert list(first) == DETECTION_COLUMNS
    assert first["plates"] == ["A1"]
    assert first["confidences"] == ""
    assert first["bboxes"] == "abc"
    assert first["mmc_data"] is None
    assert first["detection_confidences"] is None
    assert second["plates"] == [] and second["confidences"] == 5
    assert second["bboxes"][0] != second["bboxes"][0] and second["bboxes"][1] == float("inf")
    assert second["mmc_data"] == {"k": "é"}


def test_row_to_dict_is_static_and_accepts_sqlite_rows(db, raw):
    raw("INSERT INTO detections (timestamp, plates, bboxes) VALUES ('t', '[\"Z9\"]', 'x')")
    conn = db._get_conn()
    try:
        row = conn.execute("SELECT * FROM detections").fetchone()
    finally:
        conn.close()
    d = ANPRDatabase._row_to_dict(row)
    assert list(d) == DETECTION_COLUMNS
    assert d["plates"] == ["Z9"] and d["bboxes"] == "x"


@pytest.fixture
def immutable(tmp_path):
    """Makes a file unwritable even for the superuser, when the file system allows it."""
    import shutil
    import subprocess

    made = []

    def freeze(path):
        if shutil.which("chattr") is None:
            pytest.skip("chattr is not available")
        if subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode != 0:
            pytest.skip("the file system keeps no immutable flag")
        made.append(path)

    yield freeze
    for path in made:
        subprocess.run(["chattr", "-i", str(path)], capture_output=True)


def test_current_file_that_cannot_be_written_still_opens_for_reading(tmp_path, immutable):
    path = tmp_path / "frozen.db"
    ANPRDatabase(path).add_detection(["R1"], [1.0], [], 0, 0, 0)
    immutable(path)
    db = ANPRDatabase(path)
    assert [r["plates"] for r in db.get_history()] == [["R1"]]
    with pytest.raises(sqlite3.OperationalError, match="readonly"):
        db.add_detection(["R2"], [1.0], [], 0, 0, 0)
