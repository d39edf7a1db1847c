"""GPU information: each probe on its own, with fake runtime packages and a fake CUDA library."""
from __future__ import annotations

import ctypes
import platform
import sys
import types

import pytest

from zentrova_anpr import zentrova_anpr_cli as cli

WARN = "\u26a0\ufe0f"
CPU, CUDA, DML, TRT = ("CPUExecutionProvider", "CUDAExecutionProvider", "DmlExecutionProvider",
                       "TensorrtExecutionProvider")
BACKENDS_TITLE = "\U0001f680 Model Backend Support (V14\u2013V16):"
NO_BACKENDS = WARN + "  No backends available - install onnxruntime"
INSTALL_TIP = "\u2022 Install onnxruntime: pip install onnxruntime"
DML_TIP = "\u2022 For DirectML: zv-anpr gpu-setup directml"


def fake_ort(providers, version="1.20.1"):
    mod = types.ModuleType("onnxruntime")
    if version is not None:
        mod.__version__ = version

    def get_available_providers():
        if isinstance(providers, BaseException):
            raise providers
        return list(providers)

    mod.get_available_providers = get_available_providers
    return mod


def fake_torch(available, cuda=None):
    mod = types.ModuleType("torch")

    def is_available():
        if isinstance(available, BaseException):
            raise available
        return available

    mod.cuda = types.SimpleNamespace(is_available=is_available)
    mod.version = types.SimpleNamespace(cuda=cuda)
    return mod


def fake_tensorrt(version):
    mod = types.ModuleType("tensorrt")
    mod.__version__ = version
    return mod


@pytest.fixture
def machine(monkeypatch):
    """Sets what the probes find; returns the names handed to the library loader."""
    opened = []

    def setup(*, ort=None, torch=None, cudart=None, tensorrt=None, system="Linux",
              conflict=("", "")):
        monkeypatch.setitem(sys.modules, "onnxruntime", ort)
        monkeypatch.setitem(sys.modules, "torch", torch)
        monkeypatch.setitem(sys.modules, "tensorrt", tensorrt)
        monkeypatch.setattr(platform, "system", lambda: system)
        monkeypatch.setattr(cli, "_detect_ort_conflict", lambda: conflict)

        def cdll(name, *args, **kwargs):
            opened.append(name)
            if cudart is None:
                raise OSError(f"{name}: cannot open shared object file")

            def get_version(ref):
                ref._obj.value = cudart
                return 0

            return types.SimpleNamespace(cudaRuntimeGetVersion=get_version)

        monkeypatch.setattr(ctypes, "CDLL", cdll)

    setup.opened = opened
    return setup


def sections(out):
    """(backend lines, summary line, tip lines) of the report."""
    lines = out.splitlines()
    start = lines.index(BACKENDS_TITLE) + 2
    summary = lines.index("\U0001f4cb Summary:")
    tips = lines.index("\U0001f4a1 Tips:")
    assert lines[summary - 1] == "" and lines[tips - 1] == ""
    assert lines[summary + 1] == "-" * 40
    return lines[start:summary - 1], lines[summary + 2:tips - 1], lines[tips + 1:]


NOT_LINUX_DML = WARN + "  DirectML (Windows only)"

