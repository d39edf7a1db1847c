import pytest
from PIL import Image

from fakes.app_state import log_lines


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


def test_unwritable_second_crop_stops_listing(srv, results):
    results.mkdir()
    (results / "8_crop_1.jpg").mkdir()  # a directory where the file should go
    boxes = [[10, 10, 50, 30], [60, 60, 120, 90], [200, 200, 260, 230]]
    paths = srv._save_detection_images(Image.new("RGB", (320, 240)), boxes, 8)
    assert paths == {"full": "8_full.jpg", "thumbnail": "8_thumb.jpg"}
    assert (results / "8_crop_0.jpg").is_file() and not (results / "8_crop_2.jpg").exists()
    errors = [m for m in log_lines(srv, "warning") if m.startswith("Image save error: ")]
    assert len(errors) == 1


@pytest.mark.parametrize("box", [[5, 5, 5, 5, 5], [700, 500, 800, 600]])
def test_bad_boxes_are_logged(srv, results, box):
    paths = srv._save_detection_images(Image.new("RGB", (320, 240)), [box], 9)
    assert "crops" not in paths and paths["full"] == "9_full.jpg"
    assert log_lines(srv, "warning")[0].startswith("Image save error: ")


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
