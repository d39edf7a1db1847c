"""The TensorRT back-end, run against the stand-ins in tests/fakes/trt_stubs.

Whether TensorRT is there is fixed when the detector module loads, so every case runs in a
fresh interpreter with the stand-ins first on its path. The stand-ins are reached through the
module's own `trt` and `cuda` names.
"""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import zentrova_anpr.zentrova_anpr_d_v17 as m
from fakes.onnx_detector import DetectorStore
from fakes.pkgpath import child_pythonpath

ROOT = Path(__file__).resolve().parents[2]
STUBS = ROOT / "tests" / "fakes" / "trt_stubs"

PRELUDE = """
import gc, json, threading
import numpy as np
import zentrova_anpr.zentrova_anpr_d_v17 as m
from fakes.onnx_detector import DetectorStore
ROW = [0.5, 0.5, 0.1, 0.05, 0.9]
FRAME = np.zeros((1080, 1920, 3), np.uint8)

def engine(size=640, rows=(ROW,), out_rows=50, tensors=None, delay=0.0):
    tensors = tensors or [
        {"name": "images", "mode": "input", "shape": [1, 3, size, size]},
        {"name": "output", "mode": "output", "shape": [1, out_rows, 5]},
    ]
    return json.dumps({"tensors": tensors, "rows": [list(r) for r in rows],
                       "delay": delay}).encode()

def build(data, model="640p_fp32", **kw):
    m.model_source = DetectorStore(data=data)
    return m.zv_anpr_detector_v17(model, "trt", **kw)

def events(module, kind):
    return [list(e[1:]) for e in module.LOG if e[0] == kind]

out = {}
"""


