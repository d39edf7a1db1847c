import json
import re
import sqlite3

import pytest

TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?$")


def stored(raw, column, detection_id):
    return raw(f"SELECT {column} FROM detections WHERE id = ?", (detection_id,))[0][0]


def test_add_detection_with_empty_lists_and_defaults(db, raw):
    first = db.add_detection([], [], [], 0.5, 0.2, 0.3)
    assert first == 1
    row = raw("SELECT * FROM detections WHERE id = 1")[0]
    (_, ts, num, plates, confs, boxes, pt, dt, ot, img, thumb, success, mmc, dconf, source) = row
    assert TIMESTAMP.match(ts)
    assert (num, plates, confs, boxes) == (0, "[]", "[]", "[]")
    assert (pt, dt, ot) == (0.5, 0.2, 0.3)
    assert (img, thumb, mmc, dconf, source) == (None, None, None, None, None)
    assert success == 1


def test_ids_grow_and_are_never_given_again(db):
    ids = [db.add_detection([], [], [], 0, 0, 0) for _ in range(3)]
    assert ids == sorted(ids) and len(set(ids)) == 3
    assert db.delete_detection(ids[-1]) is True
    assert db.add_detection([], [], [], 0, 0, 0) > ids[-1]


@pytest.mark.parametrize(
    "plates, confidences, text_plates, text_confidences",
    [
        (["12가3456"], [95.0, 87.25], '["12\\uac003456"]', "[95.0, 87.25]"),
        (["品川330あ1234"], [1e-05], '["\\u54c1\\u5ddd330\\u30421234"]', "[1e-05]"),
        (["🚗X"], [float("nan"), float("inf"), float("-inf")], '["\\ud83d\\ude97X"]',
         "[NaN, Infinity, -Infinity]"),
        (['A"B\\C\n\t'], [90, 1.5], '["A\\"B\\\\C\\n\\t"]', "[90, 1.5]"),
    ],
)
def test_json_columns_are_one_line_ascii_with_escapes(db, raw, plates, confidences, text_plates,
                                                      text_confidences):
    i = db.add_detection(plates, confidences, [[1, 2.5, 3, 4]], 0.1, 0.05, 0.05,
                         detection_confidences=[0.875])
    assert stored(raw, "plates", i) == text_plates
    assert stored(raw, "confidences", i) == text_confidences
    assert stored(raw, "bboxes", i) == "[[1, 2.5, 3, 4]]"
    assert stored(raw, "detection_confidences", i) == "[0.875]"
    back = db.get_detection(i)
    assert back["plates"] == plates
    assert json.dumps(back["confidences"]) == text_confidences


def test_mapping_keeps_its_member_order_and_separators(db, raw):
    i = db.add_detection([], [], [], 0, 0, 0)
    db.update_mmc_data(i, {"z": 1, "a": {"colour": "Weiß"}, "m": [True, None]})
    assert stored(raw, "mmc_data", i) == '{"z": 1, "a": {"colour": "Wei\\u00df"}, "m": [true, null]}'


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"success": False}, {"success": 0}),
        ({"success": 1}, {"success": 1}),
        ({"detection_confidences": [], "source": ""}, {"detection_confidences": None, "source": None}),
        ({"detection_confidences": [0.9], "source": "cam-1"},
         {"detection_confidences": [0.9], "source": "cam-1"}),
        ({"image_path": "1_full.jpg", "thumbnail_path": "1_thumb.jpg"},
         {"image_path": "1_full.jpg", "thumbnail_path": "1_thumb.jpg"}),
    ],
)
def test_optional_values_are_stored_as_given_or_null(db, kwargs, expected):
    row = db.get_detection(db.add_detection(["A"], [1.0], [[0, 0, 1, 1]], 0, 0, 0, **kwargs))
    for key, value in expected.items():
        assert row[key] == value and type(row[key]) is type(value)


def test_plate_count_follows_plates_and_lists_are_not_checked_against_each_other(db):
    row = db.get_detection(db.add_detection(["A", "B", "C"], [1.0], [], 0, 0, 0))
    assert row["num_plates"] == 3 and row["confidences"] == [1.0] and row["bboxes"] == []


