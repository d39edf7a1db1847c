"""Request and answer records of the HTTP server.

The field order of each answer record is the key order of its JSON answer. Numbers that the
server passes through unchanged (plate confidences, boxes, timings) accept integers and
decimals alike, so they leave the server as they came.
"""
from __future__ import annotations

from typing import Any, Optional, Union

from pydantic import BaseModel, Field

Number = Union[int, float]


class ErrorDetail(BaseModel):
    detail: Any = Field(description="What went wrong")


# ---------------------------------------------------------------- recognition

class Base64ImageRequest(BaseModel):
    image: str = Field(description="The image file's bytes as base64 text (standard alphabet)")
    region: Optional[str] = Field(default=None, description="Region name for the recogniser")


class URLImageRequest(BaseModel):
    url: str = Field(description="http or https address of the image")
    region: Optional[str] = Field(default=None, description="Region name for the recogniser")


class DetectionResult(BaseModel):
    plate_text: str
    confidence: Number
    bbox: list[Number] = Field(description="left, top, right, bottom in pixels")
    detection_confidence: Number
    mmc_make: Optional[str] = None
    mmc_make_conf: Optional[Number] = None
    mmc_model: Optional[str] = None
    mmc_model_conf: Optional[Number] = None
    mmc_color: Optional[str] = None
    mmc_color_conf: Optional[Number] = None
    mmc_type: Optional[str] = None
    mmc_type_conf: Optional[Number] = None
    mmc_plate: Optional[str] = None
    mmc_plate_conf: Optional[Number] = None
    mmc_plate_nation: Optional[str] = None
    mmc_plate_nation_conf: Optional[Number] = None
    mmc_vehicle_side: Optional[str] = None
    mmc_vehicle_side_conf: Optional[Number] = None


class ANPRResponse(BaseModel):
    success: bool
    detection_id: Optional[int] = None
    timestamp: str
    results: list[DetectionResult] = Field(default_factory=list)
    processing_sec: Number = 0
    detector_sec: Number = 0
    ocr_sec: Number = 0
    mmc_model_sec: Optional[Number] = None
    mmc_request_sec: Optional[Number] = None
    mmc_daily_limit: Optional[int] = None
    mmc_calls_today: Optional[int] = None
    mmc_request_id: Optional[str] = None
    mmc_error: Optional[str] = None
    error: Optional[str] = None


class BatchImageResult(BaseModel):
    """One image of a batch: `index`, `filename`, `success`, then either the fields of an
    ANPRResponse or `error`."""

    index: int
    filename: str
    success: bool
    detection_id: Optional[int] = None
    timestamp: Optional[str] = None
    results: Optional[list[DetectionResult]] = None
    processing_sec: Optional[Number] = None
    detector_sec: Optional[Number] = None
    ocr_sec: Optional[Number] = None
    mmc_model_sec: Optional[Number] = None
    mmc_request_sec: Optional[Number] = None
    mmc_daily_limit: Optional[int] = None
    mmc_calls_today: Optional[int] = None
    mmc_request_id: Optional[str] = None
    mmc_error: Optional[str] = None
    error: Optional[str] = None


class BatchANPRResponse(BaseModel):
    total_images: int
    total_plates: int
    results: list[BatchImageResult]


# ---------------------------------------------------------------- health, regions, models

class HealthResponse(BaseModel):
    server_id: str
    status: str
    version: str
    sdk_version: str
    models_loaded: bool
    uptime: float
    host: str
    port: int
    config_dir: str
    db_path: str
    started_by: str
    detector_version: str
    ocr_version: str
    backend_requested: str
    backend_active: Optional[str] = None
    region: str
    requests_served: int
    errors: int
    threads: int
    mmc_available: bool
    mmc_quota_exhausted: bool
    mmc_calls_today: int
    mmc_daily_limit: int
    mmc_remaining: int
    health_check: Optional[dict[str, Any]] = None


class RegionsResponse(BaseModel):
    internal_groups: list[str]
    model_regions: list[str]
    country_codes: dict[str, str]


class RegionInfo(BaseModel):
    default_region: str
    active_region: str


class RegionChangeRequest(BaseModel):
    region: str


class RegionChange(BaseModel):
    success: bool
    previous_region: str
    current_region: str


class ModelChangeRequest(BaseModel):
    detector_model: Optional[str] = None
    ocr_model: Optional[str] = None


class ModelChange(BaseModel):
    success: bool
    detector_model: str
    ocr_model: str


# ---------------------------------------------------------------- sign-in

class LoginRequest(BaseModel):
    token: str


# ---------------------------------------------------------------- history, watchlist, MMC

class WatchlistItem(BaseModel):
    plate: str
    label: str = ""


class BatchDeleteRequest(BaseModel):
    ids: list[Any]


class MMCBackendRequest(BaseModel):
    backend: str
