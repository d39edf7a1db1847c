"""Reads the plates in the bundled sample image and prints them.

    python tools/demo.py [REGION] [--image PATH]

REGION is any region name the SDK understands (an API code such as eup, na, kr, cn, jp, univ,
a country code, a country name); it narrows the recogniser to that region's characters.
"""
from __future__ import annotations

import argparse
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "samples" / "sample_scene.jpg"

DETECTOR_MODEL = "640p_fp32"
RECOGNISER_MODEL = "fp32"


def _parse(argv):
    parser = argparse.ArgumentParser(description="Read the plates in the sample image.")
    parser.add_argument("region", nargs="?", default="univ",
                        help="region, country code or country name (default: univ)")
    parser.add_argument("--image", type=Path, default=SAMPLE,
                        help=f"image to read (default: {SAMPLE.relative_to(ROOT)})")
    return parser.parse_args(argv)


def _fail(message: str) -> int:
    print(f"demo: {message}", file=sys.stderr)
    return 1


def main(argv=None) -> int:
    args = _parse(argv)
    if not args.image.is_file():
        return _fail(f"sample image not found: {args.image} "
                     "(it is rendered by the model training tools; build it first)")

    try:
        from zentrova_anpr.area_aliases import to_internal_region

        region = to_internal_region(args.region)
        from zentrova_anpr import (zentrova_anpr_from_image_file, zv_anpr_detector_v17,
                                   zv_anpr_ocr)
    except ImportError as exc:
        return _fail(f"the zentrova_anpr modules are not built: {exc}")
    except ValueError as exc:
        return _fail(str(exc))

    # Missing or unreadable model files surface here with the model store's own message.
    try:
        detector = zv_anpr_detector_v17(DETECTOR_MODEL)
        recogniser = zv_anpr_ocr(RECOGNISER_MODEL, region)
    except (ValueError, RuntimeError) as exc:
        return _fail(f"cannot load the models: {exc}")

    answer = zentrova_anpr_from_image_file(detector, recogniser, str(args.image))
    plates = answer["results"]
    print(f"{args.image.name}: {len(plates)} plate(s), region {region}, "
          f"detector {answer['ltrb_proc_sec']:.2f} s, recogniser {answer['ocr_proc_sec']:.2f} s")
    for number, plate in enumerate(plates, 1):
        left, top, right, bottom = plate["ltrb"]
        print(f"  {number}. {plate['ocr'] or '(unread)'}  confidence {plate['ocr_conf']}%  "
              f"box ({left}, {top}, {right}, {bottom})  detection {plate['ltrb_conf']}%")
    return 0


if __name__ == "__main__":
    sys.exit(main())
