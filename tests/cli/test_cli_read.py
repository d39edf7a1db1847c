"""`read`: input expansion, plate records, threshold, console lines, annotated copies, JSON."""
from __future__ import annotations

import argparse
import json
import os
import struct
import threading
import zlib
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import zentrova_anpr.zentrova_anpr_cli as cli
from fakes.cli_harness import FakeEngine, plate, run_cli, write_image

REPO = Path(__file__).resolve().parents[2]
UNSUPPORTED = (
    "Unsupported region 'xx'. Use a 2-letter country code (de, kr, us...), country name "
    "(germany, korea...), or region (eu, na, kr, cn, jp, univ)."
)


@pytest.fixture
def engine(monkeypatch):
    return FakeEngine().install(monkeypatch)


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def ns(**attrs):
    return argparse.Namespace(**attrs)


# --- process_image -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "raw, fraction",
    [(95, 0.95), (100, 1.0), (50, 0.5), (1, 0.01), (0, 0.0), (99.5, 0.995), (0.7, 0.007)],
)
def test_engine_percentages_become_fractions_on_one_scale(engine, cwd, raw, fraction):
    """The engine speaks percentages: a 1 is 1 %, never a certain read."""
    engine.plates["car.jpg"] = [plate(conf=raw, score=raw)]
    [record] = cli.process_image(str(write_image(cwd / "car.jpg")), ns())
    assert record["ocr_conf"] == pytest.approx(fraction)
    assert record["bbox_conf"] == pytest.approx(fraction)
    assert type(record["ocr_conf"]) is float


def test_plate_record_keys_and_fallbacks_for_missing_fields(engine, cwd):
    engine.plates["car.jpg"] = [plate(text="AB123", box=(1, 2, 3, 4)), {}]
    records = cli.process_image(image_path=str(write_image(cwd / "car.jpg")), args=ns())
    assert records == [
        {"ocr_text": "AB123", "ocr_conf": 0.95, "bbox": [1, 2, 3, 4], "bbox_conf": 0.88},
        {"ocr_text": "", "ocr_conf": 0.0, "bbox": [], "bbox_conf": 0.0},
    ]
    assert list(records[0]) == ["ocr_text", "ocr_conf", "bbox", "bbox_conf"]


@pytest.mark.parametrize(
    "args, calls",
    [
        (
            ns(detector_model="320p_fp32", ocr_model="int8", region="kr", backend="cuda"),
            [("detector", "320p_fp32", "cuda"), ("recognizer", "int8", "korea", "cuda")],
        ),
        (ns(region=" Germany "), [("detector", "640p_fp32", "cpu"), ("recognizer", "fp32", "euplus", "cpu")]),
        (ns(), [("detector", "640p_fp32", "cpu"), ("recognizer", "fp32", "univ", "cpu")]),
    ],
)
def test_a_direct_call_builds_its_detector_and_recogniser_for_its_region(engine, cwd, args, calls):
    path = str(write_image(cwd / "car.jpg"))
    cli.process_image(path, args)
    cli.process_image(path, args)
    assert engine.calls == calls * 2  # outside a read run nothing is kept
    assert engine.images == [path, path]


@pytest.mark.parametrize("output", [{}, None, {"ltrb_proc_sec": 0.1}])
def test_pipeline_output_without_results_gives_no_plates(monkeypatch, engine, cwd, output):
    monkeypatch.setattr(cli, "zentrova_anpr_from_image_file", lambda d, r, p: output)
    assert cli.process_image(str(write_image(cwd / "car.jpg")), ns()) == []


