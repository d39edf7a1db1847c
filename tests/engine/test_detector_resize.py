"""The detector's native resize and input tensor against Pillow and the library path."""
import numpy as np
import pytest
from PIL import Image

import zentrova_anpr.zentrova_anpr_d_v17 as m
from fakes import onnx_detector as od


def _frame(h, w, seed=0, channels=3):
    rng = np.random.default_rng(seed)
    # Smooth gradients plus noise: rounding ties and saturated values both occur.
    y, x = np.mgrid[0:h, 0:w]
    base = (x * 255 // max(w - 1, 1) + y * 255 // max(h - 1, 1)) // 2
    noise = rng.integers(-40, 41, (h, w, channels))
    return np.clip(base[..., None] + noise, 0, 255).astype(np.uint8)


def _pillow(frame, size):
    return np.asarray(Image.fromarray(np.ascontiguousarray(frame)).resize(size, Image.BILINEAR))


@pytest.mark.parametrize(
    "src_hw, out_wh",
    [
        ((1080, 1920), (640, 640)),   # the detector's own case, shrinking both ways
        ((1080, 1920), (320, 320)),
        ((1920, 1080), (640, 640)),   # portrait frame
        ((480, 640), (1000, 3)),      # enlarge one axis, shrink the other
        ((999, 7), (640, 640)),
        ((37, 53), (320, 320)),       # small crop enlarged
        ((1, 1), (5, 4)),
        ((2, 3), (1, 1)),
        ((333, 1000), (333, 250)),    # only one axis changes
        ((250, 333), (333, 250)),
        ((64, 64), (64, 64)),         # no change at all
        ((1280, 720), (640, 640)),    # tall frames: Pillow resamples vertically first
        ((1920, 1080), (320, 320)),
        ((300, 100), (90, 40)),
    ],
)
def test_resize_equals_pillow(src_hw, out_wh):
    frame = _frame(*src_hw, seed=sum(src_hw))
    got = m._resize_bilinear(frame, out_wh)
    ref = _pillow(frame, out_wh)
    assert got.shape == ref.shape
    assert np.array_equal(got, ref)


@pytest.mark.parametrize("hw_out", [(tuple(v[:2]), tuple(v[2:])) for v in
                                    np.random.default_rng(21).integers(1, 400, (40, 4)).tolist()])
def test_resize_equals_pillow_on_random_sizes(hw_out):
    (h, w), out_wh = hw_out
    frame = _frame(h, w, seed=h * 31 + w)
    assert np.array_equal(m._resize_bilinear(frame, out_wh), _pillow(frame, out_wh))


@pytest.mark.parametrize(
    "view",
    [
        lambda f: f[100:400, 250:900],            # crop: strided rows
        lambda f: f[::-1],                         # negative row stride
        lambda f: f[:, ::3],                       # pixel stride larger than the channel count
        lambda f: f[10:300:2, 5:700:5],
    ],
    ids=["crop", "flipped-rows", "every-third-column", "subsampled-crop"],
)
def test_resize_of_a_view_equals_resize_of_its_copy(view):
    frame = _frame(480, 960, seed=3)
    v = view(frame)
    assert not v.flags.c_contiguous
    got = m._resize_bilinear(v, (320, 320))
    assert np.array_equal(got, m._resize_bilinear(np.ascontiguousarray(v), (320, 320)))
    assert np.abs(got.astype(int) - _pillow(v, (320, 320)).astype(int)).max() <= 1


def _reference_tensor(frame, size):
    """The detector's input made the library way: Pillow stretch, RGB, /255, CHW, batch axis."""
    pil = Image.fromarray(frame).resize((size, size), Image.BILINEAR)
    arr = np.array(pil)[..., ::-1].copy().astype(np.float32) / 255.0
    return np.ascontiguousarray(np.expand_dims(arr.transpose(2, 0, 1), 0), dtype=np.float32)


class _Store:
    def __init__(self, data):
        self.data = data

    def load_detector_model(self, name):
        return self.data


@pytest.fixture(scope="module")
def detectors():
    saved = m.model_source
    try:
        out = {}
        for size, name in ((320, "320p_fp32"), (640, "640p_fp32")):
            m.model_source = _Store(od.constant_rows([[0.5, 0.5, 0.1, 0.1, 0.9]], size))
            out[size] = m.zv_anpr_detector_v17(name, "cpu")
        yield out
    finally:
        m.model_source = saved


@pytest.mark.parametrize("size", [320, 640])
@pytest.mark.parametrize(
    "make",
    [
        lambda: _frame(1080, 1920, seed=5),
        lambda: _frame(1920, 1080, seed=6),
        lambda: _frame(90, 260, seed=7),
        lambda: _frame(720, 1280, seed=8)[:, ::-1],            # mirrored view
        lambda: _frame(720, 1280, seed=9)[..., ::-1],          # channel-reversed view
        lambda: np.asfortranarray(_frame(300, 500, seed=10)),  # column-major
    ],
    ids=["landscape", "portrait", "small", "mirrored", "channel-view", "fortran"],
)
def test_preprocess_matches_the_library_path(detectors, kernels, size, make):
    frame = make()
    got = detectors[size]._preprocess(frame)
    ref = _reference_tensor(frame, size)
    assert got.dtype == np.float32 and got.shape == (1, 3, size, size)
    assert got.flags.c_contiguous
    # Same channel order and scaling; the resize itself may differ by one level.
    assert np.abs(got - ref).max() <= 1.0 / 255.0 + 1e-7


def test_preprocess_puts_red_first(detectors):
    frame = np.zeros((50, 80, 3), np.uint8)
    frame[..., 0] = 10   # blue
    frame[..., 2] = 255  # red
    t = detectors[320]._preprocess(frame)
    assert np.all(t[0, 0] == 1.0) and np.all(t[0, 1] == 0.0)
    assert np.all(t[0, 2] == np.float32(10) / np.float32(255))


@pytest.mark.parametrize(
    "image, error",
    [
        (np.zeros((40, 60), np.uint8), IndexError),            # grey: no channel axis to reverse
        (np.zeros((40, 60, 3), np.int64), TypeError),         # Pillow takes no 64-bit integers
    ],
    ids=["grey", "int64"],
)
def test_preprocess_refuses_what_the_library_path_refuses(detectors, image, error):
    with pytest.raises(error):
        detectors[320]._preprocess(image)


def test_four_channel_frame_becomes_a_four_plane_tensor(detectors):
    t = detectors[320]._preprocess(np.zeros((40, 60, 4), np.uint8))
    assert t.shape == (1, 4, 320, 320)


def _sizes(n, seed):
    rng = np.random.default_rng(seed)
    return [tuple(int(v) for v in rng.integers(1, 700, 2)) for _ in range(n)]


@pytest.fixture(params=["avx2", "sse4.1", "portable"])
def kernels(request):
    """Runs a test with each family of resize kernels (the CPU decides which of the allowed
    ones really run; other machines run the lower ones)."""
    m._use_kernels(request.param)
    yield request.param
    m._use_kernels("avx2")


@pytest.mark.parametrize("size", [320, 640])
@pytest.mark.parametrize("hw", [(1080, 1920), (1920, 1080), (320, 320), (320, 1000), (1000, 320),
                                (1, 1), (7, 3)] + _sizes(12, 11))
def test_tensor_equals_the_shared_resize_exactly(detectors, kernels, size, hw):
    # Same fixed-point algorithm and pass order as the shared resize, so no rounding slack:
    # any difference is a fault of the fast kernels (edge pixels, chunking, channel order).
    frame = _frame(*hw, seed=hw[0] * 7 + hw[1])
    expected = m._resize_bilinear(frame, (size, size))[..., ::-1].transpose(2, 0, 1)
    expected = expected.astype(np.float32) / np.float32(255)
    got = detectors[size]._preprocess(frame)[0]
    assert np.array_equal(got, expected)
    view = frame[:, ::-1] if hw[1] > 1 else frame[::-1]
    got_view = detectors[size]._preprocess(view)[0]
    expected_view = m._resize_bilinear(np.ascontiguousarray(view), (size, size))
    assert np.array_equal(got_view, expected_view[..., ::-1].transpose(2, 0, 1) / np.float32(255))


def test_unknown_kernel_level_is_refused():
    with pytest.raises(ValueError):
        m._use_kernels("neon9000")


@pytest.mark.parametrize("threads", ["3", "8"])
@pytest.mark.parametrize("hw", [(1080, 1920), (1920, 1080), (640, 333), (333, 640), (45, 2000)])
def test_tensor_made_by_several_threads_is_the_same(detectors, monkeypatch, threads, hw):
    # Each pass is split into chunks of rows (blocks of eight for the horizontal one) that
    # pool threads take in any order: every row must still be made once, from its own rows.
    frame = _frame(*hw, seed=hw[0] + hw[1])
    monkeypatch.setenv("ZENTROVA_ANPR_THREADS", threads)
    for size in (320, 640):
        expected = m._resize_bilinear(frame, (size, size))[..., ::-1].transpose(2, 0, 1)
        got = detectors[size]._preprocess(frame)[0]
        assert np.array_equal(got, expected.astype(np.float32) / np.float32(255))
