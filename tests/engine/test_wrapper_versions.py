"""The version wrapper: which generations build a recogniser and how the others are refused."""
import re

import numpy as np
import pytest

from fakes.onnx_recognizer import RecordingSource, constant_network, make_config, one_hot_logits
from zentrova_anpr import zentrova_anpr_r_v17 as rv17
from zentrova_anpr import zentrova_anpr_r_wrapper as wrapper

VOCAB = ["<p>", "<s>", "<u>", "</s>", "A", "1"]


@pytest.fixture
def source(monkeypatch):
    monkeypatch.delenv("ZENTROVA_VERBOSE", raising=False)
    src = RecordingSource(constant_network(one_hot_logits([4, 5, 3], 6)),
                          make_config(VOCAB, {"kr": [0, 1, 2, 3, 5]}))
    monkeypatch.setattr(rv17, "model_source", src)
    return src


def test_module_surface():
    assert wrapper.__all__ == ["zv_anpr_ocr"]
    assert wrapper.zv_anpr_ocr_v17 is rv17.zv_anpr_ocr_v17


@pytest.mark.parametrize("version", ["v17", "V17", "17", None, ""])
def test_current_generation_builds_the_recogniser(source, version):
    ocr = wrapper.zv_anpr_ocr("v17_int8", "KR", version)
    assert isinstance(ocr, rv17.zv_anpr_ocr_v17_base)
    assert source.calls == ["int8"] and ocr.current_region == "korea"
    assert ocr.predict(np.zeros((4, 4, 3), np.uint8)) == ("A1", 100)


def test_arguments_pass_through_unchanged_by_keyword(monkeypatch):
    calls = []
    monkeypatch.setattr(wrapper, "zv_anpr_ocr_v17", lambda *a: calls.append(a) or "built")
    assert wrapper.zv_anpr_ocr(region="eu", model="fp32", backend="GPU", version="17") == "built"
    assert wrapper.zv_anpr_ocr("fp32", None) == "built"
    assert calls == [("fp32", "eu", "GPU"), ("fp32", None, "auto")]


@pytest.mark.parametrize("version", ["v14", "14", "V15", "15", "v16", "16"])
def test_removed_generations_are_explained(source, version):
    with pytest.raises(ValueError) as info:
        wrapper.zv_anpr_ocr("fp32", "univ", version)
    message = str(info.value)
    assert all(v in message for v in ("v14", "v15", "v16", "removed", "v17"))
    assert source.calls == []


@pytest.mark.parametrize("version", ["v18", " v17", "v17 ", "V 17", "v1", "latest", "ⅴ17"])
def test_other_versions_are_invalid(source, version):
    expected = f"Invalid version: {version}. Use 'v17'"
    with pytest.raises(ValueError, match="^" + re.escape(expected) + "$"):
        wrapper.zv_anpr_ocr("fp32", "univ", version)
    assert source.calls == []


@pytest.mark.parametrize(
    "kwargs, named",
    [
        ({"model": 1}, "model"),
        ({"region": 2}, "region"),
        ({"version": 17}, "version"),
        ({"backend": ["cpu"]}, "backend"),
    ],
)
def test_non_text_arguments_are_refused_first(source, kwargs, named):
    args = {"model": "fp32", "region": "univ", "version": "v99", **kwargs}
    with pytest.raises(TypeError, match=named):
        wrapper.zv_anpr_ocr(**args)
    assert source.calls == []


def test_recogniser_errors_pass_through(source):
    with pytest.raises(ValueError, match="^Invalid model: fp64$"):
        wrapper.zv_anpr_ocr("fp64", "univ")
    source.error = OSError("disk")
    with pytest.raises(RuntimeError, match=r"^Load failed \(rv17\)$"):
        wrapper.zv_anpr_ocr("fp32", "univ")
