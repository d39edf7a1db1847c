"""Renders number plates of the recogniser's region families.

`render_plate(rng)` returns an RGBA plate image (transparent outside its rounded outline), the
text the recogniser must read (no separators, top line first), the family name and the number
of text lines. Plate formats follow the letter/digit positions that each region really uses,
and the decorations a reader must ignore (national bands, stars, state names, city names,
slogans, screws, frames) are drawn around the text.
"""
from __future__ import annotations

import contextlib

import numpy as np
from PIL import Image, ImageDraw, ImageFilter

from . import charset as cs
from . import fonts

# new families go at the end: shards store a family as its index here
FAMILIES = ["eu", "uk", "na", "korea", "china", "japan", "generic", "south_asia"]
_L = cs.LATIN
_D = cs.DIGITS
_CN_L = _L.replace("I", "").replace("O", "")
_ES_L = "BCDFGHJKLMNPRSTVWXYZ"
_IT_L = "ABCDEFGHJKLMNPRSTVWXYZ"
# letters of positions that may hold a letter or a digit: I, O and Q are left out there, as most
# issuers do, since their glyphs could not be told from 1 and 0
_FREE_L = _L.replace("I", "").replace("O", "").replace("Q", "")


def _s(rng, alphabet, n):
    return "".join(alphabet[i] for i in rng.integers(len(alphabet), size=n))


# ---------------------------------------------------------------- drawing of text lines

# Many plate faces draw some characters alike: a 1 that is a plain bar like I, a 0 as round as
# O or as square as D, an 8 close to B, 2/Z, 5/S, 6/G. A reader then has to tell them apart by
# their place in the format (a digit where the format has digits). Plates of fixed formats are
# drawn in such a face now and then, so the reader learns the formats instead of trusting the
# shapes alone.
_ALIKE_DIGITS = {"1": "I", "0": "ODQ", "8": "B", "2": "Z", "5": "S", "6": "G"}
# A letter drawn like a digit: only one letter per digit shape, so that a glyph in a letter
# position still names one letter (a 0-shape there is O, never D or Q).
_ALIKE_LETTERS = {"O": "0", "I": "1", "B": "8", "Z": "2", "S": "5", "G": "6"}
_ALIKE_COMMON = "10O8B"  # the pairs seen most on real plates are drawn alike more often
# Many plate faces draw O and 0 as rounded rectangles with straight sides (a shape the common
# fonts never have, and one a reader then takes for D): (corner radius, width) choices.
_RING_RADII = (0.1, 0.16, 0.22, 0.3, 0.4)
_RING_WIDTHS = (0.8, 0.9, 1.0)


def _ring(rng):
    return ("ring", _RING_RADII[rng.integers(len(_RING_RADII))], _RING_WIDTHS[rng.integers(len(_RING_WIDTHS))])


def _square(rng, p=0.25, letters=True):
    """A glyph map that draws 0 (and O, when `letters`) as rounded rectangles, or None."""
    if rng.random() >= p:
        return None
    r = _ring(rng)
    m = {"0": r}
    if letters:
        m["O"] = r if rng.random() < 0.6 else _ring(rng)
    return m


_plain = False
_more = False
_words = False
_word_glyphs = False
_us = False


@contextlib.contextmanager
def _switched_on(name):
    """Sets the module's switch `name` for the duration of a with block."""
    before = globals()[name]
    globals()[name] = True
    try:
        yield
    finally:
        globals()[name] = before


def plain_glyphs():
    """Within it every character is drawn as itself: no plate draws a digit in a letter's shape
    or a letter in a digit's (0 and O may still share a rounded-rectangle ring)."""
    return _switched_on("_plain")


def more_formats():
    """Within it the generator also draws the North American serials that mix letters and digits
    within a group (A12 BCD, ABC D12, AB1 23C, 1AB2345) and the black Argentine plates of
    1995 (ABC 123). Off by default, so that the shards of earlier rounds draw as they did."""
    return _switched_on("_more")


def vanity_words():
    """Within it the North American vanity plates spell words (letter runs that can be spoken,
    every letter I, O and Q included, now and then a digit standing for a word, as in GR8 or
    2FAST, or a number at an end) instead of free letters and digits without I, O and Q. Off by
    default, so that the shards of earlier rounds draw as they did."""
    return _switched_on("_words")


def word_glyphs():
    """Within it (and vanity_words()) most vanity plates draw O and 0, or I and 1, in one shape,
    as many serial faces do, so that only the word tells them apart. Off by default, so that the
    shards of earlier rounds draw as they did."""
    return _switched_on("_word_glyphs")


def us_layouts():
    """Within it the North American plates vary as US plates do: the state name large or small,
    above or below the serial, the slogan on the other side; narrow serial faces; small
    characters stacked beside the serial (that are not part of it); and groups pressed together
    with little or no gap, so that a reader learns to count the characters it sees and not to
    read one of two close neighbours twice. Off by default, so that the shards of earlier rounds
    draw as they did."""
    return _switched_on("_us")


_VOWELS = "AEIOUY"
_CONSONANTS = "BCDFGHJKLMNPQRSTVWXZ"
# how often each is drawn: the letters of spoken words, not of serials
_VOWEL_P = np.array([8, 10, 7, 8, 4, 2], np.float64)
_VOWEL_P /= _VOWEL_P.sum()
_CONSONANT_P = np.array([2, 3, 4, 2, 2, 5, 1, 1, 4, 3, 6, 2, 0.3, 6, 6, 7, 1, 1, 0.5, 0.5], np.float64)
_CONSONANT_P /= _CONSONANT_P.sum()
_DIGIT_WORDS = "248"


def _letters(rng, n):
    """n letters that read like part of a word: consonants and vowels mostly taking turns."""
    out = []
    vowel = rng.random() < 0.35
    while len(out) < n:
        if vowel:
            out.append(_VOWELS[rng.choice(len(_VOWELS), p=_VOWEL_P)])
        else:
            out.append(_CONSONANTS[rng.choice(len(_CONSONANTS), p=_CONSONANT_P)])
        if rng.random() < 0.75:
            vowel = not vowel
    return "".join(out)


def _vanity_word(rng, n):
    """A vanity plate of n characters: letters only, letters around one digit that stands for a
    word, or letters with a number of one or two digits before or after them."""
    r = rng.random()
    if r < 0.55 or n < 3:
        return _letters(rng, n)
    if r < 0.8:
        k = int(rng.integers(1, n - 1))
        return _letters(rng, k) + _DIGIT_WORDS[rng.integers(len(_DIGIT_WORDS))] + _letters(rng, n - 1 - k)
    d = int(rng.integers(1, 3))
    num = _s(rng, _D, d)
    word = _letters(rng, n - d)
    return word + num if rng.random() < 0.7 else num + word


def _vanity_glyphs(rng, p=0.6):
    """A glyph map for a vanity plate, or None. Many states draw O and 0 (and often I and 1) as
    one glyph in their serial face, so on a plate that spells a word only the word tells them
    apart: here one of each pair is drawn in the other's shape, or both as the same ring."""
    if rng.random() >= p:
        return None
    r = rng.random()
    if r < 0.2:
        ring = _ring(rng)
        m = {"0": ring, "O": ring}
    else:
        m = {"O": "0"} if r < 0.6 else {"0": "O"}
    if rng.random() < 0.5:
        m.update({"I": "1"} if rng.random() < 0.5 else {"1": "I"})
    return m


def _alike(rng, p=0.3, square=0.25):
    """A look-alike glyph map for one plate (character → character whose glyph is drawn, or a
    rounded-rectangle ring), or None. Use it only for formats that fix each position to letters
    or to digits."""
    m = {}
    if not _plain and rng.random() < p:
        for src, alts in list(_ALIKE_DIGITS.items()) + list(_ALIKE_LETTERS.items()):
            if rng.random() < (0.6 if src in _ALIKE_COMMON else 0.25):
                m[src] = alts[int(rng.choice(len(alts), p=[0.6, 0.3, 0.1] if len(alts) == 3 else None))]
    m.update(_square(rng, square) or {})
    return m or None


def _glyph(face, ch, alike):
    v = alike.get(ch, ch) if alike else ch
    if isinstance(v, tuple):
        return fonts.ring(face, v[1], v[2])
    return fonts.glyph(face, v)


