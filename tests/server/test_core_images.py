import PIL
import pytest
from PIL import Image



@pytest.fixture
def results(srv, tmp_path):
    srv.state.results_dir = str(tmp_path)
    return tmp_path / "images"


@pytest.mark.parametrize("size, thumb", [
    ((640, 480), (480, 360)), ((400, 300), (400, 300)), ((300, 900), (160, 480)),
    ((1920, 1080), (480, 270)), ((480, 480), (480, 480)), ((2000, 3), (480, 1)),
])
def test_thumbnail_sizes(srv, results, size, thumb):
    paths = srv._save_detection_images(Image.new("RGB", size), [], 5)
    assert paths == {"full": "5_full.jpg", "thumbnail": "5_thumb.jpg", "crops": []}
    assert Image.open(results / "5_thumb.jpg").size == thumb
    assert Image.open(results / "5_full.jpg").size == size


@pytest.mark.parametrize("box, crop", [
    ([100, 100, 200, 140], (120, 60)),      # 100x40 box: 10 px margin each side
    ([50, 50, 59, 59], (9, 9)),             # 9x9 box: no margin
    ([0, 0, 100, 40], (110, 50)),           # corner: starts at 0, 0
    ([550, 430, 700, 500], (105, 65)),      # past the edge: ends at the image size
    ([10.7, 20.9, 110.2, 60.99], (120, 60)),  # fractions dropped: 10,20,110,60 with pad 10
])
def test_crop_boxes(srv, results, box, crop):
    srv._save_detection_images(Image.new("RGB", (640, 480)), [box], 3)
    assert Image.open(results / "3_crop_0.jpg").size == crop


@pytest.mark.parametrize("blocker, boxes, error", [
    # a directory where the second crop should go: the write fails half-way
    ("8_crop_1.jpg", [[10, 10, 50, 30], [60, 60, 120, 90], [200, 200, 260, 230]], OSError),
    # a box that is not four numbers
    (None, [[10, 10, 50, 30], [5, 5, 5, 5, 5]], ValueError),
])
def test_a_failed_write_leaves_no_files_behind(srv, results, blocker, boxes, error):
    results.mkdir()
    if blocker:
        (results / blocker).mkdir()
    with pytest.raises(error):
        srv._save_detection_images(Image.new("RGB", (320, 240)), boxes, 8)
    left = sorted(p.name for p in results.iterdir())
    assert left == ([blocker] if blocker else [])


def test_box_outside_the_image_has_no_crop(srv, results):
    boxes = [[10, 10, 50, 30], [700, 500, 800, 600]]
    paths = srv._save_detection_images(Image.new("RGB", (320, 240)), boxes, 9)
    assert paths == {"full": "9_full.jpg", "thumbnail": "9_thumb.jpg", "crops": ["9_crop_0.jpg"]}
    assert not (results / "9_crop_1.jpg").exists()


@pytest.mark.parametrize("detection_id", [None, 0])
def test_nothing_written_without_an_id(srv, results, detection_id):
    assert srv._save_detection_images(Image.new("RGB", (32, 32)), [], detection_id) == {}
    assert not results.exists()


def test_nothing_written_without_results_dir(srv):
    assert srv._save_detection_images(Image.new("RGB", (32, 32)), [], 4) == {}


def test_missing_results_dir_fails(srv, tmp_path):
    srv.state.results_dir = str(tmp_path / "gone")
    with pytest.raises(FileNotFoundError):
        srv._save_detection_images(Image.new("RGB", (32, 32)), [], 4)


def test_remove_detection_images(srv, results):
    img = Image.new("RGB", (320, 240))
    srv._save_detection_images(img, [[10, 10, 50, 30], [60, 60, 120, 90]], 12)
    srv._save_detection_images(img, [[10, 10, 50, 30]], 1)
    (results / "12_crop_x.jpg").write_bytes(b"")  # not a name this server writes
    (results / "12_crop_7.jpg").mkdir()
    assert srv._remove_detection_images(12) == [
        "12_crop_0.jpg", "12_crop_1.jpg", "12_full.jpg", "12_thumb.jpg"]
    assert sorted(p.name for p in results.iterdir()) == [
        "12_crop_7.jpg", "12_crop_x.jpg", "1_crop_0.jpg", "1_full.jpg", "1_thumb.jpg"]
    assert srv._remove_detection_images(12) == []


