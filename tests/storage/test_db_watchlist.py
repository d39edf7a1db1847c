import pytest


def test_add_stores_upper_cased_trimmed_plate_and_label(db):
    first = db.add_watchlist(" ab-12 cd ", "  stolen ")
    second = db.add_watchlist("straße")
    assert second > first
    entries = db.get_watchlist()
    assert [list(e) for e in entries] == [["id", "plate", "label", "note", "created_at"]] * 2
    assert [(e["plate"], e["label"], e["note"]) for e in entries] == [
        ("STRASSE", "", ""), ("AB-12 CD", "stolen", "")]


@pytest.mark.parametrize("plate", ["", "   ", "-", " - - ", "\t"])
def test_add_refuses_a_plate_with_nothing_to_match(db, plate):
    with pytest.raises(ValueError, match="Plate text is required"):
        db.add_watchlist(plate, "x")
    assert db.get_watchlist() == []


@pytest.mark.parametrize("plate, label", [(None, ""), (123, ""), ("AB1", None)])
def test_add_refuses_values_that_are_not_text(db, plate, label):
    with pytest.raises(TypeError):
        db.add_watchlist(plate, label)


def test_remove_reports_whether_an_entry_went_and_ids_are_not_reused(db):
    a = db.add_watchlist("A1")
    assert db.remove_watchlist(a) is True
    assert db.remove_watchlist(a) is False
    assert db.add_watchlist("A1") > a


@pytest.mark.parametrize(
    "watched, detected, hit",
    [
        ("AB-12 CD", "ab12cd", True),
        ("AB12", "XAB123", True),
        ("AB12CD", "B12C", True),
        ("AB12", "AB-13", False),
        ("AB.12", "AB12", False),
        ("AB12", "AB\t12", False),
        ("straße", "STRASSE", True),
        ("12가3456", "12가 3456", True),
        ("AB12", "", False),
        ("AB12", " - ", False),
        # reads shorter than four characters match only an equal entry
        ("AB12CD", "B12", False),
        ("AB12CD", "c", False),
        ("12가3456", "가34", False),  # three characters, more bytes
        ("A-1", "a 1", True),
        ("가나다", "가나다", True),
    ],
)
def test_check_compares_normalised_plates_either_way(db, watched, detected, hit):
    wid = db.add_watchlist(watched, "lbl")
    expected = [{"detected_plate": detected, "watchlist_plate": watched.upper().strip(),
                 "label": "lbl", "watchlist_id": wid}] if hit else []
    assert db.check_watchlist([detected]) == expected


def test_entries_with_no_plate_characters_match_nothing(db, raw):
    # stored by another writer: the add operation refuses them
    raw("INSERT INTO watchlist (plate, label, created_at) VALUES ('', 'a', 't'), ('-', 'b', 't')")
    assert db.check_watchlist(["AB12CD", ""]) == []


def test_unread_plate_raises_no_match_for_any_entry(db):
    db.add_watchlist("AB-12 CD")
    db.add_watchlist("XY99")
    assert db.check_watchlist(["AB12CD"]) == [
        {"detected_plate": "AB12CD", "watchlist_plate": "AB-12 CD", "label": "",
         "watchlist_id": 1}]
    assert db.check_watchlist([""]) == []
    assert db.check_watchlist(["", "xy 99"])[0]["watchlist_id"] == 2


def test_every_pair_matches_in_plate_then_entry_order(db):
    a = db.add_watchlist("AB12", "first")
    b = db.add_watchlist("AB12", "second")
    c = db.add_watchlist("ZZ9")
    matches = db.check_watchlist(["zz9", "AB12", "AB12"])
    assert [(m["detected_plate"], m["watchlist_id"]) for m in matches] == [
        ("zz9", c), ("AB12", a), ("AB12", b), ("AB12", a), ("AB12", b)]


@pytest.mark.parametrize("plates", [[], None])
def test_check_with_nothing_to_check_does_not_open_the_file(db, plates):
    db.db_path.unlink()
    assert db.check_watchlist(plates) == []
    assert not db.db_path.exists()


def test_check_refuses_a_plate_that_is_not_text(db):
    db.add_watchlist("AB12")
    with pytest.raises(TypeError):
        db.check_watchlist(["AB12", None])