def test_value_json_cannot_hold_fails_before_anything_is_stored(db):
    with pytest.raises(TypeError):
        db.add_detection(["A"], [{1, 2}], [], 0, 0, 0)
    with pytest.raises(sqlite3.ProgrammingError, match="parameter 6"):
        db.add_detection(["A"], [], [], object(), 0, 0)
    assert db.get_history() == []


def test_history_pages_newest_first(db):
    ids = [db.add_detection([f"P{i}"], [1.0], [], 0, 0, 0) for i in range(4)]
    page = db.get_history(limit=2, offset=1)
    assert [r["id"] for r in page] == [ids[2], ids[1]]
    assert [r["id"] for r in db.get_history(limit=-1, offset=-5)] == ids[::-1]
    assert db.get_history(limit=0) == []


@pytest.mark.parametrize(
    "date_from, date_to, expected",
    [
        ("2025-03-01", None, ["d1", "d2", "d3"]),
        (None, "2025-03-01", ["d0"]),
        (None, "2025-03-01T23:59:59.999999", ["d0", "d1", "d2"]),
        ("2025-03-01T12", "2025-03-01T23", ["d2"]),
        ("", "", ["d0", "d1", "d2", "d3"]),
    ],
)
def test_history_date_bounds_compare_timestamp_text(db, put, date_from, date_to, expected):
    stamps = {"d0": "2025-02-28T23:59:59", "d1": "2025-03-01T00:00:00.000001",
              "d2": "2025-03-01T12:30:00", "d3": "2025-03-02T00:00:00"}
    ids = {put(ts, [name]): name for name, ts in stamps.items()}
    rows = db.get_history(date_from=date_from, date_to=date_to)
    assert sorted(ids[r["id"]] for r in rows) == expected


def test_get_and_delete_by_id(db, raw):
    a = db.add_detection(["A"], [1.0], [], 0, 0, 0)
    b = db.add_detection(["B"], [1.0], [], 0, 0, 0)
    c = db.add_detection(["C"], [1.0], [], 0, 0, 0)
    assert db.get_detection(999) is None
    assert db.delete_detection(c) is True and db.delete_detection(c) is False
    assert db.delete_detections([a, b, 999, a]) == 2
    assert db.get_history() == []


@pytest.mark.parametrize("empty", [[], None])
def test_empty_batch_delete_does_not_touch_the_file(db, empty):
    db.db_path.unlink()
    assert db.delete_detections(empty) == 0
    assert not db.db_path.exists()


def test_deleting_a_detection_leaves_its_alerts(db):
    i = db.add_detection(["A"], [90.0], [], 0, 0, 0)
    db.add_alert(plate="A", label="x", detection_id=i, confidence=90.0)
    db.delete_detection(i)
    assert db.get_detection(i) is None
    assert [a["detection_id"] for a in db.get_alerts()] == [i]


def test_update_image_paths_and_vehicle_data(db, raw):
    i = db.add_detection(["A"], [1.0], [], 0, 0, 0)
    db.update_image_paths(i, image_path="1_full.jpg", thumbnail_path=None)
    db.update_mmc_data(i, {"per_plate": [{"mmc_color": "black"}]})
    db.update_mmc_data(i, {"per_plate": [{"mmc_color": "Grün"}]})
    row = db.get_detection(i)
    assert (row["image_path"], row["thumbnail_path"]) == ("1_full.jpg", None)
    assert row["mmc_data"] == {"per_plate": [{"mmc_color": "Grün"}]}
    assert stored(raw, "mmc_data", i).isascii()
    db.update_mmc_data(i, None)
    assert stored(raw, "mmc_data", i) == "null" and db.get_detection(i)["mmc_data"] is None
    # an unknown id changes nothing and raises nothing
    assert db.update_image_paths(999, "x", "y") is None
    assert db.update_mmc_data(999, {}) is None


