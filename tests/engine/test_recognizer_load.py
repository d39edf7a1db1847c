"""Recogniser construction: argument checks, the load step and its errors, the configuration,
session creation with back-end selection, and the verbose lines."""
import json
import re

import numpy as np
import onnxruntime
import pytest

from fakes.onnx_recognizer import (
    RecordingSource,
    constant_network,
    make_config,
    one_hot_logits,
    write_models,
)
from zentrova_anpr import zentrova_anpr_r_v17 as rv17

VOCAB = ["<p>", "<s>", "<u>", "</s>", "A", "1"]
NETWORK = constant_network(one_hot_logits([4, 5, 3], len(VOCAB)))
CONFIG = make_config(VOCAB, {"kr": [0, 1, 2, 3, 5], "DE": [0, 1, 2, 3, 4]}, max_seq_length=3)


@pytest.fixture(autouse=True)
def quiet(monkeypatch):
    monkeypatch.delenv("ZENTROVA_VERBOSE", raising=False)


@pytest.fixture
def source(monkeypatch):
    """Replaces the module's model source with one serving the plate model."""
    src = RecordingSource(NETWORK, CONFIG)
    monkeypatch.setattr(rv17, "model_source", src)
    return src


def use_config(monkeypatch, config, network=NETWORK):
    src = RecordingSource(network, config)
    monkeypatch.setattr(rv17, "model_source", src)
    return src


def load_error(callable_, *args):
    with pytest.raises(RuntimeError) as info:
        callable_(*args)
    err = info.value
    # The replaced error is neither the cause nor shown as context.
    assert err.__cause__ is None and (err.__context__ is None or err.__suppress_context__)
    return err


def test_model_folder_serves_both_keys(tmp_path, monkeypatch):
    write_models(tmp_path, NETWORK, CONFIG)
    monkeypatch.setenv("ZENTROVA_ANPR_MODEL_DIR", str(tmp_path))
    for name in ("fp32", "int8", "v17_fp32"):
        ocr = rv17.zv_anpr_ocr_v17(name, "univ")
        assert ocr.predict(np.zeros((10, 30, 3), np.uint8)) == ("A1", 100)


@pytest.mark.parametrize("name, key", [("fp32", "fp32"), ("v17_fp32", "fp32"), ("int8", "int8"),
                                       ("v17_int8", "int8")])
def test_model_name_selects_the_store_key_once(source, name, key):
    rv17.zv_anpr_ocr_v17(name, "univ")
    assert source.calls == [key]


@pytest.mark.parametrize("name", ["FP32", "v17_", "v17_v17_int8", "fp16", "", " fp32", "V17_fp32"])
def test_invalid_model_names_are_refused_before_loading(source, name):
    with pytest.raises(ValueError, match="^" + re.escape(f"Invalid model: {name}") + "$"):
        rv17.zv_anpr_ocr_v17(name, "univ")
    assert source.calls == []


@pytest.mark.parametrize(
    "args, named",
    [
        ((5, "univ", "auto"), "model_name"),
        (("fp32", 5, "auto"), "region"),
        (("fp32", "univ", 5), "backend"),
        ((b"fp32", "univ", "auto"), "model_name"),
    ],
)
def test_constructor_refuses_non_text_arguments(source, args, named):
    with pytest.raises(TypeError, match=named):
        rv17.zv_anpr_ocr_v17_base(*args)
    assert source.calls == []


@pytest.mark.parametrize("args", [(None, "univ"), ("fp32", None)])
def test_none_model_or_region_fails_before_loading(source, args):
    with pytest.raises(TypeError):
        rv17.zv_anpr_ocr_v17(*args)
    assert source.calls == []


def test_keyword_arguments_and_defaults(source):
    ocr = rv17.zv_anpr_ocr_v17(model="fp32", region="korea")
    assert ocr.current_region == "korea" and ocr.active_backend == "cpu"
    ocr = rv17.zv_anpr_ocr_v17_base(model_name="fp32", region="de", backend="cpu")
    assert ocr.current_region == "eude"


def test_module_surface():
    assert rv17.__all__ == ["zv_anpr_ocr_v17"]
    for name in ("prepare_gpu_runtime", "session_backend", "normalize_backend",
                 "backend_unavailable"):
        assert callable(getattr(rv17, name))


