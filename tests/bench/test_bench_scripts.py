"""Every benchmark runs in its quick mode against the package the tests use, and none of them
quietly measures something else when the engine cannot be imported."""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPTS = sorted(p for p in (ROOT / "bench").glob("*.py") if not p.name.startswith("_"))
# A hang guard only: a quick run takes seconds, a broken server start would wait forever.
HANG_GUARD_SEC = 900


def _run(script: Path, env: dict[str, str], home: Path) -> subprocess.CompletedProcess:
    env = dict(env, ZENTROVA_ANPR_HOME=str(home))
    env.pop("ZENTROVA_VERBOSE", None)
    return subprocess.run([sys.executable, str(script), "--quick"], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=HANG_GUARD_SEC)


def test_every_benchmark_is_found():
    # The glob must see the scripts wherever the tests run from.
    assert any(p.name == "engine_detector.py" for p in SCRIPTS)


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda p: p.name)
def test_benchmark_runs_in_quick_mode(script, tmp_path):
    done = _run(script, dict(os.environ), tmp_path)
    assert done.returncode == 0, f"{script.name} failed:\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    assert done.stdout.strip(), f"{script.name} printed no figures"


@pytest.fixture
def package_without_engine(tmp_path):
    """A `zentrova_anpr` package with none of the compiled modules, first on the path: what a
    checkout that was never built looks like to a script that puts the source tree first."""
    pkg = tmp_path / "shadow" / "zentrova_anpr"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text("__version__ = '0'\n")
    return tmp_path / "shadow"


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda p: p.name)
def test_benchmark_without_the_engine_fails_loudly(script, package_without_engine, tmp_path):
    env = dict(os.environ, PYTHONPATH=str(package_without_engine))
    done = _run(script, env, tmp_path)
    assert done.returncode != 0, f"{script.name} ran without the engine:\n{done.stdout[-2000:]}"
    assert "zentrova_anpr" in done.stderr
