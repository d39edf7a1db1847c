"""zentrova_anpr: number-plate recognition for still images.

The engine factories, the SDK functions and the local vehicle-attribute class are re-exported
here. They are resolved on first use, so `import zentrova_anpr` (and the server, the console
program) do not pay for loading ONNX Runtime until a model is actually needed.
"""
from importlib import import_module

from ._version import __version__

_EXPORTS = {
    "zv_anpr_detector_v17": "zentrova_anpr_d_v17",
    "zv_anpr_ocr_v17": "zentrova_anpr_r_v17",
    "zv_anpr_ocr": "zentrova_anpr_r_wrapper",
    "zentrova_anpr_from_cv2": "zentrova_anpr_sdk",
    "zentrova_anpr_from_pil": "zentrova_anpr_sdk",
    "zentrova_anpr_from_image_file": "zentrova_anpr_sdk",
    "zv_anpr_mmc_local": "zentrova_anpr_mmc_local",
}

__all__ = ["__version__", *_EXPORTS]


def __getattr__(name):
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(import_module(f"{__name__}.{module}"), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
