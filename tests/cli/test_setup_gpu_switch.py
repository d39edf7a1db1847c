"""GPU back-end switch: the installer runs, their order, rollback and the platform refusals."""
from __future__ import annotations

import importlib.metadata
import platform
from dataclasses import dataclass, field

import pytest

from fakes.setup_interp import interp  # noqa: F401  (autouse fixture)
from fakes.setup_interp import write_dist
from zentrova_anpr import zentrova_anpr_cli as cli

GPU_SPEC = "onnxruntime-gpu[cuda,cudnn]"
WARN = "\u26a0\ufe0f"


@pytest.fixture
def site(tmp_path, monkeypatch):
    """The installed distributions are those written under this folder, and only those."""
    root = tmp_path / "site"
    root.mkdir()
    original = importlib.metadata.distributions
    monkeypatch.setattr(importlib.metadata, "distributions",
                        lambda **kw: original(path=[str(root)]))
    return root


@pytest.fixture
def on(monkeypatch):
    def set_platform(system, machine="x86_64"):
        monkeypatch.setattr(platform, "system", lambda: system)
        monkeypatch.setattr(platform, "machine", lambda: machine)
    set_platform("Linux")
    return set_platform


@pytest.fixture
def verified(monkeypatch):
    """Records the targets handed to the final provider report."""
    targets = []
    monkeypatch.setattr(cli, "_verify_provider", lambda target: targets.append(target))
    return targets


class Args:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def lines_of(out):
    return out.splitlines()


def assert_in_order(lines, expected):
    pos = 0
    for want in expected:
        try:
            pos = lines.index(want, pos) + 1
        except ValueError:
            pytest.fail(f"missing (in order): {want!r}\n--- output ---\n" + "\n".join(lines))


# --- the platform test -----------------------------------------------------------------------

MAC_CUDA = ("onnxruntime-gpu (CUDA) is not available on macOS. Apple Silicon/Intel Macs use CPU "
            "inference. Run: zv-anpr gpu-setup cpu")
ARM_CUDA = ("onnxruntime-gpu CUDA wheels are x86_64-only. ARM64 Linux must use CPU inference. "
            "Run: zv-anpr gpu-setup cpu")


@pytest.mark.parametrize("system, machine, target, verdict", [
    ("Darwin", "x86_64", "cuda", (False, MAC_CUDA)),
    ("Darwin", "arm64", "gpu", (False, MAC_CUDA)),
    ("Linux", "aarch64", "cuda", (False, ARM_CUDA)),
    ("Linux", "ARM64", "gpu", (False, ARM_CUDA)),
    ("Linux", "x86_64", "cuda", (True, "")),
    ("Windows", "AMD64", "cuda", (True, "")),
    ("linux", "aarch64", "cuda", (True, "")),  # system names compare exactly
    ("Linux", "x86_64", "directml",
     (False, "onnxruntime-directml is Windows-only (detected: Linux). "
             "Run: zv-anpr gpu-setup cpu or cuda.")),
    ("Darwin", "arm64", "directml",
     (False, "onnxruntime-directml is Windows-only (detected: Darwin). "
             "Run: zv-anpr gpu-setup cpu or cuda.")),
    ("Windows", "AMD64", "directml", (True, "")),
    ("Darwin", "arm64", "cpu", (True, "")),
    ("Linux", "aarch64", "cpu", (True, "")),
])
def test_platform_verdict(on, system, machine, target, verdict):
    on(system, machine)
    assert tuple(cli._gpu_target_supported(target)) == verdict


@pytest.mark.parametrize("target", ["cuda", "gpu"])
def test_refused_target_runs_nothing_and_fails(on, site, interp, capsys, target):
    on("Darwin", "arm64")
    write_dist(site, "onnxruntime", "1.20.1")
    assert cli.cmd_gpu_setup(Args(gpu_target=target)) is False
    out = capsys.readouterr().out
    assert out.startswith(f"\nZentrova ANPR \u2014 GPU Setup ({target})\n" + "=" * 50 + "\n")
    assert out.endswith("\n\u2717 " + MAC_CUDA + "\n")
    assert "Currently installed" not in out
    assert interp.calls() == []


# --- the conflict probe ----------------------------------------------------------------------

CONFLICT_GPU = ("Both onnxruntime (CPU) and onnxruntime-gpu are installed \u2014 GPU provider "
                "may be hidden", "cuda")
CONFLICT_DML = ("Both onnxruntime (CPU) and onnxruntime-directml are installed \u2014 DirectML "
                "provider may be hidden", "directml")