def test_recogniser_exposes_no_configuration_fields(source):
    ocr = rv17.zv_anpr_ocr_v17("fp32", "univ")
    for field in ("national_mappings", "region", "vocab", "allowed_indices", "session"):
        assert not hasattr(ocr, field)


# --- configuration -----------------------------------------------------------------------------

def without(key):
    return make_config(VOCAB, {"kr": [4]}, drop=(key,))


@pytest.mark.parametrize(
    "config",
    [
        pytest.param(without(k), id=f"no-{k}")
        for k in ("vocab", "national_mappings", "mean", "std", "input_size", "max_seq_length")
    ]
    + [
        pytest.param({**make_config(VOCAB), "vocab": "A1"}, id="vocab-text"),
        pytest.param(make_config([1, 2, 3]), id="vocab-numbers"),
        pytest.param({**make_config(VOCAB), "national_mappings": [["kr", [4]]]},
                     id="mappings-list"),
        pytest.param(make_config(VOCAB, {"kr": 4}), id="mapping-number"),
        pytest.param(make_config(VOCAB, {"kr": None}), id="mapping-null"),
        pytest.param(make_config(VOCAB, {"kr": [4.5]}), id="mapping-float"),
        pytest.param(make_config(VOCAB, mean=0.5), id="mean-number"),
        pytest.param(make_config(VOCAB, std=None), id="std-null"),
        pytest.param(make_config(VOCAB, input_size=[32]), id="input-size-short"),
        pytest.param(make_config(VOCAB, input_size=[32.0, 96]), id="input-size-float"),
        pytest.param(make_config(VOCAB, max_seq_length=2**31), id="max-len-overflow"),
        pytest.param(make_config(VOCAB, max_seq_length="8"), id="max-len-text"),
        pytest.param([1, 2], id="top-level-array"),
    ],
)
def test_malformed_configuration_fails_the_load(monkeypatch, config):
    use_config(monkeypatch, config)
    err = load_error(rv17.zv_anpr_ocr_v17, "fp32", "univ")
    assert str(err) == "Load failed (rv17)"


def test_extra_configuration_keys_are_kept_and_ignored(monkeypatch):
    use_config(monkeypatch, make_config(VOCAB, comment="x", max_seq_length=2**31 - 1))
    ocr = rv17.zv_anpr_ocr_v17("fp32", "univ")
    assert ocr.predict(np.zeros((5, 5, 3), np.uint8)) == ("A1", 100)


def json_message(text):
    try:
        json.loads(text)
    except ValueError as e:
        return str(e)


@pytest.mark.parametrize(
    "config_bytes, message",
    [
        (b"{not json", json_message("{not json")),
        (b"", None),  # empty configuration: the store gave nothing
        (b"\xff\xfe", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
    ],
)
def test_value_errors_inside_the_load_keep_their_message(monkeypatch, config_bytes, message):
    use_config(monkeypatch, config_bytes)
    err = load_error(rv17.zv_anpr_ocr_v17, "fp32", "univ")
    assert str(err) == (message or "Load failed (rv17)")


def test_numeric_conversion_errors_keep_numpys_message(monkeypatch):
    use_config(monkeypatch, make_config(VOCAB, mean=["a", 1]))
    with pytest.raises(ValueError) as numpy_error:
        np.array(["a", 1], dtype=np.float32)
    err = load_error(rv17.zv_anpr_ocr_v17, "fp32", "univ")
    assert str(err) == str(numpy_error.value)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"error": ValueError("no such model")}, "no such model"),
        ({"error": FileNotFoundError("gone")}, "Load failed (rv17)"),
        ({"error": KeyError("fp32")}, "Load failed (rv17)"),
        ({"answer": None}, "Load failed (rv17)"),
        ({"answer": (NETWORK,)}, "not enough values to unpack (expected 2, got 1)"),
        ({"answer": (NETWORK, b"{}", b"")}, "too many values to unpack (expected 2)"),
        ({"answer": (b"", json.dumps(CONFIG).encode())}, "Load failed (rv17)"),
        ({"answer": (NETWORK, None)}, "Load failed (rv17)"),
        ({"answer": (b"not an onnx network", json.dumps(CONFIG).encode())}, "Load failed (rv17)"),
    ],
)
def test_store_and_session_failures(monkeypatch, kwargs, message):
    monkeypatch.setattr(rv17, "model_source", RecordingSource(**kwargs))
    err = load_error(rv17.zv_anpr_ocr_v17, "fp32", "univ")
    assert str(err) == message


