import numpy as np
import pytest

import closeup_giveway as cg

# rows: cx, cy, w, h, score as fractions of the input; a plate filling most of a 400 × 200 photo
SQUARE = (0.5, 0.5, 0.9, 0.8, 0.7)     # the grey square's box around the whole plate
CUT = (0.5, 0.5, 0.87, 0.72, 0.9)      # the half-size view's box, cut into its top and bottom (87 % of it)
ELSEWHERE = (0.1, 0.1, 0.1, 0.05, 0.5)  # a small box away from it


@pytest.mark.parametrize("ratio, views", [
    (0.8, ["half-size", "half-size"]),     # the cut box covers too much of the square's to give way, and wins
    (1.0, ["grey square", "half-size"]),   # it gives way; the box elsewhere stays
])
def test_a_cut_box_gives_way_to_the_square_from_the_chosen_ratio(ratio, views):
    rows = np.array([CUT, ELSEWHERE, SQUARE], np.float32)
    names = np.array(["half-size", "half-size", "grey square"])
    boxes, got = cg.kept_boxes(rows, names, ratio, 0.5, (200, 400))
    assert sorted(got) == sorted(views)
    whole = boxes[list(got).index(views[0])]
    expect = SQUARE if views[0] == "grey square" else CUT
    np.testing.assert_allclose(whole, [(expect[0] - expect[2] / 2) * 400, (expect[1] - expect[3] / 2) * 200,
                                       (expect[0] + expect[2] / 2) * 400, (expect[1] + expect[3] / 2) * 200], atol=1e-3)


def test_rows_are_named_by_their_place_in_the_graph():
    for size, counts in ((320, {"own size": 6400, "grey square": 6400}),
                         (640, {"full-size": 25600, "half-size": 6400, "grey square": 6400})):
        names = cg.view_names(sum(counts.values()), size)
        assert {n: int((names == n).sum()) for n in counts} == counts
        assert list(dict.fromkeys(names)) == list(counts)
