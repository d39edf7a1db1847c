"""Vehicle parts that detectors mistake for plates: lamps, makers' emblems, chrome lettering
and grilles, each an RGBA image with a transparent surround, shaded the way painted metal,
chrome and lamp lenses look in photographs (gradients, highlights, soft edges); and details
drawn straight onto a vehicle image: rear-window furniture and glints of light on paint.
"""
from __future__ import annotations

import numpy as np
from PIL import Image, ImageDraw, ImageFilter

from . import fonts
from . import charset as cs
from .plates import draw_text


def _smooth(points, rounds=3):
    """Chaikin corner cutting of a closed polygon."""
    p = np.asarray(points, np.float64)
    for _ in range(rounds):
        q = np.roll(p, -1, axis=0)
        p = np.stack([0.75 * p + 0.25 * q, 0.25 * p + 0.75 * q], 1).reshape(-1, 2)
    return [tuple(v) for v in p]


def _outline(rng, w, h):
    """An organic closed outline inside w × h: swept lamp, lozenge, oval or soft quadrilateral."""
    kind = rng.integers(4)
    if kind == 0:  # swept: narrow at one end, tall at the other
        a, b = rng.uniform(0.05, 0.5), rng.uniform(0.0, 0.3)
        pts = [(0, h * a), (w, h * b), (w, h), (w * 0.1, h * (1 - rng.uniform(0, 0.3)))]
        if rng.random() < 0.5:
            pts = [(w - x, y) for x, y in pts]
    elif kind == 1:
        pts = [(0, h / 2), (w * rng.uniform(0.2, 0.5), 0), (w, h * rng.uniform(0, 0.5)),
               (w * rng.uniform(0.6, 0.9), h), (w * rng.uniform(0.0, 0.3), h)]
    elif kind == 2:
        t = np.linspace(0, 2 * np.pi, 12, endpoint=False)
        r = rng.uniform(0.85, 1.0, 12)
        pts = list(zip(w / 2 + np.cos(t) * r * w / 2, h / 2 + np.sin(t) * r * h / 2))
    else:
        j = lambda s: rng.uniform(0, s)  # noqa: E731
        pts = [(j(w * 0.2), j(h * 0.2)), (w - j(w * 0.2), j(h * 0.2)), (w - j(w * 0.2), h - j(h * 0.2)),
               (j(w * 0.2), h - j(h * 0.2))]
    return _smooth(pts, int(rng.integers(1, 4)))


def _gradient(h, w, c0, c1, vertical=True, bands=1):
    """An h × w × 3 float gradient from c0 to c1, repeated `bands` times (chrome has several)."""
    n = h if vertical else w
    t = (np.linspace(0, bands, n) % 1.0)
    t = 0.5 - 0.5 * np.cos(t * 2 * np.pi) if bands > 1 else t
    g = np.asarray(c0, np.float32) * (1 - t[:, None]) + np.asarray(c1, np.float32) * t[:, None]
    return np.broadcast_to(g[:, None, :] if vertical else g[None, :, :], (h, w, 3)).copy()


def _rgba(rgb, mask):
    a = np.dstack([np.clip(rgb, 0, 255), np.asarray(mask, np.float32)]).astype(np.uint8)
    return Image.fromarray(a, "RGBA")


def _chrome(rng, h, w):
    lo, hi = rng.integers(40, 120), rng.integers(170, 256)
    return _gradient(h, w, (hi,) * 3, (lo,) * 3, True, int(rng.integers(1, 4)))


