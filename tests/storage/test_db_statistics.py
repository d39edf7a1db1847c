from datetime import datetime, timedelta

import pytest


def test_statistics_of_an_empty_history_are_zero(db):
    stats = db.get_statistics()
    assert stats == {"total_detections": 0, "successful_detections": 0, "failed_detections": 0,
                     "total_plates_found": 0, "avg_processing_sec": 0}
    assert type(stats["avg_processing_sec"]) is int
    assert db.get_hourly_stats() == [] and db.get_top_plates() == []


def test_statistics_count_success_failure_and_round_the_mean(db, put):
    put("2025-01-01T00:00:01", ["A", "B"], success=1, processing_time=0.12345)
    put("2025-01-01T00:00:02", [], success=1, processing_time=0.1)          # no plate: failed
    put("2025-01-01T00:00:03", ["C"], success=0, processing_time=0.2)       # failed
    put("2025-01-01T00:00:04", ["D"], success=1, processing_time=None)
    stats = db.get_statistics()
    assert list(stats) == ["total_detections", "successful_detections", "failed_detections",
                           "total_plates_found", "avg_processing_sec"]
    assert stats["total_detections"] == 4
    assert stats["successful_detections"] == 2
    assert stats["failed_detections"] == 2
    assert stats["total_plates_found"] == 4
    assert stats["avg_processing_sec"] == round((0.12345 + 0.1 + 0.2) / 3, 4)


def stamp(dt):
    return dt.isoformat()


def test_hourly_counts_cover_only_hours_with_detections_in_the_window(db, put):
    now = datetime.now()
    base = now.replace(minute=0, second=0, microsecond=0)
    # three hours back, two in one hour, one outside the window
    t1 = base - timedelta(hours=3) + timedelta(minutes=5)
    t2 = base - timedelta(hours=1) + timedelta(minutes=40)
    put(stamp(t1), ["A"])
    put(stamp(t1 + timedelta(minutes=1)), ["B", "C"])
    put(stamp(t2), ["D"])
    put(stamp(now - timedelta(hours=30)), ["E"])
    hours = db.get_hourly_stats(hours=24)
    assert hours == [
        {"hour": t1.strftime("%Y-%m-%dT%H:00:00"), "count": 2, "plates": 3},
        {"hour": t2.strftime("%Y-%m-%dT%H:00:00"), "count": 1, "plates": 1},
    ]
    assert db.get_hourly_stats(hours=2.5) == hours[1:]
    assert db.get_hourly_stats(hours=0) == [] and db.get_hourly_stats(hours=-3) == []
    with pytest.raises(OverflowError):
        db.get_hourly_stats(hours=10**9)


def test_top_plates_rank_by_count_then_newest_first(db, put, raw):
    put("2025-01-01T00:00:01", ["X"])
    put("2025-01-01T00:00:02", ["X", "X"])
    put("2025-01-01T00:00:03", ["Y"])
    put("2025-01-01T00:00:04", ["Y", "ab 12"])
    put("2025-01-01T00:00:05", ["Y", "AB12"])
    put("2025-01-01T00:00:06", [])
    raw("INSERT INTO detections (timestamp, num_plates, plates) VALUES ('2025-01-01T00:00:07', 1, 'oops')")
    top = db.get_top_plates()
    assert top == [{"plate": "Y", "count": 3}, {"plate": "X", "count": 3},
                   {"plate": "AB12", "count": 1}, {"plate": "ab 12", "count": 1}]
    assert db.get_top_plates(limit=1) == top[:1]
    assert db.get_top_plates(limit=0) == []
    assert db.get_top_plates(limit=-1) == top[:-1]


@pytest.mark.parametrize("first_stamp", [
    "2025-01-01T00:00:00",
    "2025-06-01T00:00:00",  # the clock went back after the first store: still the oldest
])
def test_top_plates_scan_only_the_500_last_stored_detections_with_plates(db, raw, first_stamp):
    rows = [(first_stamp if i == 0 else f"2025-01-01T00:{i // 60:02d}:{i % 60:02d}", 1,
             '["OLD"]' if i == 0 else '["NEW"]') for i in range(501)]
    conn_rows = ",".join("(?, ?, ?)" for _ in rows)
    raw(f"INSERT INTO detections (timestamp, num_plates, plates) VALUES {conn_rows}",
        [v for r in rows for v in r])
    assert db.get_top_plates() == [{"plate": "NEW", "count": 500}]
