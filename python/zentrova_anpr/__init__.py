"""zentrova_anpr: number-plate recognition for still images.

The engine factories, the SDK functions and the local vehicle-attribute class are re-exported
here. They are resolved on first use, so `import zentrova_anpr` (and the server, the console
program) do not pay for loading ONNX Runtime until a model is actually needed.
"""
from importlib import import_module
from typing import TYPE_CHECKING

from ._version import __version__

if TYPE_CHECKING:  # what type checkers see; at run time __getattr__ loads them on first use
    from .zentrova_anpr_d_v17 import zv_anpr_detector_v17 as zv_anpr_detector_v17
    from .zentrova_anpr_mmc_local import zv_anpr_mmc_local as zv_anpr_mmc_local
    from .zentrova_anpr_r_v17 import zv_anpr_ocr_v17 as zv_anpr_ocr_v17
    from .zentrova_anpr_r_wrapper import zv_anpr_ocr as zv_anpr_ocr
    from .zentrova_anpr_sdk import zentrova_anpr_from_cv2 as zentrova_anpr_from_cv2
    from .zentrova_anpr_sdk import zentrova_anpr_from_image_file as zentrova_anpr_from_image_file
    from .zentrova_anpr_sdk import zentrova_anpr_from_pil as zentrova_anpr_from_pil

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


def __getattr__(name: str) -> object:
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(import_module(f"{__name__}.{module}"), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
