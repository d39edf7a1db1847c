"""The watchlist (list, add, remove) and its alerts (listing with the vehicle's make, model
and colour, unread count, mark all read)."""
import pytest

from fakes.admin_records import per_plate
from fakes.app_state import log_lines

ALERT_KEYS = ["id", "timestamp", "plate", "watchlist_label", "note", "detection_id",
              "confidence", "is_read"]
VEHICLE = ["mmc_color", "mmc_make", "mmc_model"]


# ---------------------------------------------------------------- watchlist

def test_add_normalises_the_stored_plate_and_logs_what_it_got(rec):
    r = rec.post("/api/watchlist", json={"plate": "  ab-12 cd ", "label": "  stolen car "})
    assert r.status_code == 200
    assert r.text == '{"id":1,"plate":"AB-12 CD","label":"  stolen car "}'
    assert rec.get("/api/watchlist").json()[0] == {
        "id": 1, "plate": "AB-12 CD", "label": "stolen car", "note": "",
        "created_at": rec.db.get_watchlist()[0]["created_at"]}
    assert log_lines(rec.srv, "info")[-1] == "Watchlist: added '  ab-12 cd ' [  stolen car ]"


def test_add_without_label(rec):
    assert rec.post("/api/watchlist", json={"plate": "XY1"}).json() == {
        "id": 1, "plate": "XY1", "label": ""}


@pytest.mark.parametrize("body, status", [
    ({"plate": "   ", "label": "x"}, 400),
    ({"plate": "", "label": "x"}, 400),
    ({"plate": " - -- ", "label": "x"}, 400),   # normalises to nothing
    ({"label": "x"}, 422),
    ({"plate": 5}, 422),
])
def test_add_refusals(rec, body, status):
    r = rec.post("/api/watchlist", json=body)
    assert r.status_code == status
    if status == 400:
        assert r.json() == {"detail": "Plate text is required"}
    assert rec.db.get_watchlist() == []
    assert not [m for m in log_lines(rec.srv) if m.startswith("Watchlist")]


def test_the_same_plate_twice_makes_two_entries_newest_first(rec):
    first = rec.post("/api/watchlist", json={"plate": "AB1", "label": "a"}).json()["id"]
    second = rec.post("/api/watchlist", json={"plate": "AB1", "label": "b"}).json()["id"]
    assert first != second
    assert [e["id"] for e in rec.get("/api/watchlist").json()] == [second, first]


def test_remove_twice(rec):
    wid = rec.db.add_watchlist("AB1", "x")
    r = rec.delete(f"/api/watchlist/{wid}")
    assert r.status_code == 200 and r.json() == {"deleted": True}
    assert log_lines(rec.srv, "info")[-1] == f"Watchlist: removed entry #{wid}"
    again = rec.delete(f"/api/watchlist/{wid}")
    assert again.status_code == 404 and again.json() == {"detail": "Watchlist entry not found"}
    assert log_lines(rec.srv).count(f"Watchlist: removed entry #{wid}") == 1
    assert rec.client.delete("/api/watchlist/abc").status_code == 422


@pytest.mark.parametrize("watchlist_id", [2 ** 63, -(2 ** 63) - 1, 10 ** 30])
def test_remove_of_an_id_beyond_the_database_range_is_not_found(rec, watchlist_id):
    rec.db.add_watchlist("AB1", "x")
    r = rec.delete(f"/api/watchlist/{watchlist_id}")
    assert r.status_code == 404 and r.json() == {"detail": "Watchlist entry not found"}
    assert len(rec.db.get_watchlist()) == 1


def test_watchlist_without_database(rec):
    rec.srv.state.db = None
    assert rec.get("/api/watchlist").json() == []
    # the database check comes before the plate is looked at
    for r in (rec.post("/api/watchlist", json={"plate": "   "}), rec.delete("/api/watchlist/1")):
        assert r.status_code == 503 and r.json() == {"detail": "Database not initialized"}


def test_empty_watchlist(rec):
    assert rec.get("/api/watchlist").text == "[]"


# ---------------------------------------------------------------- alerts

def alert_for(rec, plate, det_id, label="watched"):
    return rec.db.add_alert(plate, label, det_id, 90.0)


