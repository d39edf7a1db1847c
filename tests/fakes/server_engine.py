"""Stand-ins for the engine, the SDK pipeline, the vehicle-attribute back-ends and the history
database, as the server core calls them. Tests install them with `install(monkeypatch)`."""
import threading
import time
import types

ALIASES = {"kr": "korea", "korea": "korea", "eup": "euplus", "euplus": "euplus", "de": "euplus",
           "univ": "univ", "universal": "univ", "na": "na", "jp": "japan"}


class FakeDetector:
    def __init__(self, name, backend=None, conf_thres=None, iou_thres=None):
        self.name, self.backend, self.conf_thres, self.iou_thres = name, backend, conf_thres, iou_thres
        # boxes the pipeline returns: (ltrb, text-per-region, ltrb_conf)
        self.plates = [([10, 20, 110, 60], "AB123", 91)]


class FakeRecogniser:
    def __init__(self, name, region="univ", backend=None):
        self.name, self.backend = name, backend
        self.set_region_calls = []
        self._region = ALIASES.get(str(region).lower().strip(), "univ")
        self._lock = threading.Lock()

    @property
    def current_region(self):
        return self._region

    def set_region(self, region):
        if region is not None and not isinstance(region, str):
            raise TypeError("region must be str or None")
        self.set_region_calls.append(region)
        # Installing a mask takes a moment; a read that overlaps it sees a torn region.
        self._region = "switching"
        time.sleep(0.0005)
        self._region = ALIASES.get((region or "univ").lower().strip(), "univ")

    def read(self, text):
        """Reads one plate: the region must stay put for the whole read."""
        start = self._region
        time.sleep(0.0002)
        end = self._region
        if start != end:
            return f"TORN:{start}->{end}"
        return f"{text}@{start}"


def fake_pipeline(calls=None):
    """zentrova_anpr_from_cv2 stand-in: reads each detector plate with the recogniser."""

    def zentrova_anpr_from_cv2(detector, ocr, image, mmc=None):
        if detector is None and ocr is None:
            raise TypeError("First arg must be a detector or OCR model")
        if calls is not None:
            calls.append({"detector": detector, "ocr": ocr, "shape": image.shape,
                          "flags": image.flags["C_CONTIGUOUS"], "pixel": image[0, 0].tolist(),
                          "mmc": mmc, "image": image.copy()})
        results = []
        for ltrb, text, conf in detector.plates:
            results.append({"ocr": ocr.read(text), "ocr_conf": 88, "ltrb": list(ltrb),
                            "ltrb_conf": conf})
        out = {"results": results, "ltrb_proc_sec": 0.0123, "ocr_proc_sec": 0.0045}
        if mmc is not None and results:
            extra = mmc.enrich(image, results)
            out.update(extra)
        return out

    return zentrova_anpr_from_cv2


class FakeCloudClient:
    instances = []

    def __init__(self, user_name, serial_key, signature="", mmc_secret=""):
        if not user_name or not serial_key:
            raise RuntimeError("Invalid credentials")
        self.args = (user_name, serial_key, signature, mmc_secret)
        self._url = FakeCloudClient.url
        FakeCloudClient.instances.append(self)

    url = "https://mmc.example/v1/mmc/anpr"


class FakeLocalRunner:
    live = 0
    peak = 0
    built = []
    lock = threading.Lock()
    delay = 0.0
    fail = None

    def __init__(self, **kwargs):
        if FakeLocalRunner.fail:
            raise RuntimeError(FakeLocalRunner.fail)
        self.kwargs = kwargs
        self.closed = False
        with FakeLocalRunner.lock:
            FakeLocalRunner.live += 1
            FakeLocalRunner.peak = max(FakeLocalRunner.peak, FakeLocalRunner.live)
        time.sleep(FakeLocalRunner.delay)
        FakeLocalRunner.built.append(self)

    def close(self):
        if not self.closed:
            self.closed = True
            with FakeLocalRunner.lock:
                FakeLocalRunner.live -= 1

    @classmethod
    def reset(cls):
        cls.live = cls.peak = 0
        cls.built = []
        cls.delay = 0.0
        cls.fail = None


