"""Annotated result images: boxes, label bands and their placement, the label font."""
from __future__ import annotations

import platform

import numpy as np
import pytest
from PIL import ImageFont

import zentrova_anpr.zentrova_anpr_cli as cli

GREEN = (0, 255, 0)  # the same in blue-green-red order
LABEL = "AB123 (0.97)"


def measure(label=LABEL):
    left, top, right, bottom = cli._get_cli_font(16).getbbox(label)
    return right - left, bottom - top


def record(box, text="AB123", conf=0.974):
    return {"ocr_text": text, "ocr_conf": conf, "bbox": list(box)}


def test_no_records_gives_an_equal_copy_and_leaves_the_input_alone():
    rng = np.random.default_rng(1)
    image = rng.integers(0, 256, (40, 60, 3), dtype=np.uint8)
    before = image.copy()
    out = cli.draw_results(image, [])
    assert out is not image and out.dtype == np.uint8
    assert np.array_equal(out, before) and np.array_equal(image, before)


def test_drawing_does_not_change_the_input_array():
    image = np.zeros((100, 200, 3), np.uint8)
    out = cli.draw_results(image=image, results=[record((30, 40, 150, 90))])
    assert not image.any()
    assert out.shape == image.shape and out.any()


def _green_row(image, row, first, last):
    return bool((image[row, first:last] == GREEN).all())


def _no_green_in_row(image, row, first, last):
    return not (image[row, first:last] == GREEN).all(axis=-1).any()


@pytest.mark.parametrize(
    "y1_of_th, inside",
    [
        (lambda th: 0, True),
        (lambda th: th + 10, True),  # y1 - 10 equals th: no room above
        (lambda th: th + 11, False),  # above, its top rows cut off at the image edge
        (lambda th: th + 40, False),
    ],
    ids=["top-edge", "th+10", "th+11", "th+40"],
)
def test_label_band_sits_above_the_box_only_when_there_is_room(y1_of_th, inside):
    tw, th = measure()
    y1, x1 = y1_of_th(th), 20
    image = np.zeros((200, 300, 3), np.uint8)
    out = cli.draw_results(image, [record((x1, y1, x1 + tw + 40, y1 + 80))])
    top, bottom = (y1 + 5, y1 + th + 15) if inside else (y1 - th - 15, y1 - 5)
    cols = (x1 + 3, x1 + tw - 2)  # clear of the box's 2-pixel left edge
    assert _green_row(out, bottom, *cols)
    assert _no_green_in_row(out, bottom + 1, *cols)
    assert _green_row(out, max(top, 0), *cols)
    if top > 0:
        assert _no_green_in_row(out, top - 1, *cols)
    # The band is exactly as wide as the label: nothing green just right of it.
    assert tuple(out[bottom, x1 + tw]) == GREEN
    assert tuple(out[bottom, x1 + tw + 1]) != GREEN
    # Black text lies on the band.
    assert (out[top + 5 : bottom - 4, x1 : x1 + tw] == 0).all(axis=-1).any()


def test_box_outline_is_two_pixels_wide_inside_the_rectangle():
    out = cli.draw_results(np.zeros((200, 300, 3), np.uint8), [record((100, 100, 180, 160))])
    assert [tuple(out[130, x]) == GREEN for x in (99, 100, 101, 102)] == [False, True, True, False]
    assert [tuple(out[y, 140]) == GREEN for y in (158, 159, 160, 161)] == [False, True, True, False]


def test_decimal_box_values_are_truncated():
    image = np.zeros((120, 200, 3), np.uint8)
    a = cli.draw_results(image, [record((10.9, 50.9, 120.2, 99.99))])
    b = cli.draw_results(image, [record((10, 50, 120, 99))])
    assert np.array_equal(a, b)


