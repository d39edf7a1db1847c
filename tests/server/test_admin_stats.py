"""Statistics for the dashboard: the summary of the history with uptime and requests served,
and the chart data (per-hour counts, most frequent plates, success rate)."""
import time
from datetime import datetime, timedelta

import pytest


SUMMARY_KEYS = ["total_detections", "successful_detections", "failed_detections",
                "total_plates_found", "avg_processing_sec", "uptime", "requests_served"]


def test_without_database_both_answer_their_empty_forms(rec):
    rec.srv.state.db = None
    stats = rec.get("/api/stats")
    assert stats.status_code == 200 and stats.json() == {"error": "Database not initialized"}
    chart = rec.get("/api/stats/chart")
    assert chart.status_code == 200
    assert chart.text == '{"hourly":[],"top_plates":[],"success_rate":0}'


def test_empty_history_summary_and_chart(rec):
    body = rec.get("/api/stats").json()
    assert list(body) == SUMMARY_KEYS
    assert [body[k] for k in SUMMARY_KEYS[:5]] == [0, 0, 0, 0, 0]
    assert rec.get("/api/stats/chart").text == '{"hourly":[],"top_plates":[],"success_rate":0}'


def test_summary_counts_uptime_and_requests(rec):
    rec.detection(["AB1", "CD2"], times=(0.2, 0.1, 0.05))
    rec.detection([], times=(0.1, 0.05, 0.0))
    rec.srv.state.request_count = 7
    rec.srv.state.start_time = time.time() - 12.3456
    first = rec.get("/api/stats").json()
    assert first["total_detections"] == 2 and first["successful_detections"] == 1
    assert first["failed_detections"] == 1 and first["total_plates_found"] == 2
    assert first["avg_processing_sec"] == pytest.approx(0.15)
    assert first["requests_served"] == 7
    assert 12.3 <= first["uptime"] < 20 and round(first["uptime"], 2) == first["uptime"]
    time.sleep(0.05)
    assert rec.get("/api/stats").json()["uptime"] > first["uptime"]


@pytest.mark.parametrize("outcomes, rate", [
    ([True, True, False], 66.7),
    ([True, False, False], 33.3),
    ([True, True, True], 100.0),
    ([False], 0.0),
])
def test_success_rate(rec, outcomes, rate):
    for ok in outcomes:
        rec.detection(["AB1"], success=ok)
    body = rec.get("/api/stats/chart").json()
    assert body["success_rate"] == rate and isinstance(body["success_rate"], float)


def test_chart_hours_follow_the_period(rec):
    now = datetime.now()
    rec.detection(["AB1", "CD2"])
    rec.detection(["EF3"], timestamp=(now - timedelta(hours=5)).isoformat())
    rec.detection(["GH4"], timestamp=(now - timedelta(hours=30)).isoformat())
    default = rec.get("/api/stats/chart").json()["hourly"]
    assert [h["count"] for h in default] == [1, 1]
    assert default[-1] == {"hour": now.strftime("%Y-%m-%dT%H:00:00"), "count": 1, "plates": 2}
    two_days = rec.get("/api/stats/chart", period=48).json()["hourly"]
    assert [h["count"] for h in two_days] == [1, 1, 1]
    assert rec.get("/api/stats/chart", period=1).json()["hourly"][-1]["plates"] == 2
    assert rec.get("/api/stats/chart", period=0).json()["hourly"] == []


def test_top_plates_are_five_most_frequent_in_first_met_order(rec):
    for plates in (["P1"], ["P2", "P3"], ["P2"], ["P4"], ["P5"], ["P6"], ["P6"]):
        rec.detection(plates)
    top = rec.get("/api/stats/chart").json()["top_plates"]
    # newest first: P6 twice, P2 twice (met after P6), then the singles newest first
    assert top == [{"plate": "P6", "count": 2}, {"plate": "P2", "count": 2},
                   {"plate": "P5", "count": 1}, {"plate": "P4", "count": 1},
                   {"plate": "P3", "count": 1}]


@pytest.mark.parametrize("period, status", [
    ("abc", 422), ("1.5", 422),
    # beyond the clock's reach or the database's integers: a clear 400, not a 500
    (str(10 ** 9), 400), (str(-(10 ** 9)), 400), (str(2 ** 63), 400), (str(10 ** 30), 400),
    ("8760000", 200), ("-8760000", 200),
])
def test_bad_periods(rec, period, status):
    r = rec.get("/api/stats/chart", period=period)
    assert r.status_code == status
    if status == 400:
        assert r.json() == {"detail": "period must be at most 8760000 hours"}