@pytest.mark.parametrize("bad", ["12", "../1", 1.0])
def test_remove_takes_only_whole_numbers(srv, results, bad):
    with pytest.raises(TypeError):
        srv._remove_detection_images(bad)


def test_remove_without_folder(srv, tmp_path):
    assert srv._remove_detection_images(3) == []
    srv.state.results_dir = str(tmp_path)
    assert srv._remove_detection_images(3) == []


def _decoded(path_or_bytes):
    import io

    import numpy as np

    src = io.BytesIO(path_or_bytes) if isinstance(path_or_bytes, bytes) else path_or_bytes
    with Image.open(src) as im:
        return np.asarray(im.convert("RGB"), dtype=int)


@pytest.mark.parametrize("source", ["decoded", "new", "odd size"])
def test_files_match_the_image_library_at_the_same_quality(srv, results, source):
    # The files are encoded natively; they must look as the image library's own writer makes
    # them with the same quality: same size, same pixels within a grey level.
    import io

    import numpy as np

    rng = np.random.default_rng(3)
    arr = (rng.integers(0, 80, (240, 320, 3)) + np.linspace(0, 170, 320)[None, :, None]).astype(np.uint8)
    img = Image.fromarray(arr)
    if source == "decoded":
        buf = io.BytesIO()
        img.save(buf, "JPEG", quality=92)
        img = Image.open(io.BytesIO(buf.getvalue())).convert("RGB")
    elif source == "odd size":
        img = Image.fromarray(arr[:37, :53])
    box = [10, 12, 30, 24]
    srv._save_detection_images(img, [box], 21)
    thumb = img.copy()
    thumb.thumbnail((480, 480), Image.Resampling.LANCZOS, reducing_gap=1.0)
    expected = {"21_full.jpg": (img, 80), "21_thumb.jpg": (thumb, 80),
                "21_crop_0.jpg": (img.crop((8, 10, 32, 26)), 85)}
    for name, (ref, quality) in expected.items():
        buf = io.BytesIO()
        ref.save(buf, "JPEG", quality=quality)
        ours, theirs = _decoded(results / name), _decoded(buf.getvalue())
        assert ours.shape == theirs.shape, name
        assert np.abs(ours - theirs).max() <= 1, name


def test_other_modes_still_written(srv, results):
    # Only RGB goes through the native writer; a grey image is written as before.
    paths = srv._save_detection_images(Image.new("L", (64, 48), 128), [[5, 5, 20, 15]], 22)
    assert paths["crops"] == ["22_crop_0.jpg"]
    with Image.open(results / "22_full.jpg") as im:
        assert im.mode == "L" and im.size == (64, 48)


def _pillow13_thumbnail(img):
    # Pillow 13 filters the columns first where the height shrinks by more than twice the
    # width; older releases always filter the rows first, so for those images they make
    # Pillow 13's pixels from the transposed image.
    ref = img.copy()
    ref.thumbnail((480, 480), Image.Resampling.LANCZOS, reducing_gap=1.0)
    (w, h), (out_w, out_h) = img.size, ref.size
    if int(PIL.__version__.split(".")[0]) < 13 and h - out_h > 2 * (w - out_w):
        ref = img.transpose(Image.Transpose.TRANSPOSE)
        ref.thumbnail((480, 480), Image.Resampling.LANCZOS, reducing_gap=1.0)
        ref = ref.transpose(Image.Transpose.TRANSPOSE)
    return ref