@pytest.mark.parametrize("names, report", [
    (["onnxruntime", "onnxruntime-gpu"], CONFLICT_GPU),
    (["onnxruntime", "onnxruntime-directml"], CONFLICT_DML),
    (["onnxruntime", "onnxruntime-gpu", "onnxruntime-directml"], CONFLICT_GPU),
    (["ONNXRuntime", "OnnxRuntime-GPU"], CONFLICT_GPU),
    (["onnxruntime-gpu", "onnxruntime-directml"], ("", "")),
    (["onnxruntime"], ("", "")),
    (["onnxruntime", "onnxruntime_gpu"], ("", "")),  # only lower-cased, not normalised
    (["onnxruntime", "onnxruntime-gpu", None], ("", "")),  # a nameless distribution
    ([], ("", "")),
])
def test_conflict_probe(site, names, report):
    for i, name in enumerate(names):
        write_dist(site, name, "1.0", dirname=f"d{i}-1.0.dist-info")
    assert tuple(cli._detect_ort_conflict()) == report


# --- the installer runner --------------------------------------------------------------------

@pytest.mark.parametrize("rc, out, err, ok, shown", [
    (0, "Successfully installed x", "", True, None),
    (1, "", "\n  ERROR: No matching distribution found for x  \n", False,
     "  \u2717 Failed: ERROR: No matching distribution found for x"),
    (2, "  only on stdout \n", "   \n", False, "  \u2717 Failed: only on stdout"),
    (1, "", "line one\nline two", False, "  \u2717 Failed: line one\nline two"),
    (1, "", "", False, "  \u2717 Failed: "),
])
def test_pip_run(interp, capsys, rc, out, err, ok, shown):
    interp.pip("install", "x", rc=rc, out=out, err=err)
    assert cli._pip_run(["install", "x"]) is ok
    printed = capsys.readouterr().out
    first, _, rest = printed.partition("\n")
    assert first == f"  \u2192 {interp.path} -P -m pip install x"
    assert rest == ("" if shown is None else shown + "\n")
    assert interp.pip_calls() == [["install", "x"]]


def test_pip_run_failure_text_is_not_cut(interp, capsys):
    long = "E" * 5000
    interp.pip("install", "y", rc=1, err=long)
    assert cli._pip_run(["install", "y"]) is False
    assert capsys.readouterr().out.splitlines()[-1] == "  \u2717 Failed: " + long


# --- the switch ------------------------------------------------------------------------------

@dataclass
class Case:
    installed: list
    target: str
    pip_fail: dict = field(default_factory=dict)  # installer arguments -> stderr of a failure
    import_fails: str | None = None  # stderr of a failing import check
    system: str = "Linux"
    pip: list = field(default_factory=list)
    result: bool = True
    verify: bool = True
    lines: list = field(default_factory=list)
    absent: list = field(default_factory=list)
    children: int = 0


