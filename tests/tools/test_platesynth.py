"""The plate generator draws what its labels say."""
from __future__ import annotations

import contextlib
import os
import re
import sys

import numpy as np
import pytest
from PIL import Image, ImageDraw

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from platesynth import carparts, charset as cs, fonts, plates, scenes  # noqa: E402

try:
    FACE = fonts.available("latin")[0]
except RuntimeError:  # pragma: no cover - the set-up installs the fonts
    pytest.skip("no plate fonts installed", allow_module_level=True)


def _draw(groups, **kw):
    img = Image.new("RGBA", (400, 100), (255, 255, 255, 255))
    plates.draw_text(img, groups, (10, 10, 390, 90), FACE, (0, 0, 0), np.random.default_rng(0), **kw)
    return np.asarray(img.convert("L")) < 128


@pytest.mark.parametrize("text, alike, drawn", [
    ("1701", {"1": "I", "0": "O"}, "I7OI"),
    ("AB0O", {"O": "0"}, "AB00"),
    ("8B", {"8": "B"}, "BB"),
])
def test_look_alike_map_draws_the_other_glyph(text, alike, drawn):
    assert (_draw([text], alike=alike) == _draw([drawn])).all()


def test_look_alike_maps_only_pair_known_look_alikes():
    pairs = {("1", "I"), ("0", "O"), ("0", "D"), ("0", "Q"), ("8", "B"), ("2", "Z"), ("5", "S"), ("6", "G")}
    # letters borrow a digit's shape only where that shape names one letter
    pairs |= {("I", "1"), ("O", "0"), ("B", "8"), ("Z", "2"), ("S", "5"), ("G", "6")}
    rng = np.random.default_rng(3)
    maps = [plates._alike(rng, p=1.0, square=0.0) for _ in range(200)]
    assert all(m is None or set(m.items()) <= pairs for m in maps)
    assert any(m and "1" in m for m in maps) and any(m and "O" in m for m in maps)
    assert plates._alike(rng, p=0.0, square=0.0) is None


def test_plain_glyphs_keep_only_rings_and_end_with_their_block():
    rng = np.random.default_rng(4)
    with plates.plain_glyphs():
        maps = [plates._alike(rng, p=1.0, square=1.0) for _ in range(50)]
        assert plates._alike(rng, p=1.0, square=0.0) is None
    assert all(all(v[0] == "ring" for v in m.values()) for m in maps)
    assert any(isinstance(v, str) for v in plates._alike(rng, p=1.0, square=0.0).values())


@pytest.mark.parametrize("letters, keys", [(True, {"0", "O"}), (False, {"0"})])
def test_square_maps_draw_only_o_and_zero_as_rings(letters, keys):
    rng = np.random.default_rng(5)
    maps = [plates._square(rng, p=1.0, letters=letters) for _ in range(50)]
    assert all(set(m) == keys and all(v[0] == "ring" for v in m.values()) for m in maps)
    assert plates._square(rng, p=0.0) is None


