"""The three SDK entry points: argument layouts, image conversion, and their errors."""
import pathlib

import numpy as np
import pytest
from PIL import Image

import zentrova_anpr
from fakes.odd_images import GREY8, broken_png, grey16_image, grey16_png
from fakes.sdk_fakes import FakeDetector, FakeMMCClient, FakeRecognizer, plate
from zentrova_anpr import zentrova_anpr_sdk as sdk

DET, OCR, MMC, OTHER = "det", "ocr", "mmc", "other"


@pytest.fixture
def bgr():
    rng = np.random.default_rng(3)
    return rng.integers(0, 256, size=(40, 60, 3), dtype=np.uint8)


@pytest.fixture
def models():
    return {
        DET: FakeDetector([plate((2, 3, 30, 20), 0.9)]),
        OCR: FakeRecognizer(),
        MMC: FakeMMCClient(),
        OTHER: object(),
    }


class Both:
    """An object with both model operations: it counts as a detector."""

    def detector(self, image):
        return []

    def predict(self, image):
        return ("", 0)


# (arguments given, expected (detector, recogniser, image, client)); "img" is the entry point's
# image, None stays None.
LAYOUTS = [
    ((DET, "img"), (DET, None, "img", None)),
    ((DET, "img", MMC), (DET, None, "img", MMC)),
    ((DET, OCR, "img"), (DET, OCR, "img", None)),
    ((DET, OCR, "img", MMC), (DET, OCR, "img", MMC)),
    ((DET, None, "img", MMC), (DET, None, "img", MMC)),
    ((OCR, "img"), (None, OCR, "img", None)),
    ((OCR, "img", MMC), (None, OCR, "img", MMC)),
    ((OCR, "img", MMC, OTHER), (None, OCR, "img", MMC)),
]


@pytest.mark.parametrize("resolver, image", [
    ("_resolve_args_cv2", np.zeros((2, 2, 3), np.uint8)),
    ("_resolve_args_pil", Image.new("RGB", (2, 2))),
    ("_resolve_args_file", "scene.jpg"),
])
@pytest.mark.parametrize("given, expected", LAYOUTS)
def test_argument_layouts_resolve_to_the_four_inputs(models, resolver, image, given, expected):
    lookup = dict(models, img=image)
    args = [lookup[g] if g is not None else None for g in given]
    args += [None] * (4 - len(args))
    got = getattr(sdk, resolver)(*args)
    assert isinstance(got, tuple) and len(got) == 4
    for value, name in zip(got, expected):
        assert value is (lookup[name] if name is not None else None)


@pytest.mark.parametrize("resolver, second", [
    ("_resolve_args_cv2", [[1, 2, 3]]),  # a list is not an array
    ("_resolve_args_pil", np.zeros((2, 2, 3), np.uint8)),  # an array is not an image object
    ("_resolve_args_file", pathlib.Path("scene.jpg")),  # only text counts as a path
])
def test_second_argument_that_fails_the_image_test_is_taken_as_recogniser(models, resolver, second):
    det = models[DET]
    assert getattr(sdk, resolver)(det, second, "third", "fourth") == (det, second, "third", "fourth")


def test_array_subclass_and_text_subclass_pass_the_image_tests(models):
    class Sub(np.ndarray):
        pass

    class Text(str):
        pass

    arr, path = np.zeros((2, 2, 3), np.uint8).view(Sub), Text("x.png")
    assert sdk._resolve_args_cv2(models[DET], arr, None, None)[2] is arr
    assert sdk._resolve_args_file(models[DET], path, None, None)[2] is path


@pytest.mark.parametrize("fn", ["zentrova_anpr_from_cv2", "zentrova_anpr_from_pil", "zentrova_anpr_from_image_file"])
@pytest.mark.parametrize("first", [None, object(), "det", np.zeros((2, 2, 3), np.uint8)])
def test_first_argument_must_be_a_model(fn, first):
    with pytest.raises(TypeError, match="^First arg must be a detector or OCR model$"):
        getattr(sdk, fn)(first, np.zeros((2, 2, 3), np.uint8))


def test_model_check_comes_before_the_image_is_touched(tmp_path):
    with pytest.raises(TypeError, match="First arg"):
        sdk.zentrova_anpr_from_image_file(None, str(tmp_path / "missing.jpg"))


def test_object_with_both_operations_is_the_detector():
    both = Both()
    assert sdk._is_det_model(both) and sdk._is_ocr_model(both)
    assert sdk._resolve_args_cv2(both, "not-an-array", "img", None) == (both, "not-an-array", "img", None)