@pytest.mark.parametrize(
    "where, error, text",
    [
        ("region", None, UNSUPPORTED),
        ("zv_anpr_detector_v17", RuntimeError("Model load failed (dv17)"), "Model load failed (dv17)"),
        ("zv_anpr_ocr_v17", RuntimeError("Load failed (rv17)"), "Load failed (rv17)"),
        ("zentrova_anpr_from_image_file", ValueError("Failed to load image"), "Failed to load image"),
        ("zentrova_anpr_from_image_file", KeyError("ocr"), "'ocr'"),
    ],
)
def test_every_failure_inside_comes_out_as_value_error(monkeypatch, engine, cwd, where, error, text):
    args = ns(region="xx") if where == "region" else ns()
    if error is not None:
        def fail(*a, **k):
            raise error
        monkeypatch.setattr(cli, where, fail)
    with pytest.raises(ValueError) as caught:
        cli.process_image(str(cwd / "car.jpg"), args)
    assert type(caught.value) is ValueError
    assert str(caught.value) == text


def test_keyboard_interrupt_is_not_turned_into_a_value_error(monkeypatch, engine, cwd):
    def interrupted(*a):
        raise KeyboardInterrupt
    monkeypatch.setattr(cli, "zentrova_anpr_from_image_file", interrupted)
    with pytest.raises(KeyboardInterrupt):
        cli.process_image(str(write_image(cwd / "car.jpg")), ns())


# --- validate_file_path --------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, accepted",
    [
        ("a.jpg", True),
        ("C.Jpg", True),  # a named file's suffix is compared in lower case
        ("scan.TIFF", True),
        ("notes.txt", False),
        ("archive.jpg.txt", False),
        (".jpg", False),  # a leading dot is no suffix
        ("missing.jpg", False),
        ("folder", True),
        ("a\0.jpg", False),  # cannot even be tested: nothing, no error
    ],
)
def test_validate_file_path(cwd, name, accepted):
    for existing in ("a.jpg", "C.Jpg", "scan.TIFF", "notes.txt", "archive.jpg.txt", ".jpg"):
        (cwd / existing).write_bytes(b"x")
    (cwd / "folder").mkdir()
    result = cli.validate_file_path(name)
    if accepted:
        assert result == (cwd / name).resolve() and result.is_absolute()
    else:
        assert result is None


def test_validate_file_path_follows_links_and_takes_path_objects(cwd):
    target = write_image(cwd / "real.png")
    (cwd / "link.png").symlink_to(target)
    assert cli.validate_file_path(Path("link.png")) == target.resolve()
    (cwd / "sub").mkdir()
    assert cli.validate_file_path("sub/../real.png") == target.resolve()


# --- the command -----------------------------------------------------------------------------


def test_inputs_expand_files_and_directory_entries(monkeypatch, capsys, engine, cwd):
    pics = cwd / "pics"
    for name in ("d.png", "b.JPG", "a.jpg", "c.Jpg"):
        write_image(pics / name)
    (pics / "x.txt").write_text("x")
    (pics / "deeper").mkdir()
    write_image(pics / "deeper" / "e.jpg")  # no recursion
    write_image(cwd / "C.Jpg")

    status, out, err = run_cli(
        monkeypatch, capsys, "read", "missing.jpg", "pics", "C.Jpg", "notes.txt", "*.jpg"
    )
    # The named inputs that could not be read fail the run, after the others were read.
    assert status == 1
    assert err == "Skip: missing.jpg\nSkip: notes.txt\nSkip: *.jpg\n3 inputs skipped\n"
    lines = out.splitlines()
    assert lines[0] == "Processing 4 images | 640p_fp32/fp32 | Conf: 50%"
    # A folder's entries are read in name order; each line shows its position.
    assert lines[1:5] == [
        "[1/4] a.jpg: No plates", "[2/4] b.JPG: No plates", "[3/4] d.png: No plates",
        "[4/4] C.Jpg: No plates",
    ]
    read = [Path(p) for p in engine.images]
    assert read[:3] == [pics.resolve() / n for n in ("a.jpg", "b.JPG", "d.png")]
    assert read[3] == (cwd / "C.Jpg").resolve()
    assert lines[-1] == "Total: 0 plates from 4 images"