def _line_widths(rng, face, groups, h, condense, alike=None):
    """Per character (glyph, width) at ink height h."""
    out = []
    for g in groups:
        row = []
        for ch in g:
            if ch == "-":  # a short dash at mid height, not a glyph stretched to the full height
                row.append(("-", h * 0.4))
                continue
            m = _glyph(face, ch, alike)
            if m is None:
                row.append((None, h * 0.5))
                continue
            gh, gw = m.shape
            w = gw / gh * h * condense
            # narrow glyphs (1, I) keep their width; wide ones are squeezed a little more
            row.append((m, max(w, 2.0)))
        out.append(row)
    return out


def draw_text(img, groups, box, face, color, rng, *, spacing=0.12, gap=0.45, sep=None,
              condense=1.0, align="center", shadow=None, bold=0, alike=None):
    """Draws the character groups inside box (x0, y0, x1, y1) of the RGBA image.

    Every character is scaled to the box height, as plate characters share one height.
    `sep` is drawn between groups: "-", "·", "seal" (stickers, a crest or an emblem that the
    reader must skip) or None for a plain gap. `alike` maps characters to the character whose
    glyph stands for them (see `_alike`).
    """
    x0, y0, x1, y1 = box
    h = max(4.0, y1 - y0)
    rows = _line_widths(rng, face, groups, h, condense, alike)
    sp = spacing * h
    gp = gap * h
    natural = sum(sum(w for _, w in r) + sp * max(0, len(r) - 1) for r in rows) + gp * max(0, len(rows) - 1)
    avail = x1 - x0
    sx = min(1.0, avail / max(natural, 1.0))
    total = natural * sx
    if align == "center":
        x = x0 + (avail - total) / 2
    elif align == "left":
        x = x0
    else:
        x = x1 - total
    draw = ImageDraw.Draw(img)
    layer = Image.new("L", img.size, 0)
    for gi, r in enumerate(rows):
        for ci, (m, w) in enumerate(r):
            ww = max(1, int(round(w * sx)))
            if isinstance(m, str):
                draw.rectangle([x + ww * 0.15, y0 + h * 0.45, x + ww * 0.85, y0 + h * 0.56], fill=color)
            elif m is not None:
                g = Image.fromarray(m).resize((ww, int(round(h))), Image.BILINEAR)
                if bold:
                    g = g.filter(ImageFilter.MaxFilter(bold))
                layer.paste(Image.fromarray(np.maximum(np.asarray(layer.crop((int(x), int(y0), int(x) + ww, int(y0) + g.size[1]))), np.asarray(g))), (int(x), int(y0)))
            x += w * sx
            if ci < len(r) - 1:
                x += sp * sx
        if gi < len(rows) - 1:
            if sep == "-":
                cx = x + gp * sx / 2
                draw.rectangle([cx - h * 0.12, y0 + h * 0.45, cx + h * 0.12, y0 + h * 0.56], fill=color)
            elif sep == "·":
                cx = x + gp * sx / 2
                r_ = h * 0.07
                draw.ellipse([cx - r_, y0 + h * 0.45, cx + r_, y0 + h * 0.45 + 2 * r_], fill=color)
            elif sep == "seal":
                seal(draw, (x, y0, x + gp * sx, y0 + h), rng, color)
            x += gp * sx
    if shadow is not None:
        sh = layer.transform(layer.size, Image.AFFINE, (1, 0, -shadow[0], 0, 1, -shadow[1]))
        img.paste(shadow[2], (0, 0), sh)
    img.paste(color, (0, 0), layer)


def _rand_colour(rng, lo=0, hi=256):
    return tuple(int(v) for v in rng.integers(lo, hi, 3))


def seal(draw, box, rng, ink):
    """Something that is not a character inside box (x0, y0, x1, y1): the round inspection and
    registration stickers stacked between the groups of some European plates, a crest or
    shield, or a state emblem. Readers used to take them for a character (8, B, R, 0)."""
    x0, y0, x1, y1 = box
    w, h = x1 - x0, y1 - y0
    cx = (x0 + x1) / 2
    kind = rng.integers(3)
    if kind == 0:  # two stacked roundels with rings and a tick mark
        r = min(w * 0.45, h * 0.24)
        for cy in (y0 + h * 0.27, y0 + h * 0.73):
            draw.ellipse([cx - r, cy - r, cx + r, cy + r], fill=_rand_colour(rng, 40, 256) + (255,),
                         outline=_rand_colour(rng, 0, 120) + (255,), width=max(1, int(r * 0.12)))
            if rng.random() < 0.6:
                ri = r * rng.uniform(0.4, 0.7)
                draw.ellipse([cx - ri, cy - ri, cx + ri, cy + ri], outline=_rand_colour(rng) + (255,),
                             width=max(1, int(r * 0.1)))
            if rng.random() < 0.5:
                a = rng.uniform(0, 2 * np.pi)
                draw.line([cx, cy, cx + r * np.cos(a), cy + r * np.sin(a)], fill=ink, width=max(1, int(r * 0.15)))
    elif kind == 1:  # a shield: flat top, pointed foot, one or two fields
        sw, sh = min(w * 0.9, h * 0.6), h * rng.uniform(0.5, 0.8)
        top = y0 + (h - sh) / 2
        pts = [(cx - sw / 2, top), (cx + sw / 2, top), (cx + sw / 2, top + sh * 0.6), (cx, top + sh),
               (cx - sw / 2, top + sh * 0.6)]
        draw.polygon(pts, fill=_rand_colour(rng, 30, 256) + (255,), outline=_rand_colour(rng, 0, 100) + (255,))
        if rng.random() < 0.6:  # checkers or a bar across
            c = _rand_colour(rng) + (255,)
            n = int(rng.integers(2, 5))
            for i in range(n):
                for j in range(n):
                    if (i + j) % 2 == 0:
                        draw.rectangle([cx - sw / 2 + sw * i / n, top + sh * 0.6 * j / n,
                                        cx - sw / 2 + sw * (i + 1) / n, top + sh * 0.6 * (j + 1) / n], fill=c)
    else:  # a state emblem: a small outline or star in the ink colour
        r = min(w * 0.45, h * 0.35)
        cy = y0 + h * rng.uniform(0.4, 0.6)
        if rng.random() < 0.5:
            pts = [(cx + r * (1 if k % 2 == 0 else 0.45) * np.cos(np.pi / 2 + k * np.pi / 5),
                    cy - r * (1 if k % 2 == 0 else 0.45) * np.sin(np.pi / 2 + k * np.pi / 5)) for k in range(10)]
        else:
            n = int(rng.integers(5, 9))
            pts = [(cx + r * rng.uniform(0.6, 1.0) * np.cos(2 * np.pi * k / n),
                    cy + r * rng.uniform(0.6, 1.0) * np.sin(2 * np.pi * k / n)) for k in range(n)]
        draw.polygon(pts, fill=ink if rng.random() < 0.5 else _rand_colour(rng) + (255,))


def stickers(img, rng):
    """Registration stickers in the plate's corners, with month or year figures the reader must
    leave out."""
    d = ImageDraw.Draw(img)
    W, H = img.size
    for _ in range(int(rng.integers(1, 3))):
        sw, sh = W * rng.uniform(0.09, 0.16), H * rng.uniform(0.13, 0.22)
        x = W * rng.uniform(0.03, 0.1) if rng.random() < 0.5 else W * rng.uniform(0.9, 0.97) - sw
        y = H * rng.uniform(0.03, 0.08) if rng.random() < 0.7 else H * rng.uniform(0.92, 0.97) - sh
        bg = _rand_colour(rng, 40, 256)
        d.rectangle([x, y, x + sw, y + sh], fill=bg + (255,))
        txt = _s(rng, _D, 2) if rng.random() < 0.7 else ["JAN", "APR", "JUL", "OCT", "MAR", "SEP"][rng.integers(6)]
        _small_text(img, txt, (x + sw * 0.12, y + sh * 0.2, x + sw * 0.88, y + sh * 0.8), rng,
                    (0, 0, 0) if sum(bg) > 380 else (250, 250, 250))


def frame_text(img, text, box, rng, color):
    """Text on a plate frame or around a plate (dealer names, slogans) in a decoration face."""
    _small_text(img, text, box, rng, color)


def _small_text(img, text, box, rng, color, group="decor", face=None):
    if not text:
        return
    face = face or fonts.pick(rng, group, text)
    draw_text(img, [text], box, face, color, rng, spacing=0.05, gap=0.3)