def test_attribute_lookup_errors_other_than_missing_attribute_propagate():
    class Broken:
        @property
        def detector(self):
            raise RuntimeError("broken property")

    with pytest.raises(RuntimeError, match="broken property"):
        sdk._is_det_model(Broken())


@pytest.mark.parametrize("fn", ["zentrova_anpr_from_cv2", "zentrova_anpr_from_pil", "zentrova_anpr_from_image_file"])
def test_host_argument_errors(fn, models):
    f = getattr(sdk, fn)
    with pytest.raises(TypeError):
        f()
    with pytest.raises(TypeError):
        f(models[DET], None, None, None, None)
    with pytest.raises(TypeError):
        f(models[DET], unknown=1)


def test_keyword_names(bgr, models):
    out = sdk.zentrova_anpr_from_cv2(anpr_d_or_ocr=models[DET], anpr_r_or_img=models[OCR], img_or_mmc=bgr, mmc=None)
    assert len(out["results"]) == 1
    out = sdk.zentrova_anpr_from_pil(anpr_d_or_ocr=models[OCR], anpr_r_or_img=Image.new("RGB", (4, 4)))
    assert out["results"][0]["ltrb"] == [0, 0, 4, 4]


def test_file_entry_keyword_names(tmp_path, models):
    path = tmp_path / "k.png"
    Image.new("RGB", (8, 6)).save(path)
    out = sdk.zentrova_anpr_from_image_file(anpr_d_or_ocr=models[OCR], anpr_r_or_path=str(path), path_or_mmc=None)
    assert out["results"][0]["ltrb"] == [0, 0, 8, 6]


def test_cv2_hands_the_callers_array_through_uncopied(bgr, models):
    det = models[DET]
    sdk.zentrova_anpr_from_cv2(det, models[OCR], bgr)
    assert det.calls[0] is bgr


def test_cv2_layouts_drive_the_pipeline(bgr, models):
    det, ocr, client = models[DET], models[OCR], models[MMC]
    boxes_only = sdk.zentrova_anpr_from_cv2(det, bgr)["results"]
    assert boxes_only[0]["ocr"] == "" and boxes_only[0]["ltrb"] == [2, 3, 30, 20]
    assert sdk.zentrova_anpr_from_cv2(det, ocr, bgr)["results"][0]["ocr"] != ""
    whole = sdk.zentrova_anpr_from_cv2(ocr, bgr)["results"]
    assert whole[0]["ltrb"] == [0, 0, 60, 40]
    sdk.zentrova_anpr_from_cv2(det, None, bgr, client)
    assert len(client.calls) == 1 and client.calls[0][0] is bgr
    sdk.zentrova_anpr_from_cv2(ocr, bgr, client, "ignored")
    assert len(client.calls) == 2


def _pipeline_input(fn, *args):
    """The array the detector received."""
    det = FakeDetector([])
    getattr(sdk, fn)(det, *args)
    return det.calls[0]


@pytest.mark.parametrize("mode", ["RGB", "L", "P", "RGBA", "LA", "I;16", "CMYK"])
def test_pil_and_file_give_the_same_blue_green_red_array(tmp_path, bgr, mode):
    rgb = Image.fromarray(np.ascontiguousarray(bgr[:, :, ::-1]), "RGB")
    # 16-bit grey over its whole range: each 8-bit level times 257
    grey = rgb.convert("L")
    picture = (rgb.convert(mode) if mode != "I;16"
               else Image.fromarray(np.asarray(grey).astype(np.uint16) * 257))
    fmt = "TIFF" if mode in ("CMYK", "I;16") else "PNG"
    path = tmp_path / f"pic.{fmt.lower()}"
    picture.save(path, format=fmt)

    from_pil = _pipeline_input("zentrova_anpr_from_pil", picture)
    from_file = _pipeline_input("zentrova_anpr_from_image_file", str(path))
    expected = np.asarray((picture if mode != "I;16" else grey).convert("RGB"))[:, :, ::-1]
    for arr in (from_pil, from_file):
        assert type(arr) is np.ndarray and arr.dtype == np.uint8 and arr.shape == (40, 60, 3)
        assert arr.flags.c_contiguous
        np.testing.assert_array_equal(arr, expected)
    if mode == "RGB":
        np.testing.assert_array_equal(from_pil, bgr)


@pytest.mark.parametrize("orientation, shape", [(1, (40, 60, 3)), (6, (60, 40, 3)),
                                                (8, (60, 40, 3)), (3, (40, 60, 3))])
