"""Stored recognitions: the paged listing, the filtered search and the detail of one
detection, with image links, rounded timings and watchlist matches added to every row."""
import pytest

from fakes.admin_records import per_plate

ROW_KEYS = ["id", "timestamp", "num_plates", "plates", "confidences", "bboxes",
            "processing_time", "detector_time", "ocr_time", "image_path", "thumbnail_path",
            "success", "mmc_data", "detection_confidences", "source", "thumbnail_url",
            "full_image_url", "crop_urls", "processing_sec", "detector_sec", "ocr_sec",
            "watchlist_alerts"]


def ids(response):
    assert response.status_code == 200, response.text
    return [row["id"] for row in response.json()]


# ---------------------------------------------------------------- listing

def test_listing_rows_carry_every_key_in_order_newest_first(rec):
    first = rec.detection(["AB1"])
    second = rec.detection(["CD2"], thumbnail="2_thumb.jpg")
    body = rec.get("/api/history").json()
    assert [r["id"] for r in body] == [second, first]
    assert list(body[0]) == ROW_KEYS
    assert body[0]["thumbnail_url"] == "/api/images/2_thumb.jpg"
    assert body[1]["thumbnail_url"] is None


@pytest.mark.parametrize("params, expected", [
    ({}, [5, 4, 3, 2, 1]),
    ({"limit": 0}, [5]),
    ({"limit": -3}, [5]),
    ({"limit": 2, "offset": 1}, [4, 3]),
    ({"limit": 2, "offset": -4}, [5, 4]),
    ({"offset": 4}, [1]),
    ({"offset": 10 ** 30}, []),
])
def test_listing_limit_and_offset_are_clamped(rec, params, expected):
    for _ in range(5):
        rec.detection(["AB1"])
    assert ids(rec.get("/api/history", **params)) == expected


def test_listing_limit_caps_at_a_thousand(rec):
    rec.bulk(1003)
    assert len(rec.get("/api/history", limit=5000).json()) == 1000


@pytest.mark.parametrize("path", ["/api/history?limit=x", "/api/history?offset=1.5",
                                  "/api/history/abc", "/api/history/search?limit=ten",
                                  "/api/history/search?min_confidence=high"])
def test_malformed_numbers_are_refused(rec, path):
    assert rec.client.get(path).status_code == 422


def test_without_database(rec):
    rec.srv.state.db = None
    assert rec.get("/api/history").json() == []
    assert rec.get("/api/history/search", q="AB").json() == []
    r = rec.get("/api/history/1")
    assert r.status_code == 404 and r.json() == {"detail": "Database not initialized"}


# ---------------------------------------------------------------- enrichment

def test_image_links_stop_at_the_first_missing_crop(rec):
    det = rec.detection(["AB1", "CD2", "EF3", "GH4"])
    for name in (f"{det}_full.jpg", f"{det}_crop_0.jpg", f"{det}_crop_1.jpg", f"{det}_crop_3.jpg"):
        rec.image(name)
    row = rec.get(f"/api/history/{det}").json()
    assert row["thumbnail_url"] is None
    assert row["full_image_url"] == f"/api/images/{det}_full.jpg"
    assert row["crop_urls"] == [f"/api/images/{det}_crop_0.jpg", f"/api/images/{det}_crop_1.jpg"]


def test_no_results_directory_gives_no_file_links(rec):
    det = rec.detection(["AB1"], thumbnail="1_thumb.jpg")
    rec.image(f"{det}_full.jpg")
    rec.srv.state.results_dir = None
    row = rec.get(f"/api/history/{det}").json()
    assert row["thumbnail_url"] == "/api/images/1_thumb.jpg"
    assert row["full_image_url"] is None and row["crop_urls"] == []