# ---------------------------------------------------------------- plate bodies

def _base(w, h, bg, rng, radius=None, border=None, border_w=None):
    img = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    r = int(h * (radius if radius is not None else rng.uniform(0.03, 0.12)))
    d.rounded_rectangle([0, 0, w - 1, h - 1], radius=r, fill=tuple(bg) + (255,))
    if border is not None:
        bw = border_w or max(1, int(h * rng.uniform(0.015, 0.04)))
        inset = int(h * rng.uniform(0.0, 0.05))
        d.rounded_rectangle([inset, inset, w - 1 - inset, h - 1 - inset], radius=max(0, r - inset),
                            outline=tuple(border) + (255,), width=bw)
    return img


def _eu_band(img, rng, x0, y0, x1, y1, code):
    d = ImageDraw.Draw(img)
    d.rectangle([x0, y0, x1, y1], fill=(0, 51, 153, 255))
    bw = x1 - x0
    cx, cy = (x0 + x1) / 2, y0 + (y1 - y0) * 0.3
    rad = bw * 0.28
    for k in range(12):
        a = 2 * np.pi * k / 12
        px, py = cx + rad * np.cos(a), cy + rad * np.sin(a)
        s = bw * 0.05
        d.ellipse([px - s, py - s, px + s, py + s], fill=(255, 204, 0, 255))
    th = (y1 - y0) * 0.28
    _small_text(img, code, (x0 + bw * 0.1, y1 - (y1 - y0) * 0.08 - th, x1 - bw * 0.1, y1 - (y1 - y0) * 0.08),
                rng, (255, 255, 255))


def _screws(img, rng, pts):
    d = ImageDraw.Draw(img)
    h = img.size[1]
    for (x, y) in pts:
        r = h * rng.uniform(0.03, 0.05)
        c = int(rng.integers(90, 220))
        d.ellipse([x - r, y - r, x + r, y + r], fill=(c, c, c, 255), outline=(60, 60, 60, 255))


def _ink(rng, base=(15, 15, 15)):
    j = rng.integers(-10, 25, size=3)
    return tuple(int(np.clip(b + v, 0, 255)) for b, v in zip(base, j))


def _paper(rng, base=(245, 245, 240)):
    j = rng.integers(-25, 10)
    return tuple(int(np.clip(b + j + rng.integers(-6, 6), 0, 255)) for b in base)


# ---------------------------------------------------------------- families

_EU_COUNTRIES = ["D", "F", "I", "E", "NL", "PL", "B", "A", "CZ", "S", "P", "L", "SK", "H", "RO", "DK",
                 "FIN", "IRL", "BG", "HR", "SLO", "GR", "LT", "EST", "LV"]


def _eu_text(rng, code):
    if code == "D":
        g = [_s(rng, _L, int(rng.integers(1, 4))), _s(rng, _L, int(rng.integers(1, 3))),
             _s(rng, _D, int(rng.integers(1, 5)))]
        return g, "-" if rng.random() < 0.3 else None
    if code == "F":
        return [_s(rng, _L, 2), _s(rng, _D, 3), _s(rng, _L, 2)], "-"
    if code == "I":
        return [_s(rng, _IT_L, 2), _s(rng, _D, 3), _s(rng, _IT_L, 2)], None
    if code == "E":
        return [_s(rng, _D, 4), _s(rng, _ES_L, 3)], None
    if code == "NL":
        pats = [("LL", "DDD", "L"), ("L", "DDD", "LL"), ("DD", "LLL", "D"), ("LL", "DD", "LL"), ("DD", "LL", "DD")]
        p = pats[rng.integers(len(pats))]
        return ["".join(_s(rng, _L if c == "L" else _D, 1) for c in grp) for grp in p], "-"
    if code == "PL":
        return [_s(rng, _L, int(rng.integers(2, 4))), _s(rng, _D + _FREE_L, int(rng.integers(4, 6)))], None
    if code == "B":
        return [_s(rng, _D, 1) + "-" + _s(rng, _L, 3), _s(rng, _D, 3)], "-"
    if code == "A":
        return [_s(rng, _L, int(rng.integers(1, 3))), _s(rng, _D, int(rng.integers(2, 5))) + _s(rng, _L, int(rng.integers(1, 3)))], "-"
    if code == "CZ":
        return [_s(rng, _D, 1) + _s(rng, _L, 1) + _s(rng, _D + _FREE_L, 1), _s(rng, _D, 4)], None
    if code in ("S", "DK", "FIN", "LT", "EST", "LV"):
        return [_s(rng, _L, 3), _s(rng, _D, 3) if rng.random() < 0.7 else _s(rng, _D, 2) + _s(rng, _FREE_L + _D, 1)], "-" if code == "FIN" else None
    if code == "P":
        return [_s(rng, _L, 2), _s(rng, _D, 2), _s(rng, _L, 2)], "-"
    if code == "RO":
        return [_s(rng, _L, 2), _s(rng, _D, 2), _s(rng, _L, 3)], None
    if code == "IRL":
        return [_s(rng, _D, 3), _s(rng, _L, int(rng.integers(1, 3))), _s(rng, _D, int(rng.integers(1, 6)))], "-"
    n = int(rng.integers(5, 8))
    t = "".join(_s(rng, _FREE_L if rng.random() < 0.5 else _D, 1) for _ in range(n))
    k = int(rng.integers(1, n))
    return [t[:k], t[k:]], "-" if rng.random() < 0.4 else None


# countries whose formats fix every position to letters or digits
_EU_FIXED = {"D", "F", "I", "E", "NL", "B", "P", "RO"}