@pytest.mark.parametrize("size", [
    (1280, 720),   # halved, then filtered down by a quarter
    (1283, 721),   # partial blocks at the right and bottom edges
    (1920, 1080),  # reduced straight to the thumbnail: no filtering left
    (1000, 667),   # a reduction that leaves a fractional span
    (641, 481),    # no reduction: filtering alone
    (2000, 3),     # one row: the vertical pass has nothing to do
    (3, 2000),     # one column: the horizontal pass has nothing to do
    (3000, 2000),  # held by the library in several blocks: read as packed RGB
    (500, 1400),   # far taller than wide: the library filters the columns first
])
def test_thumbnail_is_the_image_librarys(srv, results, size):
    # The thumbnail is made natively; it must be the pixels the image library's
    # thumbnail((480, 480), LANCZOS, reducing_gap=1.0) makes, so the files match exactly.
    import io

    import numpy as np

    w, h = size
    yy, xx = np.mgrid[0:h, 0:w]
    arr = np.stack([xx * 255 // max(w - 1, 1), yy * 255 // max(h - 1, 1), (xx * 7 + yy * 3) % 256], -1)
    arr = np.clip(arr + np.random.default_rng(5).integers(-40, 40, arr.shape), 0, 255).astype(np.uint8)
    img = Image.fromarray(arr)
    srv._save_detection_images(img, [], 31)
    ref = _pillow13_thumbnail(img)
    buf = io.BytesIO()
    ref.save(buf, "JPEG", quality=80)
    ours, theirs = _decoded(results / "31_thumb.jpg"), _decoded(buf.getvalue())
    assert ours.shape == theirs.shape
    assert np.abs(ours - theirs).max() <= 1


# ---------------------------------------------------------------- files and rows in step

def test_files_a_failed_write_could_not_remove_go_once_the_folder_takes_writes(
        srv, results, monkeypatch):
    import pathlib

    results.mkdir()
    (results / "8_crop_1.jpg").mkdir()  # the second crop cannot be written

    def refused(self, missing_ok=False):  # the folder turned read-only: removals fail too
        raise PermissionError(13, "Read-only file system", str(self))

    boxes = [[10, 10, 50, 30], [60, 60, 120, 90]]
    with monkeypatch.context() as m:
        m.setattr(pathlib.Path, "unlink", refused)
        with pytest.raises(OSError):
            srv._save_detection_images(Image.new("RGB", (320, 240)), boxes, 8)
    assert "8_full.jpg" in {p.name for p in results.iterdir()}
    srv._save_detection_images(Image.new("RGB", (32, 32)), [], 9)
    assert sorted(p.name for p in results.iterdir()) == ["8_crop_1.jpg", "9_full.jpg",
                                                         "9_thumb.jpg"]


@pytest.fixture
def history(srv, results, tmp_path):
    """A real history database beside the image folder, out of step as a crash leaves it:
    1 whole, 2 names files that are gone, 3 has files but no names (kept as it is), 4 was
    deleted while its files stayed, 5 lost its thumbnail."""
    from zentrova_anpr.zentrova_anpr_server_db import ANPRDatabase

    db = ANPRDatabase(str(tmp_path / "history.db"))
    srv.state.db = db
    results.mkdir()
    for i in range(1, 6):
        assert db.add_detection(["AB1"], [90.0], [[1, 2, 3, 4]], 0.1, 0.1, 0.1) == i
    for i in (1, 2, 5):
        db.update_image_paths(i, f"{i}_full.jpg", f"{i}_thumb.jpg")
    db.delete_detection(4)
    names = ["1_full.jpg", "1_thumb.jpg", "1_crop_0.jpg", "3_full.jpg", "4_full.jpg",
             "4_crop_0.jpg", "5_full.jpg", "6_full.jpg", "notes.txt", "1_other.jpg"]
    for name in names:
        (results / name).write_bytes(b"x")
    return db


def _paths(db, i):
    row = db.get_detection(i)
    return row["image_path"], row["thumbnail_path"]


def test_reconcile_puts_files_and_rows_back_in_step(srv, results, history):
    # 6 is past the last id known at start: a detection being stored now keeps its files
    assert srv._reconcile_images(5) == {"files_removed": 2, "paths_cleared": 2}
    assert sorted(p.name for p in results.iterdir()) == sorted(
        ["1_full.jpg", "1_thumb.jpg", "1_crop_0.jpg", "3_full.jpg", "5_full.jpg", "6_full.jpg",
         "notes.txt", "1_other.jpg"])
    assert _paths(history, 1) == ("1_full.jpg", "1_thumb.jpg")
    assert _paths(history, 2) == (None, None)
    assert _paths(history, 3) == (None, None)
    assert _paths(history, 5) == ("5_full.jpg", None)
    assert srv._reconcile_images(5) == {"files_removed": 0, "paths_cleared": 0}


def test_reconcile_at_start_runs_in_the_background_up_to_the_last_id(srv, results, history,
                                                                      monkeypatch):
    monkeypatch.setattr(srv, "_image_reconcile_thread", None)
    srv._reconcile_images_at_start()
    worker = srv._image_reconcile_thread
    worker.join(timeout=60)
    assert not worker.is_alive()
    assert not (results / "4_full.jpg").exists() and (results / "6_full.jpg").exists()
    assert _paths(history, 2) == (None, None)
