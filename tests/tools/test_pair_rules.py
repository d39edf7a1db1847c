"""The candidate-against-shipped rules read the accuracy benchmark's log."""
from __future__ import annotations

import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import pair_rules  # noqa: E402

# the shipped pair's figures when the rules were last moved
SHIPPED = {
    (320, "real-br"): (95.6, 114, 0.09, 92.1, 114, 99.0, 97),
    (320, "kaggle_carplate_subset"): (86.8, 121, 0.17, 66.2, 80, 97.1, 34),
    (320, "cvlab_kr"): (100.0, 24, 0.13, 53.3, 30, 100.0, 9),
    (640, "real-br"): (96.5, 114, 0.22, 93.0, 114, 99.0, 97),
    (640, "kaggle_carplate_subset"): (86.8, 121, 0.27, 62.5, 80, 94.1, 34),
    (640, "cvlab_kr"): (100.0, 24, 0.20, 53.3, 30, 100.0, 8),
}


def make_log(scene=None, alone_exact=76.9, agree=99.2):
    """A log in the benchmark's own layout; `scene` overrides rows of SHIPPED."""
    rows = {**SHIPPED, **(scene or {})}
    lines = ["== real validation photos (region univ)"]
    for (size, src), (rec, boxed, stray, ex, n, kr, kept) in rows.items():
        lines.append(f"  {size}p {src:22s} recall {rec:6.1f}% ({boxed})  stray/img {stray:5.2f}  "
                     f"exact {ex:6.1f}%  folded {ex:6.1f}% ({n})  conf>=50: exact {kr:6.1f}% keeps {kept}/{n}  "
                     f"stray conf>=50/img 0.01")
    lines.append(f"  reader alone fastplateocr_ar        exact {alone_exact:6.1f}%  folded {alone_exact:6.1f}%  "
                 f"conf>=50: exact 100.0% keeps 72/147  int8 exact  77.6%  int8/fp32 agreement  99.3% (147)")
    lines.append(f"  int8/fp32 agreement over all validation readings {agree:6.1f}% (365)")
    return "\n".join(lines)


def _failing(cand_log):
    return {letter for letter, ok, _ in pair_rules.rules(pair_rules.figures(cand_log),
                                                         pair_rules.figures(make_log())) if not ok}


@pytest.mark.parametrize("cand, failing", [
    # the shipped pair against itself: b asks for more, not as much
    (make_log(), {"b"}),
    # two more kaggle plates read at 640 (62.5 -> 65.0 % of 80): every rule holds
    (make_log({(640, "kaggle_carplate_subset"): (86.8, 121, 0.27, 65.0, 80, 94.1, 34)}), set()),
    # more plates read, but sure of wrong ones: 136 -> 127 of 139 confident readings exact
    (make_log({(640, "kaggle_carplate_subset"): (86.8, 121, 0.27, 65.0, 80, 73.5, 34)}), {"c"}),
    # real-br under its floor, and a plate lost at 640
    (make_log({(640, "real-br"): (95.6, 114, 0.22, 91.2, 114, 99.0, 97),
               (640, "kaggle_carplate_subset"): (86.8, 121, 0.27, 65.0, 80, 94.1, 34)}), {"a", "h", "g"}),
    # int8 drifts, strays grow
    (make_log({(640, "cvlab_kr"): (100.0, 24, 0.60, 56.7, 30, 100.0, 8)}, agree=98.9), {"d", "f"}),
])
def test_rules(cand, failing):
    assert _failing(cand) == failing


def test_a_missing_row_is_an_error_not_a_pass(tmp_path, capsys):
    full, cut = tmp_path / "ship.log", tmp_path / "cand.log"
    full.write_text(make_log())
    cut.write_text("\n".join(line for line in make_log().splitlines() if "640p cvlab_kr" not in line))
    assert pair_rules.main([str(cut), str(full)]) == 2
    assert "640p cvlab_kr" in capsys.readouterr().err


def test_reads_the_benchmarks_own_output():
    # the benchmark's quick mode prints every row at 320 only; the parser must find them all
    done = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "accuracy_models.py"), "--quick"],
                          cwd=ROOT, capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr[-2000:]
    if "not found, skipped" in done.stdout:
        pytest.skip("the real validation photos are not on this machine")
    scene, alone, agree = pair_rules.parse(done.stdout)
    assert {(320, n) for n in pair_rules.SCENES} <= set(scene)
    assert pair_rules.B_CROPS in alone and agree is not None