def test_a_folder_entry_that_is_not_a_regular_file_is_skipped_with_a_note(
    monkeypatch, capsys, engine, cwd
):
    """Reading a FIFO named x.jpg would block the run forever."""
    pics = cwd / "pics"
    write_image(pics / "a.jpg")
    os.mkfifo(pics / "fifo.jpg")
    (pics / "gone.jpg").symlink_to(pics / "nowhere.jpg")
    (pics / "linked.jpg").symlink_to(pics / "a.jpg")  # a link to an image is read
    (pics / "sub.jpg").mkdir()
    status, out, err = run_cli(monkeypatch, capsys, "pics", str(pics / "fifo.jpg"))
    assert status == 1  # the FIFO named on the command line; folder entries are only noted
    folder = pics.resolve()
    assert err.splitlines() == [
        f"Skip: {folder / 'fifo.jpg'} (not a regular file)",
        f"Skip: {folder / 'gone.jpg'} (broken link)",
        f"Skip: {folder / 'sub.jpg'} (a directory)",
        f"Skip: {pics / 'fifo.jpg'} (not a regular file)",
        "1 inputs skipped",
    ]
    assert [Path(p).name for p in engine.images] == ["a.jpg", "linked.jpg"]
    assert out.endswith("Total: 0 plates from 2 images\n")
    assert run_cli(monkeypatch, capsys, "pics")[0] == 0  # noted entries alone fail nothing


def test_a_file_named_twice_is_read_and_counted_twice(monkeypatch, capsys, engine, cwd):
    write_image(cwd / "pics" / "car.jpg")
    engine.plates["car.jpg"] = [plate()]
    status, out, _ = run_cli(
        monkeypatch, capsys, "read", "pics/car.jpg", "pics", "pics/car.jpg", "--json", "r.json"
    )
    assert status == 0
    assert "Processing 3 images" in out
    assert out.endswith("\nTotal: 3 plates from 3 images\n")
    assert len(json.loads((cwd / "r.json").read_text())) == 3


def test_the_models_are_loaded_once_per_run(monkeypatch, capsys, engine, cwd):
    for name in ("a.jpg", "b.jpg", "c.jpg"):
        write_image(cwd / name)
    status, _, _ = run_cli(monkeypatch, capsys, "a.jpg", "b.jpg", "c.jpg", "--region", "kr")
    assert status == 0
    assert engine.calls == [("detector", "640p_fp32", "cpu"), ("recognizer", "fp32", "korea", "cpu")]
    assert len(engine.images) == 3
    # Nothing outlives the run: the next run (or a direct call) builds its own.
    cli.process_image(str(cwd / "a.jpg"), ns())
    assert len(engine.calls) == 4


@pytest.mark.parametrize("words", [["empty"], ["empty", "nothing.png"]])
def test_no_usable_input_exits_with_status_one(monkeypatch, capsys, engine, cwd, words):
    (cwd / "empty").mkdir()
    (cwd / "empty" / "readme.md").write_text("x")
    status, out, err = run_cli(monkeypatch, capsys, "read", *words)
    skips = "".join(f"Skip: {w}\n" for w in words if w != "empty")
    assert (status, out, err) == (1, "", skips + "No valid files\n")
    assert engine.images == []


@pytest.mark.parametrize(
    "confs, threshold, line",
    [
        ([95, 40], "0.5", "1 plates: AB123 (95%)"),
        ([95, 40], "50", "1 plates: AB123 (95%)"),  # a percentage means the same threshold
        ([50], "0.5", "1 plates: AB123 (50%)"),  # exactly at the threshold: kept
        ([100, 1, 99], "1", "1 plates: AB123 (100%)"),  # 1 is a fraction: certain reads only
        ([1], "0", "1 plates: AB123 (1%)"),  # a 1 % read is shown as such, never as certain
        ([0, 7], "0", "2 plates: AB123 (0%), AB123 (7%)"),
        ([30], "0.5", "No plates"),
        ([], "0.5", "No plates"),
        ([99.5], "0.5", "1 plates: AB123 (99.5%)"),
    ],
)
def test_threshold_and_plate_line(monkeypatch, capsys, engine, cwd, confs, threshold, line):
    write_image(cwd / "car.jpg")
    engine.plates["car.jpg"] = [plate(conf=c) for c in confs]
    status, out, _ = run_cli(monkeypatch, capsys, "car.jpg", "--confidence", threshold)
    kept = int(line.split()[0]) if "plates:" in line else 0
    shown = {"0.5": "50%", "50": "50%", "1": "100%", "0": "0%"}[threshold]
    assert status == 0
    assert out == (
        f"Processing 1 images | 640p_fp32/fp32 | Conf: {shown}\n"
        f"[1/1] car.jpg: {line}\n\nTotal: {kept} plates from 1 images\n"
    )


