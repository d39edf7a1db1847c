"""An instance made with cls.__new__ and never initialised must raise, not crash the interpreter.

Each class is probed in a child interpreter, so that a regression shows as a failed test with
the child's exit signal instead of taking the whole test run down with it.
"""
import importlib
import json
import subprocess
import sys

import pytest

MODULES = [
    "zentrova_anpr_d_v17",
    "zentrova_anpr_r_v17",
    "zentrova_anpr_r_wrapper",
    "zentrova_anpr_sdk",
    "area_aliases",
    "zentrova_anpr_server_config",
    "zentrova_anpr_server_db",
    "zentrova_anpr_mmc",
    "zentrova_anpr_mmc_local",
    "zentrova_anpr_server_app",
    "zentrova_anpr_server_mcp",
    "zentrova_anpr_server_daemon",
    "zentrova_anpr_cli",
]

# The texts callers already know for the classes whose operations name one.
MESSAGES = {
    "zv_anpr_detector_v17_base": "Detector not initialized",
    "zv_anpr_detector_v17_cpu": "Detector not initialized",
    "zv_anpr_detector_v17_cuda": "Detector not initialized",
    "zv_anpr_detector_v17_dml": "Detector not initialized",
    "zv_anpr_detector_v17_trt": "Detector not initialized",
    "zv_anpr_ocr_v17_base": "Not initialized",
    "ANPRDatabase": "Database not initialized",
}


def _native_classes():
    """Every native class a module defines and exposes, found anew so new classes are covered."""
    found = []
    for name in MODULES:
        module = importlib.import_module(f"zentrova_anpr.{name}")
        for attr, value in sorted(vars(module).items()):
            if (
                isinstance(value, type)
                and type(value).__name__ == "pybind11_type"
                and value.__module__ == module.__name__
            ):
                found.append((name, attr))
    return found


# Runs in the child: touches every native method and property of a bare instance and reports
# what each one raised.
PROBE = r"""
import importlib, inspect, json, sys
module, name = sys.argv[1:3]
cls = getattr(importlib.import_module("zentrova_anpr." + module), name)
skip = {"__init__", "__new__", "__setstate__", "_pybind11_conduit_v1_"}
obj = cls.__new__(cls)
report = {}
for owner in cls.__mro__:
    if type(owner).__name__ != "pybind11_type":
        continue
    for attr, raw in vars(owner).items():
        if attr in skip or attr in report:
            continue
        try:
            if isinstance(raw, property):
                if raw.fset is not None:
                    setattr(obj, attr, None)
                getattr(obj, attr)
            elif type(raw).__name__ == "instancemethod":
                getattr(obj, attr)()
            else:
                continue
            report[attr] = "no error"
        except Exception as exc:
            report[attr] = [type(exc).__name__, str(exc)]
del obj
print(json.dumps(report))
"""


@pytest.mark.parametrize(("module", "name"), _native_classes())
def test_bare_instance_raises_not_initialized(module, name):
    child = subprocess.run(
        [sys.executable, "-c", PROBE, module, name],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert child.returncode == 0, f"child ended with {child.returncode}: {child.stderr[-2000:]}"
    report = json.loads(child.stdout.strip().splitlines()[-1])
    assert report, "the class offers nothing to probe"
    expected = ["RuntimeError", MESSAGES.get(name, f"{name} not initialized")]
    wrong = {attr: got for attr, got in report.items() if got != expected}
    assert not wrong, wrong


def test_probe_covers_the_classes_the_callers_name():
    names = {name for _, name in _native_classes()}
    assert set(MESSAGES) <= names
