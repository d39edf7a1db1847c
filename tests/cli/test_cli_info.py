"""`version` and `model-info`: fixed reports."""
from __future__ import annotations

import zentrova_anpr.zentrova_anpr_cli as cli
from fakes.cli_harness import run_cli

MODEL_INFO = """
Zentrova ANPR v{v} — Model Info
=======================================================

  Detector (--detector-model):
    • 320p_fp32
    • 640p_fp32 (default)

  OCR (--ocr-model):
    • fp32 (default)
    • int8


Regions (--region)
-------------------------------------------------------
    eup      Europe+ (EU, ex-USSR, Asia, Africa, Oceania, UK)
    na       North America (US, CA, MX)
    kr       Korea
    cn       China
    jp       Japan
    univ     Universal (default)
  Also accepts 2-letter codes (de, us, au) or names (germany, korea)


Backends (--backend)
-------------------------------------------------------
    cpu        Default, all platforms
    cuda       NVIDIA GPU (requires onnxruntime-gpu)
    directml   Windows GPU (requires onnxruntime-directml)


Examples
-------------------------------------------------------
  zv-anpr photo.jpg
  zv-anpr photo.jpg --region kr
  zv-anpr photo.jpg --detector-model 320p_fp32 --ocr-model fp32
  zv-anpr photo.jpg --backend cuda
  zv-anpr *.jpg --json results.json
"""


def test_version_prints_one_line(monkeypatch, capsys):
    status, out, err = run_cli(monkeypatch, capsys, "version")
    assert (status, out, err) == (0, f"Zentrova ANPR CLI v{cli.__version__}\n", "")


def test_version_follows_the_bound_version_text(monkeypatch, capsys):
    monkeypatch.setattr(cli, "__version__", "9.8.7rc1")
    assert run_cli(monkeypatch, capsys, "version")[1] == "Zentrova ANPR CLI v9.8.7rc1\n"
    assert run_cli(monkeypatch, capsys, "--version")[1] == "Zentrova ANPR CLI v9.8.7rc1\n"


def test_model_info_prints_the_fixed_guide(monkeypatch, capsys):
    status, out, _ = run_cli(monkeypatch, capsys, "model-info")
    assert status == 0
    assert out == MODEL_INFO.format(v=cli.__version__)
