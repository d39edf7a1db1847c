"""Frame preparation of the cloud client: accepted inputs, size cap and the quality ladder."""
import io

import numpy as np
import pytest
from PIL import Image


@pytest.fixture
def c(mmc_mod, monkeypatch):
    monkeypatch.setenv("ZENTROVA_MMC_ENDPOINT", "http://127.0.0.1:9/v1/mmc/anpr")
    return mmc_mod.zv_anpr_mmc("u", "k")


def decode(b):
    return Image.open(io.BytesIO(b))


def png_bytes(img):
    buf = io.BytesIO()
    img.save(buf, "PNG")
    return buf.getvalue()


def test_small_byte_string_passes_unchanged(c):
    noise = np.random.default_rng(1).integers(0, 255, (600, 600, 3), dtype=np.uint8)
    data = png_bytes(Image.fromarray(noise))
    assert 1_000_000 < len(data) <= 5 * 1024 * 1024
    assert c._to_jpeg_bytes(data) is data


def test_large_byte_string_is_decoded_and_capped(c):
    noise = np.random.default_rng(2).integers(0, 255, (1400, 1500, 3), dtype=np.uint8)
    data = png_bytes(Image.fromarray(noise))
    assert len(data) > 5 * 1024 * 1024
    out = decode(c._to_jpeg_bytes(data))
    assert out.format == "JPEG" and out.size == (640, 597)


@pytest.mark.parametrize("size,expected", [
    ((1920, 1080), (640, 360)), ((1000, 1000), (640, 640)), ((640, 480), (640, 480)),
    ((1080, 1920), (360, 640)), ((641, 3), (640, 2)),
])
def test_long_side_cap(c, size, expected):
    img = Image.new("RGB", size, (10, 200, 30))
    assert decode(c._to_jpeg_bytes(img)).size == expected
    assert img.size == size


@pytest.mark.parametrize("arr,rgb", [
    (np.array([[[0, 0, 255]]], np.uint8), (255, 0, 0)),          # BGR red stays red
    (np.full((4, 4), 77, np.uint8), (77, 77, 77)),                # grey into three channels
    (np.array([[[255, 0, 0, 9]]], np.uint8), (255, 0, 0)),         # 4 channels: own order
])
def test_array_channels(c, arr, rgb):
    before = arr.copy()
    px = decode(c._to_jpeg_bytes(arr)).convert("RGB").getpixel((0, 0))
    assert all(abs(a - b) <= 3 for a, b in zip(px, rgb))
    assert np.array_equal(arr, before)


@pytest.mark.parametrize("mode", ["L", "RGBA", "P", "CMYK"])
def test_image_modes_become_rgb(c, mode):
    img = Image.new(mode, (8, 8))
    assert decode(c._to_jpeg_bytes(img)).mode == "RGB"
    assert img.mode == mode


@pytest.mark.parametrize("value", [
    "frame.jpg", 3.5, None, b"\x00" * (5 * 1024 * 1024 + 1),
    np.zeros((2000, 1, 3), np.uint8), np.zeros((2, 2, 3), np.float64) + 0.5,
])
def test_unpreparable_inputs_give_empty_bytes(c, value):
    assert c._to_jpeg_bytes(value) == b""


class Ladder:
    """Records the qualities tried; each encoding is a byte string whose length says whether it
    fits: the qualities up to `fit_upto` fit, and after a downscale everything fits or not."""

    def __init__(self, fit_upto, fit_after_downscale=True):
        self.fit_upto = fit_upto
        self.fit_after = fit_after_downscale
        self.calls = []

    def __call__(self, img, quality):
        self.calls.append((img.size, quality))
        small = img.size[0] < 640
        fits = (quality <= self.fit_upto) if not small else self.fit_after
        return bytes([quality]) * (1000 if fits else 300_000)


@pytest.mark.parametrize("fit_upto,qualities,result_q", [
    (70, [70], 70),
    (50, [70, 35, 52, 43, 47, 49, 50, 51], 50),
    (35, [70, 35, 52, 43, 38, 36, 35], 35),
])
def test_quality_search(c, fit_upto, qualities, result_q):
    ladder = Ladder(fit_upto)
    c._jpeg_encode = ladder
    out = c._to_jpeg_bytes(Image.new("RGB", (1920, 1080)))
    assert [q for _, q in ladder.calls] == qualities
    assert out[0] == result_q and len(out) == 1000


@pytest.mark.parametrize("fit_after,tail,result_q,result_len", [
    (True, [70], 70, 1000),
    (False, [70, 35], 35, 300_000),
])
def test_downscale_after_search(c, fit_after, tail, result_q, result_len):
    ladder = Ladder(0, fit_after)
    c._jpeg_encode = ladder
    out = c._to_jpeg_bytes(Image.new("RGB", (1920, 1080)))
    qualities = [q for _, q in ladder.calls]
    assert qualities == [70, 35, 52, 43, 38, 36, 35] + tail
    ratio = (204800 / 300_000) ** 0.5 * 0.9
    assert ladder.calls[-1][0] == (int(640 * ratio), int(360 * ratio))
    assert out[0] == result_q and len(out) == result_len
    assert len(ladder.calls) <= 10


def test_encoder_failure_gives_empty_bytes(c):
    def broken(img, quality):
        raise OSError("encoder broke")
    c._jpeg_encode = broken
    assert c._to_jpeg_bytes(Image.new("RGB", (10, 10))) == b""


def test_jpeg_encode_uses_quality(c):
    img = Image.fromarray(np.random.default_rng(3).integers(0, 255, (64, 64, 3), dtype=np.uint8))
    assert len(c._jpeg_encode(img, 35)) < len(c._jpeg_encode(img, 70))
    assert decode(c._jpeg_encode(img, 50)).format == "JPEG"
