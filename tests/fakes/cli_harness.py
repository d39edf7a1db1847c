"""Runs the console program's `main` in-process and stands in for the commands and the engine.

`run_cli` sets the argument vector, calls `main` and returns the exit status with what was
printed. `CommandRecorder` replaces every command function of the module, so a test sees which
one ran and with what parsed command line. `FakeEngine` replaces the engine factories and the
SDK file pipeline that `read` calls, answering with canned plate records per file name.
"""
from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
from PIL import Image

import zentrova_anpr.zentrova_anpr_cli as cli

COMMAND_FUNCTIONS = (
    "cmd_gpu_info",
    "cmd_gpu_setup",
    "cmd_mmc_setup",
    "cmd_mmc_backend",
    "cmd_mmc_uninstall",
    "cmd_model_info",
    "cmd_version",
    "cmd_server",
    "cmd_read",
)


def run_cli(monkeypatch, capsys, *words):
    """Runs `zv-anpr <words>`; returns (exit status, stdout, stderr)."""
    monkeypatch.setattr(sys, "argv", ["zv-anpr", *words])
    status = 0
    try:
        cli.main()
    except SystemExit as exc:
        status = 0 if exc.code is None else exc.code
    out, err = capsys.readouterr()
    return status, out, err


class CommandRecorder:
    """Every command function of the module, recording (name, args); `behaviour[name]` may be a
    value to return or an exception to raise."""

    def __init__(self, monkeypatch, behaviour=None):
        self.calls = []
        self.behaviour = dict(behaviour or {})
        for name in COMMAND_FUNCTIONS:
            monkeypatch.setattr(cli, name, self._make(name), raising=False)

    def _make(self, name):
        def command(args):
            self.calls.append((name, args))
            outcome = self.behaviour.get(name)
            if isinstance(outcome, BaseException):
                raise outcome
            return outcome

        return command

    @property
    def only(self):
        """The one call made: (name, args)."""
        assert len(self.calls) == 1, self.calls
        return self.calls[0]


def plate(text="AB123", conf=95, box=(10, 20, 110, 60), score=88):
    """A plate record as the SDK pipeline gives it (confidences as whole percentages)."""
    return {"ocr": text, "ocr_conf": conf, "ltrb": list(box), "ltrb_conf": score}


class FakeEngine:
    """Engine factories and file pipeline. `plates[file name]` is the list of plate records for
    that image, or an exception to raise; unknown files have no plates."""

    def __init__(self, plates=None):
        self.plates = dict(plates or {})
        self.calls = []
        self.images = []

    def detector(self, model, backend="auto"):
        self.calls.append(("detector", model, backend))
        return ("detector", model)

    def recognizer(self, model, region, backend="auto"):
        self.calls.append(("recognizer", model, region, backend))
        return ("recognizer", model, region)

    def from_image_file(self, detector, recognizer, path):
        self.images.append(path)
        found = self.plates.get(Path(path).name, [])
        if isinstance(found, BaseException):
            raise found
        return {"results": [dict(r) for r in found], "ltrb_proc_sec": 0.0, "ocr_proc_sec": 0.0}

    def install(self, monkeypatch):
        monkeypatch.setattr(cli, "zv_anpr_detector_v17", self.detector)
        monkeypatch.setattr(cli, "zv_anpr_ocr_v17", self.recognizer)
        monkeypatch.setattr(cli, "zentrova_anpr_from_image_file", self.from_image_file)
        return self


def write_image(path, width=160, height=120, color=(40, 80, 120)):
    """A small solid RGB image file (format from the suffix)."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    Image.fromarray(np.full((height, width, 3), color, np.uint8)).save(path)
    return path
