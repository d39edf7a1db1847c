"""Fonts from Debian's font packages, grouped by what they can draw on a plate.

Packages: fonts-dejavu-core fonts-dejavu-extra fonts-liberation2 fonts-freefont-ttf fonts-opendin
fonts-roadgeek fonts-b612 fonts-bebas-neue fonts-nanum fonts-noto-cjk fonts-ipafont-gothic.
Missing files are skipped; a group that ends up empty is an error when it is first needed.
"""
from __future__ import annotations

import functools
import os

import numpy as np
from PIL import Image, ImageDraw, ImageFont

_T = "/usr/share/fonts/truetype"
_O = "/usr/share/fonts/opentype"

# (path, face index). Plate-like condensed sans faces come first and are listed twice so they
# are drawn more often than the generic sans faces.
_LATIN = [
    (f"{_T}/opendin/OSP-DIN.ttf", 0), (f"{_T}/opendin/OSP-DIN.ttf", 0),
    (f"{_T}/roadgeek/RG2014C.ttf", 0), (f"{_T}/roadgeek/RG2014D.ttf", 0),
    (f"{_T}/roadgeek/RG2014E.ttf", 0), (f"{_T}/roadgeek/RG2014EM.ttf", 0),
    (f"{_T}/roadgeek/RG2014B.ttf", 0), (f"{_T}/roadgeek/RG2014F.ttf", 0),
    (f"{_T}/roadgeek/RG2014D.ttf", 0), (f"{_T}/roadgeek/RG2014EEM.ttf", 0),
    (f"{_T}/dejavu/DejaVuSansCondensed-Bold.ttf", 0), (f"{_T}/dejavu/DejaVuSansCondensed.ttf", 0),
    (f"{_T}/dejavu/DejaVuSans-Bold.ttf", 0),
    (f"{_T}/liberation2/LiberationSans-Bold.ttf", 0), (f"{_T}/liberation2/LiberationSans-Regular.ttf", 0),
    (f"{_T}/freefont/FreeSansBold.ttf", 0), (f"{_T}/freefont/FreeSans.ttf", 0),
    (f"{_O}/b612/B612-Bold.otf", 0), (f"{_O}/b612/B612Mono-Bold.otf", 0),
    (f"{_O}/bebas-neue/BebasNeue-Bold.otf", 0), (f"{_O}/bebas-neue/BebasNeue-Regular.otf", 0),
    (f"{_T}/liberation2/LiberationMono-Bold.ttf", 0),
    (f"{_O}/noto/NotoSansCJK-Bold.ttc", 2),
]
_HANGUL = [
    (f"{_T}/nanum/NanumGothicBold.ttf", 0), (f"{_T}/nanum/NanumBarunGothicBold.ttf", 0),
    (f"{_T}/nanum/NanumSquareB.ttf", 0), (f"{_T}/nanum/NanumSquareR.ttf", 0),
    (f"{_O}/noto/NotoSansCJK-Bold.ttc", 1), (f"{_O}/noto/NotoSansCJK-Regular.ttc", 1),
]
_HANZI = [
    (f"{_O}/noto/NotoSansCJK-Bold.ttc", 2), (f"{_O}/noto/NotoSansCJK-Regular.ttc", 2),
    (f"{_O}/noto/NotoSerifCJK-Bold.ttc", 2),
]
_KANJI = [
    (f"{_O}/noto/NotoSansCJK-Bold.ttc", 0), (f"{_O}/noto/NotoSansCJK-Regular.ttc", 0),
    (f"{_O}/ipafont-gothic/ipag.ttf", 0), (f"{_O}/ipafont-gothic/ipagp.ttf", 0),
]
# Faces for the small print on plates (state names, slogans, city names) and for signs.
_DECOR = _LATIN + [
    (f"{_T}/dejavu/DejaVuSerif-Bold.ttf", 0), (f"{_T}/freefont/FreeSerifBoldItalic.ttf", 0),
    (f"{_T}/liberation2/LiberationSerif-Bold.ttf", 0), (f"{_T}/freefont/FreeSerifItalic.ttf", 0),
    (f"{_T}/freefont/FreeSansBoldOblique.ttf", 0),
]

GROUPS = {"latin": _LATIN, "hangul": _HANGUL, "hanzi": _HANZI, "kanji": _KANJI, "decor": _DECOR}
_RENDER_SIZE = 96


@functools.lru_cache(maxsize=None)
def available(group):
    faces = [f for f in GROUPS[group] if os.path.exists(f[0])]
    if not faces:
        raise RuntimeError(f"no font of group {group!r} is installed (see tools/platesynth/fonts.py)")
    return tuple(faces)


@functools.lru_cache(maxsize=64)
def load(face, size=_RENDER_SIZE):
    return ImageFont.truetype(face[0], size, index=face[1])


@functools.lru_cache(maxsize=20000)
def glyph(face, ch):
    """Ink mask of one character (uint8 array cropped to the ink), or None when blank."""
    font = load(face)
    img = Image.new("L", (_RENDER_SIZE * 2, _RENDER_SIZE * 2), 0)
    ImageDraw.Draw(img).text((_RENDER_SIZE // 3, _RENDER_SIZE // 4), ch, font=font, fill=255)
    a = np.asarray(img)
    ys, xs = np.nonzero(a > 20)
    if len(xs) == 0:
        return None
    return a[ys.min():ys.max() + 1, xs.min():xs.max() + 1]


@functools.lru_cache(maxsize=2000)
def ring(face, radius, width):
    """A rounded-rectangle ring with the height and stroke of the face's O: the straight-sided
    O and 0 of many plate faces. `radius` is the corner radius and `width` the width, both as
    fractions of the O's width."""
    o = glyph(face, "O")
    h, w = o.shape
    mid = o[h // 2] > 127
    stroke = int(np.argmin(mid[np.argmax(mid):])) if mid.any() else max(2, w // 6)
    stroke = int(np.clip(stroke, max(2, w // 10), max(3, w // 3)))
    w = max(stroke * 3, int(round(w * width)))
    k = 4
    img = Image.new("L", (w * k, h * k), 0)
    d = ImageDraw.Draw(img)
    r = radius * w * k
    d.rounded_rectangle([0, 0, w * k - 1, h * k - 1], radius=r, fill=255)
    s = stroke * k
    sv = s * 0.9  # top and bottom strokes a little thinner, as in most faces
    d.rounded_rectangle([s, sv, w * k - 1 - s, h * k - 1 - sv], radius=max(0.0, r - s), fill=0)
    return np.asarray(img.resize((w, h), Image.LANCZOS))


def has_glyphs(face, text):
    """True when the face draws every character (no blank box from a missing glyph)."""
    font = load(face)
    for ch in set(text):
        try:
            if font.getmask(ch).getbbox() is None:
                return False
        except Exception:
            return False
    return True


def pick(rng, group, text=""):
    faces = available(group)
    for _ in range(6):
        f = faces[rng.integers(len(faces))]
        if not text or has_glyphs(f, text):
            return f
    return faces[0]
