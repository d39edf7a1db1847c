"""A detector grown wider and deeper computes what it computed before, learns through its new
parts, and loads back as the network it is."""
from __future__ import annotations

import os
import sys

import pytest

torch = pytest.importorskip("torch")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import nets  # noqa: E402


def _trained_like(net):
    """Batch-norm statistics and weights away from their fresh values, as after training."""
    g = torch.Generator().manual_seed(0)
    with torch.no_grad():
        for m in net.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                m.running_mean.copy_(torch.randn(m.num_features, generator=g) * 0.1)
                m.running_var.copy_(torch.rand(m.num_features, generator=g) + 0.5)
                m.bias.copy_(torch.randn(m.num_features, generator=g) * 0.1)
        if getattr(net, "context", False):
            torch.nn.init.normal_(net.l64.weight, std=0.05)
    return net.eval()


@pytest.mark.parametrize("context, start, grown", [
    (False, (3, 0), (6, 2)),
    (True, (3, 0), (6, 2)),
    (True, (3, 0), (3, 1)),   # deeper only
    (True, (6, 2), (6, 2)),   # nothing to grow
])
def test_grown_detector_computes_the_same(context, start, grown):
    torch.manual_seed(1)
    small = _trained_like(nets.Detector(context=context, expand=start[0], extra=start[1]))
    big = nets.grow_detector(small, *grown).eval()
    x = torch.rand(2, 3, 64, 64)
    with torch.no_grad():
        assert torch.allclose(small(x), big(x), atol=1e-5)
    assert nets.detector_shape(big.state_dict()) == (context, *grown)
    # a checkpoint of the grown network loads back as that network
    again = nets.load_detector(big.state_dict()).eval()
    with torch.no_grad():
        assert torch.equal(again(x), big(x))


def test_new_parts_of_a_grown_detector_learn():
    torch.manual_seed(2)
    big = nets.grow_detector(nets.Detector(context=True), 6, 2).train()
    big(torch.rand(2, 3, 64, 64)).square().sum().backward()
    widened = big.s8[0].body[2].weight.grad        # projection of a widened block
    added = big.s32[-1].body[3].weight.grad         # last batch norm of an added block
    assert widened[:, 24 * 3:].abs().sum() > 0
    assert added.abs().sum() > 0


def test_a_detector_does_not_shrink():
    with pytest.raises(ValueError):
        nets.grow_detector(nets.Detector(expand=6), 3, 0)
