"""The history export: one flat row per plate read, as a CSV download or a JSON array."""
import csv
import io
import json

import pytest

from fakes.admin_records import per_plate

KEYS = ["detection_id", "timestamp", "plate", "confidence", "bbox", "processing_sec",
        "detector_sec", "ocr_sec", "mmc_make", "mmc_model", "mmc_color", "mmc_type",
        "mmc_plate_nation", "mmc_vehicle_side", "watchlist_label"]
EMPTY_CSV = "detection_id,timestamp,plate,confidence\n"


def export_json(rec, **params):
    r = rec.get("/api/history/export/json", **params)
    assert r.status_code == 200, r.text
    return r.json()


def export_csv(rec, **params):
    r = rec.get("/api/history/export/csv", **params)
    assert r.status_code == 200, r.text
    return r


def test_empty_history(rec):
    r = export_csv(rec)
    assert r.text == EMPTY_CSV
    assert r.headers["content-type"].startswith("text/csv")
    assert r.headers["content-disposition"] == "attachment; filename=anpr_history.csv"
    assert export_json(rec) == []


@pytest.mark.parametrize("fmt", ["csv", "json"])
def test_without_database(rec, fmt):
    rec.srv.state.db = None
    r = rec.get(f"/api/history/export/{fmt}")
    assert r.status_code == 404 and r.json() == {"detail": "Database not initialized"}


@pytest.mark.parametrize("fmt", ["CSV", "json", "xml", "Csv"])
def test_every_format_but_exact_csv_is_json(rec, fmt):
    rec.detection(["AB1"])
    r = rec.get(f"/api/history/export/{fmt}")
    assert r.headers["content-type"] == "application/json"
    assert [row["plate"] for row in r.json()] == ["AB1"]


def test_rows_flatten_plates_with_missing_confidences_and_boxes(rec):
    det = rec.detection(["AB1", "CD2", "EF3"], confidences=[91.5, 80],
                        bboxes=[[120, 340, 260, 380], [1, 2, 3, 4]], times=(0.123456, 0.05, 0.0))
    rows = export_json(rec)
    assert [list(r) for r in rows] == [KEYS] * 3
    assert [(r["plate"], r["confidence"], r["bbox"]) for r in rows] == [
        ("AB1", 91.5, [120, 340, 260, 380]), ("CD2", 80, [1, 2, 3, 4]), ("EF3", 0, [])]
    assert {(r["detection_id"], r["processing_sec"], r["detector_sec"], r["ocr_sec"])
            for r in rows} == {(det, 0.123, 0.05, 0.0)}

    lines = export_csv(rec).text.split("\r\n")
    assert lines[0] == ",".join(KEYS)
    assert lines[1].split(",")[2:5] == ["AB1", "91.5", "120|340|260|380"]
    assert lines[3].split(",")[2:5] == ["EF3", "0", ""]
    assert lines[-1] == ""  # every record ends with CR LF


def test_detection_without_plates_gives_one_row_from_index_zero(rec):
    rec.detection([], confidences=[77.0], bboxes=[[5, 6, 7, 8]],
                  mmc=per_plate({"mmc_make": "Volvo"}))
    rows = export_json(rec)
    assert len(rows) == 1
    row = rows[0]
    assert row["plate"] == "" and row["watchlist_label"] == ""
    assert row["confidence"] == 77.0 and row["bbox"] == [5, 6, 7, 8] and row["mmc_make"] == "Volvo"


def test_vehicle_attributes_per_plate(rec):
    rec.detection(["AB1", "CD2"], mmc=per_plate(
        {"mmc_make": "Volvo", "mmc_model": "V70", "mmc_color": "blue", "mmc_type": "estate",
         "mmc_plate_nation": "SE", "mmc_vehicle_side": "rear", "mmc_make_conf": 0.9}))
    rows = export_json(rec)
    assert [rows[0][k] for k in KEYS[8:14]] == ["Volvo", "V70", "blue", "estate", "SE", "rear"]
    assert [rows[1][k] for k in KEYS[8:14]] == [""] * 6


@pytest.mark.parametrize("column, text", [
    ("plates", "not json"),
    ("confidences", "{broken"),
    ("mmc_data", "no json either"),
])
def test_undecodable_columns_export_as_empty(rec, column, text):
    det = rec.detection(["AB1"], mmc=per_plate({"mmc_make": "Volvo"}))
    rec.set_column(det, column, text)
    rows = export_json(rec)
    assert len(rows) == 1
    row = rows[0]
    expected = {"plates": ("", 90.0, "Volvo"), "confidences": ("AB1", 0, "Volvo"),
                "mmc_data": ("AB1", 90.0, "")}[column]
    assert (row["plate"], row["confidence"], row["mmc_make"]) == expected