def run_case(body, **env):
    """Runs PRELUDE + body in a fresh interpreter with the stand-ins; returns its `out`."""
    script = PRELUDE + textwrap.dedent(body) + "\nprint('RESULT' + json.dumps(out))\n"
    full_env = {k: v for k, v in os.environ.items() if not k.startswith(("ZV_FAKE_", "ZENTROVA_"))}
    full_env["PYTHONPATH"] = child_pythonpath(STUBS)
    full_env.update(env)
    proc = subprocess.run([sys.executable, "-c", script], env=full_env, cwd=ROOT,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    line = [ln for ln in proc.stdout.splitlines() if ln.startswith("RESULT")][-1]
    return json.loads(line[len("RESULT"):])


@pytest.mark.parametrize(
    "env, has_trt, bound",
    [
        ({}, True, ["cuda", "pycuda", "trt"]),
        # PyCUDA installed on a machine without a usable GPU: autoinit raises its own error.
        ({"ZV_FAKE_AUTOINIT": "runtime"}, False, ["cuda", "trt"]),
        ({"ZV_FAKE_AUTOINIT": "import"}, False, ["cuda", "trt"]),
        # TensorRT's Python package present, its shared library missing.
        ({"ZV_FAKE_TRT_IMPORT": "oserror"}, False, []),
    ],
)
def test_optional_tensorrt_import(env, has_trt, bound):
    out = run_case("""
        out["has"] = m.HAS_TENSORRT
        out["bound"] = sorted(n for n in ("trt", "cuda", "pycuda") if hasattr(m, n))
        calls = []
        m.backend_unavailable = calls.append
        m.model_source = DetectorStore(data=engine()) if m.HAS_TENSORRT else DetectorStore()
        det = m.zv_anpr_detector_v17("640p_fp32", "trt")
        out.update(cls=type(det).__name__, backend=det.active_backend,
                   files=m.model_source.calls, unavailable=calls)
    """, **env)
    assert out["has"] is has_trt
    assert out["bound"] == bound
    if has_trt:
        assert (out["cls"], out["backend"], out["files"], out["unavailable"]) == (
            "zv_anpr_detector_v17_trt", "trt", ["640p_trt_fp16"], [])
    else:
        assert (out["cls"], out["backend"], out["files"], out["unavailable"]) == (
            "zv_anpr_detector_v17_cpu", "cpu", ["640p_fp32"], ["trt"])


@pytest.mark.parametrize("model, size, in_bytes", [("640p_fp32", 640, 4915200),
                                                   ("v17_320p_fp32", 320, 1228800)])
def test_trt_detector_finds_the_plate(model, size, in_bytes):
    out = run_case(f"""
        det = build(engine({size}), "{model}")
        out["files"] = m.model_source.calls
        out["plates"] = det.detector(FRAME)
        out["alloc"] = events(m.cuda, "mem_alloc")
        out["addresses"] = events(m.trt, "set_tensor_address")
        out["d_in"], out["d_out"] = [a for _, a in out["addresses"]]
        out["execute"] = events(m.trt, "execute")
        out["copies"] = events(m.cuda, "htod") + events(m.cuda, "dtoh")
        out["logger"] = events(m.trt, "logger")
    """)
    assert out["files"] == [f"{size}p_trt_fp16"]
    assert out["plates"] == [{"bbox": [864.0, 513.0, 1056.0, 567.0],
                              "score": float(np.float32(0.9)), "class": "license_plate"}]
    assert out["alloc"] == [[in_bytes], [1000]]
    assert [n for n, _ in out["addresses"]] == ["images", "output"]
    assert out["execute"] == [["v3", [out["d_in"], out["d_out"]]]]
    assert out["copies"] == [[in_bytes], [1000]]
    assert out["logger"] == [["warning"]]


@pytest.mark.parametrize(
    "api, used, named",
    [("v3", "v3", True), ("v2", "v2", True), ("v1", "v1", True), ("legacy", "v2", False)],
)
def test_run_call_generations(api, used, named):
    out = run_case("""
        det = build(engine(320), "320p_fp32")
        out["plates"] = len(det.detector(FRAME))
        out["execute"] = events(m.trt, "execute")
        out["named"] = bool(events(m.trt, "set_tensor_address"))
        out["alloc"] = [a[0] for a in events(m.cuda, "mem_alloc")]
    """, ZV_FAKE_TRT_API=api)
    assert out["plates"] == 1
    assert out["named"] is named
    ((call, addresses),) = out["execute"]
    assert call == used
    assert len(addresses) == 2  # input buffer first, output second, in every generation


def test_no_run_call_at_all():
    out = run_case("""
        det = build(engine(320), "320p_fp32")
        try:
            det.detector(FRAME)
        except RuntimeError as exc:
            out["error"] = str(exc)
    """, ZV_FAKE_TRT_API="none")
    assert out["error"] == "Failed to execute TensorRT inference - no compatible API found"


def test_each_run_returns_a_new_array_that_shows_the_input():
    out = run_case("""
        det = build(engine(320), "320p_fp32")
        t = np.zeros((1, 3, 320, 320), np.float32)
        t[0, 0] = 1.0; t[0, 2] = 0.25
        a = det._run_inference(t)
        b = det._run_inference(t)
        out["same"] = a is b
        out["shape"], out["dtype"] = list(a.shape), str(a.dtype)
        out["means"] = a[0, -1, :3].tolist()
        out["first"] = a[0, 0].tolist()
        # Column-major input is made contiguous before the copy.
        out["fortran"] = det._run_inference(np.asfortranarray(t))[0, -1, :3].tolist()
    """)
    assert out["same"] is False
    assert (out["shape"], out["dtype"]) == ([1, 50, 5], "float32")
    assert out["means"] == [1.0, 0.0, 0.25] == out["fortran"]
    assert out["first"] == [float(np.float32(v)) for v in (0.5, 0.5, 0.1, 0.05, 0.9)]


@pytest.mark.parametrize(
    "tensor",
    [
        "np.zeros((1, 3, 640, 640), np.float32)",   # a 640 tensor into 320 buffers
        "np.zeros((1, 3, 320, 320), np.float64)",   # right shape, twice the bytes
        "np.zeros((1, 3, 100, 100), np.float32)",   # too small
    ],
)
def test_input_that_does_not_fit_the_buffer_is_refused(tensor):
    out = run_case(f"""
        det = build(engine(320), "320p_fp32")
        try:
            det._run_inference({tensor})
        except ValueError as exc:
            out["error"] = str(exc)
        out["copies"] = events(m.cuda, "htod")
    """)
    assert "1228800 bytes" in out["error"]
    assert out["copies"] == []


def test_four_channel_image_never_reaches_the_device():
    out = run_case("""
        det = build(engine(320), "320p_fp32")
        try:
            det.detector(np.zeros((100, 100, 4), np.uint8))
        except ValueError as exc:
            out["error"] = str(exc)
        out["copies"] = events(m.cuda, "htod")
    """)
    assert "error" in out and out["copies"] == []


@pytest.mark.parametrize(
    "engine_args",
    [
        "engine(640)",                    # engine for 640 inputs, detector for 320
        "engine(320, out_rows=100)",      # larger output than the 1000-byte buffer
        "engine(320, out_rows=25)",
        "engine(320, tensors=[{'name': 'o', 'mode': 'output', 'shape': [1, 50, 5]},"
        " {'name': 'i', 'mode': 'input', 'shape': [1, 3, 320, 320]}])",   # output first
        "engine(320, tensors=[{'name': 'i', 'mode': 'input', 'shape': [-1, 3, 320, 320]},"
        " {'name': 'o', 'mode': 'output', 'shape': [1, 50, 5]}])",        # dynamic batch
        "engine(320, tensors=[{'name': 'i', 'mode': 'input', 'shape': [1, 3, 320, 320]},"
        " {'name': 'o', 'mode': 'output', 'shape': [1, 50, 5]},"
        " {'name': 'o2', 'mode': 'output', 'shape': [1, 50, 5]}])",       # two outputs
        "engine(320, tensors=[{'name': 'i', 'mode': 'input', 'shape': [1, 3, 320, 320],"
        " 'dtype': 'half'}, {'name': 'o', 'mode': 'output', 'shape': [1, 50, 5]}])",
        "b'not an engine'",
    ],
)
@pytest.mark.parametrize("api", ["v3", "legacy"])
def test_engines_that_do_not_fit_the_buffers_are_refused(engine_args, api):
    out = run_case(f"""
        try:
            build({engine_args}, "320p_fp32")
        except RuntimeError as exc:
            out["error"] = str(exc)
            out["cause"] = exc.__cause__ is None and exc.__context__ is None
        out["alloc"] = events(m.cuda, "mem_alloc")
    """, ZV_FAKE_TRT_API=api)
    assert out["error"] == "Model load failed (dv17)" and out["cause"]
    assert out["alloc"] == []


def test_inferences_on_one_object_never_overlap():
    out = run_case("""
        det = build(engine(320, delay=0.01), "320p_fp32")
        results, errors = [], []
        def work():
            try:
                for _ in range(5):
                    results.append(det.detector(FRAME))
            except Exception as exc:
                errors.append(repr(exc))
        threads = [threading.Thread(target=work) for _ in range(4)]
        [t.start() for t in threads]; [t.join() for t in threads]
        out["errors"] = errors
        out["distinct"] = len({json.dumps(r) for r in results})
        out["count"] = len(results)
        out["max_running"] = m.trt.MAX_ACTIVE[0]
        out["max_in_flight"] = m.cuda.MAX_IN_FLIGHT[0]
    """)
    assert out["errors"] == []
    assert out["count"] == 20 and out["distinct"] == 1
    assert out["max_running"] == 1 and out["max_in_flight"] == 1


def test_destruction_waits_for_the_stream_and_frees_both_buffers():
    out = run_case("""
        det = build(engine(320), "320p_fp32")
        det.detector(FRAME)
        m.cuda.LOG.clear()
        del det
        gc.collect()
        out["log"] = [e[0] for e in m.cuda.LOG]
        out["freed"] = events(m.cuda, "free")
    """)
    assert out["log"][0] == "synchronize"
    assert sorted(out["freed"]) == [[1000], [1228800]]


def test_trt_backend_stays_trt_and_precision_picks_the_engine():
    out = run_case("""
        files = []
        for precision in ("auto", "fp16", "fp8", "fp32"):
            m.model_source = DetectorStore(data=engine(320))
            det = m.zv_anpr_detector_v17_trt("320p", "trt", precision)
            files += m.model_source.calls
            out.setdefault("backends", []).append(det.active_backend)
        out["files"] = files
    """)
    assert out["files"] == ["320p_trt_fp16", "320p_trt_fp16", "320p_trt_fp8", "320p_trt_fp16"]
    assert out["backends"] == ["trt"] * 4


def test_trt_class_without_tensorrt_fails_to_load(monkeypatch):
    # In this interpreter TensorRT is absent: the class can be named but not loaded.
    store = DetectorStore()
    monkeypatch.setattr(m, "model_source", store)
    monkeypatch.setattr(m, "backend_unavailable", lambda name: None)
    with pytest.raises(RuntimeError, match=r"^Model load failed \(dv17\)$"):
        m.zv_anpr_detector_v17_trt("640p", "trt")
    assert store.calls == ["640p_fp32"]  # "trt" was not available, so the CPU file was asked