CASES = {
    "no onnxruntime on linux": dict(
        env=dict(ort=None),
        backends=["\u274c CPU (ONNX Runtime not installed)", "\u274c CUDA (Cannot check)",
                  NOT_LINUX_DML, "\u274c TensorRT (Cannot check)"],
        summary=[NO_BACKENDS], tips=[INSTALL_TIP]),
    "no onnxruntime on windows": dict(
        env=dict(ort=None, system="Windows"),
        backends=["\u274c CPU (ONNX Runtime not installed)", "\u274c CUDA (Cannot check)",
                  "\u274c DirectML (Cannot check)", "\u274c TensorRT (Cannot check)"],
        summary=[NO_BACKENDS], tips=[INSTALL_TIP, DML_TIP]),
    "cpu only": dict(
        env=dict(ort=fake_ort([CPU])),
        backends=["\u2705 CPU (ONNX Runtime 1.20.1)", "\u274c CUDA (Not available)",
                  NOT_LINUX_DML, "\u274c TensorRT (Not available)"],
        summary=["Backends ready: cpu"], tips=[]),
    "runtime without a version": dict(
        env=dict(ort=fake_ort([CPU], version=None)),
        backends=["\u2705 CPU (ONNX Runtime)", "\u274c CUDA (Not available)", NOT_LINUX_DML,
                  "\u274c TensorRT (Not available)"],
        summary=["Backends ready: cpu"], tips=[]),
    "cuda version from torch": dict(
        env=dict(ort=fake_ort([CUDA, CPU]), torch=fake_torch(True, "12.1"), cudart=11080),
        backends=["\u2705 CPU (ONNX Runtime 1.20.1)",
                  "\u2705 CUDA (CUDA 12.1) (GPU acceleration available)", NOT_LINUX_DML,
                  "\u274c TensorRT (Not available)"],
        summary=["Backends ready: cpu, cuda"], tips=[], opened=[]),
    "torch without cuda leaves the version out": dict(
        env=dict(ort=fake_ort([CUDA, CPU]), torch=fake_torch(False), cudart=12040),
        backends=["\u2705 CPU (ONNX Runtime 1.20.1)",
                  "\u2705 CUDA (GPU acceleration available)", NOT_LINUX_DML,
                  "\u274c TensorRT (Not available)"],
        summary=["Backends ready: cpu, cuda"], tips=[], opened=[]),
    "cuda version from the runtime library": dict(
        env=dict(ort=fake_ort([CUDA, CPU]), cudart=12040),
        backends=["\u2705 CPU (ONNX Runtime 1.20.1)",
                  "\u2705 CUDA (CUDA 12.4) (GPU acceleration available)", NOT_LINUX_DML,
                  "\u274c TensorRT (Not available)"],
        summary=["Backends ready: cpu, cuda"], tips=[], opened=["libcudart.so"]),
    "a failing torch falls back to the library": dict(
        env=dict(ort=fake_ort([CUDA, CPU]), torch=fake_torch(KeyboardInterrupt()), cudart=11080),
        backends=["\u2705 CPU (ONNX Runtime 1.20.1)",
                  "\u2705 CUDA (CUDA 11.8) (GPU acceleration available)", NOT_LINUX_DML,
                  "\u274c TensorRT (Not available)"],
        summary=["Backends ready: cpu, cuda"], tips=[], opened=["libcudart.so"]),
    "cuda 12.0": dict(
        env=dict(ort=fake_ort([CUDA, CPU]), cudart=12000),
        backends=["\u2705 CPU (ONNX Runtime 1.20.1)",
                  "\u2705 CUDA (CUDA 12.0) (GPU acceleration available)", NOT_LINUX_DML,
                  "\u274c TensorRT (Not available)"],
        summary=["Backends ready: cpu, cuda"], tips=[]),
    "no torch and no library": dict(
        env=dict(ort=fake_ort([CUDA, CPU])),
        backends=["\u2705 CPU (ONNX Runtime 1.20.1)", "\u2705 CUDA (GPU acceleration available)",
                  NOT_LINUX_DML, "\u274c TensorRT (Not available)"],
        summary=["Backends ready: cpu, cuda"], tips=[], opened=["libcudart.so"]),
    "tensorrt provider without the package": dict(
        env=dict(ort=fake_ort([TRT, CUDA, CPU])),
        backends=["\u2705 CPU (ONNX Runtime 1.20.1)", "\u2705 CUDA (GPU acceleration available)",
                  NOT_LINUX_DML, "\u2705 TensorRT (NVIDIA optimization)"],
        summary=["Backends ready: cpu, cuda, tensorrt"], tips=[]),
    "tensorrt provider and package": dict(
        env=dict(ort=fake_ort([TRT, CPU]), tensorrt=fake_tensorrt("10.3.0")),
        backends=["\u2705 CPU (ONNX Runtime 1.20.1)", "\u274c CUDA (Not available)",
                  NOT_LINUX_DML, "\u2705 TensorRT 10.3.0 (NVIDIA optimization)"],
        summary=["Backends ready: cpu, tensorrt"], tips=[]),
    "tensorrt package without the provider": dict(
        env=dict(ort=fake_ort([CPU]), tensorrt=fake_tensorrt("10.3.0")),
        backends=["\u2705 CPU (ONNX Runtime 1.20.1)", "\u274c CUDA (Not available)",
                  NOT_LINUX_DML, "\u274c TensorRT (Not available)",
                  "   " + WARN + "  TensorRT 10.3.0 installed but not in ONNX Runtime",
                  "   \U0001f4a1 Install: pip install onnxruntime-gpu"],
        summary=["Backends ready: cpu"], tips=[]),
    "conflicting builds": dict(
        env=dict(ort=fake_ort([CPU]), conflict=("Both builds are installed", "cuda")),
        backends=["\u2705 CPU (ONNX Runtime 1.20.1)", "\u274c CUDA (Not available)",
                  NOT_LINUX_DML, "\u274c TensorRT (Not available)"],
        summary=["Backends ready: cpu"],
        tips=[WARN + "  Both builds are installed", "   Fix: zv-anpr gpu-setup cuda"]),
    "directml on windows": dict(
        env=dict(ort=fake_ort([DML, CPU]), system="Windows"),
        backends=["\u2705 CPU (ONNX Runtime 1.20.1)", "\u274c CUDA (Not available)",
                  "\u2705 DirectML (Windows GPU acceleration)", "\u274c TensorRT (Not available)"],
        summary=["Backends ready: cpu, directml"], tips=[]),
    "windows without directml": dict(
        env=dict(ort=fake_ort([CPU]), system="Windows"),
        backends=["\u2705 CPU (ONNX Runtime 1.20.1)", "\u274c CUDA (Not available)",
                  "\u274c DirectML (Not available on Windows)", "\u274c TensorRT (Not available)"],
        summary=["Backends ready: cpu"], tips=[DML_TIP]),
    "an interrupted provider query spoils only its own probes": dict(
        env=dict(ort=fake_ort(KeyboardInterrupt())),
        backends=["\u2705 CPU (ONNX Runtime 1.20.1)", "\u274c CUDA (Cannot check)",
                  NOT_LINUX_DML, "\u274c TensorRT (Cannot check)"],
        summary=["Backends ready: cpu"], tips=[]),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_report(machine, capsys, case):
    machine(**case["env"])
    assert cli.cmd_gpu_info(None) is None
    backends, summary, tips = sections(capsys.readouterr().out)
    assert backends == case["backends"]
    assert summary == case["summary"]
    assert tips == case["tips"]
    if "opened" in case:
        assert machine.opened == case["opened"]


def test_header(machine, monkeypatch, capsys):
    machine(ort=fake_ort([CPU]))
    pil = types.ModuleType("PIL")
    pil.__version__ = "11.2.1"
    monkeypatch.setitem(sys.modules, "PIL", pil)
    cli.cmd_gpu_info(None)
    lines = capsys.readouterr().out.splitlines()
    assert lines[:10] == [
        "Zentrova ANPR System Information", "=" * 50, "",
        f"\U0001f4e6 Package Version: {cli.__version__}", "",
        "\U0001f4ca Image Backend:", "-" * 40, "Pillow: 11.2.1", "", BACKENDS_TITLE]
    assert lines[10] == "-" * 40


def test_pillow_without_a_version(machine, monkeypatch, capsys):
    machine(ort=fake_ort([CPU]))
    monkeypatch.setitem(sys.modules, "PIL", types.ModuleType("PIL"))
    cli.cmd_gpu_info(None)
    assert "Pillow: installed" in capsys.readouterr().out.splitlines()


def test_interrupt_outside_the_probes_is_not_swallowed(machine, monkeypatch):
    machine(ort=fake_ort([CPU]))

    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(cli, "_detect_ort_conflict", interrupted)
    with pytest.raises(KeyboardInterrupt):
        cli.cmd_gpu_info(None)