def test_undecodable_boxes_count_as_missing(rec):
    det = rec.detection(["AB1"])
    rec.set_column(det, "bboxes", "[[1, 2")
    assert export_json(rec)[0]["bbox"] == []
    assert export_csv(rec).text.split("\r\n")[1].split(",")[4] == ""


def test_null_stage_times_export_as_zero(rec):
    rec.detection(["AB1"], times=(None, None, None))
    row = export_json(rec)[0]
    assert (row["processing_sec"], row["detector_sec"], row["ocr_sec"]) == (0, 0, 0)


@pytest.mark.parametrize("limit, expected", [(0, 3), (-5, 3), (1, 1), (2, 2), (99, 3),
                                             (10 ** 30, 3)])
def test_limit_counts_detections_newest_first(rec, limit, expected):
    dets = [rec.detection(["A1", "B1"]), rec.detection(["C1"]), rec.detection(["D1", "E1"])]
    rows = export_json(rec, limit=limit)
    got = []
    for r in rows:
        if r["detection_id"] not in got:
            got.append(r["detection_id"])
    assert got == dets[::-1][:expected]
    # within a detection, the stored plate order
    assert [r["plate"] for r in rows][:2] == ["D1", "E1"]


def test_limit_must_be_an_integer(rec):
    assert rec.get("/api/history/export/csv", limit="all").status_code == 422


def test_watchlist_label_of_the_first_alert_for_the_rows_own_plate(rec):
    rec.db.add_watchlist("AB1", "first, with comma")
    rec.db.add_watchlist("ab-1", "second")
    rec.db.add_watchlist("XY-9", "nine")
    rec.detection(["xy9", "AB1", "QQ7"])
    rows = export_json(rec)
    assert [r["watchlist_label"] for r in rows] == ["nine", "first, with comma", ""]
    row = export_csv(rec).text.split("\r\n")[2]
    assert row.endswith(',"first, with comma"')


def test_csv_quoting_round_trips(rec):
    rec.db.add_watchlist('Q"1', 'say "hi", now')
    rec.detection(['Q"1', "ÄÖ-1"], confidences=[12.0, 0.93])
    text = export_csv(rec).text
    assert '"Q""1"' in text and '"say ""hi"", now"' in text
    parsed = list(csv.reader(io.StringIO(text, newline="")))
    assert parsed[0] == KEYS
    assert parsed[1][2:4] == ['Q"1', "12.0"] and parsed[1][14] == 'say "hi", now'
    assert parsed[2][2:4] == ["ÄÖ-1", "0.93"]


def test_csv_body_is_sent_as_one_chunk(rec):
    rec.detection(["AB1"])
    chunks = []
    with rec.client.stream("GET", "/api/history/export/csv") as r:
        for chunk in r.iter_raw():
            chunks.append(chunk)
    assert len(chunks) == 1 and chunks[0].decode().startswith("detection_id,")


# ---------------------------------------------------------------- streamed in pages

def _seed(rec):
    rec.db.add_watchlist("B2", "wanted")
    return [rec.detection(plates) for plates in (["A1", "B2"], [], ["C3"], ["D4", "E5", "F6"],
                                                 ["G7"])]


@pytest.mark.parametrize("fmt, pretty", [("csv", "false"), ("json", "false"), ("json", "true")])
def test_small_pages_give_the_same_export(rec, monkeypatch, fmt, pretty):
    _seed(rec)
    whole = rec.client.get(f"/api/history/export/{fmt}", params={"pretty": pretty}).text
    monkeypatch.setattr(rec.srv, "_export_page_size", 2)
    chunks = []
    with rec.client.stream("GET", f"/api/history/export/{fmt}", params={"pretty": pretty}) as r:
        chunks = [c.decode() for c in r.iter_raw()]
    assert "".join(chunks) == whole and len(chunks) >= 3
    if fmt == "json":
        import json

        rows = json.loads(whole)
        assert len(rows) == 8
        assert whole == (json.dumps(rows, indent=2, ensure_ascii=False) if pretty == "true"
                         else json.dumps(rows, ensure_ascii=False, separators=(",", ":")))


