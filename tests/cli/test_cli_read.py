"""`read`: input expansion, plate records, threshold, console lines, annotated copies, JSON."""
from __future__ import annotations

import argparse
import json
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
    [(95, 0.95), (100, 1.0), (50, 0.5), (101, 1.01), (1, 1), (0, 0), (0.7, 0.7), (1.0, 1.0)],
)
def test_confidences_above_one_are_percentages(engine, cwd, raw, fraction):
    engine.plates["car.jpg"] = [plate(conf=raw, score=raw)]
    [record] = cli.process_image(str(write_image(cwd / "car.jpg")), ns())
    assert record["ocr_conf"] == fraction and record["bbox_conf"] == fraction
    # Kept values keep their type: 1 and 0 stay integers (they are written as such in JSON).
    assert type(record["ocr_conf"]) is type(fraction)


def test_plate_record_keys_and_fallbacks_for_missing_fields(engine, cwd):
    engine.plates["car.jpg"] = [plate(text="AB123", box=(1, 2, 3, 4)), {}]
    records = cli.process_image(image_path=str(write_image(cwd / "car.jpg")), args=ns())
    assert records == [
        {"ocr_text": "AB123", "ocr_conf": 0.95, "bbox": [1, 2, 3, 4], "bbox_conf": 0.88},
        {"ocr_text": "", "ocr_conf": 0, "bbox": [], "bbox_conf": 0},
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
def test_each_image_gets_a_detector_and_recogniser_for_its_region(engine, cwd, args, calls):
    path = str(write_image(cwd / "car.jpg"))
    cli.process_image(path, args)
    cli.process_image(path, args)
    assert engine.calls == calls * 2  # built again for every image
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
    for name in ("a.jpg", "b.JPG", "c.Jpg", "d.png"):
        write_image(pics / name)
    (pics / "x.txt").write_text("x")
    (pics / "sub.jpg").mkdir()  # matched by name alone
    (pics / "deeper").mkdir()
    write_image(pics / "deeper" / "e.jpg")  # no recursion
    write_image(cwd / "C.Jpg")

    status, out, _ = run_cli(
        monkeypatch, capsys, "read", "missing.jpg", "pics", "C.Jpg", "notes.txt", "*.jpg"
    )
    assert status == 0
    lines = out.splitlines()
    assert [line for line in lines if line.startswith("Skip: ")] == [
        "Skip: missing.jpg", "Skip: notes.txt", "Skip: *.jpg"
    ]
    # Skips come before the header: expansion finishes first.
    assert lines[3] == "Processing 5 images | 640p_fp32/fp32 | Conf: 0.5"
    read = [Path(p) for p in engine.images]
    assert sorted(p.name for p in read[:4]) == ["a.jpg", "b.JPG", "d.png", "sub.jpg"]
    assert read[4] == (cwd / "C.Jpg").resolve()
    assert all(p.is_absolute() and p.parent == pics.resolve() for p in read[:4])
    assert lines[-1] == "Total: 0 plates from 5 images"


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


@pytest.mark.parametrize("words", [["empty"], ["empty", "nothing.png"]])
def test_no_usable_input_exits_with_status_one(monkeypatch, capsys, engine, cwd, words):
    (cwd / "empty").mkdir()
    (cwd / "empty" / "readme.md").write_text("x")
    status, out, _ = run_cli(monkeypatch, capsys, "read", *words)
    skips = "".join(f"Skip: {w}\n" for w in words if w != "empty")
    assert (status, out) == (1, skips + "No valid files\n")
    assert engine.images == []


@pytest.mark.parametrize(
    "confs, threshold, line",
    [
        ([95, 40], "0.5", "car.jpg: 1 plates: AB123 (0.95)"),
        ([50], "0.5", "car.jpg: 1 plates: AB123 (0.50)"),  # exactly at the threshold: kept
        ([100, 1, 99], "1", "car.jpg: 2 plates: AB123 (1.00), AB123 (1.00)"),
        ([0, 7], "0", "car.jpg: 2 plates: AB123 (0.00), AB123 (0.07)"),
        ([30], "0.5", "car.jpg: No plates"),
        ([], "0.5", "car.jpg: No plates"),
        ([99.5], "0.5", "car.jpg: 1 plates: AB123 (0.99)"),  # two decimals, as format rounds
    ],
)
def test_threshold_and_plate_line(monkeypatch, capsys, engine, cwd, confs, threshold, line):
    write_image(cwd / "car.jpg")
    engine.plates["car.jpg"] = [plate(conf=c) for c in confs]
    status, out, _ = run_cli(monkeypatch, capsys, "car.jpg", "--confidence", threshold)
    kept = int(line.split(": ")[1].split()[0]) if "plates:" in line else 0
    assert status == 0
    assert out == (
        f"Processing 1 images | 640p_fp32/fp32 | Conf: {float(threshold)}\n"
        f"{line}\n\nTotal: {kept} plates from 1 images\n"
    )


def test_a_failing_image_does_not_stop_the_others(monkeypatch, capsys, engine, cwd):
    for name in ("a.jpg", "b.jpg", "c.jpg"):
        write_image(cwd / name)
    engine.plates.update(
        {"a.jpg": [plate("AA1")], "b.jpg": ValueError("Failed to load image"), "c.jpg": [plate("CC3")]}
    )
    status, out, _ = run_cli(monkeypatch, capsys, "a.jpg", "b.jpg", "c.jpg", "--json", "r.json")
    assert status == 0
    assert "a.jpg: 1 plates: AA1 (0.95)\nb.jpg: Error: Failed to load image\nc.jpg: 1 plates: CC3" in out
    assert out.endswith("Total: 2 plates from 3 images\n")


def test_unsupported_region_fails_every_image_with_the_region_refusal(monkeypatch, capsys, engine, cwd):
    write_image(cwd / "a.jpg")
    write_image(cwd / "b.jpg")
    status, out, _ = run_cli(monkeypatch, capsys, "a.jpg", "b.jpg", "--region", "xx")
    assert status == 0
    assert out.splitlines()[1:3] == [f"a.jpg: Error: {UNSUPPORTED}", f"b.jpg: Error: {UNSUPPORTED}"]
    assert out.endswith("\nTotal: 0 plates from 2 images\n")
    assert engine.calls == []  # refused before any model is built


def test_ctrl_c_during_an_image_cancels_the_run_and_writes_no_json(monkeypatch, capsys, engine, cwd):
    write_image(cwd / "a.jpg")
    write_image(cwd / "b.jpg")
    engine.plates["a.jpg"] = KeyboardInterrupt()
    status, out, _ = run_cli(monkeypatch, capsys, "a.jpg", "b.jpg", "--json", "r.json")
    assert status == 1
    assert out.endswith("a.jpg: \nOperation cancelled.\n")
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
    "ocr_conf": 1,
    "bbox": [],
    "bbox_conf": 0,
    "filename": "FILE"
  }
]"""


def test_json_file_layout_escapes_and_number_forms(monkeypatch, capsys, engine, cwd):
    image = write_image(cwd / "car.jpg")
    engine.plates["car.jpg"] = [
        plate(text="서울12가3456", conf=87, score=100),
        {"ocr": 'AB"1', "ocr_conf": 1},
    ]
    status, out, _ = run_cli(monkeypatch, capsys, "car.jpg", "--json", "out/../r.json")
    assert status == 0
    # The console shows the text unchanged; the file is ASCII with \u escapes.
    assert "car.jpg: 2 plates: 서울12가3456 (0.87), AB\"1 (1.00)" in out
    saved = cwd / "r.json"
    assert saved.read_bytes().decode("ascii") == EXPECTED_JSON.replace("FILE", str(image.resolve()))
    assert f"\n\nResults saved to: {saved.resolve()}\n\nTotal: 2 plates" in out


def test_json_with_no_kept_plate_is_an_empty_list(monkeypatch, capsys, engine, cwd):
    write_image(cwd / "car.jpg")
    run_cli(monkeypatch, capsys, "car.jpg", "--json", "r.json")
    assert (cwd / "r.json").read_text() == "[]"


def test_json_that_cannot_be_written_is_reported_and_the_run_still_ends_normally(
    monkeypatch, capsys, engine, cwd
):
    write_image(cwd / "car.jpg")
    engine.plates["car.jpg"] = [plate()]
    status, out, _ = run_cli(monkeypatch, capsys, "car.jpg", "--json", "nodir/r.json")
    assert status == 0
    assert out.endswith(
        "car.jpg: 1 plates: AB123 (0.95)\n\nError: Failed to save JSON results\n\n"
        "Total: 1 plates from 1 images\n"
    )
    assert not (cwd / "nodir").exists()  # directories are not created


# --- annotated copies --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "images, output, make_dir, written",
    [
        (["a.jpg"], "single.png", None, ["single.png"]),
        (["a.jpg"], "single", None, []),  # no suffix: no format, an error line
        (["a.jpg"], "results", "results", []),  # one image: the value itself, even a directory
        (["a.jpg", "b.jpg"], "results", "results", ["results/detected_a.jpg", "results/detected_b.jpg"]),
        (["a.jpg", "b.jpg"], "out/result.png", "out", ["out/detected_a.png", "out/detected_b.png"]),
        (["a.jpg", "b.jpg"], "results", None, []),  # detected_a, detected_b: no suffix, errors
    ],
)
def test_annotated_copy_paths(monkeypatch, capsys, engine, cwd, images, output, make_dir, written):
    for name in images:
        write_image(cwd / "in" / name)
        engine.plates[name] = [plate()]
    if make_dir:
        (cwd / make_dir).mkdir()
    status, out, _ = run_cli(monkeypatch, capsys, *[f"in/{n}" for n in images], "--output", output)
    assert status == 0
    for rel in written:
        assert (cwd / rel).is_file()
        with Image.open(cwd / rel) as saved:
            assert saved.size == (160, 120)
    saved_lines = [line for line in out.splitlines() if line.startswith("  → Saved: ")]
    assert saved_lines == [f"  → Saved: {Path(rel).name}" for rel in written]
    errors = [line for line in out.splitlines() if line.startswith("Error: ")]
    assert len(errors) == len(images) - len(written)
    # The plate line is complete before a failed save; its plates still count.
    assert out.endswith(f"Total: {len(images)} plates from {len(images)} images\n")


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
