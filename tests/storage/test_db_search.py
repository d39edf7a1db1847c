import sqlite3

import pytest


def ids_of(rows):
    return [r["id"] for r in rows]


@pytest.fixture
def plates(db):
    """One detection per plate list, oldest first; returns {first plate: id}."""
    def store(*lists, confidences=None):
        out = {}
        for i, ps in enumerate(lists):
            conf = confidences[i] if confidences else [90.0] * len(ps)
            out[ps[0] if ps else f"empty{i}"] = db.add_detection(list(ps), conf, [], 0.1, 0, 0)
        return out
    return store


@pytest.mark.parametrize(
    "query, expected",
    [
        ("가34", ["12가3456"]),
        ("3456", ["12가3456", "X3456"]),
        ("京A", ["京A12345"]),
        ("あ12", ["品川330あ1234"]),
        ("ab", ["AB12"]),
        ("%", ["A%B"]),
        ("_", ["A_B"]),
        ("a_1", []),
        ("ac0", []),           # hex digits of an escape are not plate text
        ("u5ddd", []),
        ('B", "C', []),        # never across two plates of one detection
        ("\\", []),
    ],
)
def test_plate_query_matches_inside_one_decoded_plate(db, plates, query, expected):
    ids = plates(["12가3456"], ["京A12345"], ["品川330あ1234"], ["AB12"], ["A%B", "C"], ["A_B"],
                 ["X3456"], ["XB", "CX"])
    found = ids_of(db.search_plates(query=query))
    assert sorted(found) == sorted(ids[p] for p in expected)


def test_results_are_newest_first_and_paged_by_matching_rows(db, plates):
    ids = plates(*[[f"AB{i}"] if i % 2 else [f"ZZ{i}"] for i in range(10)])
    matching = [ids[f"AB{i}"] for i in (9, 7, 5, 3, 1)]
    assert ids_of(db.search_plates(query="ab")) == matching
    assert ids_of(db.search_plates(query="ab", limit=2, offset=1)) == matching[1:3]
    assert ids_of(db.search_plates(query="ab", limit=-1, offset=-3)) == matching
    assert db.search_plates(query="ab", limit=0) == []
    assert ids_of(db.search_plates(limit=3)) == ids_of(db.get_history(limit=3))


def test_min_confidence_filters_before_paging(db):
    high, low = [], []
    for i in range(12):
        conf = [95.0] if i % 3 == 0 else [40.0, 60.0]
        (high if i % 3 == 0 else low).append(db.add_detection(["P"] * len(conf), conf, [], 0, 0, 0))
    db.add_detection([], [], [], 0, 0, 0)                 # no plates
    db.add_detection(["Q"], [], [], 0, 0, 0)              # plates but no confidences
    page = db.search_plates(min_confidence=80, limit=2)
    assert ids_of(page) == high[::-1][:2]
    assert ids_of(db.search_plates(min_confidence=80, limit=2, offset=2)) == high[::-1][2:4]
    assert ids_of(db.search_plates(min_confidence=60, limit=100)) == sorted(high + low)[::-1]
    assert len(db.search_plates(min_confidence=0)) == 14
    assert len(db.search_plates(min_confidence=-5)) == 14


# Stored confidence texts, as this system or another writer may leave them, and whether a
# filter of 90 keeps the row.
CONFIDENCE_TEXTS = [
    ("[95.0]", True), ("[40, 60]", False), ("[90]", True), ("[89.99]", False),
    ("[" + "10, " * 9 + "99]", True),  # the high value beyond the eighth plate
    ("[NaN, 95.5]", True), ("[Infinity]", True), ("[-Infinity]", False),
    ('["95", 20]', False), ("[[95], 20]", False), ("[true, 20]", False), ("[null, 91]", True),
    ("[]", False), ("not json", False), (None, False), ('{"a": 95}', False),
]


@pytest.mark.parametrize("common", [False, True], ids=["rare filter", "common filter"])
def test_min_confidence_keeps_exactly_the_rows_that_reach_it(db, raw, common):
    """A rare filter reads its candidates from an index, a common one scans newest first; both
    must keep the same rows, whatever the stored text holds."""
    if common:  # older rows that reach the filter in numbers: the scan serves the search
        raw_rows = [(f"2024-01-01T00:00:{i % 60:02d}.{i:06d}", "[99]") for i in range(6000)]
        conn = sqlite3.connect(db.db_path)
        conn.executemany("INSERT INTO detections (timestamp, num_plates, plates, confidences,"
                         " source) VALUES (?, 1, '[\"F\"]', ?, 'filler')", raw_rows)
        conn.commit()
        conn.close()
    expected = []
    for i, (text, kept) in enumerate(CONFIDENCE_TEXTS):
        raw("INSERT INTO detections (timestamp, num_plates, plates, confidences, source)"
            " VALUES (?, 1, '[\"P\"]', ?, 'case')", (f"2025-02-01T10:00:{i:02d}", text))
        if kept:
            expected.append(raw("SELECT max(id) FROM detections")[0][0])
    rows = db.search_plates(min_confidence=90, source="case", limit=100)
    assert ids_of(rows) == expected[::-1]
    assert ids_of(db.search_plates(min_confidence=90, source="case", limit=2, offset=1)) == (
        expected[::-1][1:3])


