"""Composes rendered plates into photographs-like scenes and recogniser crops.

Scenes: procedural street backgrounds (asphalt, sky, walls, foliage, road markings, curbs),
vehicles drawn as bodies with bumpers, shaded lamps, grilles, emblems, chrome lettering and
windows, plates mounted on them under a perspective warp, plate-like text, signs and loose
vehicle parts as hard negatives, then camera effects (blur,
noise, low light, glare, shadows, JPEG). Boxes are the axis-aligned bounds of the warped plate.

Crops: one plate on a bumper-like surround, cut out with a box jittered the way a detector's
box varies, at a random capture resolution.
"""
from __future__ import annotations

import io

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageEnhance

from . import fonts
from .plates import draw_text, frame_text, render_plate
from . import charset as cs
from . import carparts


# ---------------------------------------------------------------- geometry

def _homography(src, dst):
    A = []
    for (x, y), (u, v) in zip(src, dst):
        A.append([x, y, 1, 0, 0, 0, -u * x, -u * y])
        A.append([0, 0, 0, x, y, 1, -v * x, -v * y])
    b = np.array(dst, dtype=np.float64).reshape(8)
    h = np.linalg.solve(np.array(A, dtype=np.float64), b)
    return np.append(h, 1).reshape(3, 3)


def warp_plate(plate, rng, out_w, strength=1.0):
    """Warps the RGBA plate to width about out_w; returns (image, quad corners in its frame)."""
    w, h = plate.size
    s = out_w / w
    yaw = rng.normal(0, 0.18) * strength     # horizontal foreshortening
    pitch = rng.normal(0, 0.12) * strength
    roll = rng.normal(0, 0.06) * strength
    shear = rng.normal(0, 0.06) * strength
    pw, ph = w * s, h * s * rng.uniform(0.85, 1.15)
    pts = np.array([[-pw / 2, -ph / 2], [pw / 2, -ph / 2], [pw / 2, ph / 2], [-pw / 2, ph / 2]])
    pts[:, 0] += shear * pts[:, 1]
    # perspective: one side shorter
    k = np.clip(yaw, -0.5, 0.5)
    pts[[1, 2], 1] *= (1 - k)
    pts[[0, 3], 1] *= (1 + k)
    pts[:, 0] *= np.cos(k * 1.2)
    kp = np.clip(pitch, -0.4, 0.4)
    pts[[0, 1], 0] *= (1 - kp)
    pts[[2, 3], 0] *= (1 + kp)
    c, sn = np.cos(roll), np.sin(roll)
    pts = pts @ np.array([[c, sn], [-sn, c]])
    pts -= pts.min(axis=0)
    ow, oh = int(np.ceil(pts[:, 0].max())) + 2, int(np.ceil(pts[:, 1].max())) + 2
    src = [(0, 0), (w, 0), (w, h), (0, h)]
    H = _homography([tuple(p) for p in pts], src)  # output → input
    coeffs = (H / H[2, 2]).flatten()[:8]
    out = plate.transform((max(ow, 2), max(oh, 2)), Image.PERSPECTIVE, tuple(coeffs), Image.BILINEAR)
    return out, pts


# ---------------------------------------------------------------- backgrounds

