"""Judges a candidate detector and reader against the shipped pair, from two logs of
`bench/accuracy_models.py --real-only` (the candidate's and the shipped models', both measured
on the same machine: int8 agreement differs between machines).

The rules a candidate is held to (tools/TRAINING_STATE.md):
  a) real-br at 640: recall >= 96.5 % and exact >= 92.1 % (the issue's floor);
  b) the mean exact read of kaggle_carplate_subset and cvlab_kr at both sizes and of
     fastplateocr_ar read alone above the shipped pair's, with no fewer exact readings;
  c) the readings with `ocr_conf` >= 50 at 640, pooled over the scene sources, exact >= 95 %,
     keeping at least 85;
  d) int8 agrees with fp32 on >= 99 % of the validation readings;
  f) stray boxes per image at 640, summed over the scene sources, <= 1.0;
  g) mean recall over the scene sources and both sizes, h) at 640, no lower than the shipped.

    python tools/pair_rules.py CANDIDATE_LOG SHIPPED_LOG

Exit status 0 when every rule holds, 1 when one fails.
"""
from __future__ import annotations

import re
import sys

SCENES = ("real-br", "kaggle_carplate_subset", "cvlab_kr")
B_SCENES = SCENES[1:]
B_CROPS = "fastplateocr_ar"
SIZES = (320, 640)

_SCENE = re.compile(r"(\d+)p (\S+)\s+recall\s+([\d.]+)% \((\d+)\)\s+stray/img\s+([\d.]+)\s+exact\s+([\d.]+)%"
                    r".*?\((\d+)\)\s+conf>=50: exact\s+([\d.]+)% keeps (\d+)/(\d+)")
_ALONE = re.compile(r"reader alone (\S+)\s+exact\s+([\d.]+)%.*?conf>=50: exact\s+([\d.]+)% keeps (\d+)/(\d+)")
_AGREE = re.compile(r"agreement over all validation readings\s+([\d.]+)%")


def parse(text):
    """{(size, source): figures}, {source: reader-alone figures}, int8 agreement in %."""
    scene = {}
    for m in _SCENE.finditer(text):
        scene[(int(m[1]), m[2])] = {"recall": float(m[3]), "stray": float(m[5]), "exact": float(m[6]),
                                    "n": int(m[7]), "kept_rate": float(m[8]), "kept": int(m[9])}
    alone = {m[1]: {"exact": float(m[2]), "n": int(m[5])} for m in _ALONE.finditer(text)}
    agree = _AGREE.search(text)
    return scene, alone, float(agree[1]) if agree else None


def figures(text):
    scene, alone, agree = parse(text)
    missing = [f"{s}p {n}" for n in SCENES for s in SIZES if (s, n) not in scene]
    missing += [] if B_CROPS in alone else [f"reader alone {B_CROPS}"]
    if missing or agree is None:
        raise ValueError("not in the log: " + ", ".join(missing or ["int8 agreement"]))
    b_rows = [scene[(s, n)] for n in B_SCENES for s in SIZES] + [alone[B_CROPS]]
    at640 = [scene[(640, n)] for n in SCENES]
    kept = sum(r["kept"] for r in at640)
    return {
        "br_recall": scene[(640, "real-br")]["recall"], "br_exact": scene[(640, "real-br")]["exact"],
        "b": sum(r["exact"] for r in b_rows) / len(b_rows),
        "b_count": sum(round(r["exact"] * r["n"] / 100) for r in b_rows),
        "c_kept": kept, "c_exact": sum(round(r["kept"] * r["kept_rate"] / 100) for r in at640),
        "d": agree,
        "f": sum(r["stray"] for r in at640),
        "g": sum(scene[(s, n)]["recall"] for n in SCENES for s in SIZES) / (len(SCENES) * len(SIZES)),
        "h": sum(r["recall"] for r in at640) / len(at640),
    }


def rules(cand, ship):
    """[(letter, holds, what was measured)] of the candidate's figures against the shipped ones."""
    c_rate = cand["c_exact"] / cand["c_kept"] if cand["c_kept"] else 0.0
    eps = 1e-9
    return [
        ("a", cand["br_recall"] >= 96.5 and cand["br_exact"] >= 92.1,
         f"real-br 640 recall {cand['br_recall']:.1f} %, exact {cand['br_exact']:.1f} %"),
        ("b", cand["b"] > ship["b"] + eps and cand["b_count"] >= ship["b_count"],
         f"{cand['b']:.2f} % with {cand['b_count']} exact (shipped {ship['b']:.2f} %, {ship['b_count']})"),
        ("c", cand["c_kept"] >= 85 and c_rate >= 0.95,
         f"{cand['c_exact']} of {cand['c_kept']} exact ({c_rate:.1%})"),
        ("d", cand["d"] >= 99.0, f"int8 agreement {cand['d']:.1f} %"),
        ("f", cand["f"] <= 1.0 + eps, f"strays at 640 {cand['f']:.2f}"),
        ("g", cand["g"] >= ship["g"] - eps, f"mean recall {cand['g']:.2f} % (shipped {ship['g']:.2f})"),
        ("h", cand["h"] >= ship["h"] - eps, f"mean recall at 640 {cand['h']:.2f} % (shipped {ship['h']:.2f})"),
    ]


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 2:
        print(__doc__.split("\n\n")[-2].strip(), file=sys.stderr)
        return 2
    logs = []
    for path in argv:
        try:
            with open(path, encoding="utf-8") as f:
                logs.append(figures(f.read()))
        except (OSError, ValueError) as e:
            print(f"{path}: {e}", file=sys.stderr)
            return 2
    results = rules(*logs)
    for letter, ok, what in results:
        print(f"{letter}) {'holds' if ok else 'FAILS'}: {what}")
    return 0 if all(ok for _, ok, _ in results) else 1


if __name__ == "__main__":
    sys.exit(main())
