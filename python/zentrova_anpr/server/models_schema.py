"""Request and answer records of the HTTP server.

The field order of each answer record is the key order of its JSON answer. Numbers that the
server passes through unchanged (plate confidences, boxes, timings) accept integers and
decimals alike, so they leave the server as they came.

The recognition routes filter their answers through `ANPRResponse`. Every other record here only
describes a body or an answer in the API description (/openapi.json, /docs): those routes read
their JSON bodies themselves and send their answers as their handlers build them.
"""
from __future__ import annotations

from typing import Any, Optional, Union

from pydantic import BaseModel, Field

Number = Union[int, float]

# Confidences of plate text and plate boxes are percentages throughout the API.
PERCENT = "in percent, 0 to 100"


def LocalTime(description: str = "When it happened", **kw: Any) -> Any:
    """A timestamp as the server writes it: its local wall-clock time in ISO 8601 form, without a
    UTC offset (seconds, then microseconds when there are any). The format is documented only,
    never checked on the way out."""
    return Field(description=f"{description}: the server's local time, ISO 8601 without offset",
                 json_schema_extra={"format": "local-date-time",
                                    "pattern": r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,6})?$",
                                    "examples": ["2025-03-14T09:26:53.589793"]},
                 **kw)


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
    confidence: Number = Field(description=f"Confidence of the plate text, {PERCENT}")
    bbox: list[Number] = Field(description="left, top, right, bottom in pixels")
    detection_confidence: Number = Field(description=f"Confidence of the plate box, {PERCENT}")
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
    timestamp: str = LocalTime("When the image was read")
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
    timestamp: Optional[str] = LocalTime("When the image was read", default=None)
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
    storage_error: Optional[str] = Field(default=None,
                                         description="Why storage cannot be written (status degraded)")
    health_check: Optional[dict[str, Any]] = None


class RegionsResponse(BaseModel):
    internal_groups: list[str]
    model_regions: list[str]
    country_codes: dict[str, str]


class RegionInfo(BaseModel):
    default_region: str
    active_region: str


class RegionChangeRequest(BaseModel):
    region: str = Field(description="Region name, country name or code, for example korea")


class RegionChange(BaseModel):
    success: bool
    previous_region: str
    current_region: str


class ModelChangeRequest(BaseModel):
    """At least one of the two."""

    detector_model: Optional[str] = Field(default=None, description="320p_fp32 or 640p_fp32")
    ocr_model: Optional[str] = Field(default=None, description="fp32 or int8")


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
    ids: list[Any] = Field(description="Detection ids to delete (a non-empty list)")


class MMCBackendRequest(BaseModel):
    backend: str = Field(description="cloud or local")


# ---------------------------------------------------------------- statistics

class StatsSummary(BaseModel):
    """Totals of the history; only `error` when no database is open."""

    total_detections: Optional[int] = None
    successful_detections: Optional[int] = None
    failed_detections: Optional[int] = None
    total_plates_found: Optional[int] = None
    avg_processing_sec: Optional[Number] = None
    uptime: Optional[Number] = Field(default=None, description="Seconds since the server started")
    requests_served: Optional[int] = None
    error: Optional[str] = None


class HourlyCount(BaseModel):
    hour: str = Field(description="Start of the clock hour, local ISO date-time")
    count: int = Field(description="Detections in that hour")
    plates: int = Field(description="Plates in that hour")


class PlateCount(BaseModel):
    plate: str
    count: int


class StatsChart(BaseModel):
    hourly: list[HourlyCount]
    top_plates: list[PlateCount]
    success_rate: Number = Field(description="Percent of successful detections")


# ---------------------------------------------------------------- history

class WatchlistMatch(BaseModel):
    plate: str
    label: str