def test_a_failing_image_does_not_stop_the_others_but_fails_the_run(monkeypatch, capsys, engine, cwd):
    for name in ("a.jpg", "b.jpg", "c.jpg"):
        write_image(cwd / name)
    engine.plates.update(
        {"a.jpg": [plate("AA1")], "b.jpg": ValueError("Failed to load image"), "c.jpg": [plate("CC3")]}
    )
    status, out, err = run_cli(monkeypatch, capsys, "a.jpg", "b.jpg", "c.jpg", "--json", "r.json")
    assert status == 1
    assert "[1/3] a.jpg: 1 plates: AA1 (95%)\n[3/3] c.jpg: 1 plates: CC3" in out
    assert err == "[2/3] b.jpg: Error: Failed to load image\n1 of 3 images failed\n"
    assert out.endswith("Total: 2 plates from 3 images\n")
    assert len(json.loads((cwd / "r.json").read_text())) == 2


def _truncated(path):
    write_image(path, width=400, height=300)
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])


@pytest.mark.parametrize(
    "name, make, reason",
    [
        ("junk.jpg", lambda p: p.write_bytes(b"this is not an image"), " (not an image)"),
        ("half.jpg", _truncated, " (truncated)"),
        ("empty.png", lambda p: p.write_bytes(b""), " (empty file)"),
        ("big.png", lambda p: write_image(p), " (too large)"),
        ("gone.jpg", lambda p: write_image(p), " (missing)"),
        ("fine.jpg", lambda p: write_image(p), ""),  # nothing wrong with the file itself
    ],
)
def test_an_image_that_cannot_be_loaded_says_why(monkeypatch, capsys, engine, cwd, name, make, reason):
    make(cwd / name)
    if name == "big.png":
        monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 1000)

    def pipeline(detector, recognizer, path):
        if name == "gone.jpg":
            os.unlink(path)  # removed between listing and reading
        raise ValueError("Failed to load image")

    monkeypatch.setattr(cli, "zentrova_anpr_from_image_file", pipeline)
    status, _, err = run_cli(monkeypatch, capsys, name)
    assert status == 1
    assert err.splitlines()[0] == f"[1/1] {name}: Error: Failed to load image{reason}"


@pytest.mark.parametrize("command", [[], ["read"]])
def test_unsupported_region_is_refused_like_a_bad_option(monkeypatch, capsys, engine, cwd, command):
    write_image(cwd / "a.jpg")
    status, out, err = run_cli(monkeypatch, capsys, *command, "a.jpg", "--region", "xx")
    assert status == 2 and out == ""
    assert err.startswith("usage: ") and err.endswith(f"argument --region: {UNSUPPORTED}\n")
    assert engine.calls == []  # refused before any model is built


@pytest.mark.parametrize("name, region", [
    ("br", "southamericabr"), ("Brazil", "southamericabr"), ("southamerica", "southamerica"),
    ("sa_group", "southamerica"), ("eude", "eude"), ("Hong-Kong", "chinahk"), ("kr", "korea"),
])
def test_every_region_the_server_lists_is_read_with_its_own_region(monkeypatch, capsys, engine,
                                                                    cwd, name, region):
    write_image(cwd / "a.jpg")
    status, _, _ = run_cli(monkeypatch, capsys, "a.jpg", "--region", name)
    assert status == 0
    assert ("recognizer", "fp32", region, "cpu") in engine.calls