def test_date_and_source_filters(db, put):
    a = put("2025-03-01T08:00:00", ["A1"], [90.0], source="gate")
    b = put("2025-03-01T18:00:00", ["A2"], [90.0], source="gate")
    put("2025-03-02T08:00:00", ["A3"], [90.0], source="yard")
    put("2025-03-01T09:00:00", ["A4"], [90.0])
    assert ids_of(db.search_plates(date_from="2025-03-01", date_to="2025-03-01T23", source="gate")) == [b, a]
    assert ids_of(db.search_plates(date_to="2025-03-01", source="gate")) == []
    assert ids_of(db.search_plates(source="Gate")) == []


def vehicle(*records):
    return {"meta": {"mmc_model_sec": 0.2}, "per_plate": list(records)}


@pytest.mark.parametrize(
    "filters, expected",
    [
        ({"mmc_color": "white"}, ["white_toyota", "second_plate_white"]),
        ({"mmc_color": "WHITE"}, ["white_toyota", "second_plate_white"]),
        ({"mmc_make": "toyota", "mmc_color": "white"}, ["white_toyota"]),
        ({"mmc_make": "toyota"}, ["white_toyota", "split_toyota"]),
        ({"mmc_model": "corolla"}, ["white_toyota"]),      # not the longer key mmc_model_conf
        ({"mmc_type": "white"}, ["later_key"]),
        ({"mmc_nation": "de"}, ["white_toyota"]),
        ({"mmc_side": "rear"}, ["split_toyota"]),
        ({"mmc_color": "weiß"}, ["weiss"]),
        ({"mmc_color": "%"}, []),
        ({"mmc_color": "w_ite"}, []),
    ],
)
def test_vehicle_attribute_filters_match_within_one_record_and_key(db, filters, expected):
    stored = {
        "white_toyota": vehicle({"mmc_make": "Toyota", "mmc_model": "Corolla", "mmc_color": "White",
                                 "mmc_type": "sedan", "mmc_plate_nation": "DE",
                                 "mmc_vehicle_side": "front"}),
        # the colour white appears only after the colour key, in another key
        "later_key": vehicle({"mmc_color": "black", "mmc_type": "white van",
                              "mmc_model_conf": "corolla"}),
        "second_plate_white": vehicle({"mmc_color": "black"}, {"mmc_make": "Ford", "mmc_color": "white"}),
        "split_toyota": vehicle({"mmc_make": "Toyota", "mmc_color": "red", "mmc_vehicle_side": "rear"},
                                {"mmc_make": "Ford"}),
        "weiss": vehicle({"mmc_color": "Weiß"}),
    }
    ids = {}
    for name, data in stored.items():
        ids[name] = db.add_detection(["X"], [90.0], [], 0, 0, 0)
        db.update_mmc_data(ids[name], data)
    db.add_detection(["X"], [90.0], [], 0, 0, 0)  # no vehicle data at all
    found = ids_of(db.search_plates(**filters))
    assert sorted(found) == sorted(ids[n] for n in expected)


def test_all_filters_together_follow_the_statement_order(db, put):
    keep = put("2025-05-05T10:00:00", ["AB123"], [91.0], source="cam",
               mmc_data=vehicle({"mmc_color": "blue", "mmc_make": "Kia"}))
    put("2025-05-05T11:00:00", ["AB124"], [50.0], source="cam",
        mmc_data=vehicle({"mmc_color": "blue", "mmc_make": "Kia"}))
    put("2025-05-05T12:00:00", ["AB125"], [99.0], source="cam",
        mmc_data=vehicle({"mmc_color": "green", "mmc_make": "Kia"}))
    rows = db.search_plates(query="ab12", date_from="2025-05-05", date_to="2025-05-06",
                            min_confidence=90, mmc_make="kia", mmc_color="blu", limit=10,
                            offset=0, source="cam")
    assert ids_of(rows) == [keep]
    assert rows[0]["mmc_data"]["per_plate"][0]["mmc_make"] == "Kia"


def test_rows_another_writer_left_unreadable_are_judged_on_their_text(db, raw):
    raw("INSERT INTO detections (timestamp, num_plates, plates, confidences, mmc_data)"
        " VALUES ('2025-01-01T00:00:00', 1, 'AB12 broken', 'x', 'mmc_color white ?')")
    assert len(db.search_plates(query="ab12")) == 1
    assert db.search_plates(min_confidence=1) == []


def test_empty_history(db):
    assert db.search_plates() == []
    assert db.search_plates(query="x", min_confidence=5, mmc_make="y") == []


def test_non_integer_page_bounds_are_refused(db):
    with pytest.raises(TypeError):
        db.search_plates(limit="ten")