def test_update_with_value_json_cannot_hold_keeps_the_row(db):
    i = db.add_detection(["A"], [1.0], [], 0, 0, 0)
    db.update_mmc_data(i, {"a": 1})
    with pytest.raises(TypeError):
        db.update_mmc_data(i, {"a": object()})
    assert db.get_detection(i)["mmc_data"] == {"a": 1}


# The clock went back between the stores (a daylight-saving fall-back, a corrected clock): the
# last rows stored carry the earliest timestamps. "Newest" is the order of storing.
CLOCK_BACK_DAYS = [3, 1, 5, 2, 4]


def test_history_lists_the_last_stored_first_whatever_the_clock_says(db, put):
    ids = [put(f"2025-01-0{d}T10:00:00", [f"P{d}"]) for d in CLOCK_BACK_DAYS]
    assert [r["id"] for r in db.get_history()] == ids[::-1]
    assert [r["id"] for r in db.get_history(limit=2, offset=1)] == ids[::-1][1:3]


@pytest.mark.parametrize("max_entries, kept", [(10, 5), (3, 3), (0, 0), (-1, 5)])
def test_cleanup_keeps_the_last_stored(db, put, max_entries, kept):
    ids = [put(f"2025-01-0{d}T10:00:00", [f"P{d}"]) for d in CLOCK_BACK_DAYS]
    db.add_alert(plate="P1", label="", detection_id=ids[0], confidence=1.0)
    db.cleanup_old(max_entries)
    assert sorted(r["id"] for r in db.get_history()) == sorted(ids[::-1][:kept])
    assert len(db.get_alerts()) == 1


@pytest.mark.parametrize("keep", [0, 2, 5, 9])
def test_prune_keeps_the_last_stored_and_names_what_went(db, put, keep):
    ids = {d: put(f"2025-01-0{d}T10:00:00", [f"P{d}"] * (d % 3)) for d in CLOCK_BACK_DAYS}
    last_first = [ids[d] for d in CLOCK_BACK_DAYS[::-1]]
    removed = db.prune_history(keep)
    assert sorted(r["id"] for r in db.get_history()) == sorted(last_first[:keep])
    assert sorted(removed, key=lambda r: r["id"]) == [
        {"id": ids[d], "num_plates": d % 3} for d in CLOCK_BACK_DAYS if ids[d] not in last_first[:keep]]
    assert db.prune_history(keep) == []


def test_prune_deletes_a_backlog_in_separate_short_transactions(db, raw):
    # A failure late in a large backlog must keep what the earlier batches deleted: proof that
    # no single transaction (holding the write lock) spans the whole backlog.
    conn = sqlite3.connect(db.db_path)
    conn.executemany("INSERT INTO detections (timestamp, num_plates) VALUES (?, 0)",
                     [(f"2025-01-01T00:00:00.{i:06d}",) for i in range(3000)])
    conn.execute("CREATE TRIGGER stop_at BEFORE DELETE ON detections WHEN old.id = 2500 "
                 "BEGIN SELECT RAISE(ABORT, 'stopped here'); END")
    conn.commit()
    conn.close()
    with pytest.raises(sqlite3.DatabaseError, match="stopped here"):
        db.prune_history(0)
    left = [r[0] for r in raw("SELECT id FROM detections ORDER BY id")]
    assert 0 < len(left) < 3000 and left[0] > 1 and 2500 in left


def test_prune_refuses_a_negative_bound(db, put):
    put("2025-01-01T10:00:00", ["A"])
    with pytest.raises(ValueError):
        db.prune_history(-1)
    assert len(db.get_history()) == 1


def test_database_errors_keep_sqlite_classes(db, raw):
    with pytest.raises(sqlite3.ProgrammingError):
        db.get_detection([1])
    with pytest.raises(OverflowError):
        db.get_detection(2**70)
    raw("DROP TABLE detections")
    with pytest.raises(sqlite3.OperationalError, match="no such table") as info:
        db.add_detection(["A"], [], [], 0, 0, 0)
    assert info.value.sqlite_errorname == "SQLITE_ERROR"