def lamp(rng, w, h, rear=None):
    """A head or tail lamp cluster of about w × h pixels."""
    w, h = max(int(w), 6), max(int(h), 4)
    rear = rng.random() < 0.5 if rear is None else rear
    mask = Image.new("L", (w, h), 0)
    shape = _outline(rng, w - 1, h - 1)
    ImageDraw.Draw(mask).polygon(shape, fill=255)
    if rear:
        red = np.array([rng.integers(120, 240), rng.integers(0, 40), rng.integers(0, 40)], np.float32)
        rgb = _gradient(h, w, red * rng.uniform(0.4, 0.8), red, vertical=rng.random() < 0.5)
        if rng.random() < 0.6:  # reverse light or indicator segment
            seg = (235, 235, 230) if rng.random() < 0.6 else (240, 150, 30)
            x0 = rng.uniform(0, 0.6) * w
            rgb[:, int(x0):int(x0 + w * rng.uniform(0.15, 0.4))] = seg
        if rng.random() < 0.5:  # ribbed lens
            step = max(2, int(h * rng.uniform(0.1, 0.25)))
            rgb[::step] *= 0.6
    else:
        rgb = _chrome(rng, h, w)
        yy, xx = np.mgrid[0:h, 0:w]
        for _ in range(int(rng.integers(0, 3))):  # projector lenses
            r = h * rng.uniform(0.15, 0.35)
            cx, cy = rng.uniform(r, max(r + 1, w - r)), h * rng.uniform(0.35, 0.65)
            d = np.hypot(xx - cx, yy - cy)
            rgb[d < r] = rng.integers(20, 80)
            rgb[(d < r) & (d > r * 0.75)] = rng.integers(180, 256)
            rgb[d < r * 0.25] = 250
        if rng.random() < 0.3:  # amber indicator
            x0 = (0 if rng.random() < 0.5 else 0.7) * w
            rgb[:, int(x0):int(x0 + 0.3 * w)] = (230, 140, 30)
    lay = _rgba(rgb, mask)
    d = ImageDraw.Draw(lay)
    if rng.random() < 0.6:  # rim
        c = int(rng.integers(0, 60)) if rng.random() < 0.5 else int(rng.integers(160, 240))
        d.line(shape + [shape[0]], fill=(c, c, c, 255), width=max(1, int(h * 0.05)))
    if rng.random() < 0.5:  # light strip along an edge (daytime or brake LEDs)
        k = len(shape) // 2
        col = (250, 250, 255, 255) if not rear else (255, 60, 50, 255)
        d.line(shape[:k], fill=col, width=max(1, int(h * rng.uniform(0.04, 0.12))))
    if rng.random() < 0.7:  # specular highlight
        x = rng.uniform(0.1, 0.7) * w
        d.line([(x, h * 0.15), (x + w * rng.uniform(0.1, 0.3), h * rng.uniform(0.1, 0.4))],
               fill=(255, 255, 255, 220), width=max(1, int(h * 0.06)))
        lay.putalpha(Image.fromarray(np.minimum(np.asarray(lay.getchannel("A")), np.asarray(mask))))
    return lay.filter(ImageFilter.GaussianBlur(rng.uniform(0, 0.8)))


_MODEL_WORDS = ["FLEX", "SPORT", "TURBO", "HYBRID", "GTI", "16V", "1.6", "2.0 TSI", "4X4", "DIESEL", "LX", "EX",
                "LIMITED", "AUTOMATIC", "TOTAL FLEX", "ECO", "PLUS", "CVT", "AWD", "V6", "ELITE", "TREND",
                "COMFORT", "SE", "GLX", "XEi", "HIGHLINE", "ADVENTURE", "SEDAN", "CROSS", "1.0 T", "MPI"]


def _word(rng):
    if rng.random() < 0.6:
        return _MODEL_WORDS[rng.integers(len(_MODEL_WORDS))]
    pool = cs.LATIN + cs.DIGITS
    return "".join(pool[i] for i in rng.integers(len(pool), size=int(rng.integers(2, 7))))


def _text_mask(rng, w, h, text, group="decor"):
    """A w × h mask of text filling most of the box."""
    face = fonts.pick(rng, group, text)
    img = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    draw_text(img, [text], (w * 0.04, h * 0.1, w * 0.96, h * 0.9), face, (255, 255, 255, 255), rng,
              spacing=float(rng.uniform(0.02, 0.2)))
    return np.asarray(img.getchannel("A"), np.float32)


def lettering(rng, height):
    """Chrome or dark lettering on a body panel (model names, engine badges), no plate behind it."""
    h = max(int(height), 5)
    text = _word(rng)
    w = max(int(h * len(text) * rng.uniform(0.55, 0.9)), h)
    m = _text_mask(rng, w, h, text)
    if rng.random() < 0.7:
        rgb = _chrome(rng, h, w)
    else:
        rgb = np.full((h, w, 3), float(rng.integers(0, 60)), np.float32)
    out = Image.new("RGBA", (w + 2, h + 2), (0, 0, 0, 0))
    if rng.random() < 0.6:  # shadow under the raised letters
        sh = np.zeros((h, w, 4), np.uint8)
        sh[..., 3] = (m * 0.6).astype(np.uint8)
        out.alpha_composite(Image.fromarray(sh, "RGBA"), (2, 2))
    out.alpha_composite(_rgba(rgb, m), (0, 0))
    return out