@pytest.mark.parametrize(
    "partial, full",
    [
        ({}, {"ocr_text": "N/A", "ocr_conf": 0.0}),
        ({"ocr_conf": 0.5}, {"ocr_text": "N/A", "ocr_conf": 0.5}),
        ({"ocr_text": "XY1"}, {"ocr_text": "XY1", "ocr_conf": 0}),
    ],
)
def test_missing_text_or_confidence_is_labelled_with_the_fallbacks(partial, full):
    image = np.zeros((120, 200, 3), np.uint8)
    box = {"bbox": [30, 40, 150, 100]}
    assert np.array_equal(
        cli.draw_results(image, [{**box, **partial}]), cli.draw_results(image, [{**box, **full}])
    )


def test_later_records_are_drawn_over_earlier_ones():
    image = np.zeros((200, 300, 3), np.uint8)
    one, two = record((40, 60, 200, 150), "AAA"), record((40, 60, 200, 150), "BBBBBBBB")
    assert not np.array_equal(cli.draw_results(image, [one, two]), cli.draw_results(image, [two, one]))


@pytest.mark.parametrize(
    "bad", [{"ocr_text": "A"}, {"bbox": ["left", 1, 2, 3]}, {"bbox": [1, 2, 3]}]
)
def test_unusable_boxes_raise_an_ordinary_error(bad):
    with pytest.raises(Exception):
        cli.draw_results(np.zeros((50, 50, 3), np.uint8), [bad])


def test_boxes_running_past_the_edges_are_cut_off():
    out = cli.draw_results(np.zeros((60, 80, 3), np.uint8), [record((50, 0, 120, 90))])
    assert out.shape == (60, 80, 3)
    assert tuple(out[30, 50]) == GREEN


# --- font ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "system, candidates",
    [
        ("Windows", ["C:/Windows/Fonts/arial.ttf", "C:/Windows/Fonts/consola.ttf"]),
        ("Darwin", ["/System/Library/Fonts/Helvetica.ttc", "/System/Library/Fonts/SFNSMono.ttf"]),
        ("Linux", ["/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                   "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"]),
        ("FreeBSD", ["/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                     "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"]),
    ],
)
def test_font_candidates_by_system_then_the_built_in_font(monkeypatch, system, candidates):
    tried = []

    def truetype(path, size):
        tried.append((path, size))
        raise OSError("cannot open resource")

    built_in = object()
    monkeypatch.setattr(platform, "system", lambda: system)
    monkeypatch.setattr(ImageFont, "truetype", truetype)
    monkeypatch.setattr(ImageFont, "load_default", lambda *a: built_in if not a else None)
    assert cli._get_cli_font(font_size=22) is built_in
    assert tried == [(path, 22) for path in candidates]


def test_first_font_that_loads_wins(monkeypatch):
    loaded = object()
    answers = iter([OSError("missing"), loaded])

    def truetype(path, size):
        answer = next(answers)
        if isinstance(answer, Exception):
            raise answer
        return answer

    monkeypatch.setattr(platform, "system", lambda: "Darwin")
    monkeypatch.setattr(ImageFont, "truetype", truetype)
    assert cli._get_cli_font() is loaded


def test_font_errors_other_than_unreadable_files_reach_the_caller(monkeypatch):
    def truetype(path, size):
        raise ValueError("invalid ppem value")

    monkeypatch.setattr(ImageFont, "truetype", truetype)
    with pytest.raises(ValueError, match="ppem"):
        cli._get_cli_font(0)


def test_labels_are_drawn_with_the_built_in_font_when_no_candidate_exists(monkeypatch):
    real = ImageFont.truetype

    def truetype(font, size=10, *args, **kwargs):
        if isinstance(font, str):  # a font file: none exists here
            raise OSError("cannot open resource")
        return real(font, size, *args, **kwargs)  # the built-in font's own data

    monkeypatch.setattr(ImageFont, "truetype", truetype)
    out = cli.draw_results(np.zeros((120, 200, 3), np.uint8), [record((10, 60, 150, 100))])
    assert (out == GREEN).all(axis=-1).sum() > 100
