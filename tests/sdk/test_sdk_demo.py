"""The demo script: clear failures before the models exist, and the plate lines it prints."""
import importlib.util
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import zentrova_anpr
from fakes.sdk_fakes import FakeDetector, FakeRecognizer, plate

DEMO = Path(__file__).resolve().parents[2] / "tools" / "demo.py"


@pytest.fixture
def demo():
    module_spec = importlib.util.spec_from_file_location("zv_demo_under_test", DEMO)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


@pytest.fixture
def fake_engine(monkeypatch):
    made = {}

    def detector_factory(name, *args, **kwargs):
        made["detector"] = name
        return FakeDetector([plate((4, 6, 40, 20), 0.93)])

    def recogniser_factory(model, region, *args, **kwargs):
        made["recogniser"] = (model, region)
        return FakeRecognizer(reader=lambda a: ("KA01AB1234", 97))

    # Set in the package dict directly: the engine modules may not be built, and reading the
    # lazy attribute first would try to import them.
    monkeypatch.setitem(vars(zentrova_anpr), "zv_anpr_detector_v17", detector_factory)
    monkeypatch.setitem(vars(zentrova_anpr), "zv_anpr_ocr", recogniser_factory)
    return made


def test_missing_sample_image_is_named(demo, tmp_path, capsys):
    missing = tmp_path / "sample_scene.jpg"
    assert demo.main(["--image", str(missing)]) == 1
    assert str(missing) in capsys.readouterr().err


def test_unknown_region_is_refused_with_the_alias_message(demo, tmp_path, capsys):
    image = tmp_path / "s.jpg"
    Image.new("RGB", (64, 32)).save(image)
    assert demo.main(["atlantis", "--image", str(image)]) == 1
    assert "Unsupported region 'atlantis'" in capsys.readouterr().err


def test_model_load_failure_is_reported(demo, tmp_path, capsys, monkeypatch):
    image = tmp_path / "s.jpg"
    Image.new("RGB", (64, 32)).save(image)

    def no_models(*args, **kwargs):
        raise RuntimeError("Model file not found: /nowhere/detector_640p_fp32.onnx")

    monkeypatch.setitem(vars(zentrova_anpr), "zv_anpr_detector_v17", no_models)
    monkeypatch.setitem(vars(zentrova_anpr), "zv_anpr_ocr", no_models)
    assert demo.main(["--image", str(image)]) == 1
    assert "Model file not found: /nowhere/detector_640p_fp32.onnx" in capsys.readouterr().err


def test_prints_each_plate_with_text_confidence_and_box(demo, fake_engine, tmp_path, capsys):
    image = tmp_path / "scene.png"
    Image.fromarray(np.full((48, 64, 3), 90, np.uint8)).save(image)
    assert demo.main(["Germany", "--image", str(image)]) == 0
    out = capsys.readouterr().out
    assert fake_engine == {"detector": "640p_fp32", "recogniser": ("fp32", "euplus")}
    assert "1 plate(s)" in out
    assert "KA01AB1234" in out and "97%" in out and "(4, 6, 40, 20)" in out