@pytest.mark.parametrize("times, expected", [
    ((0.123456, 0.0004, 2), [0.123, 0.0, 2.0]),
    ((None, 0.0, None), [0, 0, 0]),
    ((1.0005, 0.98765, 0.5), [1.0, 0.988, 0.5]),
])
def test_stage_times_rounded_to_milliseconds(rec, times, expected):
    det = rec.detection(["AB1"], times=times)
    row = rec.get(f"/api/history/{det}").json()
    got = [row["processing_sec"], row["detector_sec"], row["ocr_sec"]]
    assert got == expected
    # zero and null become the integer 0, not 0.0
    assert [type(v) for v in got] == [type(v) for v in expected]


def test_enrich_image_urls_uses_detection_id_and_keeps_key_positions(rec):
    rec.image("9_full.jpg")
    row = {"detection_id": 9, "processing_sec": "old", "processing_time": 0.5}
    assert rec.srv._enrich_image_urls(row) is None
    assert list(row) == ["detection_id", "processing_sec", "processing_time", "thumbnail_url",
                         "full_image_url", "crop_urls"]
    assert row["processing_sec"] == 0.5 and row["full_image_url"] == "/api/images/9_full.jpg"


def test_watchlist_matches_per_plate_and_entry(rec):
    rec.db.add_watchlist("ab12cd", "stolen")
    rec.db.add_watchlist("AB-12CD", "unpaid")
    rec.db.add_watchlist("ZZ9", "other")
    det = rec.detection(["XY1", "AB-12 CD"])
    none = rec.detection(["QQ1"])
    empty = rec.detection([])
    rows = {r["id"]: r for r in rec.get("/api/history").json()}
    assert rows[det]["watchlist_alerts"] == [{"plate": "AB-12 CD", "label": "stolen"},
                                            {"plate": "AB-12 CD", "label": "unpaid"}]
    assert rows[none]["watchlist_alerts"] == [] and rows[empty]["watchlist_alerts"] == []


def test_undecodable_plates_give_no_watchlist_matches(rec):
    rec.db.add_watchlist("AB1", "x")
    det = rec.detection(["AB1"])
    rec.set_column(det, "plates", "not json [")
    row = rec.get(f"/api/history/{det}").json()
    assert row["plates"] == "not json [" and row["watchlist_alerts"] == []


@pytest.mark.parametrize("rows", [
    [{"plates": '["AB1"]'}],            # text holding a JSON list
    [{"plates": ["AB1"], "id": 3}],
])
def test_enrich_watchlist_data_reads_lists_and_json_text(rec, rows):
    rec.db.add_watchlist("ab1", "watched")
    rec.srv._enrich_watchlist_data(rows)
    assert rows[0]["watchlist_alerts"] == [{"plate": "AB1", "label": "watched"}]


def test_enrich_watchlist_data_without_database_touches_nothing(rec):
    rec.srv.state.db = None
    rows = [{"plates": ["AB1"]}]
    rec.srv._enrich_watchlist_data(rows)
    assert rows == [{"plates": ["AB1"]}]


def test_a_plate_that_is_not_text_fails_the_request(rec):
    rec.db.add_watchlist("AB1", "x")
    det = rec.detection(["AB1"])
    rec.set_column(det, "plates", "[12]")
    assert rec.get("/api/history").status_code == 500


def test_replaced_enrichers_are_used(rec, monkeypatch):
    det = rec.detection(["AB1"])
    monkeypatch.setattr(rec.srv, "_enrich_image_urls", lambda d: d.update(extra=1))
    row = rec.get(f"/api/history/{det}").json()
    assert row["extra"] == 1 and "thumbnail_url" not in row


# ---------------------------------------------------------------- search

def test_search_without_parameters_equals_listing(rec):
    for plates in (["AB1"], [], ["CD2"]):
        rec.detection(plates)
    assert rec.get("/api/history/search").json() == rec.get("/api/history").json()


def test_search_path_is_never_a_detail(rec):
    rec.detection(["AB1"])
    r = rec.get("/api/history/search")
    assert r.status_code == 200 and isinstance(r.json(), list)


