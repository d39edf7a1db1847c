"""zv-anpr's front door: implicit `read`, dispatch, exit statuses and console set-up."""
from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import zentrova_anpr.zentrova_anpr_cli as cli
from fakes.cli_harness import CommandRecorder, run_cli
from fakes.pkgpath import child_pythonpath


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A working directory holding a file `foo`, a file `version` and a directory `server`."""
    (tmp_path / "foo").write_text("x")
    (tmp_path / "version").write_text("x")
    (tmp_path / "server").mkdir()
    for name in ("mmc-setup", "mmc-backend", "read"):
        (tmp_path / name).write_text("x")
    (tmp_path / "mmc-uninstall").mkdir()
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_no_command_prints_the_full_help_and_exits_zero(monkeypatch, capsys):
    recorder = CommandRecorder(monkeypatch)
    status, out, err = run_cli(monkeypatch, capsys)
    assert status == 0
    assert out.startswith("usage: zv-anpr")
    assert "Zentrova ANPR CLI - License Plate Detection and Recognition" in out
    assert "Available commands" in out
    assert err == ""
    assert recorder.calls == []


@pytest.mark.parametrize(
    "words, command, first_input",
    [
        (["car.jpg", "--region", "kr"], "cmd_read", "car.jpg"),
        (["./images"], "cmd_read", "./images"),
        (["C:\\photos"], "cmd_read", "C:\\photos"),
        (["shots*"], "cmd_read", "shots*"),
        (["foo"], "cmd_read", "foo"),  # no path character, but the file exists
        # Command names are never rewritten, even when a file or folder of that name exists.
        (["mmc-setup"], "cmd_mmc_setup", None),
        (["mmc-backend"], "cmd_mmc_backend", None),
        (["mmc-uninstall", "-y"], "cmd_mmc_uninstall", None),
        (["read", "foo"], "cmd_read", None),
        (["version"], "cmd_version", None),
        (["server"], "cmd_server", None),
        (["gpu-info"], "cmd_gpu_info", None),
        (["model-info"], "cmd_model_info", None),
    ],
)
def test_first_word_that_looks_like_a_path_runs_read(
    workdir, monkeypatch, capsys, words, command, first_input
):
    recorder = CommandRecorder(monkeypatch)
    status, _, err = run_cli(monkeypatch, capsys, *words)
    assert (status, err) == (0, "")
    name, args = recorder.only
    assert name == command
    if first_input is not None:
        assert args.input[0] == first_input
        # The process-wide argument vector itself carries the inserted word.
        assert sys.argv[:3] == ["zv-anpr", "read", first_input]
    else:
        assert sys.argv[1:] == words  # the vector is left as typed


def test_rewritten_read_keeps_the_words_after_the_path(workdir, monkeypatch, capsys):
    recorder = CommandRecorder(monkeypatch)
    run_cli(monkeypatch, capsys, "a.jpg", "b.png", "--region", "kr", "--confidence", "0.7")
    _, args = recorder.only
    assert args.input == ["a.jpg", "b.png"]
    assert (args.region, args.confidence) == ("kr", 0.7)


def test_bare_server_reaches_the_group_with_no_sub_command(monkeypatch, capsys):
    recorder = CommandRecorder(monkeypatch)
    assert run_cli(monkeypatch, capsys, "server")[0] == 0
    name, args = recorder.only
    assert name == "cmd_server" and args.server_command is None


@pytest.mark.parametrize(
    "words",
    [
        ["--region", "kr", "car.jpg"],  # first word is an option: no rewrite, parser refuses
        ["nosuchcommand"],  # neither a path nor a command
    ],
)
def test_words_that_are_not_rewritten_and_name_no_command_are_parser_errors(
    workdir, monkeypatch, capsys, words
):
    recorder = CommandRecorder(monkeypatch)
    status, out, err = run_cli(monkeypatch, capsys, *words)
    assert status == 2
    assert out == ""
    assert "usage: zv-anpr" in err
    assert recorder.calls == []


def test_version_option_prints_the_version_text(monkeypatch, capsys):
    status, out, _ = run_cli(monkeypatch, capsys, "--version")
    assert (status, out) == (0, f"Zentrova ANPR CLI v{cli.__version__}\n")


@pytest.mark.parametrize(
    "outcome, status, printed",
    [
        (None, 0, ""),
        (ValueError("boom"), 1, "Error: boom\n"),
        (RuntimeError(), 1, "Error: \n"),
        (KeyError("region"), 1, "Error: 'region'\n"),
        (KeyboardInterrupt(), 1, "\nOperation cancelled.\n"),
        (SystemExit(3), 3, ""),  # a command's own exit passes through unchanged
    ],
)
def test_command_outcome_becomes_the_exit_status(monkeypatch, capsys, outcome, status, printed):
    """Failures are reported on standard error, so that standard output stays data."""
    CommandRecorder(monkeypatch, {"cmd_version": outcome})
    got_status, out, err = run_cli(monkeypatch, capsys, "version")
    assert (got_status, out, err) == (status, "", printed)


@pytest.mark.parametrize(
    "result, status", [(False, 1), (None, 0), (0, 0), ("", 0), (True, 0), ([], 0)]
)
def test_only_the_false_value_of_gpu_setup_fails_the_run(monkeypatch, capsys, result, status):
    CommandRecorder(monkeypatch, {"cmd_gpu_setup": result})
    got, out, _ = run_cli(monkeypatch, capsys, "gpu-setup", "cuda")
    assert (got, out) == (status, "")


def test_read_gets_its_defaults_when_the_record_lacks_them(monkeypatch, capsys):
    """The dispatch fills what `read` needs even for a record built without its sub-parser."""
    import argparse

    seen = []
    monkeypatch.setattr(cli, "cmd_read", lambda args: seen.append(vars(args).copy()))
    bare = argparse.Namespace(command="read", input=["x.jpg"], confidence=0.9)
    monkeypatch.setattr(argparse.ArgumentParser, "parse_args", lambda self, *a, **k: bare)
    assert run_cli(monkeypatch, capsys, "read", "x.jpg")[0] == 0
    assert seen == [
        {
            "command": "read",
            "input": ["x.jpg"],
            "confidence": 0.9,  # present: left alone
            "detector_model": "640p_fp32",
            "ocr_model": "fp32",
            "detector_version": "v17",
            "ocr_version": "v17",
            "output": None,
            "json": None,
            "backend": "cpu",
        }
    ]


def _child(code, *argv, env=None, cwd=None):
    run_env = dict(os.environ, PYTHONPATH=child_pythonpath(), PYTHONIOENCODING="utf-8")
    run_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *argv],
        capture_output=True,
        text=True,
        encoding="utf-8",
        env=run_env,
        cwd=cwd,
        timeout=120,
    )


MAIN = "import sys; sys.argv[0] = 'zv-anpr'; from zentrova_anpr.zentrova_anpr_cli import main; main()"


@pytest.mark.parametrize(
    "argv, status, stdout, stderr_part",
    [
        ([], 0, "usage: zv-anpr", ""),
        (["version"], 0, "Zentrova ANPR CLI v", ""),
        (["gpu-setup", "tensorrt"], 2, "", "usage: zv-anpr gpu-setup"),
        (["missing.jpg"], 1, "", "Skip: missing.jpg\nNo valid files\n"),
    ],
)
def test_exit_statuses_of_a_real_process(tmp_path, argv, status, stdout, stderr_part):
    done = _child(MAIN, *argv, cwd=tmp_path)
    assert done.returncode == status, done.stderr
    assert done.stdout.startswith(stdout) and bool(done.stdout) == bool(stdout)
    assert stderr_part in done.stderr and bool(done.stderr) == bool(stderr_part)


WINDOWS_STREAMS = """
    import sys

    class Stream:
        def __init__(self, name, fail):
            self.name, self.fail, self.calls = name, fail, []
        def reconfigure(self, **kwargs):
            self.calls.append(kwargs)
            if self.fail:
                raise ValueError("cannot")
        def write(self, text):
            return len(text)
        def flush(self):
            pass

    # Load what the module loads while the platform is still the real one: the standard
    # library picks its own Windows branches when it is imported under "win32".
    import argparse, json, pathlib, platform, urllib.request, urllib.error, subprocess, shutil
    import numpy, PIL.Image, PIL.ImageDraw, PIL.ImageFont, zentrova_anpr
    from zentrova_anpr import area_aliases
    for name in ("zv_anpr_detector_v17", "zv_anpr_ocr_v17", "zentrova_anpr_from_image_file"):
        getattr(zentrova_anpr, name)

    real = sys.stdout
    sys.platform = PLATFORM
    sys.stdout, sys.stderr = Stream("out", fail=True), Stream("err", fail=False)
    out, err = sys.stdout, sys.stderr
    import zentrova_anpr.zentrova_anpr_cli
    sys.stdout, sys.stderr = real, sys.__stderr__
    print(out.calls, err.calls)