def _noise(rng, h, w, scale, amp):
    sh, sw = max(1, h // scale), max(1, w // scale)
    n = rng.normal(0, 1, (sh, sw)).astype(np.float32)
    n = np.asarray(Image.fromarray(n).resize((w, h), Image.BICUBIC))
    return n * amp


def background(rng, w, h, kind=None):
    kind = rng.integers(6) if kind is None else kind
    a = np.zeros((h, w, 3), np.float32)
    if kind in (0, 1):  # street: sky/buildings on top, asphalt below
        hz = int(h * rng.uniform(0.0, 0.6))
        sky = np.array(rng.integers(120, 250, 3), np.float32)
        a[:hz] = sky * np.linspace(0.8, 1.05, max(hz, 1))[:, None, None]
        road = float(rng.integers(50, 140))
        a[hz:] = road + rng.normal(0, rng.uniform(3, 15), (h - hz, w, 1))
        a[hz:] += _noise(rng, h - hz, w, 8, 10)[..., None]
    elif kind == 2:  # wall/building texture
        base = np.array(rng.integers(40, 230, 3), np.float32)
        a[:] = base
        a += _noise(rng, h, w, int(rng.integers(2, 30)), 25)[..., None]
    elif kind == 3:  # foliage / parking hedge
        a[:] = np.array([rng.integers(20, 80), rng.integers(60, 140), rng.integers(20, 70)], np.float32)
        a += _noise(rng, h, w, 3, 30)[..., None] * np.array([0.6, 1.0, 0.5])
    elif kind == 4:  # gradient
        c1 = np.array(rng.integers(0, 256, 3), np.float32)
        c2 = np.array(rng.integers(0, 256, 3), np.float32)
        t = np.linspace(0, 1, h)[:, None, None]
        a[:] = c1 * (1 - t) + c2 * t
    else:  # dark night
        a[:] = rng.integers(5, 40)
        a += _noise(rng, h, w, 20, 10)[..., None]
    img = Image.fromarray(np.clip(a, 0, 255).astype(np.uint8))
    d = ImageDraw.Draw(img)
    for _ in range(int(rng.integers(0, 12))):  # blocks: buildings, windows, poles, curbs
        x0, y0 = rng.integers(0, w), rng.integers(0, h)
        x1, y1 = x0 + rng.integers(4, max(5, w // 2)), y0 + rng.integers(2, max(3, h // 2))
        c = tuple(int(v) for v in rng.integers(0, 256, 3))
        if rng.random() < 0.5:
            d.rectangle([x0, y0, x1, y1], fill=c)
        else:
            d.line([x0, y0, x1, y1], fill=c, width=int(rng.integers(1, 8)))
    return img


def _road_marks(img, rng):
    d = ImageDraw.Draw(img)
    w, h = img.size
    for _ in range(int(rng.integers(0, 5))):
        c = (240, 240, 235) if rng.random() < 0.7 else (230, 190, 40)
        y = rng.uniform(0.5, 1.0) * h
        x = rng.uniform(0, w)
        dx, dy = rng.uniform(10, w / 3), rng.uniform(2, h / 30)
        sk = rng.uniform(-0.5, 0.5) * dx
        d.polygon([(x, y), (x + dx, y + sk * 0.1), (x + dx, y + dy + sk * 0.1), (x, y + dy)], fill=c)


def _random_text(rng):
    n = int(rng.integers(2, 9))
    pool = cs.LATIN + cs.DIGITS
    return "".join(pool[i] for i in rng.integers(len(pool), size=n))


_WORDS = ["STOP", "PARKING", "TAXI", "EXIT", "SALE", "OPEN", "POLICE", "BUS", "HOTEL", "PIZZA",
          "AUTO", "CAFE", "BANK", "RENT", "SERVICE", "ONE WAY", "NO PARKING", "24H", "SHOP",
          "MOTORS", "SPEED 50", "GARAGE", "DIESEL", "WASH", "CITY", "TOYOTA", "FORD", "KIA"]


def _sign(rng, scale):
    """A plate-like hard negative: sign, sticker, badge or text panel."""
    kind = rng.integers(4)
    if kind == 0:
        text = _WORDS[rng.integers(len(_WORDS))]
    elif kind == 1:
        text = _random_text(rng) + " " + _WORDS[rng.integers(len(_WORDS))]
    elif kind == 2:
        text = "".join(cs.HANGUL_USE[i] for i in rng.integers(len(cs.HANGUL_USE), size=int(rng.integers(2, 5))))
    else:
        text = _WORDS[rng.integers(len(_WORDS))].lower() + ".com"
    grp = "hangul" if kind == 2 else "decor"
    face = fonts.pick(rng, grp, text)
    w = int(max(12, scale * rng.uniform(0.6, 2.5)))
    h = int(max(6, w / rng.uniform(1.2, 6)))
    bg = tuple(int(v) for v in rng.integers(0, 256, 3))
    fg = tuple(int(v) for v in rng.integers(0, 256, 3))
    img = Image.new("RGBA", (w, h), bg + (255,))
    th = h * rng.uniform(0.4, 0.8)
    draw_text(img, [text], (w * 0.05, (h - th) / 2, w * 0.95, (h + th) / 2), face, fg, rng, spacing=0.05)
    return img


_DECALS = ["BABY ON BOARD", "PLUMBING", "ELECTRICAL", "DELIVERY", "HEATING", "SECURITY", "DRIVING SCHOOL",
           "EXPRESS", "CLEANING", "BUILDERS", "4X4", "TURBO", "SPORT", "HYBRID", "TAXI", "AMBULANCE"]


def _decal(rng, scale):
    """Lettering straight on the paint or glass, without a panel: company names, phone numbers
    and web addresses on vans, stickers in rear windows. Digits among them make these the hardest
    text a detector must leave."""
    kind = rng.integers(3)
    if kind == 0:
        text = _DECALS[rng.integers(len(_DECALS))]
    elif kind == 1:
        text = " ".join("".join(cs.DIGITS[i] for i in rng.integers(10, size=int(rng.integers(3, 5))))
                        for _ in range(int(rng.integers(2, 4))))
    else:
        text = _WORDS[rng.integers(len(_WORDS))].lower().replace(" ", "") + [".com", ".de", ".co.uk"][rng.integers(3)]
    face = fonts.pick(rng, "decor", text)
    h = int(max(6, scale * rng.uniform(0.15, 0.45)))
    w = int(max(12, h * len(text) * rng.uniform(0.5, 0.8)))
    img = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    fg = tuple(int(v) for v in rng.integers(0, 256, 3))
    draw_text(img, [text], (0, 0, w, h), face, fg, rng, spacing=0.05)
    return img


def _vehicle(rng, pw):
    """A vehicle front/rear around a plate of width pw; returns (RGBA image, plate centre)."""
    W = int(pw * rng.uniform(3.2, 5.5))
    H = int(W * rng.uniform(0.55, 0.9))
    img = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    body = np.array(rng.integers(0, 256, 3)) if rng.random() < 0.6 else np.full(3, rng.integers(10, 250))
    bc = tuple(int(v) for v in body)
    d.rounded_rectangle([0, int(H * 0.25), W - 1, H - 1], radius=int(H * 0.12), fill=bc + (255,))
    # window / windscreen
    wc = tuple(int(v) for v in rng.integers(10, 90, 3))
    d.polygon([(W * 0.12, H * 0.27), (W * 0.88, H * 0.27), (W * 0.8, 0), (W * 0.2, 0)], fill=wc + (255,))
    if rng.random() < 0.6:  # reflection on glass
        d.polygon([(W * 0.3, H * 0.25), (W * 0.45, H * 0.25), (W * 0.55, H * 0.02), (W * 0.42, H * 0.02)],
                  fill=(200, 200, 210, 120))
    rear = rng.random() < 0.5
    plain = rng.random() < 0.25  # the older flat look
    if rear and not plain:
        carparts.rear_glass(img, rng, (W * 0.2, 0, W * 0.8, H * 0.26), body)
    # lights
    ly = H * rng.uniform(0.3, 0.5)
    lw, lh = W * rng.uniform(0.12, 0.3), H * rng.uniform(0.06, 0.18)
    if plain:
        lc = [(200, 20, 20), (240, 160, 30), (230, 230, 220)][rng.integers(3)]
        d.rectangle([W * 0.03, ly, W * 0.03 + lw, ly + lh], fill=lc + (255,))
        d.rectangle([W * 0.97 - lw, ly, W * 0.97, ly + lh], fill=lc + (255,))
    else:
        lp = carparts.lamp(rng, lw, lh, rear)
        img.alpha_composite(lp, (int(W * 0.03), int(ly)))
        img.alpha_composite(lp.transpose(Image.FLIP_LEFT_RIGHT), (int(W * 0.97 - lp.size[0]), int(ly)))
    # grille / bumper
    dark = tuple(int(v * 0.35) for v in body)
    by = H * rng.uniform(0.62, 0.75)
    d.rectangle([W * 0.02, by, W * 0.98, by + H * rng.uniform(0.12, 0.2)], fill=dark + (255,))
    if rng.random() < 0.5:
        gy = H * rng.uniform(0.4, 0.58)
        if plain:
            d.rectangle([W * 0.3, gy, W * 0.7, gy + H * 0.1], fill=(30, 30, 30, 255))
        else:
            g = carparts.grille(rng, W * rng.uniform(0.3, 0.6), H * rng.uniform(0.08, 0.2))
            img.alpha_composite(g, (int(W / 2 - g.size[0] / 2), int(gy)))
    if rng.random() < 0.7:  # maker's emblem above the plate: often plate-sized
        ex, ey = W * rng.uniform(0.45, 0.55), H * rng.uniform(0.3, 0.5)
        ew, eh = pw * rng.uniform(0.12, 0.35), pw * rng.uniform(0.08, 0.2)
        if plain:
            c = int(rng.integers(150, 255))
            d.ellipse([ex - ew, ey - eh, ex + ew, ey + eh], fill=(c, c, c, 255), outline=(60, 60, 60, 255),
                      width=max(1, int(eh * 0.15)))
        else:
            e = carparts.emblem(rng, 2 * ew)
            img.alpha_composite(e, (int(ex - e.size[0] / 2), int(ey - e.size[1] / 2)))
    if rng.random() < 0.5:  # third brake light and reflectors
        d.rectangle([W * 0.4, H * 0.26, W * 0.6, H * 0.29], fill=(190, 20, 20, 255))
        d.rectangle([W * 0.05, H * 0.78, W * 0.15, H * 0.81], fill=(200, 40, 30, 255))
        d.rectangle([W * 0.85, H * 0.78, W * 0.95, H * 0.81], fill=(200, 40, 30, 255))
    if rng.random() < 0.4:  # badge or dealer text on the body
        s = _sign(rng, pw * 0.5)
        img.alpha_composite(s, (int(W * rng.uniform(0.05, 0.6)), int(H * rng.uniform(0.3, 0.55))))
    if rng.random() < 0.3:  # lettering on the paint or the glass
        t = _decal(rng, pw)
        img.alpha_composite(t, (int(W * rng.uniform(0.0, 0.5)), int(H * rng.uniform(0.05, 0.6))))
    if not plain and rng.random() < 0.6:  # model and engine lettering on the boot lid or bumper
        for _ in range(int(rng.integers(1, 3))):
            t = carparts.lettering(rng, pw * rng.uniform(0.06, 0.16))
            img.alpha_composite(t, (int(W * rng.uniform(0.05, 0.75)), int(H * rng.uniform(0.3, 0.62))))
    if not plain and rng.random() < 0.5:  # reflection of the sky across the paint
        m = Image.new("L", (W, H), 0)
        y0 = H * rng.uniform(0.25, 0.6)
        ImageDraw.Draw(m).polygon([(0, y0), (W, y0 + H * rng.uniform(-0.1, 0.1)), (W, y0 + H * rng.uniform(0.05, 0.2)),
                                   (0, y0 + H * rng.uniform(0.05, 0.2))], fill=int(rng.integers(30, 110)))
        carparts.light_over(img, m, H * 0.03, 250)
    if not plain and rng.random() < 0.35:  # lights reflected in the paint
        carparts.glints(img, rng, (W * 0.05, H * 0.3, W * 0.95, H * 0.85))
    # wheels
    for x in (W * 0.15, W * 0.85):
        d.ellipse([x - W * 0.08, H * 0.85, x + W * 0.08, H * 1.1], fill=(15, 15, 15, 255))
    # shading
    arr = np.asarray(img).astype(np.float32)
    g = np.linspace(1.15, 0.75, H)[:, None] * (1 + 0.1 * np.sin(np.linspace(0, np.pi, W)))[None, :]
    arr[..., :3] *= g[..., None]
    img = Image.fromarray(np.clip(arr, 0, 255).astype(np.uint8), "RGBA")
    cx = W * rng.uniform(0.4, 0.6)
    cy = H * rng.uniform(0.6, 0.82)
    return img, (cx, cy)


# ---------------------------------------------------------------- camera effects

def camera(img, rng, strength=1.0):
    if rng.random() < 0.3 * strength:  # glare
        w, h = img.size
        a = np.asarray(img).astype(np.float32)
        cx, cy = rng.uniform(0, w), rng.uniform(0, h)
        r = rng.uniform(0.1, 0.6) * max(w, h)
        yy, xx = np.mgrid[0:h, 0:w]
        g = np.exp(-((xx - cx) ** 2 + (yy - cy) ** 2) / (2 * r * r)) * rng.uniform(60, 200)
        a += g[..., None]
        img = Image.fromarray(np.clip(a, 0, 255).astype(np.uint8))
    if rng.random() < 0.3 * strength:  # shadow band
        w, h = img.size
        m = Image.new("L", img.size, 0)
        x0 = rng.uniform(-w, w)
        ImageDraw.Draw(m).polygon([(x0, 0), (x0 + rng.uniform(0, w), 0), (x0 + rng.uniform(0, 2 * w), h), (x0, h)],
                                  fill=int(rng.integers(60, 160)))
        m = m.filter(ImageFilter.GaussianBlur(rng.uniform(1, 8)))
        dark = ImageEnhance.Brightness(img).enhance(0.3)
        img = Image.composite(dark, img, m)
    if rng.random() < 0.4 * strength:
        img = img.filter(ImageFilter.GaussianBlur(rng.uniform(0.3, 1.6) * strength))
    if rng.random() < 0.15 * strength:  # motion blur
        k = int(rng.integers(3, 8))
        kern = np.zeros((k, k)); kern[k // 2, :] = 1
        if k in (3, 5):
            img = img.filter(ImageFilter.Kernel((k, k), kern.flatten().tolist(), scale=k))
    a = np.asarray(img).astype(np.float32)
    if rng.random() < 0.35 * strength:  # low light
        a = 255 * (a / 255) ** rng.uniform(1.2, 2.5) * rng.uniform(0.3, 0.8)
    a = a * rng.uniform(0.7, 1.25) + rng.uniform(-30, 30)
    a *= rng.uniform(0.85, 1.15, 3)
    if rng.random() < 0.6:
        a += rng.normal(0, rng.uniform(1, 10) * strength, a.shape)
    img = Image.fromarray(np.clip(a, 0, 255).astype(np.uint8))
    if rng.random() < 0.6:
        buf = io.BytesIO()
        img.save(buf, "JPEG", quality=int(rng.integers(15, 95)))
        img = Image.open(io.BytesIO(buf.getvalue())).convert("RGB")
    return img


def _dirt(img, rng, max_alpha=110):
    """Dirt, mud and partial occlusion on an RGBA plate; each blot at most max_alpha opaque."""
    d = ImageDraw.Draw(img)
    w, h = img.size
    if rng.random() < 0.25:
        for _ in range(int(rng.integers(1, 6))):
            x, y = rng.uniform(0, w), rng.uniform(0, h)
            r = rng.uniform(0.02, 0.08) * w
            # the opacity drawn as always, then scaled: the random stream stays the same
            c = tuple(int(v) for v in rng.integers(60, 140, 3)) + (int(rng.integers(30, 110)) * max_alpha // 110,)
            d.ellipse([x - r, y - r * 0.6, x + r, y + r * 0.6], fill=c)
    return img


# ---------------------------------------------------------------- scenes for the detector

def _holder(img, quad, rng):
    """A plate holder or bumper recess around a plate: a frame a little larger than the plate,
    dark, chrome or body-coloured, which is not part of the plate's box."""
    c = quad.mean(0)
    sx, sy = rng.uniform(1.04, 1.22), rng.uniform(1.08, 1.6)
    dy = (sy - 1) * rng.uniform(-0.2, 0.5) * (quad[:, 1].max() - quad[:, 1].min())  # wider band below
    outer = (quad - c) * np.array([sx, sy]) + c + np.array([0, dy])
    kind = rng.random()
    if kind < 0.5:
        col = tuple(int(v) for v in rng.integers(5, 60, 3))
    elif kind < 0.75:
        g = int(rng.integers(140, 215)); col = (g, g, g)
    else:
        col = tuple(int(v) for v in rng.integers(0, 256, 3))
    d = ImageDraw.Draw(img)
    d.polygon([tuple(p) for p in outer], fill=col + (255,))
    if rng.random() < 0.3:  # a lighter rim
        rim = tuple(min(255, v + 60) for v in col) + (255,)
        d.line([tuple(p) for p in outer] + [tuple(outer[0])], fill=rim, width=max(1, int((outer[:, 0].max() - outer[:, 0].min()) * 0.01)))


def scene(rng, size=320, plates_max=3, family=None, stretch=True, min_plates=0, street=False):
    """A scene stretched to size × size, as the detector sees it.

    Returns (RGB image, boxes as N × 4 array of x1, y1, x2, y2 in pixels of the result, texts).
    With stretch False the image keeps its composed size (about size to 2 × size high, of a
    photo's aspect ratio) and the boxes are in its pixels. `family` fixes the plate family.
    With street True every plate sits on a vehicle in a street scene (for the demo image).
    """
    aspect = rng.choice([4 / 3, 16 / 9, 1.0, 3 / 2, 3 / 4, 1.25])
    Hc = int(size * rng.uniform(1.0, 2.0))
    Wc = int(Hc * aspect)
    img = background(rng, Wc, Hc, int(rng.integers(2)) if street else None).convert("RGBA")
    _road_marks(img, rng)
    for _ in range(int(rng.integers(0, 3 if street else 6))):  # hard negatives
        s = _sign(rng, Wc * np.exp(rng.uniform(np.log(0.03), np.log(0.3))))
        if rng.random() < 0.5:
            s, _ = warp_plate(s, rng, s.size[0], 0.7)
        _scatter(img, s, rng)
    for _ in range(int(rng.integers(0, 4 if street else 7))):  # loose vehicle parts: lamps, emblems, lettering
        _scatter(img, carparts.part(rng, Wc * np.exp(rng.uniform(np.log(0.04), np.log(0.4)))), rng)
    n = int(rng.integers(0, plates_max + 1)) if rng.random() < 0.9 else 0
    if n == 0 and rng.random() < 0.7:
        n = 1
    n = max(n, min_plates)
    boxes, texts = [], []
    # plate width as a fraction of the scene width, log-uniform from tiny to large
    for _ in range(n):
        frac = np.exp(rng.uniform(np.log(0.02), np.log(0.55)))
        pw = max(8, frac * Wc)
        plate, text, fam, lines = render_plate(rng, family)
        plate = _dirt(plate, rng)
        wp, q = warp_plate(plate, rng, pw)
        with_vehicle = (street or rng.random() < 0.8) and pw < Wc * 0.4
        px = rng.uniform(-wp.size[0] * 0.1, max(1.0, Wc - wp.size[0] * 0.9))
        py = rng.uniform(-wp.size[1] * 0.1, max(1.0, Hc - wp.size[1] * 0.9))
        if with_vehicle:  # the vehicle is drawn around the plate's place, never over earlier plates
            car, (cx, cy) = _vehicle(rng, pw)
            vx, vy = int(px + wp.size[0] / 2 - cx), int(py + wp.size[1] / 2 - cy)
            vr = [vx, vy, vx + car.size[0], vy + car.size[1]]
            if not any(_overlap(vr, b) > 0 for b in boxes):
                _paste(img, car, vx, vy)
        px, py = int(px), int(py)
        box = np.array([q[:, 0].min() + px, q[:, 1].min() + py, q[:, 0].max() + px, q[:, 1].max() + py])
        # skip plates that would cover an earlier one or lie under it, or are mostly outside
        cl = np.clip(box, [0, 0, 0, 0], [Wc, Hc, Wc, Hc])
        if (cl[2] - cl[0]) * (cl[3] - cl[1]) < 0.6 * (box[2] - box[0]) * (box[3] - box[1]):
            continue
        if any(_overlap(cl, b) > 0.05 for b in boxes):
            continue
        if rng.random() < 0.55:
            _holder(img, q + np.array([px, py]), rng)
        _paste(img, wp, px, py)
        if rng.random() < 0.08:  # partial occlusion by a pole or a person
            d = ImageDraw.Draw(img)
            ox = rng.uniform(cl[0], cl[2])
            ow = (cl[2] - cl[0]) * rng.uniform(0.05, 0.25)
            d.rectangle([ox, cl[1] - 5, ox + ow, cl[3] + 5], fill=tuple(int(v) for v in rng.integers(0, 256, 3)) + (255,))
        boxes.append(cl)
        texts.append(text)
    out = camera(img.convert("RGB"), rng)
    b = np.array(boxes, np.float32).reshape(-1, 4)
    if not stretch:
        return out, b, texts
    out = out.resize((size, size), Image.BILINEAR)
    b[:, [0, 2]] *= size / Wc
    b[:, [1, 3]] *= size / Hc
    return out, b, texts


def _scatter(dst, src, rng):
    """Composites src at a random place of dst, at most half outside it."""
    W, H = dst.size
    dst.alpha_composite(src, (int(rng.integers(-src.size[0] // 2, W)), int(rng.integers(-src.size[1] // 2, H))))


def _paste(dst, src, x, y):
    W, H = dst.size
    w, h = src.size
    x0, y0 = max(0, x), max(0, y)
    x1, y1 = min(W, x + w), min(H, y + h)
    if x1 <= x0 or y1 <= y0:
        return
    dst.alpha_composite(src.crop((x0 - x, y0 - y, x1 - x, y1 - y)), (x0, y0))


def _overlap(a, b):
    """Intersection of two boxes as a fraction of the smaller one (a small plate inside a large
    one is a full overlap, though their IoU is small)."""
    ix = max(0, min(a[2], b[2]) - max(a[0], b[0]))
    iy = max(0, min(a[3], b[3]) - max(a[1], b[1]))
    return ix * iy / max(min((a[2] - a[0]) * (a[3] - a[1]), (b[2] - b[0]) * (b[3] - b[1])), 1e-6)


# ---------------------------------------------------------------- crops for the recogniser

# what plate frames say above and below a plate: dealers, slogans, web addresses
_FRAME_WORDS = ["CITY MOTORS", "AUTO SALES", "TOYOTA OF DALLAS", "HONDA", "FORD", "MY OTHER CAR IS A BIKE",
                "PROUD GRANDPARENT", "UNIVERSITY ALUMNI", "WWW.AUTOHAUS.DE", "AUTOHAUS MUELLER", "CHEVROLET",
                "SUNSET NISSAN", "KIA MOTORS", "RENAULT", "VW ZENTRUM", "BMW", "MERCEDES BENZ", "NEW YORK",
                "FLORIDA", "123 MAIN ST", "DRIVE SAFE", "PEUGEOT", "HYUNDAI", "ARMY VETERAN"]

# a legible crop: dirt at most a quarter opaque, and a tight box cuts at most 2 % of the plate's
# width and 4 % of its height, so no character the label names is hidden or cut away
LEGIBLE_DIRT_ALPHA = 64
LEGIBLE_CUT = (0.02, 0.04)


def crop(rng, family=None, legible=False):
    """One plate crop as the pipeline cuts it from a detector box. With `legible`, every
    character of the label stays readable; without it, the crops are drawn as they always were.

    Returns (RGB image at its capture size, text, family, lines).
    """
    plate, text, fam, lines = render_plate(rng, family)
    plate = _dirt(plate, rng, LEGIBLE_DIRT_ALPHA if legible else 110)
    pw = int(rng.uniform(140, 260))
    wp, q = warp_plate(plate, rng, pw, strength=rng.uniform(0.3, 1.2))
    bw, bh = q[:, 0].max() - q[:, 0].min(), q[:, 1].max() - q[:, 1].min()
    Wc, Hc = int(wp.size[0] + bw * 1.2) + 8, int(wp.size[1] + bh * 1.6) + 8
    bgk = rng.random()
    if bgk < 0.5:
        base = tuple(int(v) for v in rng.integers(0, 256, 3))
        bgimg = Image.new("RGB", (Wc, Hc), base)
        a = np.asarray(bgimg).astype(np.float32) + _noise(rng, Hc, Wc, 6, 12)[..., None]
        bgimg = Image.fromarray(np.clip(a, 0, 255).astype(np.uint8))
    else:
        bgimg = background(rng, Wc, Hc)
    bg = bgimg.convert("RGBA")
    if rng.random() < 0.3:  # a frame around the plate, now and then with a dealer's text above and below
        d = ImageDraw.Draw(bg)
        ox, oy = (Wc - wp.size[0]) // 2, (Hc - wp.size[1]) // 2
        m = int(rng.integers(2, 10))
        c = tuple(int(v) for v in rng.integers(0, 80, 3))
        fx1, fy1 = ox + q[:, 0].min() - m, oy + q[:, 1].min() - m
        fx2, fy2 = ox + q[:, 0].max() + m, oy + q[:, 1].max() + m * 2
        if rng.random() < 0.5:
            ph = q[:, 1].max() - q[:, 1].min()
            top, bot = (int(ph * rng.uniform(0.08, 0.22)) for _ in range(2))
            fy1, fy2 = max(0, fy1 - top), min(Hc - 1, fy2 + bot)
            d.rectangle([fx1, fy1, fx2, fy2], fill=c + (255,))
            ink = tuple(int(v) for v in rng.integers(170, 256, 3))
            for y_a, y_b in ((fy1, fy1 + top + m), (fy2 - bot - 2 * m, fy2)):
                if rng.random() < 0.8 and y_b - y_a > 4:
                    frame_text(bg, _FRAME_WORDS[rng.integers(len(_FRAME_WORDS))],
                                      (fx1 + (fx2 - fx1) * 0.15, y_a + 1, fx2 - (fx2 - fx1) * 0.15, y_b - 1), rng, ink)
        else:
            d.rectangle([fx1, fy1, fx2, fy2], fill=c + (255,))
    ox, oy = (Wc - wp.size[0]) // 2, (Hc - wp.size[1]) // 2
    bg.alpha_composite(wp, (ox, oy))
    x1, y1 = q[:, 0].min() + ox, q[:, 1].min() + oy
    x2, y2 = q[:, 0].max() + ox, q[:, 1].max() + oy
    # detector-like box: mostly tight, sometimes loose or clipped
    w, h = x2 - x1, y2 - y1
    loose = rng.random() < 0.2
    lo, hi = (-0.05, 0.35) if loose else (-0.06, 0.1)
    lo_x, lo_y = (max(lo, -LEGIBLE_CUT[0]), max(lo, -LEGIBLE_CUT[1])) if legible else (lo, lo)
    x1 -= w * rng.uniform(lo_x, hi); x2 += w * rng.uniform(lo_x, hi)
    y1 -= h * rng.uniform(lo_y, hi * 1.5); y2 += h * rng.uniform(lo_y, hi * 1.5)
    x1, y1 = max(0, int(x1)), max(0, int(y1))
    x2, y2 = min(Wc, int(np.ceil(x2))), min(Hc, int(np.ceil(y2)))
    c = bg.convert("RGB").crop((x1, y1, x2, y2))
    c = camera(c, rng, strength=0.5)
    # capture resolution: from small to large, two-line plates need more rows to stay legible
    lo_h = 16 if lines == 1 else 30
    target_h = int(np.exp(rng.uniform(np.log(lo_h), np.log(100))))
    if target_h < c.size[1]:
        nw = max(8, int(c.size[0] * target_h / c.size[1]))
        c = c.resize((nw, target_h), Image.BILINEAR if rng.random() < 0.5 else Image.BOX)
        if rng.random() < 0.3:
            buf = io.BytesIO()
            c.save(buf, "JPEG", quality=int(rng.integers(20, 90)))
            c = Image.open(io.BytesIO(buf.getvalue())).convert("RGB")
    return c, text, fam, lines
