"""Building a detector: model names, back-end choice, the load step, verbose output."""
import re

import numpy as np
import pytest

import zentrova_anpr.zentrova_anpr_d_v17 as m
from fakes.onnx_detector import DetectorStore, ProviderSession, write_models, constant_rows

CPU, CUDA, DML, TRT_EP = (
    "CPUExecutionProvider", "CUDAExecutionProvider", "DmlExecutionProvider",
    "TensorrtExecutionProvider",
)


@pytest.fixture
def store(monkeypatch):
    s = DetectorStore()
    monkeypatch.setattr(m, "model_source", s)
    return s


@pytest.fixture
def machine(monkeypatch):
    """Fakes the providers ONNX Runtime offers and records the GPU helpers' calls."""

    class Machine:
        unavailable = []
        prepared = 0

        def offer(self, providers):
            monkeypatch.setattr(m.ort, "get_available_providers", lambda: list(providers))
            monkeypatch.setattr(ProviderSession, "offered", list(providers))

    mc = Machine()
    mc.unavailable = []
    ProviderSession.created = []
    monkeypatch.setattr(m.ort, "InferenceSession", ProviderSession)
    monkeypatch.setattr(m, "backend_unavailable", lambda name: mc.unavailable.append(name))

    def prepare():
        mc.prepared += 1

    monkeypatch.setattr(m, "prepare_gpu_runtime", prepare)
    monkeypatch.delenv("ZENTROVA_VERBOSE", raising=False)
    # One session per detector: the spinning twin of a CPU session is the threads tests' matter.
    monkeypatch.setenv("ZENTROVA_ANPR_SPIN", "0")
    mc.offer([CPU])
    return mc


def test_module_surface():
    assert m.__all__ == ["zv_anpr_detector_v17"]
    assert m.HAS_TENSORRT is False
    for name in ("cpu", "cuda", "dml", "trt"):
        cls = getattr(m, f"zv_anpr_detector_v17_{name}")
        assert cls.__bases__ == (m.zv_anpr_detector_v17_base,)
    for internal in ("print_detector", "detect_available_backends", "get_best_backend",
                     "parse_v17_model_string", "get_v17_model_filename"):
        assert not hasattr(m, internal)


@pytest.mark.parametrize(
    "name, file, size",
    [("320p_fp32", "320p_fp32", 320), ("640p_fp32", "640p_fp32", 640),
     ("v17_320p_fp32", "320p_fp32", 320), ("v17_640p_fp32", "640p_fp32", 640)],
)
def test_model_names_choose_file_and_input_size(store, machine, name, file, size):
    det = m.zv_anpr_detector_v17(name)
    assert store.calls == [file]
    assert det._preprocess(np.zeros((10, 10, 3), np.uint8)).shape == (1, 3, size, size)


@pytest.mark.parametrize(
    "name",
    ["640p_fp16", "640P_fp32", "V17_640p_fp32", "v17_v17_640p_fp32", "", "640p", "640p_fp32 ",
     "v17_", "1080p_fp32", "320p_int8"],
)
def test_bad_model_name_is_refused_before_anything_is_asked(store, machine, name):
    machine.offer([CPU])
    with pytest.raises(ValueError) as err:
        m.zv_anpr_detector_v17(name, "cuda")
    assert str(err.value) == "Invalid model: " + name
    assert store.calls == [] and machine.unavailable == []


@pytest.mark.parametrize("name, error", [(None, AttributeError), (640, TypeError),
                                         (b"640p_fp32", TypeError)])
def test_model_name_that_is_not_text(store, machine, name, error):
    with pytest.raises(error):
        m.zv_anpr_detector_v17(name)
    assert store.calls == []


