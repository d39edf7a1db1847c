import sqlite3

import pytest


def test_alerts_are_unread_until_marked(db):
    assert db.get_alert_count() == 0 and db.mark_alerts_read() == 0
    ids = [db.add_alert(plate=f"P{i}", label="l", detection_id=i, confidence=80.5) for i in range(3)]
    assert ids == sorted(ids)
    assert db.get_alert_count() == 3 and db.get_alert_count(unread_only=False) == 3
    assert db.mark_alerts_read() == 3
    assert db.mark_alerts_read() == 0
    assert db.get_alert_count() == 0 and db.get_alert_count(False) == 3
    db.add_alert("P9", "l", 9, 1.0)
    assert db.get_alert_count() == 1
    assert [a["is_read"] for a in db.get_alerts()] == [0, 1, 1, 1]


def test_alert_row_holds_stored_values_in_column_order(db):
    db.add_alert("12가3456", "vip", 404, 0)
    (alert,) = db.get_alerts()
    assert list(alert) == ["id", "timestamp", "plate", "watchlist_label", "note", "detection_id",
                           "confidence", "is_read"]
    assert (alert["plate"], alert["watchlist_label"], alert["note"], alert["detection_id"]) == (
        "12가3456", "vip", "", 404)
    assert alert["confidence"] == 0.0 and type(alert["confidence"]) is float


@pytest.mark.parametrize("limit, count", [(None, 50), (3, 3), (0, 0), (-1, 55)])
def test_alert_listing_limit(db, limit, count):
    for i in range(55):
        db.add_alert("P", "l", i, 1.0)
    rows = db.get_alerts() if limit is None else db.get_alerts(limit)
    assert len(rows) == count
    assert [r["timestamp"] for r in rows] == sorted((r["timestamp"] for r in rows), reverse=True)


def test_alert_listing_puts_the_last_stored_first_whatever_the_clock_says(db, raw):
    ids = [db.add_alert(f"P{i}", "l", i, 1.0) for i in range(3)]
    # the clock went back after the first alert
    for alert_id, stamp in zip(ids, ["2025-03-01T00:00:00", "2025-01-01T00:00:00",
                                     "2025-02-01T00:00:00"]):
        raw("UPDATE alerts SET timestamp = ? WHERE id = ?", (stamp, alert_id))
    assert [a["id"] for a in db.get_alerts(2)] == [ids[2], ids[1]]


def test_alert_without_plate_is_refused_and_nothing_stored(db):
    with pytest.raises(sqlite3.IntegrityError):
        db.add_alert(None, "l", 1, 1.0)
    assert db.get_alerts() == []


def test_alerts_grouped_by_detection(db):
    a = db.add_alert("A", "l", 7, 1.0)
    db.add_alert("B", "l", 3, 1.0)
    b = db.add_alert("C", "l", 7, 2.0)
    grouped = db.get_alerts_for_detections([5, 7])
    assert list(grouped) == [7] and [r["id"] for r in grouped[7]] == [a, b]
    assert [r["id"] for r in db.get_alerts_for_detections([7, 7])[7]] == [a, b]
    assert list(db.get_alerts_for_detections([3, 7])) == [7, 3]


@pytest.mark.parametrize("ids", [[], None])
def test_grouping_nothing_does_not_open_the_file(db, ids):
    db.db_path.unlink()
    assert db.get_alerts_for_detections(ids) == {}
    assert not db.db_path.exists()