def test_interruptions_pass_through_the_load(monkeypatch):
    monkeypatch.setattr(rv17, "model_source", RecordingSource(error=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        rv17.zv_anpr_ocr_v17("fp32", "univ")


def test_missing_model_folder_file_is_reported(tmp_path, monkeypatch):
    monkeypatch.setenv("ZENTROVA_ANPR_MODEL_DIR", str(tmp_path))
    err = load_error(rv17.zv_anpr_ocr_v17, "fp32", "univ")
    assert "recognizer_fp32.onnx" in str(err)


# --- regions at construction ---------------------------------------------------------------------

def test_unknown_region_falls_back_to_univ_with_the_pre_resolved_key(source):
    with pytest.warns(UserWarning) as record:
        ocr = rv17.zv_anpr_ocr_v17("fp32", "France")
    assert ocr.current_region == "univ"
    assert [str(w.message) for w in record] == [
        "[OCR-V17] Region 'eufr' (resolved: 'eufr') not available in this model. Falling back "
        "to 'univ' (all 6 chars). Available: ['eu', 'eude', 'korea', 'univ']"
    ]


@pytest.mark.parametrize("region, key", [("korea", "korea"), ("South Korea", "korea"),
                                         ("germany", "eude"), ("EU", "eu"), ("World", "univ")])
def test_constructor_installs_the_resolved_region(source, region, key):
    assert rv17.zv_anpr_ocr_v17("fp32", region).current_region == key


# --- back-ends -----------------------------------------------------------------------------------

REAL_SESSION = onnxruntime.InferenceSession


class SessionSpy:
    """Stands in for InferenceSession: records the provider list, runs on the CPU."""

    created = []

    def __init__(self, data, sess_options=None, providers=None):
        type(self).created.append(list(providers))
        self._providers = list(providers)
        self._real = REAL_SESSION(data, sess_options, providers=["CPUExecutionProvider"])

    def get_providers(self):
        return self._providers

    def __getattr__(self, name):
        return getattr(self._real, name)


@pytest.fixture
def spies(monkeypatch, source):
    calls = []
    SessionSpy.created = []
    monkeypatch.setattr(onnxruntime, "InferenceSession", SessionSpy)
    # One session per reader: the spinning twin of a CPU session is the threads tests' matter.
    monkeypatch.setenv("ZENTROVA_ANPR_SPIN", "0")
    monkeypatch.setattr(rv17, "prepare_gpu_runtime", lambda: calls.append(("prepare",)))
    monkeypatch.setattr(rv17, "backend_unavailable", lambda b: calls.append(("unavailable", b)))

    def session_backend(session, requested):
        calls.append(("session_backend", requested))
        return requested + "-in-force"

    monkeypatch.setattr(rv17, "session_backend", session_backend)

    def with_providers(*available):
        monkeypatch.setattr(onnxruntime, "get_available_providers", lambda: list(available))

    return calls, with_providers


CPU, CUDA, DML = "CPUExecutionProvider", "CUDAExecutionProvider", "DmlExecutionProvider"


@pytest.mark.parametrize(
    "available, backend, providers, calls, active",
    [
        ([CPU], "cuda", [CPU], [("unavailable", "cuda")], "cpu"),
        ([CPU], "dml", [CPU], [("unavailable", "dml")], "cpu"),
        ([CPU], "auto", [CPU], [], "cpu"),
        ([CPU], "cpu", [CPU], [], "cpu"),
        ([CUDA, CPU], "cpu", [CPU], [], "cpu"),
        ([CUDA, CPU], "auto", [CUDA, CPU], [("prepare",), ("session_backend", "cuda")],
         "cuda-in-force"),
        ([CPU, CUDA], "GPU", [CUDA, CPU], [("prepare",), ("session_backend", "cuda")],
         "cuda-in-force"),
        ([CUDA, DML, CPU], "dml", [DML, CPU], [("session_backend", "dml")], "dml-in-force"),
        ([DML, CPU], "cuda", [DML, CPU], [("session_backend", "dml")], "dml-in-force"),
        ([CUDA, DML, CPU], "auto", [CUDA, DML, CPU], [("prepare",), ("session_backend", "cuda")],
         "cuda-in-force"),
        ([CPU], "opencl", [CPU], [("unavailable", "opencl")], "cpu"),
    ],
)
def test_provider_selection(spies, available, backend, providers, calls, active):
    recorded, with_providers = spies
    with_providers(*available)
    ocr = rv17.zv_anpr_ocr_v17("fp32", "univ", backend)
    # On the CPU alone a second session reads single crops (its batch size fixed at one).
    assert SessionSpy.created == [providers] * (2 if providers == [CPU] else 1)
    assert recorded == calls
    assert ocr.active_backend == active
    assert ocr.predict(np.zeros((8, 8, 3), np.uint8)) == ("A1", 100)


@pytest.mark.parametrize("result, active", [(None, None), (5, TypeError)])
def test_session_backend_result_must_be_text_or_none(spies, monkeypatch, result, active):
    _, with_providers = spies
    with_providers(CUDA, CPU)
    monkeypatch.setattr(rv17, "session_backend", lambda s, r: result)
    if active is TypeError:
        assert str(load_error(rv17.zv_anpr_ocr_v17, "fp32", "univ")) == "Load failed (rv17)"
    else:
        assert rv17.zv_anpr_ocr_v17("fp32", "univ").active_backend is None


def test_backend_unavailable_errors_end_the_construction(spies, monkeypatch):
    _, with_providers = spies
    with_providers(CPU)

    def refuse(backend):
        raise OSError("no GPU here")

    monkeypatch.setattr(rv17, "backend_unavailable", refuse)
    assert str(load_error(rv17.zv_anpr_ocr_v17, "fp32", "univ", "cuda")) == "Load failed (rv17)"


# --- verbose lines -------------------------------------------------------------------------------

CYAN, RESET = "\x1b[96m[OCR-V17] ", "\x1b[0m"


def test_verbose_construction_prints_its_lines_in_order(source, monkeypatch, capsys):
    monkeypatch.setenv("ZENTROVA_VERBOSE", " 1 ")
    rv17.zv_anpr_ocr_v17("fp32", "korea")
    lines = capsys.readouterr().out.splitlines()
    assert all(line.startswith(CYAN) and line.endswith(RESET) for line in lines)
    texts = [line[len(CYAN):-len(RESET)] for line in lines]
    assert texts[:6] == [
        "Initializing Zentrova ANPR OCR V17 (2026)",
        "Model: fp32, Region: korea, Backend: auto",
        "Initializing V17: fp32, region: korea",
        "Region set to: korea (5 chars)",
        "Initializing runtime...",
        "Backend: cpu, Provider: CPUExecutionProvider",
    ]
    assert len(texts) == 7 and re.fullmatch(r"Ready in \d+\.\d\ds", texts[6])


def test_verbose_fallback_warns_instead_of_the_region_line(source, monkeypatch, capsys):
    monkeypatch.setenv("ZENTROVA_VERBOSE", "2")
    with pytest.warns(UserWarning):
        rv17.zv_anpr_ocr_v17_base("fp32", "mars")
    out = capsys.readouterr().out
    assert "Region set to" not in out and "Initializing runtime..." in out
    assert "Initializing V17: fp32, region: mars" in out


@pytest.mark.parametrize("value", [None, "0", "abc", "-3", "1.5"])
def test_quiet_unless_verbose_is_a_positive_integer(source, monkeypatch, capsys, value):
    if value is not None:
        monkeypatch.setenv("ZENTROVA_VERBOSE", value)
    rv17.zv_anpr_ocr_v17("fp32", "univ")
    assert capsys.readouterr().out == ""


def test_verbose_out_of_range_is_an_overflow(source, monkeypatch):
    monkeypatch.setenv("ZENTROVA_VERBOSE", str(2**31))
    with pytest.raises(OverflowError):
        rv17.zv_anpr_ocr_v17("fp32", "univ")
    assert source.calls == []


@pytest.mark.parametrize("message, text", [("hello", "hello"), (None, "None"), (3, "3")])
def test_print_ocr_v17(capsys, message, text):
    rv17.print_ocr_v17(message)
    assert capsys.readouterr().out == f"{CYAN}{text}{RESET}\n"