def test_pages_follow_the_order_of_storing_when_the_clock_went_back(rec, monkeypatch):
    ids = _seed(rec)
    for det, day in zip(ids, [5, 1, 4, 2, 3]):
        rec.set_column(det, "timestamp", f"2026-01-0{day}T10:00:00")
    monkeypatch.setattr(rec.srv, "_export_page_size", 2)
    # one row per plate (at least one per detection), each detection once, the last stored first
    assert [r["detection_id"] for r in export_json(rec)] == [5, 4, 4, 4, 3, 2, 1, 1]


def test_detections_stored_during_an_export_are_neither_sent_nor_shift_it(rec, monkeypatch):
    ids = _seed(rec)
    monkeypatch.setattr(rec.srv, "_export_page_size", 2)
    with rec.client.stream("GET", "/api/history/export/csv") as r:
        parts = r.iter_raw()
        first = next(parts).decode()
        rec.detection(["NEW1"])
        rec.detection(["NEW2"])
        text = first + "".join(c.decode() for c in parts)
    sent = [int(line.split(",")[0]) for line in text.split("\r\n")[1:] if line]
    assert sorted(set(sent)) == sorted(ids)
    assert len(sent) == 8  # one row per plate, at least one per detection, none twice


def test_export_runs_off_the_event_loop(rec):
    """While an export waits on the database, other requests are answered."""
    import threading

    rec.detection(["AB1"])
    entered, release = threading.Event(), threading.Event()
    real = rec.db

    class SlowDB:
        def __getattr__(self, name):
            return getattr(real, name)

        def get_history(self, *args, **kwargs):
            entered.set()
            assert release.wait(30)
            return real.get_history(*args, **kwargs)

    rec.srv.state.db = SlowDB()
    exported, health = [], []
    export = threading.Thread(target=lambda: exported.append(rec.get("/api/history/export/csv")))
    export.start()
    try:
        assert entered.wait(30)
        probe = threading.Thread(target=lambda: health.append(rec.get("/api/health")))
        probe.start()
        probe.join(30)  # returns at once unless the loop is held
        assert health and health[0].status_code == 200
    finally:
        release.set()
        export.join(30)
    assert exported[0].status_code == 200 and "AB1" in exported[0].text


@pytest.mark.parametrize("text, cell", [
    ("=HYPERLINK(\"http://x\")", "'=HYPERLINK(\"http://x\")"), ("+1+2", "'+1+2"),
    ("-2+3", "'-2+3"), ("@SUM(A1)", "'@SUM(A1)"), ("\tTAB", "'\tTAB"), ("\rCR", "'\rCR"),
    ("AB=1", "AB=1"), ("'quoted", "'quoted"),
])
def test_csv_cells_that_a_spreadsheet_would_run_are_quoted(rec, text, cell):
    rec.db.add_watchlist("W1", text)
    rec.detection([text, "W1"], mmc=per_plate({"mmc_make": text}))
    parsed = list(csv.reader(io.StringIO(export_csv(rec).text, newline="")))
    assert (parsed[1][2], parsed[1][8]) == (cell, cell)
    if text == text.strip():  # the watchlist keeps labels without surrounding white space
        assert parsed[2][14] == cell
    # the JSON form carries the stored texts unchanged
    rows = export_json(rec)
    assert (rows[0]["plate"], rows[0]["mmc_make"]) == (text, text)


@pytest.mark.parametrize("fmt, pretty", [("json", "true"), ("json", "false"), ("csv", "false")])
def test_old_rows_holding_nan_or_infinity_export_as_null(rec, fmt, pretty):
    nan, inf = float("nan"), float("inf")
    rec.detection(["AB1"], confidences=[nan], bboxes=[[1.5, inf, 3, 4]], times=(inf, 0.1, -inf),
                  mmc=per_plate({"mmc_make": nan}))
    r = rec.client.get(f"/api/history/export/{fmt}", params={"pretty": pretty})
    assert r.status_code == 200
    if fmt == "csv":
        cells = list(csv.reader(io.StringIO(r.text)))[1]
        assert cells[3:9] == ["", "1.5||3|4", "", "0.1", "", ""]
        return

    def refuse(token):
        raise ValueError(f"{token} is not JSON")

    row = json.loads(r.text, parse_constant=refuse)[0]
    assert [row[k] for k in ("confidence", "bbox", "processing_sec", "ocr_sec", "mmc_make")] == [
        None, [1.5, None, 3, 4], None, None, None]
