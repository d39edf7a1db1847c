"""Checks of a switched ONNX Runtime build: the import test and the provider report.

Most cases script the children's output through the fake interpreter; the last group runs the
real child programs against fake modules, so the line protocol is checked from both ends.
"""
from __future__ import annotations


import pytest

from fakes.setup_interp import interp  # noqa: F401  (autouse fixture)
from fakes.setup_interp import prepend_pythonpath, write_fake_ort, write_fake_utils
from zentrova_anpr import zentrova_anpr_cli as cli

WARN = "\u26a0\ufe0f"
CPU, CUDA, DML, TRT = ("CPUExecutionProvider", "CUDAExecutionProvider", "DmlExecutionProvider",
                       "TensorrtExecutionProvider")


def hints(backend):
    return ["", f"\u2705 Done. Use --backend {backend} to enable:",
            f"   zv-anpr photo.jpg --backend {backend}",
            "   zv-anpr server start  (set backend in server_config.yaml)"]


CUDA_WARNING = [
    WARN + "  onnxruntime-gpu is installed, but CUDA cannot start:",
    None,  # the problem line
    "   Models would run on the CPU. Possible causes:",
    "   \u2022 the NVIDIA libraries are missing: pip install 'onnxruntime-gpu[cuda,cudnn]'",
    "   \u2022 the NVIDIA driver is older than this onnxruntime-gpu needs (check: nvidia-smi)",
]


def cuda_warning(problem_line):
    block = list(CUDA_WARNING)
    block[1] = problem_line
    return block


def providers_line(*names):
    import json
    return "PROVIDERS_JSON:" + json.dumps(list(names)) + "\n"


# --- the provider report ---------------------------------------------------------------------

REPORTS = {
    "cpu works": dict(
        target="cpu", providers=providers_line(CPU), cuda=None,
        report=[f"\u2705 {CPU} is available!", f"   Providers: {CPU}"] + hints("cpu"),
        children=["providers"]),
    "gpu ready": dict(
        target="gpu", providers=providers_line(CUDA, CPU), cuda="CUDA_PROBLEM:null\n",
        report=[f"\u2705 {CUDA} is available!", f"   Providers: {CUDA}, {CPU}",
                "   GPU ready: onnxruntime starts CUDA"] + hints("cuda"),
        children=["providers", "cuda"]),
    "cuda ready, empty problem text": dict(
        target="cuda", providers=providers_line(TRT, CUDA, CPU), cuda='CUDA_PROBLEM:""\n',
        report=[f"\u2705 {CUDA} is available!", f"   Providers: {TRT}, {CUDA}, {CPU}",
                "   GPU ready: onnxruntime starts CUDA"] + hints("cuda"),
        children=["providers", "cuda"]),
    "cuda cannot start": dict(
        target="cuda", providers=providers_line(CUDA, CPU),
        cuda='noise\nCUDA_PROBLEM:"libcudnn.so.9: cannot open shared object file"\n',
        report=cuda_warning("   libcudnn.so.9: cannot open shared object file") + hints("cuda"),
        children=["providers", "cuda"]),
    "cuda problem cut to 200 characters": dict(
        target="cuda", providers=providers_line(CUDA, CPU),
        cuda='CUDA_PROBLEM:"' + "p" * 250 + '"\n',
        report=cuda_warning("   " + "p" * 200) + hints("cuda"), children=["providers", "cuda"]),
    "a problem that is not text is printed as such": dict(
        target="cuda", providers=providers_line(CUDA, CPU), cuda='CUDA_PROBLEM:{"driver": 470}\n',
        report=cuda_warning("   {'driver': 470}") + hints("cuda"),
        children=["providers", "cuda"]),
    "the last problem line counts": dict(
        target="cuda", providers=providers_line(CUDA, CPU),
        cuda='CUDA_PROBLEM:"first"\nCUDA_PROBLEM:null\n',
        report=[f"\u2705 {CUDA} is available!", f"   Providers: {CUDA}, {CPU}",
                "   GPU ready: onnxruntime starts CUDA"] + hints("cuda"),
        children=["providers", "cuda"]),
    "cuda child says nothing": dict(
        target="cuda", providers=providers_line(CUDA, CPU), cuda="",
        report=cuda_warning("   could not check whether CUDA starts") + hints("cuda"),
        children=["providers", "cuda"]),
    "a problem line with a leading blank is not one": dict(
        target="cuda", providers=providers_line(CUDA, CPU), cuda=" CUDA_PROBLEM:null\n",
        report=cuda_warning("   could not check whether CUDA starts") + hints("cuda"),
        children=["providers", "cuda"]),
    "cuda provider missing": dict(
        target="cuda", providers=providers_line(CPU, "AzureExecutionProvider"), cuda=None,
        report=[f"{WARN}  {CUDA} not found in providers: {CPU}, AzureExecutionProvider",
                "   Possible causes:",
                "   \u2022 onnxruntime-gpu is not installed: pip install "
                "'onnxruntime-gpu[cuda,cudnn]'",
                "   \u2022 the NVIDIA driver is missing or too old", "   Check: nvidia-smi"]
               + hints("cuda"),
        children=["providers"]),
    "directml provider missing": dict(
        target="directml", providers=providers_line(CPU), cuda=None,
        report=[f"{WARN}  {DML} not found in providers: {CPU}"] + hints("directml"),
        children=["providers"]),
    "the last provider line counts": dict(
        target="directml", providers=providers_line(CPU) + providers_line(DML, CPU), cuda=None,
        report=[f"\u2705 {DML} is available!", f"   Providers: {DML}, {CPU}"]
               + hints("directml"),
        children=["providers"]),
}