CASES = {
    "cpu already in place": Case(
        installed=[("onnxruntime", "1.20.1")], target="cpu", children=1,
        lines=["\U0001f4e6 Currently installed:", "   onnxruntime 1.20.1",
               "\u2705 onnxruntime 1.20.1 already installed, no conflicts."],
        absent=["   Making sure the NVIDIA CUDA libraries are there too..."]),
    "cpu in place but broken: reinstalled, not reported as done": Case(
        installed=[("onnxruntime", "1.20.1")], target="cpu",
        import_fails="Traceback (most recent call last):\nImportError: DLL load failed\n",
        pip=[["install", "--force-reinstall", "onnxruntime"],
             ["install", "--force-reinstall", "--no-deps", "onnxruntime==1.20.1"]],
        result=False, verify=False, children=2,
        lines=[WARN + "  onnxruntime 1.20.1 is installed but does not import:",
               "    ImportError: DLL load failed", "  Step 1: Reinstalling onnxruntime..."],
        absent=["\u2705 onnxruntime 1.20.1 already installed, no conflicts."]),
    "gpu in place, a failed extras run changes nothing": Case(
        installed=[("onnxruntime-gpu", "1.20.1")], target="cuda", children=1,
        pip_fail={f"install {GPU_SPEC}": "no network"},
        pip=[["install", GPU_SPEC]],
        lines=["\u2705 onnxruntime-gpu 1.20.1 already installed, no conflicts.",
               "   Making sure the NVIDIA CUDA libraries are there too...",
               "  \u2717 Failed: no network"]),
    "cpu beside gpu, switch to cuda": Case(
        installed=[("onnxruntime", "1.20.0"), ("onnxruntime-gpu", "1.20.1")], target="cuda",
        pip=[["install", "--force-reinstall", GPU_SPEC], ["uninstall", "onnxruntime", "-y"],
             ["install", "--force-reinstall", "--no-deps", "onnxruntime-gpu"]],
        children=2,
        lines=[WARN + "  " + CONFLICT_GPU[0], "\U0001f4e6 Currently installed:",
               "   onnxruntime 1.20.0", "   onnxruntime-gpu 1.20.1",
               "\U0001f527 Setting up cuda backend...",
               "   (atomic: install new \u2192 verify \u2192 remove old; rollback on failure)",
               "  Step 1: Reinstalling onnxruntime-gpu...",
               "  Step 2: Verifying onnxruntime-gpu import...",
               "  \u2713 onnxruntime 1.99.0 imports OK",
               "  Step 3: Removing conflicting packages...", "  Uninstalling onnxruntime...",
               "  Step 3b: Restoring onnxruntime-gpu files shared with the removed package...",
               "  \u2713 onnxruntime 1.99.0 imports OK"]),
    "gpu is cuda under another name": Case(
        installed=[("onnxruntime", "1.20.0"), ("onnxruntime-gpu", "1.20.1")], target="gpu",
        pip=[["install", "--force-reinstall", GPU_SPEC], ["uninstall", "onnxruntime", "-y"],
             ["install", "--force-reinstall", "--no-deps", "onnxruntime-gpu"]],
        children=2,
        lines=["\U0001f527 Setting up gpu backend...", "  Step 1: Reinstalling onnxruntime-gpu..."]),
    "fresh install fails, nothing removed": Case(
        installed=[], target="cuda", pip_fail={f"install {GPU_SPEC}": "resolver error"},
        pip=[["install", GPU_SPEC]], result=False, verify=False,
        lines=["  Step 1: Installing onnxruntime-gpu...", "  \u2717 Failed: resolver error",
               "\u2717 Failed to install onnxruntime-gpu.",
               "   Environment UNCHANGED \u2014 your previous setup still works.",
               "   Manual retry: pip install onnxruntime-gpu"],
        absent=["\U0001f4e6 Currently installed:", "  Step 2: Verifying onnxruntime-gpu import..."]),
    "reinstall fails before any removal": Case(
        installed=[("onnxruntime", "1.20.0"), ("onnxruntime-gpu", "1.20.1")], target="cuda",
        pip_fail={f"install --force-reinstall {GPU_SPEC}": "disk full"},
        pip=[["install", "--force-reinstall", GPU_SPEC]], result=False, verify=False,
        lines=["\u2717 Failed to install onnxruntime-gpu."]),
    "import fails after a fresh directml install: only that build is removed": Case(
        installed=[], target="directml", system="Windows",
        import_fails="Traceback (most recent call last):\nImportError: DLL load failed\n",
        pip=[["install", "onnxruntime-directml"], ["uninstall", "onnxruntime-directml", "-y"]],
        result=False, verify=False, children=1,
        lines=["  \u2717 onnxruntime import failed after install:",
               "    Traceback (most recent call last):", "ImportError: DLL load failed",
               "   Rolling back to the ONNX Runtime builds installed before:",
               "   \u2713 removed onnxruntime-directml (installed by this run)",
               "   Rollback complete: the environment holds the builds it held before "
               "(no ONNX Runtime build)."]),
    "import fails after a cpu install: the gpu build that was there gets its files back": Case(
        installed=[("onnxruntime-gpu", "1.20.1")], target="cpu", import_fails="boom",
        pip=[["install", "onnxruntime"], ["uninstall", "onnxruntime", "-y"],
             ["install", "--force-reinstall", "--no-deps", "onnxruntime-gpu==1.20.1"]],
        result=False, verify=False, children=1,
        lines=["    boom", "   \u2713 removed onnxruntime (installed by this run)",
               "   \u2713 restored onnxruntime-gpu 1.20.1",
               "   Rollback complete: the environment holds the builds it held before."],
        absent=["  Step 3: Removing conflicting packages..."]),
    "import fails after a reinstall: the previous versions come back, nothing is removed": Case(
        installed=[("onnxruntime", "1.20.0"), ("onnxruntime-gpu", "1.20.1")], target="cuda",
        import_fails="boom",
        pip=[["install", "--force-reinstall", GPU_SPEC],
             ["install", "--force-reinstall", "--no-deps", "onnxruntime-gpu==1.20.1"],
             ["install", "--force-reinstall", "--no-deps", "onnxruntime==1.20.0"]],
        result=False, verify=False, children=1,
        lines=["   \u2713 restored onnxruntime-gpu 1.20.1", "   \u2713 restored onnxruntime 1.20.0",
               "   Rollback complete: the environment holds the builds it held before."]),
    "a rollback step that fails says how to finish it": Case(
        installed=[("onnxruntime-directml", "1.19.0")], target="cpu", import_fails="boom",
        pip_fail={"uninstall onnxruntime -y": "locked",
                  "install --force-reinstall --no-deps onnxruntime-directml==1.19.0": "offline"},
        pip=[["install", "onnxruntime"], ["uninstall", "onnxruntime", "-y"],
             ["install", "--force-reinstall", "--no-deps", "onnxruntime-directml==1.19.0"]],
        result=False, verify=False, children=1,
        lines=["   \u2717 could not remove onnxruntime",
               "   \u2717 could not restore onnxruntime-directml 1.19.0",
               "   Rollback incomplete. Finish it by hand:", "     pip uninstall onnxruntime -y",
               "     pip install --force-reinstall onnxruntime-directml==1.19.0"],
        absent=["   Rollback complete: the environment holds the builds it held before."]),
    "a failed removal warns and goes on": Case(
        installed=[("onnxruntime", "1.20.0"), ("onnxruntime-directml", "1.20.0"),
                   ("onnxruntime-gpu", "1.20.1")], target="cpu",
        pip_fail={"uninstall onnxruntime-gpu -y": "permission denied"},
        pip=[["install", "--force-reinstall", "onnxruntime"],
             ["uninstall", "onnxruntime-gpu", "-y"], ["uninstall", "onnxruntime-directml", "-y"],
             ["install", "--force-reinstall", "--no-deps", "onnxruntime"]],
        children=2,
        lines=[WARN + "  " + CONFLICT_GPU[0], "  Uninstalling onnxruntime-gpu...",
               "  " + WARN + "  Could not uninstall onnxruntime-gpu \u2014 but onnxruntime is "
               "installed and works.",
               "     You may see provider conflicts. Run manually: pip uninstall "
               "onnxruntime-gpu -y",
               "  Uninstalling onnxruntime-directml...",
               "  Step 3b: Restoring onnxruntime files shared with the removed package..."]),
    "restore after removal fails": Case(
        installed=[("onnxruntime", "1.20.0"), ("onnxruntime-gpu", "1.20.1")], target="cuda",
        pip_fail={"install --force-reinstall --no-deps onnxruntime-gpu": "network"},
        pip=[["install", "--force-reinstall", GPU_SPEC], ["uninstall", "onnxruntime", "-y"],
             ["install", "--force-reinstall", "--no-deps", "onnxruntime-gpu"]],
        result=False, verify=False, children=1,
        lines=["\u2717 Could not reinstall onnxruntime-gpu after removing the old package.",
               "   onnxruntime is very likely broken right now. Fix with:",
               "     pip install --force-reinstall onnxruntime-gpu"]),
    "unmanaged builds are listed, never removed": Case(
        installed=[("onnxruntime_extensions", "0.12.0"), ("onnxruntime-training", "1.19.2")],
        target="cpu", pip=[["install", "onnxruntime"]], children=1,
        lines=["\U0001f4e6 Currently installed:", "   onnxruntime-training 1.19.2",
               "   onnxruntime_extensions 0.12.0", "  Step 1: Installing onnxruntime..."],
        absent=["  Step 3: Removing conflicting packages..."]),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_switch(case, site, interp, on, verified, capsys):
    on(case.system, "AMD64" if case.system == "Windows" else "x86_64")
    for i, (name, version) in enumerate(case.installed):
        write_dist(site, name, version, dirname=f"d{i}-{version}.dist-info")
    for args, err in case.pip_fail.items():
        interp.pip(*args.split(" "), rc=1, err=err)
    if case.import_fails is not None:
        interp.child("import", rc=1, err=case.import_fails)
    else:
        interp.child("import", out="1.99.0\n")

    assert cli.cmd_gpu_setup(Args(gpu_target=case.target)) is case.result

    out = capsys.readouterr().out
    lines = lines_of(out)
    assert lines[:3] == ["", f"Zentrova ANPR \u2014 GPU Setup ({case.target})", "=" * 50]
    assert interp.pip_calls() == case.pip
    assert len(interp.child_kinds()) == case.children
    assert verified == ([case.target] if case.verify else [])
    assert_in_order(lines, case.lines)
    for line in case.absent:
        assert line not in lines


def test_still_broken_after_restore_fails(site, interp, on, verified, monkeypatch, capsys):
    write_dist(site, "onnxruntime", "1.20.0", dirname="a-1.dist-info")
    write_dist(site, "onnxruntime-gpu", "1.20.1", dirname="b-1.dist-info")
    interp.child("import", out="1.20.1\n")
    monkeypatch.setattr(cli, "_import_ok", lambda: False)
    assert cli.cmd_gpu_setup(Args(gpu_target="cuda")) is False
    lines = lines_of(capsys.readouterr().out)
    assert lines[-2:] == ["\u2717 onnxruntime still does not import cleanly.",
                          "   Fix with: pip install --force-reinstall onnxruntime-gpu"]
    assert verified == []


def test_import_check_output_is_cut_to_200_characters(site, interp, on, verified, capsys):
    interp.child("import", rc=1, err="  " + "x" * 300 + "  ")
    assert cli.cmd_gpu_setup(Args(gpu_target="cpu")) is False
    assert "    " + "x" * 200 in lines_of(capsys.readouterr().out)