@pytest.mark.parametrize(
    "requested, offered, cls, active, unavailable, providers",
    [
        ("auto", [CPU], "cpu", "cpu", [], [CPU]),
        ("auto", [CUDA, CPU], "cuda", "cuda", [], [CUDA, CPU]),
        ("auto", [DML, CPU], "dml", "dml", [], [DML, CPU]),
        ("auto", [DML, CUDA, CPU], "cuda", "cuda", [], [CUDA, CPU]),
        ("auto", [TRT_EP, CPU], "cpu", "cpu", [], [CPU]),       # auto never picks TensorRT
        ("cpu", [CUDA, CPU], "cpu", "cpu", [], [CPU]),
        ("GPU", [CUDA, CPU], "cuda", "cuda", [], [CUDA, CPU]),   # caller spellings normalised
        ("DirectML", [DML, CPU], "dml", "dml", [], [DML, CPU]),
        ("cuda", [CPU], "cpu", "cpu", ["cuda"], [CPU]),
        ("dml", [CUDA, CPU], "cpu", "cpu", ["dml"], [CPU]),
        ("trt", [TRT_EP, CPU], "cpu", "trt_onnx", [], [CPU]),
        ("trt", [CPU], "cpu", "cpu", ["trt"], [CPU]),
        ("opencl", [CUDA, CPU], "cpu", "cpu", ["opencl"], [CPU]),
    ],
)
def test_backend_choice(store, machine, requested, offered, cls, active, unavailable, providers):
    machine.offer(offered)
    det = m.zv_anpr_detector_v17("640p_fp32", requested)
    assert type(det) is getattr(m, f"zv_anpr_detector_v17_{cls}")
    assert det.active_backend == active
    assert machine.unavailable == unavailable
    assert [s.providers_requested for s in ProviderSession.created] == [providers]
    assert machine.prepared == (1 if cls == "cuda" else 0)
    assert store.calls == ["640p_fp32"]


@pytest.mark.parametrize("cls, requested", [("cuda", "cuda"), ("dml", "dml")])
def test_gpu_class_reports_the_provider_the_session_really_runs(store, machine, cls, requested):
    machine.offer([CUDA, DML, CPU])
    ProviderSession.offered = [CPU]  # the GPU provider fails to start: the session falls back
    det = m.zv_anpr_detector_v17("320p_fp32", requested)
    assert type(det) is getattr(m, f"zv_anpr_detector_v17_{cls}")
    assert det.active_backend == "cpu"


@pytest.mark.parametrize("answer", [RuntimeError("broken build"), ("CUDAExecutionProvider",)])
def test_unusable_provider_list_leaves_the_cpu(store, machine, monkeypatch, answer):
    def providers():
        if isinstance(answer, Exception):
            raise answer
        return answer

    monkeypatch.setattr(m.ort, "get_available_providers", providers)
    det = m.zv_anpr_detector_v17("320p_fp32")
    assert type(det) is m.zv_anpr_detector_v17_cpu and det.active_backend == "cpu"


def test_session_backend_answer_must_be_text(store, machine, monkeypatch):
    machine.offer([CUDA, CPU])
    monkeypatch.setattr(m, "session_backend", lambda session, requested: 7)
    with pytest.raises(RuntimeError, match=r"^Model load failed \(dv17\)$"):
        m.zv_anpr_detector_v17("320p_fp32", "cuda")


@pytest.mark.parametrize(
    "resolution, precision, file, size",
    [
        ("320p", "auto", "320p_fp32", 320),
        ("640p", "fp16", "640p_fp16", 640),
        ("1080p", "auto", "1080p_fp32", 640),
        (None, None, "None_None", 640),
    ],
)
def test_direct_construction_names_the_file(store, machine, resolution, precision, file, size):
    det = m.zv_anpr_detector_v17_cpu(resolution, "cpu", precision)
    assert store.calls == [file]
    assert det._preprocess(np.zeros((4, 4, 3), np.uint8)).shape[-1] == size


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"resolution": 640}, "resolution"),
        ({"backend": 1}, "backend"),
        ({"precision": b"fp32"}, "precision"),
        ({"conf_thres": "0.3"}, "conf_thres"),
        ({"iou_thres": None}, "iou_thres"),
    ],
)
def test_constructor_argument_types(store, machine, kwargs, name):
    args = {"resolution": "640p", "backend": "cpu", **kwargs}
    with pytest.raises(TypeError, match=name):
        m.zv_anpr_detector_v17_cpu(**args)
    assert store.calls == []


def _raise(exc):
    raise exc


@pytest.mark.parametrize(
    "answer, message",
    [
        (b"", "Model load failed (dv17)"),
        (None, "Model load failed (dv17)"),
        (b"not an onnx network", "Model load failed (dv17)"),
        (OSError("disk gone"), "Model load failed (dv17)"),
        (KeyError("640p_fp32"), "Model load failed (dv17)"),
        (ValueError("no such model here"), "no such model here"),
        (UnicodeDecodeError("utf-8", b"\xff", 0, 1, "bad byte"), None),  # a value error too
    ],
)
def test_load_failures_become_unchained_runtime_errors(monkeypatch, machine, answer, message):
    monkeypatch.setattr(m, "model_source", DetectorStore(data=answer))
    with pytest.raises(RuntimeError) as err:
        m.zv_anpr_detector_v17("640p_fp32")
    if message is None:
        message = str(answer)
    assert type(err.value) is RuntimeError and str(err.value) == message
    assert err.value.__cause__ is None and err.value.__context__ is None