def _render_eu(rng, two_line=False):
    code = _EU_COUNTRIES[rng.integers(len(_EU_COUNTRIES))]
    groups, sep = _eu_text(rng, code)
    alike = _alike(rng) if code in _EU_FIXED else None
    label_groups = [g.replace("-", "") for g in groups]
    yellow = code in ("NL", "L") and rng.random() < 0.6
    bg = _paper(rng, (250, 205, 20) if yellow else (245, 245, 242))
    face = fonts.pick(rng, "latin")
    if not two_line:
        W, H = 520, 112
        img = _base(W, H, bg, rng, border=_ink(rng), border_w=int(rng.integers(2, 5)))
        bw = int(W * rng.uniform(0.075, 0.09))
        _eu_band(img, rng, 3, 3, bw, H - 4, code)
        th = H * rng.uniform(0.62, 0.74)
        y0 = (H - th) / 2 + rng.uniform(-2, 2)
        gap = rng.uniform(0.3, 0.6)
        if len(groups) > 1 and rng.random() < (0.8 if code == "D" else 0.12):
            # German plates carry their stickers between the district letters and the rest;
            # other countries a crest there (Croatia, Slovenia, Romania's older plates)
            sep, gap = "seal", rng.uniform(0.5, 0.8)
        draw_text(img, groups, (bw + 14, y0, W - 14, y0 + th), face, _ink(rng), rng,
                  spacing=rng.uniform(0.05, 0.16), gap=gap, sep=sep,
                  condense=rng.uniform(0.75, 1.05), alike=alike)
        return img, "".join(label_groups), 1
    W, H = int(rng.integers(280, 340)), 200
    img = _base(W, H, bg, rng, border=_ink(rng), border_w=int(rng.integers(2, 5)))
    bw = int(W * rng.uniform(0.1, 0.13))
    _eu_band(img, rng, 3, 3, bw, H - 4, code)
    text = "".join(label_groups)
    k = int(rng.integers(max(1, len(text) // 2 - 1), len(text) // 2 + 2))
    k = min(max(k, 1), len(text) - 1)
    top, bot = text[:k], text[k:]
    th = H * rng.uniform(0.34, 0.4)
    draw_text(img, [top], (bw + 10, H * 0.08, W - 10, H * 0.08 + th), face, _ink(rng), rng,
              spacing=0.1, condense=rng.uniform(0.75, 1.0), alike=alike)
    draw_text(img, [bot], (bw + 10, H * 0.54, W - 10, H * 0.54 + th), face, _ink(rng), rng,
              spacing=0.1, condense=rng.uniform(0.75, 1.0), alike=alike)
    return img, top + bot, 2


def _render_uk(rng):
    rear = rng.random() < 0.55
    bg = _paper(rng, (250, 200, 15) if rear else (245, 245, 242))
    W, H = 520, 111
    img = _base(W, H, bg, rng, border=_ink(rng) if rng.random() < 0.4 else None)
    x0 = 14
    if rng.random() < 0.5:
        bw = int(W * 0.08)
        d = ImageDraw.Draw(img)
        band = (0, 51, 153) if rng.random() < 0.5 else (0, 110, 60)
        d.rectangle([3, 3, bw, H - 4], fill=band + (255,))
        _small_text(img, ["UK", "GB", "GB", "CYM"][rng.integers(4)], (6, H * 0.6, bw - 3, H * 0.86), rng, (255, 255, 255))
        x0 = bw + 10
    if rng.random() < 0.85:
        a, b, c = _s(rng, _L, 2), _s(rng, _D, 2), _s(rng, _L, 3)
        groups = [a + b, c]
    else:
        groups = [_s(rng, _L, 1) + _s(rng, _D, int(rng.integers(1, 4))), _s(rng, _L, 3)]
    face = fonts.pick(rng, "latin")
    th = H * rng.uniform(0.62, 0.72)
    y0 = (H - th) / 2
    draw_text(img, groups, (x0, y0, W - 14, y0 + th), face, _ink(rng), rng, spacing=0.1,
              gap=rng.uniform(0.4, 0.8), condense=rng.uniform(0.8, 1.05), alike=_alike(rng))
    if rng.random() < 0.3:
        _small_text(img, "DEALER " + _s(rng, _L, 4), (W * 0.3, H * 0.88, W * 0.7, H * 0.97), rng, _ink(rng))
    return img, "".join(groups), 1


_STATES = ["CALIFORNIA", "TEXAS", "NEW YORK", "FLORIDA", "OHIO", "ILLINOIS", "ARIZONA", "NEVADA",
           "OREGON", "GEORGIA", "VIRGINIA", "MICHIGAN", "ONTARIO", "QUEBEC", "COLORADO", "UTAH",
           "NEW JERSEY", "WASHINGTON", "MEXICO", "ALBERTA", "MAINE", "IOWA", "KANSAS"]
_SLOGANS = ["SUNSHINE STATE", "EMPIRE STATE", "THE LONE STAR STATE", "GRAND CANYON STATE",
            "JE ME SOUVIENS", "YOURS TO DISCOVER", "LAND OF LINCOLN", "GARDEN STATE", "dmv.ca.gov",
            "PURE MICHIGAN", "WILD ROSE COUNTRY", "VACATIONLAND", "BEEHIVE STATE", ""]
# the states and slogans that us_layouts() adds
_US_STATES = ["PENNSYLVANIA", "MASSACHUSETTS", "TENNESSEE", "NORTH CAROLINA", "SOUTH CAROLINA",
              "INDIANA", "MISSOURI", "WISCONSIN", "MINNESOTA", "ALABAMA", "LOUISIANA", "KENTUCKY",
              "OKLAHOMA", "CONNECTICUT", "ARKANSAS", "MISSISSIPPI", "NEW MEXICO", "NEBRASKA", "IDAHO",
              "HAWAII", "NEW HAMPSHIRE", "DELAWARE", "VERMONT", "MONTANA", "ALASKA", "WYOMING",
              "MARYLAND", "RHODE ISLAND", "SOUTH DAKOTA", "NORTH DAKOTA", "WEST VIRGINIA", "Texas",
              "California", "Florida", "New York", "Illinois", "Georgia", "Virginia", "Colorado"]
_US_SLOGANS = ["LIVE FREE OR DIE", "FIRST IN FLIGHT", "FAMOUS POTATOES", "BIG SKY COUNTRY",
               "THE SPIRIT OF AMERICA", "SHOW ME STATE", "LAND OF ENCHANTMENT", "ALOHA STATE",
               "GREAT LAKES STATE", "AMERICA'S DAIRYLAND", "10,000 LAKES", "THE FIRST STATE",
               "IN GOD WE TRUST", "Sportsman's Paradise", "MOUNTAIN STATE", "COUNTY", "TRUCK",
               "PASSENGER", "COMMERCIAL", "Unbridled Spirit", "Wild, Wonderful"]
_US_STACKS = ["DV", "AP", "DL", "PH", "TR", "CV", "WV", "MC", "TN", "EXP", "JAN", "FEB", "25", "26",
              "OCT", "DEC", "VET"]


def _render_na(rng):
    W, H = 400, 200
    style = rng.integers(5)
    if style == 0:
        bg, ink = _paper(rng), (20, 30, 120)
    elif style == 1:
        bg, ink = _paper(rng, (250, 215, 60)), (20, 30, 100)
    elif style == 2:
        bg, ink = _paper(rng, (235, 240, 250)), (150, 20, 30)
    elif style == 3:
        bg, ink = _paper(rng, (250, 250, 250)), _ink(rng)
    else:  # light on dark: black, navy or dark green
        bg = [(int(rng.integers(10, 60)),) * 3, (15, 30, 90), (20, 70, 40)][rng.integers(3)]
        ink = (240, 240, 240) if rng.random() < 0.7 else (245, 200, 40)
    img = _base(W, H, bg, rng, radius=rng.uniform(0.04, 0.1), border=ink if rng.random() < 0.5 else None)
    d = ImageDraw.Draw(img)
    if rng.random() < 0.5:  # sky/graphic band
        c = tuple(int(v) for v in rng.integers(60, 240, size=3))
        y = int(H * rng.uniform(0.55, 0.8))
        d.rectangle([2, y, W - 3, H - 3], fill=c + (255,))
        img = Image.alpha_composite(Image.new("RGBA", img.size, (0, 0, 0, 0)), img)
    if _us:
        return _render_us(rng, img, ink)
    state = _STATES[rng.integers(len(_STATES))]
    sc = tuple(int(v) for v in rng.integers(0, 200, size=3))
    _small_text(img, state, (W * 0.18, H * 0.05, W * 0.82, H * 0.2), rng, sc)
    slogan = _SLOGANS[rng.integers(len(_SLOGANS))]
    _small_text(img, slogan, (W * 0.2, H * 0.84, W * 0.8, H * 0.94), rng, ink)
    groups, fixed = _na_text(rng)
    face = fonts.pick(rng, "latin")
    th = H * rng.uniform(0.4, 0.52)
    y0 = H * 0.25 + rng.uniform(-3, 3)
    sep, gap = ("-" if rng.random() < 0.3 else None), 0.45
    if len(groups) > 1 and rng.random() < 0.25:  # a state emblem between the groups
        sep, gap = "seal", rng.uniform(0.5, 0.8)
    draw_text(img, groups, (W * 0.06, y0, W * 0.94, y0 + th), face, ink, rng, spacing=0.08,
              gap=gap, sep=sep, condense=rng.uniform(0.75, 1.05),
              alike=_alike(rng) if fixed else (_vanity_glyphs(rng) if _words and _word_glyphs else None))
    return _na_finish(img, rng, groups)


def _na_finish(img, rng, groups):
    W, H = img.size
    if rng.random() < 0.5:
        _screws(img, rng, [(W * 0.2, H * 0.12), (W * 0.8, H * 0.12)])
    if rng.random() < 0.4:
        stickers(img, rng)
    return img, "".join(groups), 1


def _render_us(rng, img, ink):
    """The serial and its surroundings of a North American plate within us_layouts()."""
    W, H = img.size
    states = _STATES + _US_STATES
    slogans = _SLOGANS + _US_SLOGANS
    state = states[rng.integers(len(states))]
    slogan = slogans[rng.integers(len(slogans))]
    sc = tuple(int(v) for v in rng.integers(0, 200, size=3)) if rng.random() < 0.6 else ink
    # the state name on top (small, or large as a script banner) or at the bottom, the slogan
    # on the other side
    big = rng.random() < 0.35
    sh = H * (rng.uniform(0.17, 0.24) if big else rng.uniform(0.1, 0.15))
    top = rng.random() < 0.75
    serial_top = H * 0.06 + (sh if top else H * rng.uniform(0.06, 0.12))
    serial_bot = H * 0.94 - (H * rng.uniform(0.06, 0.12) if top else sh)
    if top:
        _small_text(img, state, (W * 0.12, H * 0.03, W * 0.88, H * 0.03 + sh), rng, sc)
        _small_text(img, slogan, (W * 0.18, H * 0.86, W * 0.82, H * 0.95), rng, ink)
    else:
        _small_text(img, slogan, (W * 0.18, H * 0.04, W * 0.82, H * 0.13), rng, ink)
        _small_text(img, state, (W * 0.12, H * 0.96 - sh, W * 0.88, H * 0.96), rng, sc)
    groups, fixed = _na_text(rng)
    face = fonts.pick(rng, "latin")
    th = min(serial_bot - serial_top, H * rng.uniform(0.42, 0.6))
    y0 = serial_top + (serial_bot - serial_top - th) * rng.uniform(0.2, 0.8)
    x0, x1 = W * 0.06, W * 0.94
    if rng.random() < 0.3:  # small characters stacked at one side of the serial
        stack = _US_STACKS[rng.integers(len(_US_STACKS))]
        left = rng.random() < 0.6
        sw = W * rng.uniform(0.06, 0.09)
        sx0 = x0 if left else x1 - sw
        ch = th / len(stack)
        for k, c in enumerate(stack):
            _small_text(img, c, (sx0, y0 + k * ch, sx0 + sw, y0 + (k + 0.85) * ch), rng, ink, group="latin")
        x0, x1 = (x0 + sw * 1.25, x1) if left else (x0, x1 - sw * 1.25)
    # narrow faces, and now and then groups pressed together with little or no gap
    condense = rng.uniform(0.5, 0.8) if rng.random() < 0.5 else rng.uniform(0.75, 1.05)
    spacing, sep, gap = 0.08, ("-" if rng.random() < 0.3 else None), 0.45
    if rng.random() < 0.35:
        spacing, sep, gap = rng.uniform(0.0, 0.05), None, rng.uniform(0.05, 0.25)
    elif len(groups) > 1 and rng.random() < 0.25:  # a state emblem between the groups
        sep, gap = "seal", rng.uniform(0.5, 0.8)
    draw_text(img, groups, (x0, y0, x1, y0 + th), face, ink, rng, spacing=spacing, gap=gap, sep=sep,
              condense=condense, bold=3 if rng.random() < 0.15 else 0,
              alike=_alike(rng) if fixed else (_vanity_glyphs(rng) if _words and _word_glyphs else None))
    return _na_finish(img, rng, groups)


# North American serial formats by length; each length is drawn about as often as the common
# six and seven, so no length becomes the reader's default
_NA_FORMATS = {
    4: [["LLDD"], ["DDDD"], ["DLLD"], ["LL", "DD"]],
    5: [["LL", "DDD"], ["DDD", "LL"], ["LLL", "DD"], ["DDDDD"], ["D", "LLLL"]],
    6: [["LLL", "DDD"], ["DDD", "LLL"], ["DDDDDD"], ["LLL", "DDL"], ["DDL", "LLL"], ["LL", "DDDD"],
        ["DLL", "DDD"], ["D", "LLDDD"]],
    7: [["LLL", "DDDD"], ["DLLLDDD"], ["LL", "DDDDD"], ["DLL", "DDDD"], ["LLLDDDD"], ["DDD", "DDDD"],
        ["LLLL", "DDD"]],
    8: [["LLLL", "DDDD"], ["DDD", "LLLDD"], ["LLL", "DDDDD"]],
}
# serials whose groups mix letters and digits (New Jersey and Quebec, Colorado and Florida,
# British Columbia, Maryland): drawn only within more_formats()
_NA_MIXED = {6: [["LDD", "LLL"], ["LLL", "LDD"], ["LLD", "DDL"]], 7: [["DLLDDDD"]]}
_NA_LENGTHS = (4, 5, 6, 7, 8)
_NA_LENGTH_P = (0.14, 0.2, 0.26, 0.26, 0.14)


def _na_text(rng):
    """(groups, whether every position is fixed to letters or digits): a serial format, or
    now and then a vanity plate of free letters and digits."""
    n = int(rng.choice(_NA_LENGTHS, p=_NA_LENGTH_P))
    if rng.random() < 0.15:
        if _words:
            return [_vanity_word(rng, n)], False
        t = "".join(_s(rng, _FREE_L if rng.random() < 0.6 else _D, 1) for _ in range(n))
        return [t], False
    formats = _NA_FORMATS[n] + (_NA_MIXED.get(n, []) if _more else [])
    p = formats[rng.integers(len(formats))]
    return ["".join(_s(rng, _L if c == "L" else _D, 1) for c in g) for g in p], True


# syllables of commercial plates (buses, taxis, lorries) and of delivery vans
_KO_COMMERCIAL = "바사아자배"
# (style, weight): one-line white, the same with the national band, light-blue electric, yellow
# commercial with the region stacked at the left, and the short two-line plates (green, white
# and yellow) whose top line holds the region
_KO_STYLES = (("white", 0.24), ("band", 0.14), ("electric", 0.1), ("commercial", 0.14),
              ("green", 0.13), ("white2", 0.12), ("yellow2", 0.13))


def _render_korea(rng):
    hface = fonts.pick(rng, "hangul")
    names, p = zip(*_KO_STYLES)
    style = names[rng.choice(len(names), p=np.array(p) / sum(p))]
    commercial = style in ("commercial", "yellow2")
    use_set = _KO_COMMERCIAL if commercial else cs.HANGUL_USE
    use = use_set[rng.integers(len(use_set))]
    tail = _s(rng, _D, 4)
    prov = cs.KOREAN_PROVINCES[rng.integers(len(cs.KOREAN_PROVINCES))]
    if style in ("white", "band", "electric", "commercial"):
        W, H = 520, 110
        if style == "electric":
            bg, ink = _paper(rng, (120, 175, 225)), _ink(rng, (10, 20, 40))
        elif style == "commercial":
            bg, ink = _paper(rng, (245, 195, 30)), _ink(rng)
        else:
            bg, ink = _paper(rng, (248, 248, 248)), _ink(rng)
        img = _base(W, H, bg, rng, border=ink, border_w=3)
        x0 = 14
        if style == "band" or (style == "electric" and rng.random() < 0.6):
            bw = int(W * 0.08)
            ImageDraw.Draw(img).rectangle([3, 3, bw, H - 4], fill=(0, 56, 150, 255))
            _small_text(img, "KOR", (6, H * 0.62, bw - 3, H * 0.85), rng, (255, 255, 255))
            x0 = bw + 10
        label = ""
        if style == "commercial":
            # the region's two syllables one above the other in a narrow column, read first
            cw = W * 0.1
            for k, ch in enumerate(prov):
                draw_text(img, [ch], (x0, H * (0.1 + 0.42 * k), x0 + cw, H * (0.48 + 0.42 * k)), hface, ink, rng)
            x0 += int(cw) + 8
            label = prov
        digits = 2 if commercial else int(rng.integers(2, 4))
        if style == "electric":
            digits = 3
        num = _s(rng, _D, digits)
        th = H * rng.uniform(0.62, 0.74)
        y0 = (H - th) / 2
        face = hface if rng.random() < 0.6 else fonts.pick(rng, "latin")
        # the syllable is drawn with a Hangul face, the digits with the chosen face
        draw_text(img, [num, use, tail], (x0, y0, W - 14, y0 + th),
                  face if face in fonts.available("hangul") else hface,
                  ink, rng, spacing=0.06, gap=0.25, condense=rng.uniform(0.8, 1.0), alike=_alike(rng))
        return img, label + num + use + tail, 1
    W, H = 335, 170
    if style == "green":
        bg, ink = _paper(rng, (40, 120, 70)), (245, 245, 245)
    elif style == "white2":
        bg, ink = _paper(rng, (248, 248, 248)), _ink(rng)
    else:
        bg, ink = _paper(rng, (245, 195, 30)), (20, 20, 20)
    img = _base(W, H, bg, rng, border=ink, border_w=3)
    num = _s(rng, _D, 2)
    draw_text(img, [prov, num], (W * 0.2, H * 0.08, W * 0.8, H * 0.36), hface, ink, rng, spacing=0.05, gap=0.3)
    draw_text(img, [use, tail], (W * 0.06, H * 0.42, W * 0.94, H * 0.9), hface, ink, rng, spacing=0.06, gap=0.2,
              condense=rng.uniform(0.75, 1.0))
    return img, prov + num + use + tail, 2


def _render_korea_service(rng):
    """Plates of the armed services (a service syllable where the use syllable of a civilian
    plate stands) and of diplomatic and consular cars (a two-syllable prefix, then two groups of
    three digits). Drawn only when asked for (family "korea_service"), so the default mix of
    families stays as it was."""
    hface = fonts.pick(rng, "hangul")
    face = hface if rng.random() < 0.6 else fonts.pick(rng, "latin")
    face = face if face in fonts.available("hangul") else hface
    W, H = 520, 110
    if rng.random() < 0.65:
        dark = rng.random() < 0.6
        if dark:
            bg = [(int(rng.integers(10, 50)),) * 3, (20, 50, 30)][rng.integers(2)]
            ink = (240, 240, 240) if rng.random() < 0.7 else (245, 200, 40)
        else:
            bg, ink = _paper(rng, (248, 248, 248)), _ink(rng)
        groups = [_s(rng, _D, int(rng.choice([2, 3], p=[0.75, 0.25]))),
                  cs.KOREAN_MILITARY[rng.integers(len(cs.KOREAN_MILITARY))], _s(rng, _D, 4)]
        sep, gap = None, 0.25
    else:
        bg, ink = _paper(rng, (25, 45, 120)), (240, 240, 240)
        prefix = cs.KOREAN_DIPLOMATIC[rng.integers(len(cs.KOREAN_DIPLOMATIC))]
        groups = [prefix, _s(rng, _D, 3), _s(rng, _D, 3)]
        sep, gap = ("-" if rng.random() < 0.7 else None), 0.35
    img = _base(W, H, bg, rng, border=ink, border_w=3)
    th = H * rng.uniform(0.62, 0.74)
    y0 = (H - th) / 2
    draw_text(img, groups, (14, y0, W - 14, y0 + th), face, ink, rng, spacing=0.06, gap=gap, sep=sep,
              condense=rng.uniform(0.8, 1.0))
    return img, "".join(groups), 1


def _render_china(rng):
    prov = cs.CHINA_PROVINCES[rng.integers(len(cs.CHINA_PROVINCES))]
    letter = _s(rng, _CN_L, 1)
    hface = fonts.pick(rng, "hanzi")
    lface = fonts.pick(rng, "latin") if rng.random() < 0.5 else hface
    style = rng.integers(5)
    if style == 4:  # green new-energy plate, 8 characters
        W, H = 480, 140
        img = _base(W, H, (235, 245, 235), rng, border=(20, 20, 20), border_w=2)
        grad = np.linspace(0, 1, H)[:, None, None]
        top = np.array([240, 250, 240]); bot = np.array([90, 200, 120])
        arr = (top * (1 - grad) + bot * grad).astype(np.uint8).repeat(W, axis=1)
        body = Image.fromarray(arr, "RGB").convert("RGBA")
        body.putalpha(img.getchannel("A"))
        img = body
        ink = (15, 15, 15)
        rest = _s(rng, "DF", 1) + (_s(rng, _D, 5) if rng.random() < 0.7 else _s(rng, _CN_L + _D, 1) + _s(rng, _D, 4))
        th = H * 0.66
        y0 = H * 0.17
        draw_text(img, [prov], (W * 0.03, y0, W * 0.15, y0 + th), hface, ink, rng)
        draw_text(img, [letter, rest], (W * 0.16, y0, W * 0.97, y0 + th), lface, ink, rng, spacing=0.12, gap=0.4, sep="·",
                  condense=rng.uniform(0.7, 0.9), alike=_alike(rng) if rest[1:].isdigit() else None)
        return img, prov + letter + rest, 1
    if style <= 1:
        bg, ink = _paper(rng, (20, 60, 180)), (245, 245, 245)
    elif style == 2:
        bg, ink = _paper(rng, (245, 190, 20)), (15, 15, 15)
    else:
        bg, ink = _paper(rng, (30, 30, 30)), (245, 245, 245)
    rest = "".join(_s(rng, _D if rng.random() < 0.75 else _CN_L, 1) for _ in range(5))
    if style == 2 and rng.random() < 0.4:  # two-line yellow of large vehicles
        W, H = 440, 220
        img = _base(W, H, bg, rng, border=ink, border_w=4)
        draw_text(img, [prov, letter], (W * 0.25, H * 0.07, W * 0.75, H * 0.35), hface, ink, rng, gap=0.8)
        draw_text(img, [rest], (W * 0.06, H * 0.42, W * 0.94, H * 0.92), lface, ink, rng, spacing=0.15,
                  condense=rng.uniform(0.7, 0.9), alike=_alike(rng) if rest.isdigit() else None)
        return img, prov + letter + rest, 2
    W, H = 440, 140
    img = _base(W, H, bg, rng, border=ink, border_w=3)
    th = H * 0.64
    y0 = H * 0.18
    draw_text(img, [prov], (W * 0.04, y0, W * 0.16, y0 + th), hface, ink, rng)
    draw_text(img, [letter, rest], (W * 0.17, y0, W * 0.96, y0 + th), lface, ink, rng, spacing=0.14, gap=0.45, sep="·",
              condense=rng.uniform(0.7, 0.9), alike=_alike(rng) if rest.isdigit() else None)
    if style == 3 and rng.random() < 0.5:
        pass
    return img, prov + letter + rest, 1


def _render_japan(rng):
    office = cs.JAPAN_OFFICES[rng.integers(len(cs.JAPAN_OFFICES))]
    cls = _s(rng, _D, int(rng.integers(1, 4)))
    kana = cs.JAPAN_KANA[rng.integers(len(cs.JAPAN_KANA))]
    num = _s(rng, _D, 4)
    style = rng.integers(4)
    bg, ink = [((245, 245, 240), (20, 90, 40)), ((250, 205, 30), (20, 20, 20)),
               ((20, 90, 40), (245, 245, 240)), ((20, 20, 20), (250, 205, 30))][style]
    bg = _paper(rng, bg)
    W, H = 330, 165
    img = _base(W, H, bg, rng, border=ink if rng.random() < 0.5 else None, border_w=2)
    kface = fonts.pick(rng, "kanji")
    lface = fonts.pick(rng, "latin") if rng.random() < 0.4 else kface
    draw_text(img, [office, cls], (W * 0.2, H * 0.06, W * 0.8, H * 0.3), kface, ink, rng, spacing=0.05, gap=0.5)
    draw_text(img, [kana], (W * 0.03, H * 0.52, W * 0.16, H * 0.75), kface, ink, rng)
    draw_text(img, [num[:2], num[2:]], (W * 0.18, H * 0.36, W * 0.97, H * 0.93), lface, ink, rng, spacing=0.12,
              gap=0.5, sep="-", condense=rng.uniform(0.75, 0.95), alike=_alike(rng))
    _screws(img, rng, [(W * 0.12, H * 0.16), (W * 0.88, H * 0.16)])
    return img, office + cls + kana + num, 2


_BR_UF = ["SP", "RJ", "MG", "PR", "RS", "SC", "BA", "GO", "DF", "PE", "CE", "ES", "PA", "MT", "MS", "AM"]
_BR_CITIES = ["SAO PAULO", "RIO DE JANEIRO", "BELO HORIZONTE", "CURITIBA", "PORTO ALEGRE", "SALVADOR",
              "FLORIANOPOLIS", "GOIANIA", "BRASILIA", "CAMPINAS", "RECIFE", "FORTALEZA", "VITORIA",
              "LAURO DE FREITAS", "CAMACARI", "DIADEMA", "CARIACICA", "SIMOES FILHO", "DIAS D AVILA",
              "SANTOS", "LONDRINA", "NITEROI", "OSASCO", "BELEM", "MANAUS", "NATAL", "MACEIO"]


def _render_argentina_1995(rng):
    """The black Argentine plate of 1995: three letters and three digits in white or silver,
    ARGENTINA above them now and then."""
    W, H = 400, 130
    g = int(rng.integers(8, 45))
    bg = (g, g, g + int(rng.integers(0, 10)))
    v = int(rng.integers(200, 250))
    ink = (v, v, v)
    img = _base(W, H, bg, rng, border=ink if rng.random() < 0.6 else None, border_w=int(rng.integers(2, 5)))
    top = rng.random() < 0.6
    if top:
        _small_text(img, "ARGENTINA", (W * 0.3, H * 0.05, W * 0.7, H * 0.2), rng, ink)
    groups = [_s(rng, _L, 3), _s(rng, _D, 3)]
    th = H * (rng.uniform(0.52, 0.62) if top else rng.uniform(0.6, 0.72))
    y0 = H * 0.27 if top else (H - th) / 2
    draw_text(img, groups, (W * 0.05, y0, W * 0.95, y0 + th), fonts.pick(rng, "latin"), ink, rng,
              spacing=rng.uniform(0.06, 0.12), gap=rng.uniform(0.3, 0.6), condense=rng.uniform(0.7, 0.95),
              alike=_alike(rng))
    if rng.random() < 0.3:
        _screws(img, rng, [(W * 0.05, H * 0.5), (W * 0.95, H * 0.5)])
    return img, "".join(groups), 1


def _render_generic(rng):
    if _more and rng.random() < 0.15:
        return _render_argentina_1995(rng)
    r = rng.random()
    kind = 0 if r < 0.35 else (1 if r < 0.6 else 2)
    face = fonts.pick(rng, "latin")
    if kind == 0:  # grey plate with a state-city line and a seal
        W, H = 400, 130
        red = rng.random() < 0.12
        g = int(rng.integers(175, 245))
        tint = rng.integers(-8, 8, 3)
        bg = (150, 30, 30) if red else tuple(int(np.clip(g + t, 0, 255)) for t in tint)
        ink = (240, 240, 240) if red else _ink(rng)
        img = _base(W, H, bg, rng, border=ink if rng.random() < 0.7 else None, border_w=int(rng.integers(2, 5)))
        city = _BR_UF[rng.integers(len(_BR_UF))] + "-" + _BR_CITIES[rng.integers(len(_BR_CITIES))]
        _small_text(img, city, (W * 0.25, H * 0.05, W * 0.75, H * 0.18), rng, ink)
        if rng.random() < 0.6:  # seal wire and lead seal at the top left
            d = ImageDraw.Draw(img)
            sx, sy = W * rng.uniform(0.05, 0.12), H * rng.uniform(0.08, 0.14)
            r_ = H * rng.uniform(0.035, 0.06)
            d.ellipse([sx - r_, sy - r_, sx + r_, sy + r_], fill=(int(rng.integers(150, 230)), 30, 30, 255))
        groups = [_s(rng, _L, 3), _s(rng, _D, 4)]
        th = H * rng.uniform(0.55, 0.68)
        y0 = H * rng.uniform(0.24, 0.3)
        sep = ["·", "·", "-", None][rng.integers(4)]
        draw_text(img, groups, (W * 0.04, y0, W * 0.96, y0 + th), face, ink, rng, spacing=rng.uniform(0.06, 0.14),
                  gap=rng.uniform(0.35, 0.6), sep=sep, condense=rng.uniform(0.65, 0.95), alike=_alike(rng, 0.4, square=0.5))
        if rng.random() < 0.3:
            _screws(img, rng, [(W * 0.05, H * 0.13), (W * 0.95, H * 0.13)])
        return img, "".join(groups), 1
    if kind == 1:  # white plate with a blue top band
        W, H = 400, 130
        img = _base(W, H, _paper(rng), rng, border=_ink(rng), border_w=2)
        d = ImageDraw.Draw(img)
        d.rectangle([3, 3, W - 4, int(H * 0.24)], fill=(0, 60, 160, 255))
        arg = rng.random() < 0.3
        _small_text(img, "REPUBLICA ARGENTINA" if arg else "BRASIL", (W * 0.3, H * 0.05, W * 0.7, H * 0.2), rng, (255, 255, 255))
        d.rectangle([W * 0.86, H * 0.06, W * 0.95, H * 0.2], fill=(30, 150, 60, 255))
        d.rectangle([W * 0.04, H * 0.07, W * 0.1, H * 0.19], fill=(250, 250, 250, 255))
        if arg:
            groups = [_s(rng, _L, 2), _s(rng, _D, 3), _s(rng, _L, 2)]
        else:
            groups = [_s(rng, _L, 3) + _s(rng, _D, 1) + _s(rng, _FREE_L + _D, 1) + _s(rng, _D, 2)]
        ink = [(15, 15, 15), (15, 15, 15), (15, 15, 15), (170, 20, 20), (20, 40, 150), (20, 110, 40)][rng.integers(6)]
        th = H * rng.uniform(0.52, 0.62)
        y0 = H * 0.32
        draw_text(img, groups, (W * 0.05, y0, W * 0.95, y0 + th), face, ink, rng, spacing=0.1, gap=0.4,
                  condense=rng.uniform(0.75, 1.0), alike=_square(rng, 0.15, letters=False))
        return img, "".join(groups), 1
    # generic: random colours and formats
    dark = rng.random() < 0.25
    bg = tuple(int(v) for v in (rng.integers(0, 80, size=3) if dark else rng.integers(170, 256, size=3)))
    ink = tuple(int(v) for v in (rng.integers(200, 256, size=3) if dark else rng.integers(0, 70, size=3)))
    n = int(rng.integers(4, 9))
    # free formats leave out I, O and Q, as most issuers do: in a mixed position their glyphs
    # could not be told from 1 and 0
    text = "".join(_s(rng, _FREE_L if rng.random() < 0.45 else _D, 1) for _ in range(n))
    two = rng.random() < 0.2
    square = _square(rng, letters=False)
    if two:
        W, H = int(rng.integers(260, 340)), 200
        img = _base(W, H, bg, rng, border=ink if rng.random() < 0.5 else None)
        k = n // 2
        draw_text(img, [text[:k]], (W * 0.1, H * 0.08, W * 0.9, H * 0.44), face, ink, rng, spacing=0.1, alike=square)
        draw_text(img, [text[k:]], (W * 0.06, H * 0.52, W * 0.94, H * 0.92), face, ink, rng, spacing=0.1, alike=square)
        return img, text, 2
    W = int(rng.integers(330, 540))
    H = int(W / rng.uniform(2.2, 4.8))
    img = _base(W, H, bg, rng, border=ink if rng.random() < 0.5 else None)
    k = int(rng.integers(1, n))
    top_txt = rng.random() < 0.35
    th = H * (rng.uniform(0.5, 0.62) if top_txt else rng.uniform(0.6, 0.75))
    y0 = (H - th) / 2 + (H * 0.08 if top_txt else 0)
    if top_txt:
        _small_text(img, _STATES[rng.integers(len(_STATES))], (W * 0.25, H * 0.04, W * 0.75, H * 0.17), rng, ink)
    sep = [None, "-", "·", "seal"][rng.integers(4)]
    draw_text(img, [text[:k], text[k:]], (W * 0.05, y0, W * 0.95, y0 + th), face, ink, rng, spacing=0.1,
              gap=rng.uniform(0.5, 0.8) if sep == "seal" else rng.uniform(0.2, 0.6), sep=sep,
              condense=rng.uniform(0.75, 1.05), alike=square)
    if rng.random() < 0.2:
        stickers(img, rng)
    return img, text, 1


# Indian registrations: state, district, a series of up to three letters (never I or O) and a
# number of up to four digits; nine or ten characters on most plates.
_IN_STATES = ["AP", "AR", "AS", "BR", "CG", "CH", "DL", "GA", "GJ", "HP", "HR", "JH", "JK", "KA", "KL",
              "LA", "MH", "ML", "MN", "MP", "MZ", "NL", "OD", "PB", "PY", "RJ", "SK", "TN", "TR", "TS",
              "UK", "UP", "WB"]
_PK_REGIONS = ["PUNJAB", "SINDH", "ISLAMABAD", "BALOCHISTAN", "KPK"]


def _india_groups(rng):
    state = _IN_STATES[rng.integers(len(_IN_STATES))]
    district = _s(rng, _D, 2 if rng.random() < 0.88 else 1)
    series = _s(rng, _CN_L, int(rng.choice([0, 1, 2, 3], p=[0.05, 0.2, 0.65, 0.1])))
    number = _s(rng, _D, 4 if rng.random() < 0.85 else int(rng.integers(1, 4)))
    return [g for g in (state, district, series, number) if g]


def _year_mark(img, rng, box, ink):
    """The registration year printed small beside the letters ("-16", "07"): not part of the
    registration, so a reader must leave it out."""
    yy = _s(rng, _D, 2)
    lead = "-" if rng.random() < 0.5 else ""
    _small_text(img, lead + yy, box, rng, ink)


def _render_india(rng):
    kind = rng.random()
    if kind < 0.55:
        bg, ink = _paper(rng), _ink(rng)
    elif kind < 0.82:
        bg, ink = _paper(rng, (245, 200, 30)), _ink(rng)
    elif kind < 0.92:  # electric vehicles: light letters on green
        bg = _paper(rng, (30, 150, 70))
        ink = (245, 245, 245) if rng.random() < 0.6 else (245, 210, 40)
    else:  # rental and self-drive: yellow letters on black
        bg, ink = _paper(rng, (25, 25, 25)), (240, 200, 40)
    groups = _india_groups(rng)
    face = fonts.pick(rng, "latin")
    alike = _alike(rng)
    two = rng.random() < 0.15
    if two:
        W, H = int(rng.integers(280, 340)), 200
    else:
        W, H = int(rng.integers(480, 560)), int(rng.integers(100, 125))
    img = _base(W, H, bg, rng, border=ink if rng.random() < 0.7 else None, border_w=int(rng.integers(2, 5)))
    x0 = W * 0.04
    if rng.random() < 0.4:  # security plates: a hologram disc and the country code at the left
        d = ImageDraw.Draw(img)
        bw = W * (0.09 if not two else 0.14)
        r = bw * 0.3
        cx, cy = W * 0.02 + bw / 2, H * (0.3 if not two else 0.2)
        d.ellipse([cx - r, cy - r, cx + r, cy + r], fill=(40, 70, 170, 255))
        _small_text(img, "IND", (W * 0.02 + bw * 0.1, H * 0.6, W * 0.02 + bw * 0.9, H * 0.8), rng, (40, 70, 170))
        x0 = W * 0.02 + bw + 4
    if not two:
        th = H * rng.uniform(0.58, 0.74)
        y0 = (H - th) / 2 + rng.uniform(-3, 3)
        if rng.random() < 0.3:
            groups = ["".join(groups)]
        draw_text(img, groups, (x0, y0, W * 0.96, y0 + th), face, ink, rng, spacing=rng.uniform(0.04, 0.12),
                  gap=rng.uniform(0.15, 0.5), sep="-" if rng.random() < 0.1 else None,
                  condense=rng.uniform(0.62, 0.95), alike=alike)
        return img, "".join(groups), 1
    # state and district above, series and number below
    th = H * rng.uniform(0.34, 0.4)
    for row, y in ((groups[:2], H * 0.08), (groups[2:], H * 0.54)):
        draw_text(img, row, (x0, y, W * 0.95, y + th), face, ink, rng, spacing=0.08, gap=0.4,
                  condense=rng.uniform(0.7, 0.95), alike=alike)
    return img, "".join(groups), 2


def _render_pakistan(rng):
    letters = _s(rng, _L, 3 if rng.random() < 0.8 else 2)
    digits = _s(rng, _D, int(rng.choice([1, 2, 3, 4], p=[0.05, 0.1, 0.4, 0.45])))
    face = fonts.pick(rng, "latin")
    alike = _alike(rng)
    style = rng.random()
    if style < 0.35:  # one line: letters, number and often the year
        yellow = rng.random() < 0.3
        bg, ink = _paper(rng, (245, 205, 40) if yellow else (245, 245, 242)), _ink(rng)
        W, H = int(rng.integers(440, 540)), int(rng.integers(105, 130))
        img = _base(W, H, bg, rng, border=ink, border_w=int(rng.integers(2, 5)))
        region = _PK_REGIONS[rng.integers(len(_PK_REGIONS))]
        top = rng.random() < 0.5
        if top:
            _small_text(img, region, (W * 0.3, H * 0.04, W * 0.7, H * 0.18), rng, ink)
        th = H * (rng.uniform(0.5, 0.62) if top else rng.uniform(0.6, 0.72))
        y0 = (H - th) / 2 + (H * 0.07 if top else 0)
        right = W * 0.95
        if rng.random() < 0.5:
            right = W * 0.84
            _year_mark(img, rng, (W * 0.85, y0, W * 0.96, y0 + th * 0.45), ink)
        draw_text(img, [letters, digits], (W * 0.05, y0, right, y0 + th), face, ink, rng, spacing=0.08,
                  gap=rng.uniform(0.3, 0.6), sep="-" if rng.random() < 0.3 else None,
                  condense=rng.uniform(0.7, 1.0), alike=alike)
        return img, letters + digits, 1
    W, H = int(rng.integers(300, 360)), int(rng.integers(170, 200))
    if style < 0.75:  # white with the green provincial band and its emblem
        bg, ink = _paper(rng), _ink(rng)
        img = _base(W, H, bg, rng, border=ink if rng.random() < 0.5 else None, border_w=2)
        bw = W * rng.uniform(0.16, 0.22)
        d = ImageDraw.Draw(img)
        d.rectangle([3, 3, bw, H - 4], fill=(int(rng.integers(20, 60)), int(rng.integers(120, 170)), 60, 255))
        seal(d, (3 + bw * 0.15, H * 0.12, bw - bw * 0.15, H * 0.62), rng, (230, 200, 60, 255))
        _small_text(img, "PUNJAB", (6, H * 0.74, bw - 3, H * 0.88), rng, (245, 245, 245))
        x0 = bw + 8
    else:  # light letters on black
        bg = _paper(rng, (25, 25, 25))
        ink = (235, 235, 235) if rng.random() < 0.8 else (240, 200, 40)
        img = _base(W, H, bg, rng, border=ink if rng.random() < 0.4 else None, border_w=2)
        x0 = W * 0.05
    th = H * rng.uniform(0.32, 0.4)
    ty = H * rng.uniform(0.06, 0.1)
    right = W * 0.95
    if rng.random() < 0.7:
        right = W * 0.8
        _year_mark(img, rng, (W * 0.81, ty, W * 0.97, ty + th * 0.5), ink)
    draw_text(img, [letters], (x0, ty, right, ty + th), face, ink, rng, spacing=0.1,
              condense=rng.uniform(0.75, 1.0), alike=alike)
    by = H * rng.uniform(0.5, 0.56)
    draw_text(img, [digits], (x0, by, W * 0.95, by + H * rng.uniform(0.36, 0.42)), face, ink, rng,
              spacing=0.1, condense=rng.uniform(0.75, 1.0), alike=alike)
    return img, letters + digits, 2


def _render_south_asia(rng):
    return _render_india(rng) if rng.random() < 0.6 else _render_pakistan(rng)


_RENDER = {
    "eu": lambda rng: _render_eu(rng, two_line=rng.random() < 0.25),
    "uk": _render_uk,
    "na": _render_na,
    "korea": _render_korea,
    "korea_service": _render_korea_service,
    "china": _render_china,
    "japan": _render_japan,
    "generic": _render_generic,
    "south_asia": _render_south_asia,
}
# Sampling weights: the generic family carries the grey and banded South American plates too.
WEIGHTS = {"eu": 0.19, "uk": 0.08, "na": 0.12, "korea": 0.11, "china": 0.11, "japan": 0.09, "generic": 0.2,
           "south_asia": 0.1}


def render_plate(rng, family=None):
    if family is None:
        fams = list(WEIGHTS)
        p = np.array([WEIGHTS[f] for f in fams])
        family = fams[rng.choice(len(fams), p=p / p.sum())]
    img, text, lines = _RENDER[family](rng)
    return _surface(img, rng), text, "korea" if family == "korea_service" else family, lines


def _surface(img, rng):
    """Light wear on the plate: uneven lighting, emboss shading, specks."""
    a = np.asarray(img).astype(np.float32)
    h, w = a.shape[:2]
    if rng.random() < 0.7:
        gx = np.linspace(-1, 1, w)[None, :]
        gy = np.linspace(-1, 1, h)[:, None]
        g = 1 + rng.uniform(-0.15, 0.15) * gx + rng.uniform(-0.15, 0.15) * gy
        a[..., :3] *= g[..., None]
    if rng.random() < 0.3:
        n = int(rng.integers(5, 60))
        ys = rng.integers(0, h, n); xs = rng.integers(0, w, n)
        for y, x in zip(ys, xs):
            r = int(rng.integers(1, 4))
            c = rng.uniform(0.3, 0.8)
            a[max(0, y - r):y + r, max(0, x - r):x + r, :3] *= c
    a[..., :3] = np.clip(a[..., :3], 0, 255)
    return Image.fromarray(a.astype(np.uint8), "RGBA")