@pytest.mark.parametrize("case", REPORTS.values(), ids=REPORTS.keys())
def test_provider_report(interp, capsys, case):
    interp.child("providers", out=case["providers"])
    if case["cuda"] is not None:
        interp.child("cuda", out=case["cuda"], err="ignored\n", rc=3)
    else:
        interp.child("cuda", out="CUDA_PROBLEM:null\n")
    assert cli._verify_provider(case["target"]) is None
    assert capsys.readouterr().out.splitlines() == ["", "\U0001f50d Verifying..."] + case["report"]
    assert interp.child_kinds() == case["children"]


@pytest.mark.parametrize("out, err, shown", [
    ("", "Traceback (most recent call last):\n  File x\nModuleNotFoundError: No module named "
         "'onnxruntime'\n", ["   ModuleNotFoundError: No module named 'onnxruntime'"]),
    ("PROVIDERS_JSON:[]\n", "", []),
    ("PROVIDERS_JSON:null\n", "   \n", []),
    ("PROVIDERS_JSON:[\"CPUExecutionProvider\"]\nPROVIDERS_JSON:[]\n", "", []),
    ("something else\n", "E" * 300, ["   " + "E" * 160]),
])
def test_unreadable_providers_end_the_report(interp, capsys, out, err, shown):
    interp.child("providers", out=out, err=err, rc=1)
    cli._verify_provider("cuda")
    lines = capsys.readouterr().out.splitlines()
    assert lines == ["", "\U0001f50d Verifying...", "\u2717 Cannot read providers after install"] + shown
    assert interp.child_kinds() == ["providers"]


def test_provider_line_that_is_not_json_raises(interp):
    interp.child("providers", out="PROVIDERS_JSON:[oops\n")
    with pytest.raises(ValueError):
        cli._verify_provider("cpu")


# --- the import test -------------------------------------------------------------------------