def test_ctrl_c_during_an_image_cancels_the_run_and_writes_no_json(monkeypatch, capsys, engine, cwd):
    write_image(cwd / "a.jpg")
    write_image(cwd / "b.jpg")
    engine.plates["a.jpg"] = KeyboardInterrupt()
    status, out, err = run_cli(monkeypatch, capsys, "a.jpg", "b.jpg", "--json", "r.json")
    assert status == 1
    assert out == "Processing 2 images | 640p_fp32/fp32 | Conf: 50%\n"
    assert err == "\nOperation cancelled.\n"
    assert not (cwd / "r.json").exists()
    assert len(engine.images) == 1


# --- JSON file -------------------------------------------------------------------------------

EXPECTED_JSON = """[
  {
    "ocr_text": "\\uc11c\\uc6b812\\uac003456",
    "ocr_conf": 0.87,
    "bbox": [
      10,
      20,
      110,
      60
    ],
    "bbox_conf": 1.0,
    "filename": "FILE"
  },
  {
    "ocr_text": "AB\\"1",
    "ocr_conf": 0.01,
    "bbox": [],
    "bbox_conf": 0.0,
    "filename": "FILE"
  }
]"""


def test_json_file_layout_escapes_and_number_forms(monkeypatch, capsys, engine, cwd):
    image = write_image(cwd / "car.jpg")
    engine.plates["car.jpg"] = [
        plate(text="서울12가3456", conf=87, score=100),
        {"ocr": 'AB"1', "ocr_conf": 1},
    ]
    status, out, _ = run_cli(monkeypatch, capsys, "car.jpg", "--json", "out/../r.json", "--confidence", "0")
    assert status == 0
    # The console shows the text unchanged; the file is ASCII with \u escapes.
    assert "car.jpg: 2 plates: 서울12가3456 (87%), AB\"1 (1%)" in out
    saved = cwd / "r.json"
    assert saved.read_bytes().decode("ascii") == EXPECTED_JSON.replace("FILE", str(image.resolve()))
    assert f"\n\nResults saved to: {saved.resolve()}\n\nTotal: 2 plates" in out
    assert sorted(p.name for p in cwd.iterdir()) == ["car.jpg", "r.json"]  # no temporary left


def test_json_lists_images_without_plates(monkeypatch, capsys, engine, cwd):
    for name in ("empty.jpg", "car.jpg", "faint.jpg"):
        write_image(cwd / name)
    engine.plates.update({"car.jpg": [plate("AB1")], "faint.jpg": [plate("Z9", conf=10)]})
    status, _, _ = run_cli(monkeypatch, capsys, "empty.jpg", "car.jpg", "faint.jpg", "--json", "r.json")
    assert status == 0
    records = json.loads((cwd / "r.json").read_text())
    nothing = {"ocr_text": "", "ocr_conf": 0, "bbox": [], "bbox_conf": 0}
    assert [(Path(r["filename"]).name, r["ocr_text"]) for r in records] == [
        ("empty.jpg", ""), ("car.jpg", "AB1"), ("faint.jpg", "")]
    assert {k: records[0][k] for k in nothing} == nothing
    assert records[2] == dict(nothing, filename=records[2]["filename"])


def test_json_to_standard_output_carries_only_the_json(monkeypatch, capsys, engine, cwd):
    write_image(cwd / "car.jpg")
    engine.plates["car.jpg"] = [plate("AB1")]
    status, out, err = run_cli(monkeypatch, capsys, "car.jpg", "--json", "-")
    assert status == 0
    assert [r["ocr_text"] for r in json.loads(out)] == ["AB1"]
    assert not (cwd / "-").exists()
    assert "[1/1] car.jpg: 1 plates: AB1 (95%)" in err and "Total: 1 plates from 1 images" in err