def emblem(rng, size):
    """A maker's emblem of about `size` pixels wide: oval with script, ringed monogram, rings,
    a bow tie or a shield, in chrome or enamel."""
    w = max(int(size), 8)
    kind = rng.integers(5)
    h = max(int(w * (rng.uniform(0.35, 0.6) if kind in (0, 2, 3) else rng.uniform(0.8, 1.0))), 5)
    mask = Image.new("L", (w, h), 0)
    md = ImageDraw.Draw(mask)
    rgb = _chrome(rng, h, w)
    if kind == 0:  # enamel oval with a word
        md.ellipse([0, 0, w - 1, h - 1], fill=255)
        inner = np.array([rng.integers(0, 60), rng.integers(0, 80), rng.integers(60, 200)], np.float32)
        if rng.random() < 0.4:
            inner = np.full(3, float(rng.integers(0, 60)))
        e = Image.new("L", (w, h), 0)
        b = max(1, int(h * 0.1))
        ImageDraw.Draw(e).ellipse([b, b, w - 1 - b, h - 1 - b], fill=255)
        e = np.asarray(e) > 0
        rgb[e] = inner
        t = _text_mask(rng, int(w * 0.8), int(h * 0.6), _word(rng).title())
        x0, y0 = int(w * 0.1), int(h * 0.2)
        reg = rgb[y0:y0 + t.shape[0], x0:x0 + t.shape[1]]
        a = (t[:reg.shape[0], :reg.shape[1]] / 255.0)[..., None]
        rgb[y0:y0 + t.shape[0], x0:x0 + t.shape[1]] = reg * (1 - a) + 240 * a
    elif kind == 1:  # ringed monogram
        md.ellipse([0, 0, w - 1, h - 1], fill=255)
        d = ImageDraw.Draw(m2 := Image.new("L", (w, h), 0))
        b = max(1, int(w * 0.12))
        d.ellipse([b, b, w - 1 - b, h - 1 - b], fill=255)
        inner = np.asarray(m2) > 0
        rgb[inner] = rgb[inner] * 0.3 + np.array([rng.integers(0, 90), rng.integers(0, 90), rng.integers(0, 200)]) * 0.7
        lw = max(1, int(w * 0.08))
        for _ in range(int(rng.integers(1, 4))):  # strokes of the monogram
            p = [(rng.uniform(0.2, 0.8) * w, rng.uniform(0.2, 0.8) * h) for _ in range(3)]
            d2 = Image.new("L", (w, h), 0)
            ImageDraw.Draw(d2).line(p, fill=255, width=lw)
            rgb[np.asarray(d2) > 0] = rng.integers(180, 256)
    elif kind == 2:  # interlocked rings
        n = int(rng.integers(2, 5))
        r = w / (n + 1)
        for i in range(n):
            cx = r * (i + 1)
            md.ellipse([cx - r, h / 2 - min(r, h / 2), cx + r, h / 2 + min(r, h / 2) - 1], outline=255,
                       width=max(1, int(r * 0.2)))
    elif kind == 3:  # bow tie
        md.polygon([(0, h * 0.25), (w * 0.35, h * 0.25), (w * 0.4, 0), (w * 0.6, 0), (w * 0.65, h * 0.25),
                    (w, h * 0.25), (w * 0.9, h * 0.75), (w * 0.65, h * 0.75), (w * 0.6, h), (w * 0.4, h),
                    (w * 0.35, h * 0.75), (w * 0.1, h * 0.75)], fill=255)
        if rng.random() < 0.6:
            rgb[:] = rgb * 0.3 + np.array([220, 180, 40]) * 0.7
    else:  # shield or lozenge
        if rng.random() < 0.5:
            md.polygon([(0, 0), (w, 0), (w, h * 0.6), (w / 2, h), (0, h * 0.6)], fill=255)
        else:
            md.polygon([(w / 2, 0), (w, h / 2), (w / 2, h), (0, h / 2)], fill=255)
    return _rgba(rgb, mask).filter(ImageFilter.GaussianBlur(rng.uniform(0, 0.6)))


