"""The recognition pass against the real engine, SDK and history database, with contract-only
networks: the detector always finds the same two plates, the recogniser reads "K" under the
korea character set and "E" under the German one."""
import io
import threading

import numpy as np
import pytest
from PIL import Image

pytest.importorskip("onnx")
from fakes import onnx_detector, onnx_recognizer  # noqa: E402

VOCAB = ["<p>", "<s>", "<u>", "</s>", "K", "E"]


def _recogniser_logits():
    low = onnx_recognizer.LOW
    logits = np.full((2, len(VOCAB)), low, dtype=np.float32)
    logits[0, 4], logits[0, 5] = 0.0, -0.5   # K first, E a close second
    logits[1, 3] = 0.0                        # then the end token
    return logits


@pytest.fixture
def engine(srv, monkeypatch, tmp_path):
    try:
        from zentrova_anpr.zentrova_anpr_server_db import ANPRDatabase
        import zentrova_anpr

        zentrova_anpr.zv_anpr_detector_v17, zentrova_anpr.zv_anpr_ocr_v17
        zentrova_anpr.zentrova_anpr_from_cv2
    except (ImportError, AttributeError) as err:
        pytest.skip(f"engine, SDK or database not built: {err}")
    models = tmp_path / "models"
    rows = [[0.25, 0.25, 0.2, 0.1, 0.9], [0.7, 0.7, 0.2, 0.1, 0.8]]
    onnx_detector.write_models(models, onnx_detector.constant_rows(rows, 320),
                               onnx_detector.constant_rows(rows, 640))
    config = onnx_recognizer.make_config(
        VOCAB, {"kr": [0, 1, 2, 3, 4], "de": [0, 1, 2, 3, 5]}, max_seq_length=2)
    onnx_recognizer.write_models(models, onnx_recognizer.constant_network(_recogniser_logits()),
                                 config)
    monkeypatch.setenv("ZENTROVA_ANPR_MODEL_DIR", str(models))
    (tmp_path / "results").mkdir()
    s = srv.state
    s.results_dir = str(tmp_path / "results")
    s.db = ANPRDatabase(str(tmp_path / "history.db"))
    s.config = {"models": {"detector_version": "v17", "detector_model": "320p_fp32",
                           "ocr_version": "v17", "ocr_model": "fp32", "region": "univ",
                           "backend": "cpu", "confidence": 0.25},
                "mmc": {"enabled": False}}
    assert srv.init_models(s.config) is True
    return srv


def _jpeg(size=(640, 480)):
    buf = io.BytesIO()
    Image.new("RGB", size, (120, 130, 140)).save(buf, "JPEG")
    return buf.getvalue()


def test_jpeg_with_two_plates_end_to_end(engine, tmp_path):
    srv = engine
    srv.state.db.add_watchlist("K", "suspect")
    buf = srv._EventBuffer()
    srv._sse_subscribers.append(buf)
    result = srv.process_image(_jpeg(), "127.0.0.1", "kr", 0, True, "gate")
    assert list(result) == ["detection_id", "results", "processing_sec", "detector_sec", "ocr_sec",
                            "watchlist_hits", "image_paths"]
    assert [r["ocr"] for r in result["results"]] == ["K", "K"]
    det_id = result["detection_id"]
    assert isinstance(det_id, int)
    images = tmp_path / "results" / "images"
    assert sorted(p.name for p in images.iterdir()) == sorted(
        [f"{det_id}_full.jpg", f"{det_id}_thumb.jpg", f"{det_id}_crop_0.jpg", f"{det_id}_crop_1.jpg"])
    assert len(result["watchlist_hits"]) == 2
    assert result["watchlist_hits"][0]["label"] == "suspect"
    assert any(e["level"] == "alert" for e in buf.snapshot())
    row = srv.state.db.get_detection(det_id)
    assert row["thumbnail_path"] == f"{det_id}_thumb.jpg" and row["source"] == "gate"
    assert row["plates"] == ["K", "K"]


def test_two_regions_at_once_each_read_their_own(engine):
    srv = engine
    srv.state.db = None
    data = _jpeg((160, 120))
    errors = []

    def worker(region, expected):
        for _ in range(200):
            texts = [r["ocr"] for r in srv.process_image(data, "t", region, 0, False)["results"]]
            if texts != [expected, expected]:
                errors.append((region, texts))

    threads = [threading.Thread(target=worker, args=("kr", "K")),
               threading.Thread(target=worker, args=("de", "E"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert srv.state.request_count == 400


@pytest.fixture
def session_threads(monkeypatch):
    """Intra-op threads of every ONNX Runtime session created while the test runs."""
    import onnxruntime

    from zentrova_anpr import zentrova_anpr_d_v17

    real = onnxruntime.InferenceSession
    seen = []

    def spy(model, sess_options=None, providers=None):
        # No session of a server spins: its workers would spin against each other.
        assert sess_options.get_session_config_entry("session.intra_op.allow_spinning") == "0"
        seen.append(sess_options.intra_op_num_threads)
        return real(model, sess_options, providers=providers)

    monkeypatch.setattr(onnxruntime, "InferenceSession", spy)
    monkeypatch.delenv("ZENTROVA_ANPR_THREADS", raising=False)
    monkeypatch.delenv("ZENTROVA_ANPR_SPIN", raising=False)
    yield seen
    zentrova_anpr_d_v17._set_default_threads(0)  # the share would stay with the module


@pytest.mark.parametrize("workers", [1, 2, 64])
def test_workers_and_session_threads_share_the_cores(engine, session_threads, workers):
    import os

    srv = engine
    cores = len(os.sched_getaffinity(0))
    srv.state.config["server"] = {"threads": workers}
    assert srv.init_models(srv.state.config) is True
    # Each worker calls the shared sessions itself; the detector's helpers fill the remaining
    # cores (the 320 network takes at most 4), the small reader runs on the worker alone (its
    # second session reads single crops); no network has a spinning twin.
    assert session_threads == [min(max(1, cores - workers + 1), 4), 1, 1]


def test_the_threads_variable_wins_over_the_workers_share(engine, session_threads, monkeypatch):
    srv = engine
    monkeypatch.setenv("ZENTROVA_ANPR_THREADS", "3")
    srv.state.config["server"] = {"threads": 8}
    assert srv.init_models(srv.state.config) is True
    assert session_threads == [3, 3, 3]