def test_json_into_a_pipe_is_written_in_place(monkeypatch, capsys, engine, cwd):
    # A FIFO (or /dev/stdout) cannot be replaced by a renamed file: it is written as it is.
    write_image(cwd / "car.jpg")
    engine.plates["car.jpg"] = [plate("AB1")]
    fifo = cwd / "results.pipe"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_text()))
    reader.start()
    status, out, err = run_cli(monkeypatch, capsys, "car.jpg", "--json", str(fifo))
    reader.join()
    assert (status, err) == (0, "")
    assert [r["ocr_text"] for r in json.loads(got[0])] == ["AB1"]
    assert fifo.is_fifo()


@pytest.mark.parametrize("output, make_dir", [("out.jpg", None), ("results", None), ("x.png", "x.png")])
def test_several_images_need_an_output_folder(monkeypatch, capsys, engine, cwd, output, make_dir):
    for name in ("a.jpg", "b.jpg"):
        write_image(cwd / name)
    if make_dir:
        (cwd / make_dir).mkdir()
    before = sorted(p.name for p in cwd.iterdir())
    status, out, err = run_cli(monkeypatch, capsys, "a.jpg", "b.jpg", "--output", output)
    if make_dir:
        assert status == 0 and sorted(p.name for p in (cwd / make_dir).iterdir()) == [
            "detected_a.jpg", "detected_b.jpg"]
        return
    assert (status, out) == (1, "")
    assert err == (f"Error: --output {output} is not a folder; annotated copies of 2 images need "
                   "an existing folder\n")
    assert engine.images == []
    assert sorted(p.name for p in cwd.iterdir()) == before


@pytest.mark.parametrize("option, value, valid", [
    ("--detector-model", "1280p", "320p_fp32, 640p_fp32"),
    ("--ocr-model", "fp16", "fp32, int8"),
])
def test_unknown_model_is_refused_once_before_any_image(monkeypatch, capsys, engine, cwd, option,
                                                        value, valid):
    for name in ("a.jpg", "b.jpg"):
        write_image(cwd / name)
    status, out, err = run_cli(monkeypatch, capsys, "a.jpg", "b.jpg", option, value)
    assert (status, out) == (1, "")
    assert err == f"Error: unknown {option} '{value}'; choose from {valid}\n"
    assert engine.calls == [] and engine.images == []