def grille(rng, w, h):
    """A grille: slats, honeycomb or mesh, dark with lit edges."""
    w, h = max(int(w), 4), max(int(h), 4)
    base = float(rng.integers(5, 50))
    rgb = np.full((h, w, 3), base, np.float32)
    kind = rng.integers(3)
    yy, xx = np.mgrid[0:h, 0:w]
    step = max(3.0, h * rng.uniform(0.08, 0.25))
    lit = float(rng.integers(90, 230))
    if kind == 0:
        rgb[(yy % step) < step * 0.3] = lit
    elif kind == 1:
        row = (yy // step).astype(int)
        cell = ((xx + (row % 2) * step / 2) % step < step * 0.25) | ((yy % step) < step * 0.25)
        rgb[cell] = lit * 0.7
    else:
        rgb[((xx % step) < step * 0.2) | ((yy % step) < step * 0.2)] = lit * 0.6
    mask = Image.new("L", (w, h), 0)
    ImageDraw.Draw(mask).rounded_rectangle([0, 0, w - 1, h - 1], radius=int(min(w, h) * rng.uniform(0, 0.4)),
                                           fill=255)
    rgb *= np.linspace(1.1, 0.7, h)[:, None, None]
    return _rgba(rgb, mask)


def rear_glass(img, rng, box, body):
    """Details of a rear window inside box (x0, y0, x1, y1) of a vehicle image: the roof edge or
    a spoiler along the top, often with a third brake light, head restraints behind the glass
    and a wiper. `body` is the paint colour."""
    x0, y0, x1, y1 = box
    w, h = x1 - x0, y1 - y0
    if w < 4 or h < 4:
        return
    d = ImageDraw.Draw(img)
    if rng.random() < 0.6:  # head restraints
        n = int(rng.integers(1, 4))
        c = int(rng.integers(10, 80))
        for k in range(n):
            cx = x0 + w * (k + 1) / (n + 1) + w * rng.uniform(-0.04, 0.04)
            hw, top = w * rng.uniform(0.05, 0.09), y0 + h * rng.uniform(0.35, 0.6)
            d.rounded_rectangle([cx - hw, top, cx + hw, top + h * rng.uniform(0.25, 0.4)], radius=hw * 0.6,
                                fill=(c, c, c, 255))
    if rng.random() < 0.7:  # roof edge or spoiler, in paint colour
        sh = h * rng.uniform(0.08, 0.22)
        d.rectangle([x0 - w * 0.04, y0, x1 + w * 0.04, y0 + sh], fill=tuple(int(v) for v in body) + (255,))
        if rng.random() < 0.7:  # third brake light: a red strip or a row of dots
            lw, ly = w * rng.uniform(0.12, 0.6), y0 + sh * rng.uniform(0.25, 0.5)
            red = (int(rng.integers(150, 255)), int(rng.integers(0, 40)), int(rng.integers(0, 40)), 255)
            lx = x0 + w / 2 - lw / 2
            if rng.random() < 0.5:
                d.rectangle([lx, ly, lx + lw, ly + max(1.0, sh * 0.3)], fill=red)
            else:
                r = max(0.5, sh * 0.15)
                for x in np.linspace(lx, lx + lw, int(rng.integers(5, 16))):
                    d.ellipse([x - r, ly - r, x + r, ly + r], fill=red)
    if rng.random() < 0.4:  # wiper resting on the glass
        px, py = x0 + w * rng.uniform(0.4, 0.6), y1 - h * 0.06
        a, ln = rng.uniform(0.05, 0.5) * (1 if rng.random() < 0.5 else -1), w * rng.uniform(0.25, 0.45)
        d.line([(px, py), (px + ln * np.cos(a), py - ln * abs(np.sin(a)))], fill=(12, 12, 12, 255),
               width=max(1, int(h * 0.04)))


def glints(img, rng, box):
    """A cluster of small bright streaks inside box, as lights reflected in scratched, wet or
    curved paint."""
    x0, y0, x1, y1 = box
    s = (x1 - x0) * rng.uniform(0.04, 0.2)
    cx, cy = rng.uniform(x0, x1), rng.uniform(y0, y1)
    m = Image.new("L", img.size, 0)
    d = ImageDraw.Draw(m)
    for _ in range(int(rng.integers(3, 16))):
        px, py = cx + rng.normal(0, s), cy + rng.normal(0, s * 0.4)
        a, ln = rng.uniform(-0.5, 0.5), s * rng.uniform(0.1, 0.7)
        d.line([(px, py), (px + ln * np.cos(a), py + ln * np.sin(a))], fill=int(rng.integers(140, 256)),
               width=max(1, int(s * rng.uniform(0.03, 0.12))))
    light_over(img, m, max(0.4, s * 0.02), 245)


def light_over(img, mask, blur, value):
    """Lays light of grey `value` over the vehicle's own pixels of img, shaped by the "L" mask
    softened by a blur of `blur` pixels."""
    m = np.minimum(np.asarray(mask.filter(ImageFilter.GaussianBlur(blur))), np.asarray(img.getchannel("A")))
    img.alpha_composite(Image.fromarray(np.dstack([np.full(m.shape + (3,), value, np.uint8), m]), "RGBA"))


def part(rng, scale):
    """A random part about `scale` pixels wide, for a scene's clutter."""
    k = rng.random()
    if k < 0.45:
        return lamp(rng, scale, scale * rng.uniform(0.25, 0.7))
    if k < 0.7:
        return emblem(rng, scale * 0.6)
    if k < 0.9:
        return lettering(rng, scale * rng.uniform(0.1, 0.25))
    return grille(rng, scale, scale * rng.uniform(0.2, 0.5))
