"""The Python API as editors and type checkers see it: real signatures on the entry points,
stubs and py.typed shipped with the package, and no Any reaching a user's code."""
import inspect
import os
import sysconfig
import textwrap
from pathlib import Path

import pytest

mypy_api = pytest.importorskip("mypy.api")
zentrova_anpr = pytest.importorskip("zentrova_anpr")
try:
    from zentrova_anpr import zentrova_anpr_sdk  # noqa: F401
except ImportError as err:
    pytest.skip(f"extension modules not built: {err}", allow_module_level=True)

PACKAGE = Path(zentrova_anpr.__file__).resolve().parent


@pytest.mark.parametrize("name, parameters", [
    ("zv_anpr_detector_v17", [("model_name", None), ("backend", "auto"), ("conf_thres", 0.25),
                              ("iou_thres", 0.5)]),
    ("zv_anpr_ocr_v17", [("model", None), ("region", None), ("backend", "auto")]),
    ("zv_anpr_ocr", [("model", None), ("region", None), ("version", "v17"), ("backend", "auto")]),
    ("zentrova_anpr_from_cv2", [("anpr_d_or_ocr", None), ("anpr_r_or_img", None),
                                ("img_or_mmc", None), ("mmc", None)]),
    ("zentrova_anpr_from_pil", [("anpr_d_or_ocr", None), ("anpr_r_or_img", None),
                                ("img_or_mmc", None), ("mmc", None)]),
    ("zentrova_anpr_from_image_file", [("anpr_d_or_ocr", None), ("anpr_r_or_path", None),
                                       ("path_or_mmc", None), ("mmc", None)]),
])
def test_entry_point_has_an_inspectable_signature(name, parameters):
    sig = inspect.signature(getattr(zentrova_anpr, name))
    got = [(p.name, None if p.default is inspect.Parameter.empty else p.default)
           for p in sig.parameters.values()]
    assert got == parameters
    # the first parameter has no default: it is required
    assert next(iter(sig.parameters.values())).default is inspect.Parameter.empty


def test_local_runner_constructor_has_an_inspectable_signature():
    sig = inspect.signature(zentrova_anpr.zv_anpr_mmc_local)
    assert list(sig.parameters)[:3] == ["model_path", "mmproj_path", "server_url"]
    assert sig.parameters["allow_download"].default is True


def test_every_extension_module_ships_a_stub_and_the_package_is_marked_typed():
    assert (PACKAGE / "py.typed").is_file()
    modules = {p.name.split(".")[0] for p in PACKAGE.iterdir()
               if p.suffix in (".so", ".pyd") and not p.name.startswith("_")}
    assert modules, "no extension module found"
    assert sorted(m for m in modules if not (PACKAGE / f"{m}.pyi").is_file()) == []


@pytest.fixture(scope="module")
def check(tmp_path_factory):
    """Type-checks a user script with mypy --strict, Any in any expression forbidden, and
    returns mypy's report and exit status."""
    cache = tmp_path_factory.mktemp("mypy-cache")
    env = {}
    site = {Path(sysconfig.get_paths()[k]).resolve() for k in ("purelib", "platlib")}
    if PACKAGE.parent not in site:  # a source tree: tell mypy where the package is
        env["MYPYPATH"] = str(PACKAGE.parent)

    def run(source):
        script = tmp_path_factory.mktemp("user") / "user_script.py"
        script.write_text(textwrap.dedent(source))
        old = {k: os.environ.get(k) for k in env}
        os.environ.update(env)
        try:
            out, err, status = mypy_api.run(
                ["--strict", "--disallow-any-expr", "--no-error-summary", "--cache-dir",
                 str(cache), str(script)])
        finally:
            for k, v in old.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
        return out + err, status

    return run


USER_SCRIPT = """
    import numpy as np
    from PIL import Image
    from zentrova_anpr import (zentrova_anpr_from_cv2, zentrova_anpr_from_image_file,
                               zentrova_anpr_from_pil, zv_anpr_detector_v17, zv_anpr_mmc_local,
                               zv_anpr_ocr, zv_anpr_ocr_v17)
    from zentrova_anpr.types import PipelineOutput

    det = zv_anpr_detector_v17("640p_fp32", backend="cpu", conf_thres=0.3)
    ocr = zv_anpr_ocr("fp32", "univ")
    ocr17 = zv_anpr_ocr_v17("int8", "kr")
    img = np.zeros((32, 32, 3), dtype=np.uint8)
    out: PipelineOutput = zentrova_anpr_from_cv2(det, ocr, img)
    texts: list[str] = [r["ocr"] for r in out["results"]]
    boxes: list[list[int]] = [r["ltrb"] for r in zentrova_anpr_from_pil(det, Image.new("RGB", (8, 8)))["results"]]
    seconds: float = zentrova_anpr_from_image_file(ocr17, "car.jpg")["ocr_proc_sec"]
    runner = zv_anpr_mmc_local(server_url="http://127.0.0.1:9", allow_download=False)
    enriched = zentrova_anpr_from_cv2(det, None, img, runner)
    error: str | None = enriched.get("mmc_error")
"""


def test_a_user_script_type_checks_strictly_without_any(check):
    report, status = check(USER_SCRIPT)
    assert status == 0, report


@pytest.mark.parametrize("mistake, expected", [
    # a record's text is a str, not a number
    ('n: int = zentrova_anpr_from_cv2(det, img)["results"][0]["ocr"]', "incompatible types"),
    # a key the answer never has
    ('zentrova_anpr_from_cv2(det, img)["plates"]', "TypedDict"),
    # the model name is text
    ("zv_anpr_detector_v17(640)", "incompatible type"),
    # the first argument must be a model, not an image
    ("zentrova_anpr_from_cv2(img, det)", "incompatible type"),
    # no such parameter
    ('zv_anpr_ocr("fp32", "univ", regio="kr")', "Unexpected keyword argument"),
])
def test_type_checker_catches_misuse_of_the_entry_points(check, mistake, expected):
    report, status = check(f"""
        import numpy as np
        from zentrova_anpr import zentrova_anpr_from_cv2, zv_anpr_detector_v17, zv_anpr_ocr
        det = zv_anpr_detector_v17("640p_fp32")
        img = np.zeros((32, 32, 3), dtype=np.uint8)
        {mistake}
    """)
    assert status == 1 and expected.lower() in report.lower(), report
