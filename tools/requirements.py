"""Prints the requirements of pyproject.toml, so that they live in one place.

    python tools/requirements.py build test   -> build-system requires, runtime deps, extra "test"

They are ranges; `make setup` installs them under constraints.txt, the exact versions CI tests.
"""
import sys
import tomllib
from pathlib import Path

data = tomllib.loads((Path(__file__).resolve().parent.parent / "pyproject.toml").read_text())
out = []
for group in sys.argv[1:] or ["build", "runtime"]:
    if group == "build":
        out += data["build-system"]["requires"]
    elif group == "runtime":
        out += data["project"]["dependencies"]
    else:
        out += data["project"]["optional-dependencies"][group]
print("\n".join(dict.fromkeys(out)))
