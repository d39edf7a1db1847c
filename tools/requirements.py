"""Prints the requirements of pyproject.toml, so that they live in one place.

    python tools/requirements.py build test   -> build-system requires, runtime deps, extra "test"
    python tools/requirements.py --check-floors

They are ranges; `make setup` installs them under constraints.txt, the exact versions CI tests.
Each lower bound is also pinned in constraints-floors.txt, the oldest set that `make test-floors`
proves; --check-floors fails when the two disagree, so neither can move alone.
"""
import re
import sys
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def load():
    return tomllib.loads((ROOT / "pyproject.toml").read_text())


def requirements(data, groups):
    out = []
    for group in groups:
        if group == "build":
            out += data["build-system"]["requires"]
        elif group == "runtime":
            out += data["project"]["dependencies"]
        else:
            out += data["project"]["optional-dependencies"][group]
    return list(dict.fromkeys(out))


def _key(name):
    return re.sub(r"[-_.]+", "-", name).lower()


_REQUIREMENT = re.compile(r"^\s*([A-Za-z0-9][A-Za-z0-9._-]*)\s*(?:\[[^\]]*\])?\s*(.*?)\s*(?:;.*)?$")


def floors_problems(data, floors_text):
    """What keeps pyproject's lower bounds and the floors file from naming the same versions."""
    floors = {}
    problems = []
    for line in floors_text.splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        m = re.fullmatch(r"([A-Za-z0-9][A-Za-z0-9._-]*)\s*==\s*([^\s;]+)", line)
        if not m:
            problems.append(f"floors file: not a 'name==version' line: {line!r}")
            continue
        floors[_key(m.group(1))] = m.group(2)
    groups = ["build", "runtime", *data["project"].get("optional-dependencies", {})]
    named = set()
    for req in requirements(data, groups):
        m = _REQUIREMENT.match(req)
        name, version_range = m.group(1), m.group(2)
        named.add(_key(name))
        bounds = re.findall(r">=\s*([^\s,]+)", version_range)
        if len(bounds) != 1:
            problems.append(f"{req}: needs exactly one '>=' lower bound")
        elif _key(name) not in floors:
            problems.append(f"{req}: missing from the floors file")
        elif floors[_key(name)] != bounds[0]:
            problems.append(f"{req}: the floors file pins {floors[_key(name)]}")
    problems += [f"floors file: {name} is no requirement of pyproject.toml"
                 for name in sorted(set(floors) - named)]
    return problems


def main(argv):
    if argv == ["--check-floors"]:
        problems = floors_problems(load(), (ROOT / "constraints-floors.txt").read_text())
        for p in problems:
            print(p, file=sys.stderr)
        return 1 if problems else 0
    print("\n".join(requirements(load(), argv or ["build", "runtime"])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
