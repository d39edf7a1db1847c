"""Types of the public API, for annotations and type checkers.

The entry points' signatures (and the stubs that ship with the package) name these: the records
`zentrova_anpr_from_cv2`, `zentrova_anpr_from_pil` and `zentrova_anpr_from_image_file` return,
and what they accept as a vehicle-attribute client. At run time the records are plain dicts.
"""
from __future__ import annotations

from typing import Any, NotRequired, Protocol, TypedDict


__all__ = ["PlateResult", "PipelineOutput", "MMCPlate", "MMCEnricher", "PlateDetector", "PlateRecognizer"]


class PlateResult(TypedDict):
    """One plate: its text, the recogniser's confidence (percent), its box and detection score."""

    ocr: str
    ocr_conf: float
    ltrb: list[int]
    ltrb_conf: int
    # Merged from the vehicle-attribute client when one was given; confidences 0..1.
    mmc_make: NotRequired[str]
    mmc_make_conf: NotRequired[float]
    mmc_model: NotRequired[str]
    mmc_model_conf: NotRequired[float]
    mmc_color: NotRequired[str]
    mmc_color_conf: NotRequired[float]
    mmc_type: NotRequired[str]
    mmc_type_conf: NotRequired[float]
    mmc_plate: NotRequired[str]
    mmc_plate_conf: NotRequired[float]
    mmc_plate_nation: NotRequired[str]
    mmc_plate_nation_conf: NotRequired[float]
    mmc_vehicle_side: NotRequired[str]
    mmc_vehicle_side_conf: NotRequired[float]


class PipelineOutput(TypedDict):
    """The answer of the three entry points: the plates and the stage times in seconds."""

    results: list[PlateResult]
    ltrb_proc_sec: float
    ocr_proc_sec: float
    mmc_model_sec: NotRequired[float]
    mmc_request_sec: NotRequired[float]
    mmc_daily_limit: NotRequired[int]
    mmc_calls_today: NotRequired[int]
    mmc_request_id: NotRequired[str]
    mmc_error: NotRequired[str]


class MMCPlate(TypedDict):
    """What a vehicle-attribute client receives per plate: its text and its box as fractions."""

    ocr: str
    ltrb: list[float]


class MMCEnricher(Protocol):
    """A vehicle-attribute client: the cloud client or the local runner `zv_anpr_mmc_local`."""

    def enrich(self, img: Any, anpr_results: list[MMCPlate], /) -> Any: ...


class PlateDetector(Protocol):
    """What the entry points take as a detector: anything with a `detector` operation, such as
    the object `zv_anpr_detector_v17` builds."""

    def detector(self, image: Any, /) -> Any: ...


class PlateRecognizer(Protocol):
    """What the entry points take as a recogniser: anything with a `predict` operation, such as
    the object `zv_anpr_ocr` builds."""

    def predict(self, images: Any, /) -> Any: ...