"""


@pytest.mark.parametrize(
    "platform, expected",
    [
        (
            "win32",
            "[{'encoding': 'utf-8', 'errors': 'backslashreplace'}] "
            "[{'encoding': 'utf-8', 'errors': 'backslashreplace'}]",
        ),
        ("linux", "[] []"),
    ],
)
def test_windows_console_streams_are_switched_to_utf8(platform, expected):
    """Both streams are reconfigured on Windows, the second even when the first refuses."""
    done = _child(WINDOWS_STREAMS.replace("PLATFORM", repr(platform)))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected


def test_module_binds_the_engine_and_region_table_when_it_loads():
    import zentrova_anpr
    from zentrova_anpr import area_aliases

    assert cli.zv_anpr_detector_v17 is zentrova_anpr.zv_anpr_detector_v17
    assert cli.zv_anpr_ocr_v17 is zentrova_anpr.zv_anpr_ocr_v17
    assert cli.zentrova_anpr_from_image_file is zentrova_anpr.zentrova_anpr_from_image_file
    assert cli.to_internal_region is area_aliases.to_internal_region
    assert cli.__version__ == zentrova_anpr.__version__
    assert cli.ALLOWED_IMAGE_EXTENSIONS == {".jpg", ".jpeg", ".png", ".bmp", ".tiff", ".tif"}


@pytest.fixture
def broken_onnxruntime(tmp_path):
    """A directory whose onnxruntime fails to load the way a damaged build does."""
    mods = tmp_path / "mods"
    mods.mkdir()
    (mods / "onnxruntime.py").write_text("raise OSError('DLL load failed')\n")
    return mods


@pytest.mark.parametrize(
    "argv, status, expected",
    [
        (["version"], 0, "Zentrova ANPR CLI v"),
        (["model-info"], 0, "Model Info"),
        (["gpu-info"], 0, "\u274c CPU (ONNX Runtime cannot load: DLL load failed)"),
        # The repair command itself must start; here the platform test refuses the target.
        (["gpu-setup", "directml"], 1, "onnxruntime-directml is Windows-only"),
        (["mmc-uninstall"], 0, "Nothing to remove"),
        (["mmc-backend"], 0, "Current MMC backend: "),
        (["server", "-h"], 0, "Server lifecycle:"),
    ],
)
def test_commands_start_when_onnxruntime_is_broken(tmp_path, broken_onnxruntime, argv, status, expected):
    env = {
        "PYTHONPATH": child_pythonpath(broken_onnxruntime),
        "HOME": str(tmp_path),
        "ZENTROVA_ANPR_HOME": str(tmp_path / "home"),
    }
    done = _child(MAIN, *argv, env=env, cwd=tmp_path)
    assert done.returncode == status, done.stderr
    assert expected in done.stdout
    assert "Traceback" not in done.stderr


@pytest.mark.parametrize("argv", [["version"], ["model-info"], ["read", "SAMPLE"]])
def test_a_closed_pipe_ends_the_run_quietly(tmp_path, argv):
    """`zv-anpr ... | head`: the reader is gone before the first line; no traceback, no retry."""
    sample = Path(__file__).resolve().parents[2] / "samples" / "sample_scene.jpg"
    argv = [str(sample) if word == "SAMPLE" else word for word in argv]
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = subprocess.run(
            [sys.executable, "-c", MAIN, *argv],
            stdout=write_end,
            stderr=subprocess.PIPE,
            text=True,
            env=dict(os.environ, PYTHONPATH=child_pythonpath()),
            cwd=tmp_path,
            timeout=120,
        )
    finally:
        os.close(write_end)
    assert (done.returncode, done.stderr) == (1, "")


@pytest.mark.parametrize(
    "word, status, stream, expected",
    [
        ("version", 0, "stdout", f"Zentrova ANPR CLI v{cli.__version__}\n"),
        ("nosuchcommand", 2, "stderr", "usage: zv-anpr"),
    ],
)
def test_the_package_runs_as_a_module(tmp_path, word, status, stream, expected):
    done = subprocess.run(
        [sys.executable, "-m", "zentrova_anpr", word],
        capture_output=True,
        text=True,
        env=dict(os.environ, PYTHONPATH=child_pythonpath()),
        cwd=tmp_path,
        timeout=120,
    )
    assert done.returncode == status
    assert getattr(done, stream).startswith(expected)