TWO = per_plate({"mmc_make": "Volvo", "mmc_model": "V70", "mmc_color": "blue"},
                {"mmc_make": "Audi", "mmc_model": "A4", "mmc_color": "red"})


@pytest.mark.parametrize("plates, mmc, alert_plate, vehicle", [
    (["AB1", "CD2"], TWO, "CD2", ["red", "Audi", "A4"]),           # the second plate's vehicle
    (["AB1", "CD2"], TWO, "ZZ9", ["blue", "Volvo", "V70"]),        # not among them: the first
    (["CD2", "CD2"], TWO, "CD2", ["blue", "Volvo", "V70"]),        # the first equal plate
    (["AB1"], per_plate({"mmc_make": "", "mmc_color": "x", "mmc_model": "y"}), "AB1", None),
    (["AB1"], per_plate({"mmc_color": "x", "mmc_model": "y"}), "AB1", None),
    (["AB1"], per_plate({"mmc_make": "Kia"}), "AB1", ["", "Kia", ""]),
    (["AB1", "CD2"], per_plate({"mmc_make": "Kia"}), "CD2", None),  # per_plate too short
    (["AB1"], None, "AB1", None),
    (["AB1"], {}, "AB1", None),
])
def test_alert_vehicle_details(rec, plates, mmc, alert_plate, vehicle):
    det = rec.detection(plates, mmc=mmc)
    alert_for(rec, alert_plate, det)
    alert = rec.get("/api/alerts").json()[0]
    if vehicle is None:
        assert list(alert) == ALERT_KEYS
    else:
        assert list(alert) == ALERT_KEYS + VEHICLE
        assert [alert[k] for k in VEHICLE] == vehicle


@pytest.mark.parametrize("column, text", [("mmc_data", "{not json"), ("plates", "[broken")])
def test_alert_with_undecodable_columns(rec, column, text):
    det = rec.detection(["AB1"], mmc=TWO)
    rec.set_column(det, column, text)
    alert_for(rec, "AB1", det)
    alert = rec.get("/api/alerts").json()[0]
    if column == "mmc_data":
        assert list(alert) == ALERT_KEYS
    else:  # no plates to match: the first plate's vehicle
        assert alert["mmc_make"] == "Volvo"


@pytest.mark.parametrize("det_id", [None, 0, 777])
def test_alerts_without_a_stored_detection_stay_plain(rec, det_id):
    rec.detection(["AB1"], mmc=TWO)
    rec.db.add_alert("AB1", "x", det_id, 80.0)
    alert = rec.get("/api/alerts").json()[0]
    assert list(alert) == ALERT_KEYS and alert["detection_id"] == det_id


@pytest.mark.parametrize("limit, expected", [(None, 50), (0, 1), (-4, 1), (3, 3), (9999, 500)])
def test_alert_limit_is_clamped(rec, limit, expected):
    rec.bulk_alerts(502)
    params = {} if limit is None else {"limit": limit}
    alerts = rec.get("/api/alerts", **params).json()
    assert len(alerts) == expected
    assert alerts[0]["plate"] == "P501"  # newest first


def test_mark_read_and_count(rec):
    det = rec.detection(["AB1"])
    for _ in range(3):
        alert_for(rec, "AB1", det)
    assert rec.get("/api/alerts/count").json() == {"count": 3}
    assert rec.post("/api/alerts/read").json() == {"marked": 3}
    assert rec.post("/api/alerts/read").json() == {"marked": 0}
    assert rec.get("/api/alerts/count").json() == {"count": 0}
    # read alerts stay listed
    assert [a["is_read"] for a in rec.get("/api/alerts").json()] == [1, 1, 1]
    alert_for(rec, "AB1", det)
    assert rec.get("/api/alerts/count").json() == {"count": 1}


def test_alerts_without_database(rec):
    rec.srv.state.db = None
    assert rec.get("/api/alerts").json() == []
    assert rec.get("/api/alerts/count").json() == {"count": 0}
    assert rec.post("/api/alerts/read").json() == {"marked": 0}


def test_alert_limit_must_be_an_integer(rec):
    assert rec.get("/api/alerts", limit="many").status_code == 422