def test_file_entry_reads_a_photo_the_right_way_up(tmp_path, bgr, orientation, shape):
    """A file tagged with an EXIF turn gives the pipeline the upright picture."""
    picture = Image.fromarray(np.ascontiguousarray(bgr[:, :, ::-1]), "RGB")
    exif = Image.Exif()
    exif[0x0112] = orientation
    path = tmp_path / "phone.png"
    picture.save(path, format="PNG", exif=exif.tobytes())
    arr = _pipeline_input("zentrova_anpr_from_image_file", str(path))
    assert arr.shape == shape
    from PIL import ImageOps

    expected = np.asarray(ImageOps.exif_transpose(Image.open(path)).convert("RGB"))[:, :, ::-1]
    np.testing.assert_array_equal(arr, expected)


@pytest.mark.parametrize("entry", ["zentrova_anpr_from_image_file", "zentrova_anpr_from_pil"])
def test_16_bit_grey_is_scaled_to_8_bits_not_clipped(tmp_path, entry):
    path = tmp_path / "grey16.png"
    path.write_bytes(grey16_png())
    arr = _pipeline_input(entry, str(path) if entry.endswith("file") else grey16_image())
    assert arr[0].tolist() == [[v, v, v] for v in GREY8]


def test_pil_entry_does_not_change_the_callers_image(bgr):
    picture = Image.fromarray(bgr[:, :, ::-1].copy(), "RGB")
    before = picture.tobytes()
    _pipeline_input("zentrova_anpr_from_pil", picture)
    assert picture.mode == "RGB" and picture.tobytes() == before


@pytest.mark.parametrize("first, image, message", [
    (OCR, None, "Expected a PIL image, got NoneType"),
    (OCR, np.zeros((4, 4, 3), np.uint8),
     "Expected a PIL image, got ndarray (use zentrova_anpr_from_cv2 for arrays)"),
    # after a detector the array is taken for the recogniser: it is still the one named
    (DET, np.zeros((4, 4, 3), np.uint8),
     "Expected a PIL image, got ndarray (use zentrova_anpr_from_cv2 for arrays)"),
    (DET, "car.jpg", "Expected a PIL image, got str"),
])
def test_pil_entry_names_what_it_got_instead_of_an_image(models, first, image, message):
    with pytest.raises(TypeError) as err:
        sdk.zentrova_anpr_from_pil(models[first], image)
    assert str(err.value) == message
    assert models[DET].calls == [] and models[OCR].inputs == []


@pytest.mark.parametrize("case", ["missing", "not-an-image", "truncated", "broken-stream",
                                  "directory", "none", "number"])
def test_file_entry_load_failures_become_one_value_error(tmp_path, models, case):
    good = tmp_path / "good.jpg"
    Image.new("RGB", (64, 64), "red").save(good)
    junk = tmp_path / "junk.jpg"
    junk.write_bytes(b"plain text, no picture")
    cut = tmp_path / "cut.jpg"
    cut.write_bytes(good.read_bytes()[:200])
    broken = tmp_path / "broken.png"
    broken.write_bytes(broken_png())
    paths = {
        "broken-stream": str(broken),
        "missing": str(tmp_path / "nope.jpg"),
        "not-an-image": str(junk),
        "truncated": str(cut),
        "directory": str(tmp_path),
        "none": None,
        "number": 12,
    }
    reasons = {
        "missing": "No such file or directory",
        "not-an-image": "cannot identify image file",
        "truncated": "truncated",
        "broken-stream": "data stream",
        "directory": "Is a directory",
        "none": "",
        "number": "",
    }
    with pytest.raises(ValueError) as err:
        sdk.zentrova_anpr_from_image_file(models[OCR], paths[case])
    # the message starts as before, then names the path and why it failed
    head = f"Failed to load image {paths[case]!r}: "
    assert str(err.value).startswith(head)
    reason = str(err.value)[len(head):]
    assert reason and reasons[case].lower() in reason.lower()
    assert err.value.__cause__ is None and err.value.__context__ is None


def test_file_entry_with_path_object_second_is_taken_as_recogniser(tmp_path, models):
    path = tmp_path / "p.png"
    Image.new("RGB", (5, 5)).save(path)
    with pytest.raises(ValueError, match="Failed to load image"):
        sdk.zentrova_anpr_from_image_file(models[DET], path)
    # after detector and recogniser, a path object is accepted
    out = sdk.zentrova_anpr_from_image_file(FakeDetector([plate((0, 0, 5, 5))]), models[OCR], path)
    assert out["results"][0]["ltrb"] == [0, 0, 5, 5]


