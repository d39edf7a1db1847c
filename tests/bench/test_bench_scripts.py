"""Every benchmark runs in its quick mode against the package the tests use (the installed one
after `make setup`), so a benchmark that no longer runs fails here rather than in `make bench`."""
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


def test_every_benchmark_is_found():
    # An empty glob would leave the test below with no case at all, passing silently.
    assert any(p.name == "engine_detector.py" for p in SCRIPTS)


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda p: p.name)
def test_benchmark_runs_in_quick_mode(script, tmp_path):
    env = dict(os.environ, ZENTROVA_ANPR_HOME=str(tmp_path))
    env.pop("ZENTROVA_VERBOSE", None)
    done = subprocess.run([sys.executable, str(script), "--quick"], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=HANG_GUARD_SEC)
    assert done.returncode == 0, f"{script.name} failed:\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    assert done.stdout.strip(), f"{script.name} printed no figures"