def test_ring_has_the_height_of_the_face_o_and_straight_sides():
    o = fonts.glyph(FACE, "O")
    r = fonts.ring(FACE, 0.1, 1.0)
    assert r.shape[0] == o.shape[0]
    ink = r > 127
    # a straight side: the left edge column is inked over most of the height (an oval O is not)
    assert ink[:, :2].any(axis=1).mean() > 0.7
    assert not ink[r.shape[0] // 2, r.shape[1] // 2]  # hollow
    drawn = _draw(["O0"], alike={"O": ("ring", 0.1, 1.0), "0": ("ring", 0.1, 1.0)})
    assert (drawn != _draw(["O0"])).any()


def test_dash_inside_a_group_stays_a_short_dash():
    ink = _draw(["1-ABC"])
    first_cols = np.nonzero(ink.any(axis=0))[0]
    # the dash is the ink right of the "1": it must be a thin bar, not a full-height block
    col = ink[:, first_cols[0]:].any(axis=0)
    gaps = np.nonzero(~col)[0]
    dash_start = gaps[0] + np.nonzero(col[gaps[0]:])[0][0]
    dash_rows = np.nonzero(ink[:, first_cols[0] + dash_start])[0]
    assert 0 < len(dash_rows) < 0.2 * 80


@pytest.mark.parametrize("make", [
    lambda rng, s: carparts.lamp(rng, s, s * 0.4, rear=False),
    lambda rng, s: carparts.lamp(rng, s, s * 0.4, rear=True),
    lambda rng, s: carparts.emblem(rng, s),
    lambda rng, s: carparts.lettering(rng, s * 0.2),
    lambda rng, s: carparts.grille(rng, s, s * 0.3),
    lambda rng, s: carparts.part(rng, s),
], ids=["headlamp", "tail-lamp", "emblem", "lettering", "grille", "any"])
@pytest.mark.parametrize("size", [1, 6, 40, 300])
def test_vehicle_parts_are_drawn_at_any_scale(make, size):
    # scenes ask for parts from a few pixels (distant cars) to a third of the frame
    rng = np.random.default_rng(size)
    for _ in range(5):
        img = make(rng, size)
        alpha = np.asarray(img)[..., 3]
        assert img.mode == "RGBA" and alpha.any()
        assert img.size[1] <= max(2 * size, 12)


def test_scene_labels_no_plate_hidden_by_another():
    # a small plate inside a large one has a small IoU but is fully covered
    rng = np.random.default_rng(3)
    for _ in range(12):
        _, boxes, _ = scenes.scene(rng, size=160, plates_max=8, stretch=False, min_plates=8)
        for i, a in enumerate(boxes):
            for b in boxes[i + 1:]:
                ix = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
                iy = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
                smaller = min((a[2] - a[0]) * (a[3] - a[1]), (b[2] - b[0]) * (b[3] - b[1]))
                assert ix * iy <= 0.05 * smaller


@pytest.mark.parametrize("pw", [8, 40, 200])
def test_vehicles_are_drawn_around_the_plate_at_any_scale(pw):
    rng = np.random.default_rng(pw)
    for _ in range(20):  # enough draws to pass through the rear-window and paint details
        car, (cx, cy) = scenes._vehicle(rng, pw)
        assert 0 < cx < car.size[0] and 0 < cy < car.size[1]
        assert car.size[0] > pw and np.asarray(car)[..., 3].any()


def test_north_american_serials_take_every_length_without_a_favourite():
    # readers trained on one length insert a character into shorter plates
    rng = np.random.default_rng(11)
    texts = [("".join(g), fixed) for g, fixed in (plates._na_text(rng) for _ in range(2000))]
    counts = {n: sum(len(t) == n for t, _ in texts) for n in range(4, 9)}
    assert set(len(t) for t, _ in texts) == set(counts)
    assert min(counts.values()) > 0.1 * len(texts) and max(counts.values()) < 0.3 * len(texts)
    # vanity plates leave out I, O and Q: nothing but the shape would tell them from 1 and 0
    assert not any(set(t) & set("IOQ") for t, fixed in texts if not fixed)


@pytest.mark.parametrize("seed", range(6))
def test_seal_between_groups_stays_in_its_gap(seed):
    img = Image.new("RGBA", (120, 100), (255, 255, 255, 255))
    plates.seal(ImageDraw.Draw(img), (40, 10, 80, 90), np.random.default_rng(seed), (0, 0, 0, 255))
    changed = (np.asarray(img.convert("RGB")) != 255).any(axis=2)
    ys, xs = np.nonzero(changed)
    assert len(xs) and xs.min() >= 40 and xs.max() <= 80 and ys.min() >= 10 and ys.max() <= 90


def test_seal_adds_no_character_to_the_label():
    # the seal is drawn between the groups; the plate still reads as its groups alone
    plain, sealed = _draw(["AB", "123"], gap=0.7), _draw(["AB", "123"], gap=0.7, sep="seal")
    cols = np.nonzero(plain.any(axis=0))[0]
    assert (plain[:, :cols[0] + 1] == sealed[:, :cols[0] + 1]).all()
    assert (sealed & ~plain).any()


def test_south_asian_plates_follow_their_formats_on_one_and_two_lines():
    # Indian registrations run to ten characters and Pakistani ones stack letters over digits:
    # both are what readers trained on shorter one-line plates get wrong
    india = re.compile(r"^[A-Z]{2}\d{1,2}[A-HJ-NP-Z]{0,3}\d{1,4}$")
    pakistan = re.compile(r"^[A-Z]{2,3}\d{1,4}$")
    rng = np.random.default_rng(5)
    seen = [plates.render_plate(rng, "south_asia") for _ in range(120)]
    for img, text, fam, lines in seen:
        assert fam == "south_asia" and lines in (1, 2)
        assert india.match(text) or pakistan.match(text), text
        assert img.mode == "RGBA" and img.size[0] > img.size[1]
    assert {len(t) for _, t, _, _ in seen} >= {6, 9, 10}
    assert {lines for *_, lines in seen} == {1, 2}


def test_korean_plates_cover_the_one_and_two_line_formats_with_and_without_region():
    # one-line plates read as digits, use syllable, digits; the region comes first wherever it is
    # drawn (stacked at the left of a one-line commercial plate, or on the top line of a short one)
    regions = "|".join(cs.KOREAN_PROVINCES)
    plain = re.compile(r"^\d{2,3}[가-힣]\d{4}$")
    with_region = re.compile(rf"^({regions})\d{{2}}[가-힣]\d{{4}}$")
    rng = np.random.default_rng(11)
    seen = [plates.render_plate(rng, "korea") for _ in range(200)]
    kinds = set()
    for img, text, fam, lines in seen:
        assert fam == "korea" and img.mode == "RGBA"
        assert plain.match(text) or with_region.match(text), text
        kinds.add((lines, bool(with_region.match(text))))
    assert kinds == {(1, False), (1, True), (2, True)}


def test_korean_service_plates_read_in_the_korean_region_and_only_when_asked():
    military = re.compile(rf"^\d{{2,3}}[{cs.KOREAN_MILITARY}]\d{{4}}$")
    diplomatic = re.compile(rf"^({'|'.join(cs.KOREAN_DIPLOMATIC)})\d{{6}}$")
    korea = {cs.VOCAB[i] for i in cs.national_mappings()["korea"]}
    rng = np.random.default_rng(12)
    kinds = set()
    for _ in range(60):
        img, text, fam, lines = plates.render_plate(rng, "korea_service")
        assert fam == "korea" and lines == 1 and img.mode == "RGBA"
        assert military.match(text) or diplomatic.match(text), text
        assert set(text) <= korea, text
        kinds.add(bool(military.match(text)))
    assert kinds == {True, False}
    # the default mix never draws them, so earlier shards stay as they were drawn
    assert "korea_service" not in plates.WEIGHTS


def test_more_formats_add_mixed_serials_and_black_argentine_plates_only_when_asked():
    mixed = re.compile(r"^([A-Z]\d\d[A-Z]{3}|[A-Z]{3}[A-Z]\d\d|[A-Z]{2}\d\d\d[A-Z]|\d[A-Z]{2}\d{4})$")

    def draw(more):
        rng = np.random.default_rng(13)
        with plates.more_formats() if more else contextlib.nullcontext():
            # serials only: a vanity plate may mix letters and digits anywhere
            na = ["".join(g) for g, fixed in (plates._na_text(rng) for _ in range(1500)) if fixed]
            generic = [plates.render_plate(rng, "generic")[1] for _ in range(200)]
        return na, generic

    na, generic = draw(False)
    # without the switch no group mixes letters and digits (ABC D12 cannot come out of LLL+DDD)
    assert not any(re.match(r"^[A-Z]\d\d[A-Z]{3}$", t) for t in na)
    na, generic = draw(True)
    assert sum(bool(mixed.match(t)) for t in na) > 30
    assert sum(bool(re.match(r"^[A-Z]{3}\d{3}$", t)) for t in generic) > 10
    img, text, lines = plates._render_argentina_1995(np.random.default_rng(1))
    assert re.match(r"^[A-Z]{3}\d{3}$", text) and lines == 1
    # white characters on a black plate
    a = np.asarray(img.convert("L"))
    assert np.median(a) < 60 and a.max() > 180


def test_vanity_words_spell_words_with_every_letter_only_when_asked():
    def vanity(words):
        rng = np.random.default_rng(29)
        with plates.vanity_words() if words else contextlib.nullcontext():
            return ["".join(g) for g, fixed in (plates._na_text(rng) for _ in range(3000)) if not fixed]

    free = vanity(False)
    # without the switch a vanity plate never holds I, O or Q: the reader would learn that a round
    # glyph among letters is a zero
    assert free and not any(set(t) & set("IOQ") for t in free)
    words = vanity(True)
    assert len(words) > 300
    assert sum("O" in t for t in words) > 50 and sum("I" in t for t in words) > 30
    # letters, with at most one run of digits (a digit word inside, or a number at an end)
    assert all(re.fullmatch(r"[A-Z]*\d{0,2}[A-Z]*", t) and 4 <= len(t) <= 8 for t in words)
    assert sum(t.isalpha() for t in words) > len(words) // 3
    assert all(c in cs.VOCAB for t in words for c in t)


def test_us_layouts_label_only_the_serial_and_change_nothing_unless_asked():
    def draw(us, n=60):
        rng = np.random.default_rng(41)
        with plates.us_layouts() if us else contextlib.nullcontext():
            return [plates._render_na(rng) for _ in range(n)]

    def same(a, b):
        return all(ta == tb and np.array_equal(np.asarray(ia), np.asarray(ib)) for (ia, ta, _), (ib, tb, _) in zip(a, b))

    plain = draw(False)
    # the earlier shards draw as they did: the switch is off by default and leaves no trace
    with plates.us_layouts():
        pass
    assert same(plain, draw(False))
    us = draw(True, n=300)
    assert not same(plain, us)
    # state names, slogans and the small stacked characters are decoration, never part of the label
    assert all(re.fullmatch(r"[A-Z0-9]{4,8}", t) and lines == 1 for _, t, lines in us)
