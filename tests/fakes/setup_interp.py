"""Stand-ins for the set-up commands: a fake interpreter, fake distributions, fake modules.

The set-up commands run the package installer as `<sys.executable> -P -m pip ...` and their
checks as `<sys.executable> -P -c <program>`; a child started without `-P` fails (exit 97), and
the log holds the arguments after it. `FakeInterpreter` writes a small executable that
logs every argument vector and answers from a rules file:

- `-m pip <args>`: the rule for those exact arguments (exit status 0 and no output when none
  is given). Nothing is ever installed.
- `-c <program>`: the rule for the program's kind ("import", "providers", "cuda"); without a
  rule the program runs in the real interpreter, so the real child programs can be exercised
  against fake modules placed on PYTHONPATH with `write_fake_ort` and `write_fake_utils`.
"""
from __future__ import annotations

import json
import os
import stat
import sys
import textwrap
from pathlib import Path

import pytest

_SCRIPT = """\
#!{python}
import json, os, sys
given = sys.argv[1:]
# Every child must be started with -P: without it the working directory is on the module
# path, and an onnxruntime.py (or pip/) lying there would run instead of the real one.
safe = given[:1] == ["-P"]
argv = given[1:] if safe else given
with open({log!r}, "a", encoding="utf-8") as f:
    f.write(json.dumps(argv) + "\\n")
with open({rules!r}, encoding="utf-8") as f:
    rules = json.load(f)
rule = None
if not safe:
    rule = {{"rc": 97, "err": "fake interpreter: started without -P"}}
elif argv[:2] == ["-m", "pip"]:
    rule = rules["pip"].get(" ".join(argv[2:]), {{}})
elif argv[:1] == ["-c"] and len(argv) >= 2:
    program = argv[1]
    if "PROVIDERS_JSON" in program:
        kind = "providers"
    elif "CUDA_PROBLEM" in program:
        kind = "cuda"
    else:
        kind = "import"
    rule = rules["children"].get(kind)
    if rule is None:
        os.execv({python!r}, [{python!r}] + given)
else:
    rule = {{"rc": 97, "err": "fake interpreter: unexpected call"}}
sys.stdout.write(rule.get("out", ""))
sys.stderr.write(rule.get("err", ""))
sys.exit(rule.get("rc", 0))
"""


class FakeInterpreter:
    """An executable that stands in for sys.executable; see the module's description."""

    def __init__(self, directory: Path):
        directory.mkdir(parents=True, exist_ok=True)
        self.path = directory / "python-fake"
        self.log = directory / "calls.jsonl"
        self.rules_file = directory / "rules.json"
        self.rules = {"pip": {}, "children": {}}
        self._save()
        self.path.write_text(
            _SCRIPT.format(python=sys.executable, log=str(self.log), rules=str(self.rules_file)),
            encoding="utf-8",
        )
        self.path.chmod(self.path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)

    def _save(self):
        self.rules_file.write_text(json.dumps(self.rules), encoding="utf-8")

    def pip(self, *args, rc=0, out="", err=""):
        """Scripts the installer run with exactly these arguments."""
        self.rules["pip"][" ".join(args)] = {"rc": rc, "out": out, "err": err}
        self._save()

    def child(self, kind, rc=0, out="", err=""):
        """Scripts the check child of this kind: "import", "providers" or "cuda"."""
        self.rules["children"][kind] = {"rc": rc, "out": out, "err": err}
        self._save()

    def calls(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text(encoding="utf-8").splitlines()]

    def pip_calls(self):
        return [c[2:] for c in self.calls() if c[:2] == ["-m", "pip"]]

    def child_kinds(self):
        kinds = []
        for c in self.calls():
            if c[:1] == ["-c"]:
                program = c[1]
                kinds.append(
                    "providers" if "PROVIDERS_JSON" in program
                    else "cuda" if "CUDA_PROBLEM" in program
                    else "import"
                )
        return kinds


@pytest.fixture(autouse=True)
def interp(tmp_path, monkeypatch):
    """Every installer run and check child goes to a fake interpreter; nothing is installed.
    Test modules import it to use it (it is autouse there)."""
    fake = FakeInterpreter(tmp_path / "interp")
    monkeypatch.setattr(sys, "executable", str(fake.path))
    return fake


def write_dist(root: Path, name, version="1.0", *, dirname=None):
    """A `*.dist-info` with METADATA under root; name None writes metadata without Name."""
    folder = root / (dirname or f"{(name or 'nameless').replace('-', '_')}-{version}.dist-info")
    folder.mkdir(parents=True, exist_ok=True)
    lines = ["Metadata-Version: 2.1"]
    if name is not None:
        lines.append(f"Name: {name}")
    lines.append(f"Version: {version}")
    (folder / "METADATA").write_text("\n".join(lines) + "\n", encoding="utf-8")
    return folder


def write_fake_ort(root: Path, *, providers=("CPUExecutionProvider",), version="1.99.0",
                   broken=None):
    """An importable module `onnxruntime` under root; `broken` makes its import fail."""
    root.mkdir(parents=True, exist_ok=True)
    if broken:
        body = f"raise ImportError({broken!r})\n"
    else:
        body = textwrap.dedent(f"""\
            __version__ = {version!r}
            def get_available_providers():
                return {list(providers)!r}
            """)
    (root / "onnxruntime.py").write_text(body, encoding="utf-8")


def write_fake_utils(root: Path, problem):
    """A package `zentrova_anpr` under root whose utils.cuda_runtime_problem returns `problem`."""
    pkg = root / "zentrova_anpr"
    pkg.mkdir(parents=True, exist_ok=True)
    (pkg / "__init__.py").write_text("", encoding="utf-8")
    (pkg / "utils.py").write_text(
        f"def cuda_runtime_problem():\n    return {problem!r}\n", encoding="utf-8"
    )


def prepend_pythonpath(monkeypatch, directory: Path):
    current = os.environ.get("PYTHONPATH")
    value = str(directory) + (os.pathsep + current if current else "")
    monkeypatch.setenv("PYTHONPATH", value)
