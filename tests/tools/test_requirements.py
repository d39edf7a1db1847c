"""pyproject.toml's lower bounds and constraints-floors.txt, the pins `make test-floors` proves,
must name the same versions: a bound raised or lowered alone would go untested."""
import importlib.util
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
tool_loader = importlib.util.spec_from_file_location("requirements_tool", ROOT / "tools" / "requirements.py")
req = importlib.util.module_from_spec(tool_loader)
tool_loader.loader.exec_module(req)

DATA = {
    "build-system": {"requires": ["pybind11>=3.0.2"]},
    "project": {
        "dependencies": ["numpy>=2.1.0", "PyYAML>=6.0.2; python_version >= '3.11'"],
        "optional-dependencies": {"test": ["pytest>=9.2.0"], "vlm": ["huggingface_hub>=2.7.0"]},
    },
}
FLOORS = "# build\npybind11==3.0.2\nnumpy==2.1.0\npyyaml==6.0.2\npytest==9.2.0\nhuggingface-hub==2.7.0\n"


def test_the_project_floors_match_pyproject():
    assert req.floors_problems(req.load(), (ROOT / "constraints-floors.txt").read_text()) == []


def test_names_compare_normalised_and_markers_are_ignored():
    assert req.floors_problems(DATA, FLOORS) == []


@pytest.mark.parametrize(
    "floors, dependency, problem",
    [
        (FLOORS.replace("numpy==2.1.0", "numpy==2.0.0"), None,
         "numpy>=2.1.0: the floors file pins 2.0.0"),
        (FLOORS.replace("pytest==9.2.0\n", ""), None, "pytest>=9.2.0: missing from the floors file"),
        (FLOORS + "httpx==0.27.0\n", None, "floors file: httpx is no requirement of pyproject.toml"),
        (FLOORS + "httpx>=0.27.0\n", None, "floors file: not a 'name==version' line: 'httpx>=0.27.0'"),
        (FLOORS, "numpy", "numpy: needs exactly one '>=' lower bound"),
        (FLOORS, "numpy>=2.1.0,>=2.2", "numpy>=2.1.0,>=2.2: needs exactly one '>=' lower bound"),
    ],
)
def test_disagreements_are_reported(floors, dependency, problem):
    data = {**DATA, "project": {**DATA["project"]}}
    if dependency:
        data["project"]["dependencies"] = [dependency, "PyYAML>=6.0.2"]
    assert problem in req.floors_problems(data, floors)


def test_the_command_fails_on_a_disagreement(tmp_path, monkeypatch, capsys):
    (tmp_path / "pyproject.toml").write_text(
        '[build-system]\nrequires = ["pybind11>=3.0.2"]\n[project]\ndependencies = ["numpy>=2.1.0"]\n')
    (tmp_path / "constraints-floors.txt").write_text("pybind11==3.0.2\nnumpy==2.2.0\n")
    monkeypatch.setattr(req, "ROOT", tmp_path)
    assert req.main(["--check-floors"]) == 1
    assert "numpy>=2.1.0: the floors file pins 2.2.0" in capsys.readouterr().err