@pytest.mark.parametrize("source, expected", [
    ("  gate   1 ", ["gate 1"]),
    ("   ", ["gate 1", "gate 2", None]),
    ("gate 2", ["gate 2"]),
    ("x" * 80, ["x" * 64]),
])
def test_search_source_is_cleaned(rec, source, expected):
    for s in ("gate 1", "gate 2", None, "x" * 64):
        rec.detection(["AB1"], source=s)
    got = [r["source"] for r in rec.get("/api/history/search", source=source).json()]
    if source.strip():
        assert got == expected
    else:
        assert sorted(got, key=str) == sorted(expected + ["x" * 64], key=str)


def test_search_filters_reach_the_database(rec):
    car = rec.detection(["AB123"], confidences=[95.0],
                        mmc=per_plate({"mmc_make": "Volvo", "mmc_model": "V70",
                                       "mmc_color": "blue", "mmc_type": "estate",
                                       "mmc_plate_nation": "SE", "mmc_vehicle_side": "rear"}),
                        timestamp="2026-01-02T10:00:00")
    low = rec.detection(["AB999"], confidences=[40.0], timestamp="2026-01-03T10:00:00")
    rec.detection(["ZZ1"], timestamp="2026-01-04T10:00:00")
    cases = [
        ({"q": "ab"}, [low, car]),
        ({"min_confidence": 95}, [car]),
        ({"date_from": "2026-01-03", "date_to": "2026-01-03T23:59:59"}, [low]),
        ({"date_to": "2026-01-03"}, [car]),  # a bare date ends at midnight
        ({"mmc_make": "volvo"}, [car]),
        ({"mmc_model": "V70", "mmc_color": "blue", "mmc_type": "estate"}, [car]),
        ({"mmc_nation": "SE", "mmc_side": "rear"}, [car]),
        ({"mmc_make": "Saab"}, []),
    ]
    for params, expected in cases:
        assert ids(rec.get("/api/history/search", **params)) == expected, params


@pytest.mark.parametrize("params, expected", [
    ({"limit": 0}, [4]),
    ({"limit": 2, "offset": -1}, [4, 3]),
    ({"limit": 2, "offset": 2}, [2, 1]),
])
def test_search_paging_is_clamped(rec, params, expected):
    for _ in range(4):
        rec.detection(["AB1"])
    assert ids(rec.get("/api/history/search", q="AB", **params)) == expected


# ---------------------------------------------------------------- detail

def test_detail_of_a_missing_detection(rec):
    r = rec.get("/api/history/42")
    assert r.status_code == 404 and r.json() == {"detail": "Detection not found"}


def test_detail_answers_the_enriched_row(rec):
    rec.db.add_watchlist("CD2", "watch")
    det = rec.detection(["AB1", "CD2"], times=(0.5, 0.25, 0.125))
    row = rec.get(f"/api/history/{det}").json()
    assert list(row) == ROW_KEYS
    assert row["plates"] == ["AB1", "CD2"]
    assert row["watchlist_alerts"] == [{"plate": "CD2", "label": "watch"}]


@pytest.mark.parametrize("path", ["/api/history", "/api/history/search", "/api/history/{id}"])
def test_rows_stored_with_nan_answer_null(rec, path):
    """An older version stored non-finite attribute values as the JSON extension NaN."""
    det = rec.detection(["AB1"])
    rec.set_column(det, "mmc_data", '{"meta": {"mmc_model_sec": Infinity}, "per_plate": '
                                    '[{"mmc_make": "Volvo", "mmc_make_conf": NaN}]}')
    r = rec.get(path.format(id=det))
    assert r.status_code == 200, r.text
    body = r.json()
    row = body if isinstance(body, dict) else body[0]
    assert row["mmc_data"] == {"meta": {"mmc_model_sec": None},
                               "per_plate": [{"mmc_make": "Volvo", "mmc_make_conf": None}]}


@pytest.mark.parametrize("param", ["q", "mmc_make", "mmc_side"])
def test_search_text_beyond_the_limit_is_refused(rec, param):
    rec.detection(["AB1"])
    assert rec.get("/api/history/search", **{param: "A" * 256}).status_code == 200
    r = rec.get("/api/history/search", **{param: "A" * 60000})
    assert r.status_code == 400
    assert r.json() == {"detail": f"Search text '{param}' is too long (at most 256 characters)"}