def png_declaring(width, height):
    """A tiny PNG whose header declares width x height pixels (its data is never decoded)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(b"\x00" * 64)) + chunk(b"IEND", b""))


@pytest.mark.parametrize("width, height, refused", [
    (12000, 12000, "12000x12000 pixels is over the limit of 40 megapixels"),
    (40000, 40000, "Failed to load image (too large)"),  # beyond the imaging library's own guard
    (8000, 5000, None),  # exactly at the limit
])
def test_images_over_the_pixel_limit_are_not_decoded(monkeypatch, capsys, engine, cwd, width,
                                                     height, refused):
    (cwd / "big.png").write_bytes(png_declaring(width, height))
    status, out, err = run_cli(monkeypatch, capsys, "big.png")
    if refused is None:
        assert engine.images == [str(cwd / "big.png")]
        return
    assert status == 1
    assert err.startswith("[1/1] big.png: Error: ") and refused in err
    assert engine.images == []


def test_json_that_cannot_be_written_fails_the_run_with_the_reason(monkeypatch, capsys, engine, cwd):
    write_image(cwd / "car.jpg")
    engine.plates["car.jpg"] = [plate()]
    status, out, err = run_cli(monkeypatch, capsys, "car.jpg", "--json", "nodir/r.json")
    assert status == 1
    assert out.endswith("car.jpg: 1 plates: AB123 (95%)\n\nTotal: 1 plates from 1 images\n")
    assert err == "\nError: Failed to save JSON results to nodir/r.json: No such file or directory\n"
    assert not (cwd / "nodir").exists()  # directories are not created


def test_a_failed_json_write_leaves_the_previous_file_whole(monkeypatch, capsys, engine, cwd):
    write_image(cwd / "car.jpg")
    (cwd / "r.json").write_text('["earlier results"]')
    engine.plates["car.jpg"] = [plate(), plate(text={"a set"})]  # fails mid-way
    status, _, err = run_cli(monkeypatch, capsys, "car.jpg", "--json", "r.json")
    assert status == 1
    assert "Error: Failed to save JSON results to r.json: " in err
    assert (cwd / "r.json").read_text() == '["earlier results"]'
    assert sorted(p.name for p in cwd.iterdir()) == ["car.jpg", "r.json"]


def test_json_never_replaces_an_input_image(monkeypatch, capsys, engine, cwd):
    before = write_image(cwd / "car.jpg").read_bytes()
    status, _, err = run_cli(monkeypatch, capsys, "car.jpg", "--json", "car.jpg")
    assert status == 1
    assert "Failed to save JSON results to car.jpg: it names the input image car.jpg" in err
    assert (cwd / "car.jpg").read_bytes() == before


# --- annotated copies --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "images, output, make_dir, written",
    [
        (["a.jpg"], "single.png", None, ["single.png"]),
        (["a.jpg"], "single", None, []),  # no suffix: no format, an error line
        (["a.jpg"], "results", "results", ["results/detected_a.jpg"]),  # a folder, also for one
        (["a.jpg", "b.jpg"], "results", "results", ["results/detected_a.jpg", "results/detected_b.jpg"]),
    ],
)
def test_annotated_copy_paths(monkeypatch, capsys, engine, cwd, images, output, make_dir, written):
    for name in images:
        write_image(cwd / "in" / name)
        engine.plates[name] = [plate()]
    if make_dir:
        (cwd / make_dir).mkdir()
    status, out, err = run_cli(monkeypatch, capsys, *[f"in/{n}" for n in images], "--output", output)
    failed = len(images) - len(written)
    assert status == (1 if failed else 0)
    for rel in written:
        assert (cwd / rel).is_file()
        with Image.open(cwd / rel) as saved:
            assert saved.size == (160, 120)
    saved_lines = [line for line in out.splitlines() if line.startswith("  → Saved: ")]
    assert saved_lines == [f"  → Saved: {Path(rel).name}" for rel in written]
    errors = [line for line in err.splitlines() if ": Error: " in line]
    assert len(errors) == failed
    # The plate line is complete before a failed save; its plates still count.
    assert out.endswith(f"Total: {len(images)} plates from {len(images)} images\n")


@pytest.mark.parametrize(
    "inputs, output, make_dir, written",
    [
        # Same name in two folders: the second copy gets a suffix instead of replacing the first.
        (["d1/car.jpg", "d2/car.jpg"], "out", "out", ["out/detected_car.jpg", "out/detected_car_2.jpg"]),
        # The planned copy of a.jpg would be the input detected_a.jpg itself.
        (["a.jpg", "detected_a.jpg"], ".", None, ["detected_a_2.jpg", "detected_detected_a.jpg"]),
    ],
)
def test_annotated_copies_never_replace_each_other_or_an_input(
    monkeypatch, capsys, engine, cwd, inputs, output, make_dir, written
):
    originals = {name: write_image(cwd / name, color=(9, 9, 9)).read_bytes() for name in inputs}
    if make_dir:
        (cwd / make_dir).mkdir()
    status, out, _ = run_cli(monkeypatch, capsys, *inputs, "--output", output)
    assert status == 0
    assert [line[len("  → Saved: "):] for line in out.splitlines() if "Saved" in line] == [
        Path(w).name for w in written
    ]
    assert all((cwd / w).is_file() for w in written)
    assert {name: (cwd / name).read_bytes() for name in inputs} == originals


def test_output_naming_the_input_itself_is_refused(monkeypatch, capsys, engine, cwd):
    before = write_image(cwd / "car.jpg").read_bytes()
    engine.plates["car.jpg"] = [plate()]
    status, out, err = run_cli(monkeypatch, capsys, "car.jpg", "--output", "./car.jpg")
    assert status == 1
    assert "[1/1] car.jpg: 1 plates: AB123 (95%)" in out
    assert err.startswith("[1/1] car.jpg: Error: --output names the input image car.jpg")
    assert (cwd / "car.jpg").read_bytes() == before


def test_annotated_copy_without_plates_is_an_unmarked_copy(monkeypatch, capsys, engine, cwd):
    write_image(cwd / "a.png", color=(200, 10, 30))
    status, out, _ = run_cli(monkeypatch, capsys, "a.png", "--output", "copy.png")
    assert status == 0 and "a.png: No plates\n  → Saved: copy.png\n" in out
    assert np.array_equal(np.asarray(Image.open(cwd / "copy.png")), np.asarray(Image.open(cwd / "a.png")))


def test_annotated_copy_marks_the_kept_plates_in_their_true_colours(monkeypatch, capsys, engine, cwd):
    write_image(cwd / "a.png", width=300, height=200, color=(200, 10, 30))
    engine.plates["a.png"] = [plate(box=(50, 80, 200, 150), conf=90), plate(box=(10, 10, 20, 20), conf=10)]
    run_cli(monkeypatch, capsys, "a.png", "--output", "copy.png")
    pixels = np.asarray(Image.open(cwd / "copy.png"))
    assert tuple(pixels[115, 50]) == (0, 255, 0)  # left edge of the kept plate's box, RGB
    assert tuple(pixels[115, 100]) == (200, 10, 30)  # inside the box: untouched
    assert tuple(pixels[15, 10]) == (200, 10, 30)  # the plate under the threshold is not drawn


# --- with the shipped models -------------------------------------------------------------------


def test_reads_the_sample_scene_with_the_shipped_models(monkeypatch, capsys, cwd):
    sample = REPO / "samples" / "sample_scene.jpg"
    # the generated sample carries its plate text in the JPEG comment
    with Image.open(sample) as im:
        [text] = im.info["comment"].decode("utf-8").removeprefix("plates=").split(",")
    status, out, _ = run_cli(monkeypatch, capsys, str(sample), "--json", "r.json", "--output", "a.jpg")
    assert status == 0, out
    assert f"sample_scene.jpg: 1 plates: {text} (" in out
    [record] = json.loads((cwd / "r.json").read_text())
    assert record["ocr_text"] == text
    assert 0.5 <= record["ocr_conf"] <= 1 and len(record["bbox"]) == 4
    assert record["filename"] == str(sample.resolve())
    assert (cwd / "a.jpg").is_file()


def test_junk_beside_a_real_image_fails_the_run_with_its_reason(monkeypatch, capsys, cwd):
    sample = REPO / "samples" / "sample_scene.jpg"
    (cwd / "junk.jpg").write_bytes(b"<html>not a photo</html>")
    status, out, err = run_cli(monkeypatch, capsys, str(sample), "junk.jpg")
    assert status == 1
    assert "[1/2] sample_scene.jpg: 1 plates: " in out
    assert "[2/2] junk.jpg: Error: Failed to load image (not an image)\n" in err


def test_an_engine_that_cannot_load_shows_the_cause(monkeypatch, capsys, engine, cwd):
    # A native module whose start failed raises ImportError("initialization failed") from the
    # real reason.
    def broken(model, backend="auto"):
        try:
            raise OSError("libonnxruntime.so.1: cannot open shared object file")
        except OSError as cause:
            raise ImportError("initialization failed") from cause

    monkeypatch.setattr(cli, "zv_anpr_detector_v17", broken)
    write_image(cwd / "car.jpg")
    status, _, err = run_cli(monkeypatch, capsys, "car.jpg")
    assert status == 1
    assert err.splitlines()[0] == ("[1/1] car.jpg: Error: initialization failed (OSError: "
                                   "libonnxruntime.so.1: cannot open shared object file)")