def install(monkeypatch, pipeline_calls=None):
    """Puts the fakes where the server core looks for them."""
    import sys

    import zentrova_anpr

    # The package resolves these names lazily; set them in its dict so nothing real is loaded.
    names = vars(zentrova_anpr)
    monkeypatch.setitem(names, "zv_anpr_detector_v17", FakeDetector)
    monkeypatch.setitem(names, "zv_anpr_ocr_v17", FakeRecogniser)
    monkeypatch.setitem(names, "zentrova_anpr_from_cv2", fake_pipeline(pipeline_calls))
    monkeypatch.setitem(names, "zv_anpr_mmc_local", FakeLocalRunner)
    cloud = types.ModuleType("zentrova_anpr.zentrova_anpr_mmc")
    cloud.zv_anpr_mmc = FakeCloudClient
    monkeypatch.setitem(sys.modules, "zentrova_anpr.zentrova_anpr_mmc", cloud)
    FakeLocalRunner.reset()
    FakeCloudClient.instances = []
    FakeCloudClient.url = "https://mmc.example/v1/mmc/anpr"


def models_config(**overrides):
    models = {"detector_version": "v17", "detector_model": "640p_fp32", "ocr_version": "v17",
              "ocr_model": "fp32", "region": "univ", "backend": "cpu", "confidence": 0.25}
    models.update(overrides)
    return {"models": models, "mmc": {"enabled": False}}


class FakeDB:
    """The history database calls of the recognition pass, recorded in memory."""

    def __init__(self, watchlist=()):
        self.rows = {}
        self.alerts = []
        self.watchlist = [{"id": i + 1, "plate": p, "label": l} for i, (p, l) in enumerate(watchlist)]
        self.calls = []

    def add_detection(self, plates, confidences, bboxes, processing_time, detector_time, ocr_time,
                      image_path=None, thumbnail_path=None, success=True,
                      detection_confidences=None, source=None):
        row_id = len(self.rows) + 1
        self.rows[row_id] = dict(plates=plates, confidences=confidences, bboxes=bboxes,
                                 processing_time=processing_time, detector_time=detector_time,
                                 ocr_time=ocr_time, success=success,
                                 detection_confidences=detection_confidences, source=source)
        self.calls.append("add_detection")
        return row_id

    def update_image_paths(self, detection_id, image_path, thumbnail_path):
        self.rows[detection_id].update(image_path=image_path, thumbnail_path=thumbnail_path)
        self.calls.append("update_image_paths")

    def delete_detection(self, detection_id):
        self.calls.append("delete_detection")
        return self.rows.pop(detection_id, None) is not None

    def update_mmc_data(self, detection_id, mmc_data):
        self.rows[detection_id]["mmc_data"] = mmc_data
        self.calls.append("update_mmc_data")

    @staticmethod
    def _norm(text):
        return str(text).upper().replace(" ", "").replace("-", "")

    def check_watchlist(self, plates):
        self.calls.append("check_watchlist")
        out = []
        for plate in plates:
            for row in self.watchlist:
                a, b = self._norm(plate), self._norm(row["plate"])
                if a == b or a in b or b in a:
                    out.append({"detected_plate": plate, "watchlist_plate": row["plate"],
                                "label": row["label"], "watchlist_id": row["id"]})
        return out

    def add_alert(self, plate, label, detection_id, confidence):
        self.alerts.append(dict(plate=plate, label=label, detection_id=detection_id,
                                confidence=confidence))
        return len(self.alerts)


class FakeBackEnd:
    """A vehicle-attribute back-end whose answer the test chooses."""

    def __init__(self, extra, attributes=None):
        self.extra = extra
        self.attributes = attributes or {"mmc_make": "Make", "mmc_color": "blue"}
        self.calls = 0

    def enrich(self, image, plates):
        self.calls += 1
        for rec in plates:
            rec.update(self.attributes)
        return dict(self.extra)
