"""The detector's native resize and input tensor against Pillow and the library path."""
import hashlib

import numpy as np
import PIL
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


# The native resize reproduces Pillow 13's bilinear resampling; older releases round some
# pixels differently. Each exact case therefore also carries the digest of Pillow 13's result,
# so the check stays exact under any installed Pillow (with 13 or newer both are compared,
# which also proves the digests).
PILLOW_IS_REFERENCE = int(PIL.__version__.split(".")[0]) >= 13


def _digest(pixels):
    return hashlib.blake2b(np.ascontiguousarray(pixels).tobytes(), digest_size=8).hexdigest()


def _check_resize(frame, out_wh, pillow13_digest):
    got = m._resize_bilinear(frame, out_wh)
    assert got.shape == (out_wh[1], out_wh[0], frame.shape[2])
    if PILLOW_IS_REFERENCE:
        assert np.array_equal(got, _pillow(frame, out_wh))
    assert _digest(got) == pillow13_digest


@pytest.mark.parametrize(
    "src_hw, out_wh, pillow13_digest",
    [
        ((1080, 1920), (640, 640), "49b45c94165cd8e2"),  # the detector's own case: both shrink
        ((1080, 1920), (320, 320), "7e5e6abf5757aec3"),
        ((1920, 1080), (640, 640), "6539e03065ea1ba9"),  # portrait frame
        ((480, 640), (1000, 3), "3b3394868a4b5a0d"),     # enlarge one axis, shrink the other
        ((999, 7), (640, 640), "48984f112408d6cd"),
        ((37, 53), (320, 320), "9d3acc25bf67ffb1"),      # small crop enlarged
        ((1, 1), (5, 4), "475c80856694057e"),
        ((2, 3), (1, 1), "b7917c8156942efa"),
        ((333, 1000), (333, 250), "22f1a7d29425b162"),   # only one axis changes
        ((250, 333), (333, 250), "438119b1b12f8c30"),
        ((64, 64), (64, 64), "76492e46fd383ba0"),        # no change at all
        ((1280, 720), (640, 640), "20f4938ab30d729f"),   # tall: Pillow resamples vertically first
        ((1920, 1080), (320, 320), "f2429cafdf2bac1c"),
        ((300, 100), (90, 40), "0766dc6651bbd890"),
    ],
)
def test_resize_equals_pillow(src_hw, out_wh, pillow13_digest):
    _check_resize(_frame(*src_hw, seed=sum(src_hw)), out_wh, pillow13_digest)


_RANDOM_SIZES = np.random.default_rng(21).integers(1, 400, (40, 4)).tolist()
_RANDOM_SIZE_DIGESTS = [
    "2d87ff6c4a93736c", "d6d463de22ac5f57", "1ec29ff30fa0a06a", "e57905ac387ef93c",
    "e89e58cdd36856a0", "072b216c53cb50bd", "7fb63277fd878052", "b34168b8afd38397",
    "f05fdab1b736e46d", "4e027b68a6c38703", "ca165810c9618023", "b04160409284bc33",
    "bc60aff55cd2b592", "a274032bdedbbf97", "715355880e001630", "40d724385c135e5a",
    "4102a7e9dba65004", "98c2cde645fc0f35", "1d0b8bce5eec2063", "84e4064a6aeb8b1b",
    "846e525fb7913c77", "482499af38ee2bbb", "7ba9312ae064f126", "7d3f4e4e35d9106c",
    "f7d19a1b238f2fc3", "e79b7b4921f185aa", "dab366690d571fdc", "8f256bd486f866a2",
    "4a2ce1928759dbbf", "7b67eec86a3702e7", "304006611810743d", "0165ed579ada8dd0",
    "19b91702380cdd2b", "05ed0dadb96c9e1f", "312ff890657a064e", "109d744f4adbb5e8",
    "d812987dcf1a2493", "6cc0e5ba505b9442", "8ba2125e75bf7fa5", "4f64a4b342aafe52",
]


@pytest.mark.parametrize("hw_out, pillow13_digest",
                         [((tuple(v[:2]), tuple(v[2:])), d)
                          for v, d in zip(_RANDOM_SIZES, _RANDOM_SIZE_DIGESTS, strict=True)])
def test_resize_equals_pillow_on_random_sizes(hw_out, pillow13_digest):
    (h, w), out_wh = hw_out
    _check_resize(_frame(h, w, seed=h * 31 + w), out_wh, pillow13_digest)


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
