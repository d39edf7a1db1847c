import numpy as np
import pytest

from zentrova_anpr import utils


@pytest.mark.parametrize(
    "given, expected",
    [
        ("auto", "auto"), ("cpu", "cpu"), ("cuda", "cuda"), ("dml", "dml"), ("trt", "trt"),
        ("GPU", "cuda"), ("DirectML", "dml"), ("TensorRT", "trt"), (" Cuda ", "cuda"),
        (None, "auto"), ("", "auto"), ("opencl", "opencl"),
    ],
)
def test_normalize_backend_maps_aliases_and_keeps_canonical_names(given, expected):
    assert utils.normalize_backend(given) == expected


def test_normalize_backend_refuses_non_text():
    with pytest.raises(TypeError):
        utils.normalize_backend(3)


def test_backend_unavailable_prints_one_warning(capsys):
    assert utils.backend_unavailable("cuda") is None
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "'cuda'" in err and "CPU" in err


class _Session:
    def __init__(self, providers):
        self._providers = providers

    def get_providers(self):
        return self._providers


@pytest.mark.parametrize(
    "providers, requested, expected",
    [
        (["CUDAExecutionProvider", "CPUExecutionProvider"], "cuda", "cuda"),
        (["CPUExecutionProvider"], "cuda", "cpu"),
        (["DmlExecutionProvider", "CPUExecutionProvider"], "dml", "dml"),
        (["CPUExecutionProvider"], "dml", "cpu"),
    ],
)
def test_session_backend_reports_the_provider_in_force(providers, requested, expected):
    assert utils.session_backend(_Session(providers), requested) == expected


def test_prepare_gpu_runtime_is_harmless_without_cuda():
    assert utils.prepare_gpu_runtime() is None
    assert utils.prepare_gpu_runtime() is None


def test_nms_keeps_best_of_overlapping_boxes_and_distinct_ones():
    boxes = np.array(
        [[0, 0, 10, 10], [1, 1, 11, 11], [50, 50, 60, 60], [0, 0, 10, 10]], dtype=np.float32
    )
    scores = np.array([0.5, 0.9, 0.7, 0.5], dtype=np.float32)
    keep = utils.nms(boxes, scores, 0.5)
    assert keep.dtype == np.int64 and keep.ndim == 1
    assert keep.tolist() == [1, 2]


def test_nms_keeps_overlap_equal_to_threshold_and_orders_ties_by_index():
    # The second box covers half of the first: an overlap of exactly 0.5.
    boxes = np.array([[0, 0, 2, 1], [0, 0, 1, 1], [5, 5, 6, 6]], dtype=np.float32)
    scores = np.array([0.8, 0.8, 0.8], dtype=np.float32)
    assert utils.nms(boxes, scores, 0.5).tolist() == [0, 1, 2]
    assert utils.nms(boxes, scores, 0.49).tolist() == [0, 2]


def test_compute_iou():
    iou = utils.compute_iou([0, 0, 10, 10], [[0, 0, 10, 10], [5, 0, 15, 10], [20, 20, 30, 30]])
    assert iou == pytest.approx([1.0, 1 / 3, 0.0])


class _FakeCudart:
    """A CUDA runtime library stand-in: device count and error code are set per test."""

    def __init__(self, err, count):
        self.err, self.count = err, count

        def get_count(ptr):
            ptr._obj.value = self.count
            return self.err

        self.cudaGetDeviceCount = get_count
        self.cudaGetErrorString = lambda err: b"no CUDA-capable device is detected"


@pytest.mark.parametrize(
    "lib, expected",
    [
        (None, "the CUDA runtime library (libcudart) was not found"),
        (_FakeCudart(0, 1), None),
        (_FakeCudart(0, 0), "no CUDA device was found"),
        (_FakeCudart(100, 0), "CUDA error 100: no CUDA-capable device is detected"),
    ],
)
def test_cuda_runtime_problem(monkeypatch, lib, expected):
    from zentrova_anpr import utils

    def fake_cdll(name, *args, **kwargs):
        if lib is None:
            raise OSError(name)
        return lib

    monkeypatch.setattr(utils, "prepare_gpu_runtime", lambda: None)
    monkeypatch.setattr(utils.ctypes, "CDLL", fake_cdll)
    assert utils.cuda_runtime_problem() == expected
