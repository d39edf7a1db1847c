"""Deleting stored recognitions: one by id, or many from a JSON list of ids. The rows' saved
image files go with them; alerts that name the detection stay."""
import pytest


def with_files(rec, plates=("AB1",)):
    det = rec.detection(list(plates), thumbnail=None)
    names = [f"{det}_full.jpg", f"{det}_thumb.jpg"] + [f"{det}_crop_{i}.jpg"
                                                      for i in range(len(plates))]
    for name in names:
        rec.image(name)
    return det, names


def files(rec):
    return sorted(p.name for p in (rec.results / "images").iterdir())


def test_delete_one_then_again(rec):
    det, names = with_files(rec, ("AB1", "CD2"))
    other, kept = with_files(rec)
    rec.db.add_alert("AB1", "watched", det, 91.0)
    r = rec.delete(f"/api/history/{det}")
    assert r.status_code == 200 and r.text == '{"deleted":true}'
    assert rec.db.get_detection(det) is None and rec.db.get_detection(other) is not None
    assert files(rec) == sorted(kept)
    assert rec.client.get(f"/api/images/{names[0]}").status_code == 404
    # the alert is still listed, without vehicle details
    assert [a["detection_id"] for a in rec.get("/api/alerts").json()] == [det]
    again = rec.delete(f"/api/history/{det}")
    assert again.status_code == 404 and again.json() == {"detail": "Detection not found"}


@pytest.mark.parametrize("method", ["GET", "DELETE"])
@pytest.mark.parametrize("detection_id", [2 ** 63, -(2 ** 63) - 1, 10 ** 30])
def test_an_id_beyond_the_database_range_is_not_found(rec, method, detection_id):
    rec.detection(["AB1"])
    r = rec.client.request(method, f"/api/history/{detection_id}")
    assert r.status_code == 404 and r.json() == {"detail": "Detection not found"}
    assert len(rec.db.get_history()) == 1


def test_delete_one_without_database_or_with_a_bad_id(rec):
    assert rec.client.delete("/api/history/x").status_code == 422
    rec.srv.state.db = None
    r = rec.delete("/api/history/1")
    assert r.status_code == 404 and r.json() == {"detail": "Database not initialized"}


@pytest.mark.parametrize("ids, deleted, left", [
    ([1, 2, 99], 2, [3]),
    ([99, 100], 0, [1, 2, 3]),
    ([2, 2, 2], 1, [1, 3]),
    (["1", " 3 ", "+2"], 3, []),
    ([1.9, -0.5, True], 1, [2, 3]),      # 1.9 -> 1, -0.5 -> 0, True -> 1
    # ids beyond the database's integers name no row
    ([2 ** 63, 2], 1, [1, 3]), ([str(10 ** 30), -(2 ** 63) - 1], 0, [1, 2, 3]),
])
def test_batch_delete(rec, ids, deleted, left):
    for _ in range(3):
        with_files(rec)
    r = rec.post("/api/history/batch-delete", json={"ids": ids, "other": "ignored"})
    assert r.status_code == 200 and r.json() == {"deleted": deleted}
    assert [d["id"] for d in rec.db.get_history()][::-1] == left
    assert sorted({int(name.split("_")[0]) for name in files(rec)}) == left


@pytest.mark.parametrize("body", [
    {"ids": []}, {"ids": None}, {"ids": "1,2"}, {"ids": 5}, {"ids": {"a": 1}}, {"ids": False},
    {},
])
def test_batch_needs_a_non_empty_list(rec, body):
    rec.detection(["AB1"])
    r = rec.post("/api/history/batch-delete", json=body)
    assert r.status_code == 400 and r.json() == {"detail": "ids must be a non-empty list"}
    assert rec.db.get_detection(1) is not None


@pytest.mark.parametrize("body, detail", [
    (b"not json", "Request body is not valid JSON"),
    (b"[1, 2]", "Request body must be a JSON object"),
    (b'{"ids": [1, null]}', "ids must be whole numbers"),
    (b'{"ids": [1, "1.5"]}', "ids must be whole numbers"),
    (b'{"ids": [1, [2]]}', "ids must be whole numbers"),
    (b'{"ids": [1, "two"]}', "ids must be whole numbers"),
])
def test_malformed_batches_are_refused_before_anything_is_deleted(rec, body, detail):
    rec.detection(["AB1"])
    r = rec.post("/api/history/batch-delete", content=body)
    assert r.status_code == 400 and r.json()["detail"].startswith(detail)
    assert rec.db.get_detection(1) is not None


def test_batch_without_database_is_refused_before_the_body_is_read(rec):
    rec.srv.state.db = None
    r = rec.post("/api/history/batch-delete", content=b"{broken")
    assert r.status_code == 404 and r.json() == {"detail": "Database not initialized"}


def test_batch_keeps_files_of_ids_that_had_no_row(rec):
    det, names = with_files(rec)
    # files under an id the database has not handed out yet (a detection being stored now)
    rec.image("50_full.jpg")
    r = rec.post("/api/history/batch-delete", json={"ids": [det, 50]})
    assert r.json() == {"deleted": 1}
    assert files(rec) == ["50_full.jpg"]


def test_batch_removes_only_the_files_named_for_the_deleted_ids(rec):
    first, _ = with_files(rec, ("AB1", "CD2", "EF3"))
    for _ in range(9):
        rec.detection(["X"])
    tenth = rec.detection(["Y"])
    assert (first, tenth) == (1, 11)
    strays = ["1_full.jpg.bak", "1_crop_x.jpg", "1_crop_.jpg", "01_full.jpg", "11_full.jpg",
              "1_other.jpg", "x1_full.jpg"]
    for name in strays:
        rec.image(name)
    (rec.results / "images" / "1_thumb.jpg").unlink()
    (rec.results / "images" / "1_thumb.jpg").mkdir()
    r = rec.post("/api/history/batch-delete", json={"ids": [first]})
    assert r.json() == {"deleted": 1}
    assert files(rec) == sorted(strays + ["1_thumb.jpg"])


def test_batch_longer_than_one_statement_can_bind(rec):
    # SQLite binds at most 32,766 values in one statement; a list of any length is deleted.
    det, _ = with_files(rec)
    rec.bulk(2)
    r = rec.post("/api/history/batch-delete", json={"ids": list(range(1, 40_001))})
    assert r.status_code == 200 and r.json() == {"deleted": 3}
    assert rec.db.get_history() == [] and files(rec) == []


def test_batch_deletes_off_the_event_loop(rec):
    import asyncio

    where = []

    class Watched:
        """The history database, noting where the batch deletion runs."""

        def __init__(self, db):
            self._db = db

        def __getattr__(self, name):
            return getattr(self._db, name)

        def _delete_listed(self, ids):
            try:
                asyncio.get_running_loop()
                where.append("event loop")
            except RuntimeError:
                where.append("worker thread")
            return self._db._delete_listed(ids)

    rec.detection(["AB1"])
    rec.srv.state.db = Watched(rec.db)
    assert rec.post("/api/history/batch-delete", json={"ids": [1]}).json() == {"deleted": 1}
    assert where == ["worker thread"]
