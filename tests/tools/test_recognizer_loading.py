"""A reader checkpoint loads with its temperature folded in, one network or several joined (the
joined readers' output is the mean of their tempered log-probabilities, so its softmax is what
the engine turns into characters and `ocr_conf`), behind the margin its checkpoint asks for."""
from __future__ import annotations

import os
import sys

import pytest

torch = pytest.importorskip("torch")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import nets  # noqa: E402

C, T = 12, 4


def _reader(seed):
    torch.manual_seed(seed)
    net = nets.Recognizer(C, steps=T).eval()
    with torch.no_grad():
        net.cls.weight.normal_(std=2.0)  # spread the logits, as after training
    return net


@pytest.mark.parametrize("members", [None, [1.75], [1.75, 1.0]])
def test_checkpoint_loads_as_the_reader_it_was(members):
    x = torch.rand(2, 3, 48, 160)
    if members is None:
        ref = _reader(1)
        got = nets.load_recognizer({"model": ref.state_dict(), "logit_temperature": 1.3}, C, steps=T)
        with torch.no_grad():
            assert torch.allclose(got(x), ref(x) / 1.3, atol=1e-5)
        return
    refs = [_reader(10 + i) for i in range(len(members))]
    state = {"members": [{"model": r.state_dict(), "logit_temperature": t} for r, t in zip(refs, members)],
             "logit_temperature": 1.2}
    got = nets.load_recognizer(state, C, steps=T)
    with torch.no_grad():
        out = got(x)
        want = torch.stack([torch.log_softmax(r(x) / t, -1) for r, t in zip(refs, members)]).mean(0) / 1.2
        assert torch.allclose(out, want, atol=1e-5)
        # the engine's softmax of the output at temperature 1: each step's probabilities sum to one
        assert torch.allclose(torch.softmax(out * 1.2, -1).sum(-1), torch.ones(2, T), atol=1e-5)


class _Seen(torch.nn.Module):
    """Returns what it was given."""

    def forward(self, x):
        return x


@pytest.mark.parametrize("pad", [0, 3])
def test_margin_pads_with_the_edge_columns_and_keeps_the_size(pad):
    x = torch.zeros(1, 3, 48, 160)
    x[..., :, 0] = 1.0                     # a bright left edge column
    x[..., :, 80] = 0.5                    # and a mark in the middle
    seen = nets.CutMargin(_Seen(), pad)(x)
    assert seen.shape == x.shape
    if pad == 0:
        assert torch.equal(seen, x)
        return
    # the bright edge is repeated into the margin: the first columns stay bright, and the
    # middle mark moves no more than a pixel
    assert torch.all(seen[..., :, :pad] > 0.9)
    middle = seen[0, 0, 0, 70:90]
    assert abs(70 + int(middle.argmax()) - 80) <= 1 and float(middle.max()) > 0.2


def test_checkpoint_with_a_margin_loads_behind_it():
    ref = _reader(3)
    got = nets.load_recognizer({"model": ref.state_dict(), "input_pad": 2}, C, steps=T)
    assert isinstance(got, nets.CutMargin) and got.pad == 2
    x = torch.rand(2, 3, 48, 160)
    with torch.no_grad():
        assert torch.allclose(got(x), ref(nets.CutMargin(_Seen(), 2)(x)), atol=1e-5)