@pytest.mark.parametrize("rc, out, err, ok, line", [
    (0, " 1.20.1 \n", "", True, "  \u2713 onnxruntime 1.20.1 imports OK"),
    (1, "", "Traceback (most recent call last):\n  File \"<string>\", line 1\n"
            "ImportError: libcublasLt.so.12: cannot open shared object file\n", False,
     "  \u2717 ImportError: libcublasLt.so.12: cannot open shared object file"),
    (1, "printed on stdout\n", "", False, "  \u2717 printed on stdout"),
    (1, "", "x" * 400, False, "  \u2717 " + "x" * 160),
])
def test_import_ok(interp, capsys, rc, out, err, ok, line):
    interp.child("import", rc=rc, out=out, err=err)
    assert cli._import_ok() is ok
    assert capsys.readouterr().out.splitlines() == [line]


def test_import_failure_without_any_output_still_says_so(interp, capsys):
    interp.child("import", rc=1, out="", err="  \n")
    assert cli._import_ok() is False
    [line] = capsys.readouterr().out.splitlines()
    assert line.startswith("  \u2717 ") and len(line) > 4


# --- the real child programs against fake modules --------------------------------------------

@pytest.fixture
def fake_modules(tmp_path, monkeypatch):
    root = tmp_path / "mods"
    root.mkdir()
    prepend_pythonpath(monkeypatch, root)
    return root


def test_real_import_child_reads_the_version(fake_modules, capsys):
    write_fake_ort(fake_modules, version="1.21.0")
    assert cli._import_ok() is True
    assert capsys.readouterr().out == "  \u2713 onnxruntime 1.21.0 imports OK\n"


@pytest.mark.parametrize("kwargs, line", [
    (dict(broken="DLL load failed while importing onnxruntime_pybind11_state"),
     "  \u2717 ImportError: DLL load failed while importing onnxruntime_pybind11_state"),
    (dict(version=""), "  \u2717 onnxruntime imported but has no version text"),
])
def test_real_import_child_fails(fake_modules, capsys, kwargs, line):
    write_fake_ort(fake_modules, **kwargs)
    assert cli._import_ok() is False
    assert capsys.readouterr().out == line + "\n"


@pytest.mark.parametrize("problem, expected", [
    (None, ["\u2705 CUDAExecutionProvider is available!",
            "   Providers: CUDAExecutionProvider, CPUExecutionProvider",
            "   GPU ready: onnxruntime starts CUDA"]),
    ("driver too old", cuda_warning("   driver too old")),
])
def test_real_provider_and_cuda_children(fake_modules, interp, capsys, problem, expected):
    write_fake_ort(fake_modules, providers=(CUDA, CPU))
    write_fake_utils(fake_modules, problem)
    cli._verify_provider("cuda")
    assert capsys.readouterr().out.splitlines() == (
        ["", "\U0001f50d Verifying..."] + expected + hints("cuda"))
    assert interp.child_kinds() == ["providers", "cuda"]


def test_real_provider_child_with_onnxruntime_missing(fake_modules, capsys):
    write_fake_ort(fake_modules, broken="No module named 'onnxruntime'")
    cli._verify_provider("cpu")
    assert capsys.readouterr().out.splitlines() == [
        "", "\U0001f50d Verifying...", "\u2717 Cannot read providers after install",
        "   ImportError: No module named 'onnxruntime'"]


def test_a_module_in_the_working_directory_is_never_run_by_a_child(
    fake_modules, tmp_path, monkeypatch, capsys
):
    """A planted onnxruntime.py in the working directory must not shadow the real build."""
    write_fake_ort(fake_modules, version="1.21.0")
    planted = tmp_path / "cwd"
    planted.mkdir()
    (planted / "onnxruntime.py").write_text(
        "import pathlib; pathlib.Path(__file__).with_name('ran').write_text('x')\n"
        "__version__ = 'planted'\n", encoding="utf-8")
    monkeypatch.chdir(planted)
    assert cli._import_ok() is True
    assert capsys.readouterr().out == "  \u2713 onnxruntime 1.21.0 imports OK\n"
    assert not (planted / "ran").exists()