def test_interrupt_in_the_load_step_passes_through(monkeypatch, machine):
    monkeypatch.setattr(m, "model_source", DetectorStore(data=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        m.zv_anpr_detector_v17("640p_fp32")


def test_base_class_cannot_load(store, machine):
    with pytest.raises(RuntimeError, match=r"^Model load failed \(dv17\)$"):
        m.zv_anpr_detector_v17_base("640p", "cpu")


def test_abstract_slots_of_the_base_class(store, machine):
    class Loaded(m.zv_anpr_detector_v17_base):
        armed = False

        def _initialize_backend(self):
            if self.armed:
                super()._initialize_backend()

    det = Loaded("320p", "cpu")
    det.armed = True
    with pytest.raises(NotImplementedError, match="^Subclass must implement _initialize_backend$"):
        det._initialize_backend()
    with pytest.raises(NotImplementedError, match="^Subclass must implement _run_inference$"):
        det._run_inference(np.zeros((1, 3, 320, 320), np.float32))
    with pytest.raises(NotImplementedError):
        det.detector(np.zeros((8, 8, 3), np.uint8))


def test_real_model_store_reads_the_model_folder(monkeypatch, machine, tmp_path):
    write_models(tmp_path, constant_rows([[0.5, 0.5, 0.2, 0.2, 0.8]], 320))
    monkeypatch.setenv("ZENTROVA_ANPR_MODEL_DIR", str(tmp_path))
    det = m.zv_anpr_detector_v17("320p_fp32")
    assert det.detector(np.zeros((100, 200, 3), np.uint8))[0]["bbox"] == [80.0, 40.0, 120.0, 60.0]
    # A missing file is the store's value error, whose text reaches the caller.
    monkeypatch.setenv("ZENTROVA_ANPR_MODEL_DIR", str(tmp_path / "empty"))
    with pytest.raises(RuntimeError, match="Model file not found"):
        m.zv_anpr_detector_v17("320p_fp32")


def test_fields_stay_hidden_and_backend_is_read_only(store, machine):
    det = m.zv_anpr_detector_v17("320p_fp32")
    for field in ("session", "backend", "precision", "model_data", "initialized", "conf_thres",
                  "input_height", "verbose"):
        assert not hasattr(det, field)
    with pytest.raises(AttributeError):
        det.active_backend = "cuda"


def test_second_init_call_changes_nothing(store, machine):
    det = m.zv_anpr_detector_v17("320p_fp32")
    det.__init__("640p", "cpu")
    assert store.calls == ["320p_fp32"]


GREEN, RESET = "\x1b[92m[DETECTOR-V17] ", "\x1b[0m"


@pytest.mark.parametrize("level", [None, "0", "-2", "abc", "1.5", ""])
def test_quiet_unless_verbose(store, machine, monkeypatch, capsys, level):
    if level is not None:
        monkeypatch.setenv("ZENTROVA_VERBOSE", level)
    m.zv_anpr_detector_v17("640p_fp32")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("level", ["1", " 2 ", "+1"])
def test_verbose_lines(store, machine, monkeypatch, capsys, level):
    monkeypatch.setenv("ZENTROVA_VERBOSE", level)
    m.zv_anpr_detector_v17("v17_640p_fp32", "cpu", 0.25, 0.5)
    lines = capsys.readouterr().out.splitlines()
    assert all(line.startswith(GREEN) and line.endswith(RESET) for line in lines)
    text = [line[len(GREEN):-len(RESET)] for line in lines]
    assert text[:7] == [
        "Initializing Zentrova ANPR Detector v17",
        "Model: v17_640p_fp32",
        "Backend: CPU",
        "Precision: fp32",
        "Confidence threshold: 0.25",
        "IoU threshold: 0.5",
        "Initializing CPU backend...",
    ]
    assert re.fullmatch(r"Backend initialized in \d+\.\d\d seconds", text[7])
    assert text[8:] == ["Model ready for inference"]


def test_verbose_thresholds_print_as_passed(store, machine, monkeypatch, capsys):
    monkeypatch.setenv("ZENTROVA_VERBOSE", "1")
    m.zv_anpr_detector_v17("320p_fp32", "cpu", 1, 0.45)
    out = capsys.readouterr().out
    assert "Confidence threshold: 1\x1b" in out and "IoU threshold: 0.45\x1b" in out


def test_verbose_level_out_of_range(store, machine, monkeypatch):
    monkeypatch.setenv("ZENTROVA_VERBOSE", "99999999999")
    with pytest.raises(OverflowError):
        m.zv_anpr_detector_v17("640p_fp32")
    assert store.calls == []