def test_file_entry_does_not_keep_the_file_open(tmp_path, models, recwarn):
    import gc

    path = tmp_path / "p.jpg"
    Image.new("RGB", (16, 16)).save(path)
    # leftovers of earlier tests (sockets, pipes) must not be blamed on this call
    gc.collect()
    recwarn.clear()
    sdk.zentrova_anpr_from_image_file(models[OCR], str(path))
    gc.collect()
    leaks = [w for w in recwarn if issubclass(w.category, ResourceWarning) and str(path) in str(w.message)]
    assert not leaks


def test_file_entry_pipeline_errors_are_not_turned_into_load_errors(tmp_path):
    path = tmp_path / "p.png"
    Image.new("RGB", (5, 5)).save(path)

    class Failing:
        def predict(self, image):
            raise KeyError("inside the recogniser")

    with pytest.raises(KeyError, match="inside the recogniser"):
        sdk.zentrova_anpr_from_image_file(Failing(), str(path))


def test_entry_points_are_exported_by_the_package():
    for name in ("zentrova_anpr_from_cv2", "zentrova_anpr_from_pil", "zentrova_anpr_from_image_file"):
        assert getattr(zentrova_anpr, name) is getattr(sdk, name)


# Images no model can read: (image, exception, text the message holds). The array entry point
# refuses each before any model is called, whatever the layout.
BAD_IMAGES = {
    "None": (None, TypeError, "No image: expected a height x width x"),
    "list": ([[[0, 0, 0]]], TypeError, "got list"),
    "empty 0x0": (np.zeros((0, 0, 3), np.uint8), ValueError, "Empty image of shape (0, 0, 3)"),
    "no rows": (np.zeros((0, 5, 3), np.uint8), ValueError, "Empty image of shape (0, 5, 3)"),
    "float": (np.zeros((4, 6, 3), np.float32), ValueError, "got dtype float32"),
    "int64": (np.ones((4, 6, 3), np.int64), ValueError, "got dtype int64"),
    "one channel": (np.zeros((4, 6, 1), np.uint8), ValueError, "got shape (4, 6, 1)"),
    "batch axis": (np.zeros((1, 4, 6, 3), np.uint8), ValueError, "got shape (1, 4, 6, 3)"),
    "flat": (np.zeros(12, np.uint8), ValueError, "got shape (12,)"),
}
CV2_LAYOUTS = {
    "detector and recogniser": lambda m, img: (m[DET], m[OCR], img),
    "detector alone": lambda m, img: (m[DET], None, img),
    "whole-image read": lambda m, img: (m[OCR], img),
}


@pytest.mark.parametrize("layout", CV2_LAYOUTS)
@pytest.mark.parametrize("case", BAD_IMAGES)
def test_cv2_refuses_unreadable_images_before_any_model_runs(models, case, layout):
    image, error, text = BAD_IMAGES[case]
    with pytest.raises(error) as info:
        sdk.zentrova_anpr_from_cv2(*CV2_LAYOUTS[layout](models, image))
    assert text in str(info.value)
    assert models[DET].calls == [] and models[OCR].inputs == []


@pytest.mark.parametrize("channels", [None, 4], ids=["grey", "bgra"])
def test_grey_and_bgra_are_refused_with_a_detector_and_read_as_colour_without(bgr, models, channels):
    image = bgr[:, :, 0].copy() if channels is None else np.dstack([bgr, bgr[:, :, :1]])
    with pytest.raises(ValueError, match=r"^Expected a height x width x 3 uint8 array \(BGR\), got shape"):
        sdk.zentrova_anpr_from_cv2(models[DET], models[OCR], image)
    assert models[DET].calls == []
    (record,) = sdk.zentrova_anpr_from_cv2(models[OCR], image)["results"]
    assert record["ltrb"] == [0, 0, 60, 40]
    assert models[OCR].inputs[0].mode == "RGB"


@pytest.mark.parametrize("view", [
    lambda a: a[:, ::-1],
    lambda a: a[..., ::-1],
    lambda a: a[3:30, 5:50],
    lambda a: np.asfortranarray(a),
], ids=["mirrored", "channels reversed", "crop", "column-major"])
def test_cv2_passes_array_views_through_uncopied(bgr, models, view):
    image = view(bgr)
    out = sdk.zentrova_anpr_from_cv2(models[DET], models[OCR], image)
    assert models[DET].calls[0] is image and len(out["results"]) == 1


def test_empty_frames_never_yield_an_invented_plate(models):
    """Every road to the whole-image read refuses a frame without pixels."""
    with pytest.raises(ValueError, match="Empty image"):
        sdk.zentrova_anpr_from_pil(models[OCR], Image.new("RGB", (0, 0)))
    with pytest.raises(ValueError, match="Empty image"):
        sdk._run_pipeline(None, models[OCR], np.zeros((0, 7, 3), np.uint8), None)
    assert models[OCR].inputs == []
