"""Encoded images that decoders get wrong in quiet ways: a PNG whose compressed pixel stream is
broken (its chunk checksum still right, so only the decode finds it) and 16-bit grey PNGs."""
import io
import struct
import zlib

import numpy as np
from PIL import Image


def broken_png(size=(64, 64)):
    """A PNG of noise whose zlib stream is damaged halfway through."""
    pixels = np.random.default_rng(1).integers(0, 256, (size[1], size[0], 3), dtype=np.uint8)
    buf = io.BytesIO()
    Image.fromarray(pixels).save(buf, "PNG")
    data = bytearray(buf.getvalue())
    at = data.find(b"IDAT")
    length = struct.unpack(">I", data[at - 4:at])[0]
    payload = at + 4
    for k in range(length // 2, length // 2 + 16):
        data[payload + k] ^= 0xFF
    crc = zlib.crc32(bytes(data[at:payload + length])) & 0xFFFFFFFF
    data[payload + length:payload + length + 4] = struct.pack(">I", crc)
    return bytes(data)


# 16-bit grey levels and the 8-bit levels they stand for (65535 is 255).
GREY16 = [0, 128 * 257, 255 * 257, 40000, 300]
GREY8 = [0, 128, 255, 156, 1]


def grey16_image():
    return Image.fromarray(np.array([GREY16], np.uint16))


def grey16_png():
    buf = io.BytesIO()
    grey16_image().save(buf, "PNG")
    return buf.getvalue()