class HistoryEntry(BaseModel):
    """One stored detection with the addresses of its images."""

    id: int
    timestamp: str = LocalTime("When the detection was stored")
    num_plates: int
    plates: list[str]
    confidences: list[Number] = Field(description=f"Confidence of each plate text, {PERCENT}")
    bboxes: list[list[Number]]
    processing_time: Optional[Number] = None
    detector_time: Optional[Number] = None
    ocr_time: Optional[Number] = None
    image_path: Optional[str] = None
    thumbnail_path: Optional[str] = None
    success: int
    mmc_data: Optional[Any] = Field(default=None, description="Vehicle attributes per plate")
    detection_confidences: Optional[list[Number]] = Field(
        default=None, description=f"Confidence of each plate box, {PERCENT}")
    source: Optional[str] = None
    thumbnail_url: Optional[str] = None
    full_image_url: Optional[str] = None
    crop_urls: list[str] = Field(default_factory=list)
    processing_sec: Number = 0
    detector_sec: Number = 0
    ocr_sec: Number = 0
    watchlist_alerts: list[WatchlistMatch] = Field(default_factory=list)


class ExportRow(BaseModel):
    """One plate of the exported history (the JSON format; CSV has the same columns)."""

    detection_id: int
    timestamp: str = LocalTime("When the detection was stored")
    plate: str
    confidence: Number = Field(description=f"Confidence of the plate text, {PERCENT}")
    bbox: list[Number]
    processing_sec: Number
    detector_sec: Number
    ocr_sec: Number
    mmc_make: str = ""
    mmc_model: str = ""
    mmc_color: str = ""
    mmc_type: str = ""
    mmc_plate_nation: str = ""
    mmc_vehicle_side: str = ""
    watchlist_label: str = ""


class Deleted(BaseModel):
    deleted: bool


class BatchDeleted(BaseModel):
    deleted: int = Field(description="Number of detections deleted")


# ---------------------------------------------------------------- watchlist and alerts

class WatchlistEntry(BaseModel):
    id: int
    plate: str
    label: str
    note: str
    created_at: str = LocalTime("When the plate was added")


class WatchlistAdded(BaseModel):
    id: int
    plate: str
    label: str


class Alert(BaseModel):
    id: int
    timestamp: str = LocalTime("When the watched plate was seen")
    plate: str
    watchlist_label: str
    note: str
    detection_id: Optional[int] = None
    confidence: Optional[Number] = Field(default=None,
                                         description=f"Confidence of the plate text, {PERCENT}")
    is_read: int


class AlertCount(BaseModel):
    count: int = Field(description="Unread alerts")


class AlertsMarkedRead(BaseModel):
    marked: int


# ---------------------------------------------------------------- vehicle attributes

class MMCStatus(BaseModel):
    available: bool
    backend: str
    usage: str
    local_server_url: Optional[str] = None
    local_model: Optional[str] = None
    quota_exhausted: bool
    mmc_calls_today: int
    mmc_daily_limit: int
    mmc_remaining: int
    message: Optional[str] = None


class MMCBackendSwitch(BaseModel):
    success: bool
    backend: str
    available: bool


# ---------------------------------------------------------------- system

class LogEntry(BaseModel):
    timestamp: str = Field(description="Time of day")
    full_timestamp: str = LocalTime("When the entry was logged")
    message: str
    level: str


class ThreadPool(BaseModel):
    threads: int
    active: int = Field(description="Recognitions running or waiting")


class ThreadPoolResized(BaseModel):
    threads: int
    previous: int


class HealthCheck(BaseModel):
    model_loaded: Optional[bool] = None
    consecutive_failures: Optional[int] = None
    uptime: Optional[Number] = None
    requests_served: Optional[int] = None
    errors: Optional[int] = None
    pid: Optional[int] = None
    memory_mb: Optional[Number] = None
    healthy: bool


class ConfigView(BaseModel):
    """The running configuration; secrets are masked."""

    server: Optional[dict[str, Any]] = None
    models: Optional[dict[str, Any]] = None
    storage: Optional[dict[str, Any]] = None
    health: Optional[dict[str, Any]] = None
    mmc: Optional[dict[str, Any]] = None
    logging: Optional[dict[str, Any]] = None
