"""The two networks (PyTorch), their losses and their ONNX export wrappers.

Detector: a small centre-point network. A MobileNet-like backbone with a light feature
pyramid predicts, on a stride-4 grid, a plate-centre heat map, the sub-cell centre offset and
the log box size. The exported graph turns that into rows cx, cy, w, h, score (fractions of the
input); a cell's score is its heat where the cell is a local 3×3 maximum and 0 elsewhere, so
each plate yields one strong row. Overlapping rows are left to the engine's suppression.

Recogniser: a depthwise-separable CNN encoder over the N × 3 × 48 × 160 crop, flattened to a
sequence of feature positions, and a parallel decoder of T position queries (self-attention
among the queries, cross-attention to the features). Query t predicts the t-th character, the
step after the last character predicts the end token 3. No repeat collapse is involved, so
"AA11" reads as four steps.
"""
from __future__ import annotations

import math

import torch
import torch.nn as nn
import torch.nn.functional as F


def cbr(cin, cout, k=3, s=1, g=1):
    return nn.Sequential(nn.Conv2d(cin, cout, k, s, k // 2, groups=g, bias=False),
                         nn.BatchNorm2d(cout), nn.ReLU(inplace=True))


class IR(nn.Module):
    """Inverted residual block (expand 1×1, depthwise 3×3, project 1×1)."""

    def __init__(self, cin, cout, s=1, t=3):
        super().__init__()
        mid = cin * t
        self.use_res = s == 1 and cin == cout
        self.body = nn.Sequential(
            cbr(cin, mid, 1), cbr(mid, mid, 3, s, g=mid),
            nn.Conv2d(mid, cout, 1, bias=False), nn.BatchNorm2d(cout))

    def forward(self, x):
        y = self.body(x)
        return x + y if self.use_res else y


class DWS(nn.Module):
    """Depthwise-separable conv with a stride given per axis."""

    def __init__(self, cin, cout, s=1):
        super().__init__()
        self.dw = cbr(cin, cin, 3, s, g=cin)
        self.pw = cbr(cin, cout, 1)
        self.res = s == 1 and cin == cout

    def forward(self, x):
        y = self.pw(self.dw(x))
        return x + y if self.res else y


# ---------------------------------------------------------------- detector

class Detector(nn.Module):
    """`context`: a stride-64 stage over the stride-32 features, added back into the pyramid's top.
    Without it a centre cell sees about 170 px of the input (most of its gradient), so a plate
    wider than that, common at 640 in close-up photos, is never seen whole. Its last layer starts
    at zero, so a network grown from one without it computes the same at first.

    `expand`: the expansion of the inverted residual blocks from stride 8 on (those at stride 4
    keep 3, where every channel costs four times as much); `extra`: that many more blocks at
    strides 16 and 32 each. Both add capacity where the network decides what a plate is, and
    `grow_detector` adds them to a trained network without changing what it computes."""

    def __init__(self, context=False, expand=3, extra=0):
        super().__init__()
        t = expand
        self.stem = cbr(3, 16, 3, 2)                                   # /2
        self.s4 = nn.Sequential(IR(16, 24, 2), IR(24, 24))             # /4
        self.s8 = nn.Sequential(IR(24, 40, 2, t), IR(40, 40, 1, t))    # /8
        self.s16 = nn.Sequential(IR(40, 64, 2, t), *(IR(64, 64, 1, t) for _ in range(2 + extra)))  # /16
        self.s32 = nn.Sequential(IR(64, 96, 2, t), *(IR(96, 96, 1, t) for _ in range(2 + extra)))  # /32
        self.l32 = cbr(96, 64, 1)
        self.l16 = cbr(64, 64, 1)
        self.m16 = DWS(64, 48)
        self.l8 = cbr(40, 48, 1)
        self.m8 = DWS(48, 32)
        self.l4 = cbr(24, 32, 1)
        self.m4 = DWS(32, 32)
        self.head = nn.Sequential(cbr(32, 32, 3), nn.Conv2d(32, 5, 1))
        nn.init.constant_(self.head[1].bias, 0.0)
        with torch.no_grad():
            self.head[1].bias[0] = -4.0
        self.context = context
        self.expand, self.extra = expand, extra
        if context:
            self.s64 = nn.Sequential(IR(96, 96, 2, t), IR(96, 96, 1, t), IR(96, 96, 1, t))  # /64
            self.l64 = nn.Conv2d(96, 64, 1)  # plain, so it can start at zero and still learn
            nn.init.zeros_(self.l64.weight)
            nn.init.zeros_(self.l64.bias)

    def forward(self, x):
        x = self.stem(x)
        c4 = self.s4(x)
        c8 = self.s8(c4)
        c16 = self.s16(c8)
        c32 = self.s32(c16)
        p = self.l32(c32)
        if self.context:
            p = p + F.interpolate(self.l64(self.s64(c32)), scale_factor=2.0, mode="nearest")
        p = self.m16(F.interpolate(p, scale_factor=2.0, mode="nearest") + self.l16(c16))
        p = self.m8(F.interpolate(p, scale_factor=2.0, mode="nearest") + self.l8(c8))
        p = self.m4(F.interpolate(p, scale_factor=2.0, mode="nearest") + self.l4(c4))
        return self.head(p)  # N × 5 × S/4 × S/4: heat logit, off x, off y, log w, log h


# names of the context stage's parameters in a state dict
CONTEXT_PREFIXES = ("s64.", "l64.")


def detector_shape(state):
    """(context, expand, extra) of a detector's state dict."""
    context = any(k.startswith(CONTEXT_PREFIXES) for k in state)
    expand = state["s8.0.body.0.0.weight"].shape[0] // state["s8.0.body.0.0.weight"].shape[1]
    blocks = {int(k.split(".")[1]) for k in state if k.startswith("s16.")}
    return context, expand, len(blocks) - 3


def load_detector(state, grow_context=False):
    """A detector with the weights of a checkpoint's state dict; the context stage is there when
    the weights hold it, or added (computing the same at first) with `grow_context`."""
    has, expand, extra = detector_shape(state)
    net = Detector(context=has or grow_context, expand=expand, extra=extra)
    missing, unexpected = net.load_state_dict(state, strict=not grow_context or has)
    if unexpected or any(not k.startswith(CONTEXT_PREFIXES) for k in missing):
        raise ValueError(f"not a detector checkpoint: missing {missing}, unexpected {unexpected}")
    return net


def _grow_block(old, new):
    """Copies an inverted residual block into a wider one (more expansion channels): the new
    channels' weights into the projection start at zero, so the block computes the same."""
    o, n = old.body, new.body
    mid = o[0][0].weight.shape[0]
    with torch.no_grad():
        for src, dst in ((o[0], n[0]), (o[1], n[1])):  # expand 1x1 and depthwise 3x3, each conv + BN
            dst[0].weight[:mid] = src[0].weight
            bn_s, bn_d = src[1], dst[1]
            for name in ("weight", "bias", "running_mean", "running_var"):
                getattr(bn_d, name)[:mid] = getattr(bn_s, name)
            bn_d.num_batches_tracked.copy_(bn_s.num_batches_tracked)
        n[2].weight.zero_()
        n[2].weight[:, :mid] = o[2].weight
        n[3].load_state_dict(o[3].state_dict())


def grow_detector(net, expand, extra):
    """A detector with `expand` and `extra` (see `Detector`) that computes what `net` computes:
    wider blocks start with the new channels shut, and the added blocks (residual) with their
    last batch norm at zero, so each adds nothing until training opens it."""
    if expand < net.expand or extra < net.extra:
        raise ValueError("a detector grows, it does not shrink")
    big = Detector(context=net.context, expand=expand, extra=extra)
    own = dict(big.named_children())
    for name, child in net.named_children():
        if not isinstance(child, nn.Sequential) or not any(isinstance(b, IR) for b in child):
            own[name].load_state_dict(child.state_dict())
            continue
        target = own[name]
        for i, block in enumerate(child):
            if isinstance(block, IR) and block.body[0][0].weight.shape != target[i].body[0][0].weight.shape:
                _grow_block(block, target[i])
            else:
                target[i].load_state_dict(block.state_dict())
        with torch.no_grad():
            for block in list(target)[len(child):]:
                nn.init.zeros_(block.body[3].weight)
                nn.init.zeros_(block.body[3].bias)
    return big


def cell_boxes(o, gx, gy):
    """Centre and size of the box every grid cell predicts, in cells: the network's offsets and
    log sizes (channels 1 to 4) with the cells' column and row indices gx, gy."""
    return (gx + torch.sigmoid(o[:, 1]), gy + torch.sigmoid(o[:, 2]),
            torch.exp(torch.clamp(o[:, 3], -6.0, 6.0)), torch.exp(torch.clamp(o[:, 4], -6.0, 6.0)))


class DetectorExport(nn.Module):
    """Rows cx, cy, w, h, score (fractions of the input) for every grid cell.

    With `fine_shift` the network runs twice: on the input as it is (the fine rows, whose logit
    also gets `fine_shift`) and on the input averaged over 2 × 2 pixels (the coarse rows, which
    see a large plate whole, as the half-size network does). The rows of both follow one
    another; the engine's non-maximum suppression merges the boxes they share.

    With `canvas` ({"view", "fx", "fy", "shift"}, optionally "height") the network also runs on
    the input shrunk to fx × fy of a grey view × height field (a square without "height") and
    centred in it: a photo that one plate fills,
    stretched to the square input, then shows a plate of a plate's proportions with room
    around it, as in the scenes the network learnt. Its rows (logit shift `shift` on top of
    `score_shift`) are mapped back to fractions of the input and follow the others."""

    GREY = 0.5

    def __init__(self, net, size, score_shift=0.0, fine_shift=None, canvas=None):
        super().__init__()
        self.net = net
        # added to the heat-map logit before the sigmoid (tools/calibrate_detector.py)
        self.score_shift = float(score_shift)
        self.fine_shift = None if fine_shift is None else float(fine_shift)
        self.size = int(size)
        grids = [("", size // 4, size // 4), ("_coarse", size // 8, size // 8)]
        self.canvas = None
        if canvas is not None:
            view = int(canvas["view"])
            height = int(canvas.get("height") or view)
            cw = max(1, min(view, round(float(canvas["fx"]) * view)))
            ch = max(1, min(height, round(float(canvas["fy"]) * height)))
            # pixels of the view: the shrunk input's size and its top-left corner
            self.canvas = dict(view=view, height=height, w=cw, h=ch, left=(view - cw) // 2, top=(height - ch) // 2,
                               shift=float(canvas["shift"]), drop_inner=canvas.get("drop_inner"))
            grids.append(("_canvas", height // 4, view // 4))
        for name, gh, gw in grids:
            ys, xs = torch.meshgrid(torch.arange(gh, dtype=torch.float32), torch.arange(gw, dtype=torch.float32),
                                    indexing="ij")
            self.register_buffer("gx" + name, xs[None])
            self.register_buffer("gy" + name, ys[None])

    def _rows(self, x, shift, gx, gy):
        return self._rows_of(self.net(x), shift, gx, gy)

    @staticmethod
    def _rows_of(o, shift, gx, gy):
        heat = torch.sigmoid(o[:, 0] + shift)
        peak = F.max_pool2d(heat[:, None], 3, 1, 1)[:, 0]
        score = heat * (heat >= peak).to(heat.dtype)
        gh, gw = float(gx.shape[-2]), float(gx.shape[-1])
        cx, cy, w, h = cell_boxes(o, gx, gy)
        rows = torch.stack([cx / gw, cy / gh, w / gw, h / gh, score], dim=-1)  # N × gh × gw × 5
        return rows.reshape(rows.shape[0], -1, 5)

    def canvas_image(self, x):
        """The input shrunk into the grey view: whole-pixel averaging first, so that the
        bilinear step that follows shrinks by less than two and drops no detail unseen."""
        c = self.canvas
        kx, ky = max(1, self.size // c["w"]), max(1, self.size // c["h"])
        if kx > 1 or ky > 1:
            x = F.avg_pool2d(x, (ky, kx))
        if tuple(x.shape[-2:]) != (c["h"], c["w"]):
            x = F.interpolate(x, size=(c["h"], c["w"]), mode="bilinear", align_corners=False)
        pad = (c["left"], c["view"] - c["w"] - c["left"], c["top"], c["height"] - c["h"] - c["top"])
        return F.pad(x, pad, value=self.GREY)

    def _canvas_rows(self, o):
        """The canvas rows from the network's output on `canvas_image`."""
        c = self.canvas
        r = self._rows_of(o, self.score_shift + c["shift"], self.gx_canvas, self.gy_canvas)
        v, vh = float(c["view"]), float(c["height"])
        kx, ky = v / c["w"], vh / c["h"]
        ox, oy = c["left"] / v, c["top"] / vh
        cx, cy = (r[..., 0] - ox) * kx, (r[..., 1] - oy) * ky
        # a box centred on the grey is no plate of the photo; centres stay fractions of the input
        on = ((cx >= 0) & (cx <= 1) & (cy >= 0) & (cy <= 1)).to(r.dtype)
        return torch.stack([cx.clamp(0, 1), cy.clamp(0, 1), r[..., 2] * kx, r[..., 3] * ky, r[..., 4] * on], dim=-1)

    @staticmethod
    def _corners(r):
        cx, cy, w, h = r[..., 0], r[..., 1], r[..., 2], r[..., 3]
        return cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2

    def _drop_inner(self, rows, big):
        """Zeroes the score of every row whose box lies mostly (`INNER`) inside one of the best
        few boxes of `big` that the engine keeps, at least `min_width` of the input wide, and
        covers at most `ratio` of its area: a part of a plate that fills the photo, boxed whole
        by another view, which would otherwise stay beside it as a second box (their overlap is
        under the suppression's).

        Only the `FEW` best rows are looked at and their scores written back: the peak
        suppression leaves a score on local maxima alone, and far fewer of them come near any
        threshold the engine is given, so the rows beyond keep scores it drops anyway."""
        d = self.canvas["drop_inner"]
        top, idx = big[..., 4].topk(min(self.TOP, big.shape[1]), dim=1)
        bb = torch.gather(big, 1, idx[..., None].expand(-1, -1, 5))
        score, ridx = rows[..., 4].topk(min(self.FEW, rows.shape[1]), dim=1)
        few = torch.gather(rows, 1, ridx[..., None].expand(-1, -1, 5))
        rx1, ry1, rx2, ry2 = (v[:, :, None] for v in self._corners(few))
        bx1, by1, bx2, by2 = (v[:, None, :] for v in self._corners(bb))
        inter = (torch.minimum(rx2, bx2) - torch.maximum(rx1, bx1)).clamp(min=0) * \
            (torch.minimum(ry2, by2) - torch.maximum(ry1, by1)).clamp(min=0)
        area = (few[..., 2] * few[..., 3])[:, :, None]
        inside = (inter >= self.INNER * area) & (area <= d["ratio"] * (bb[..., 2] * bb[..., 3])[:, None, :]) & \
            ((top >= d["floor"]) & (bb[..., 2] >= d.get("min_width", 0.0)))[:, None, :]
        keep = (~inside.any(-1)).to(rows.dtype)
        scores = rows[..., 4].scatter(1, ridx, score * keep)
        return torch.cat([rows[..., :4], scores[..., None]], dim=-1)

    # the boxes of the other views looked at, the share of a row's box inside one of them, and
    # the best rows of the other views that may give way
    TOP, INNER, FEW = 8, 0.8, 1024

    def forward(self, x):
        # the view at the network's own size (the input, or its half-size reading beside the
        # full-size one) and the canvas go through the network as one batch of two when they
        # are the same size: one run of each operator on twice the work, which spreads over
        # threads better than two runs of small ones
        if self.fine_shift is None:
            own, gx, gy, rows = x, self.gx, self.gy, []
        else:
            own, gx, gy = F.avg_pool2d(x, 2), self.gx_coarse, self.gy_coarse
            rows = [self._rows(x, self.score_shift + self.fine_shift, self.gx, self.gy)]
        if self.canvas is None:
            rows.append(self._rows(own, self.score_shift, gx, gy))
        else:
            image = self.canvas_image(x)
            if tuple(image.shape[-2:]) == tuple(own.shape[-2:]):
                o_own, o_canvas = self.net(torch.cat([own, image], dim=0)).chunk(2, dim=0)
            else:
                o_own, o_canvas = self.net(own), self.net(image)
            rows.append(self._rows_of(o_own, self.score_shift, gx, gy))
            rows.append(self._canvas_rows(o_canvas))
            if self.canvas["drop_inner"]:
                # the other views' rows as one block, in their order
                rows = [self._drop_inner(torch.cat(rows[:-1], dim=1), rows[-1]), rows[-1]]
        return rows[0] if len(rows) == 1 else torch.cat(rows, dim=1)


def gaussian_targets(boxes_list, size, device="cpu"):
    """Heat map, offsets, log sizes and a mask on the stride-4 grid for a batch of box lists."""
    g = size // 4
    n = len(boxes_list)
    heat = torch.zeros(n, g, g)
    reg = torch.zeros(n, 4, g, g)
    mask = torch.zeros(n, g, g)
    ys = torch.arange(g, dtype=torch.float32)[:, None]
    xs = torch.arange(g, dtype=torch.float32)[None, :]
    for i, boxes in enumerate(boxes_list):
        for b in boxes:
            x1, y1, x2, y2 = [float(v) / 4.0 for v in b]
            bw, bh = x2 - x1, y2 - y1
            if bw <= 0.2 or bh <= 0.1:
                continue
            cx, cy = (x1 + x2) / 2, (y1 + y2) / 2
            ix, iy = min(g - 1, int(cx)), min(g - 1, int(cy))
            sx, sy = max(0.6, bw / 6.0), max(0.6, bh / 6.0)
            gmap = torch.exp(-((xs - cx + 0.5) ** 2) / (2 * sx * sx) - ((ys - cy + 0.5) ** 2) / (2 * sy * sy))
            heat[i] = torch.maximum(heat[i], gmap)
            heat[i, iy, ix] = 1.0
            reg[i, :, iy, ix] = torch.tensor([cx - ix, cy - iy, math.log(bw), math.log(bh)])
            mask[i, iy, ix] = 1.0
    return heat.to(device), reg.to(device), mask.to(device)


def unboxed_small(out, heat, max_w):
    """Cells of an image whose labels are incomplete where the network sees a plate narrower
    than max_w grid cells away from every labelled one: likely a plate nobody boxed (a parked or
    distant car), so neither plate nor background can be taught there. N × g × g bool."""
    with torch.no_grad():
        p = torch.sigmoid(out[:, 0])
        w = torch.exp(out[:, 3].clamp(-6.0, 6.0))
        return (p > 0.1) & (w < max_w) & (heat < 0.05)


def detector_loss(out, heat, reg, mask, neg_weight=None, stray_weight=0.0, stray_floor=0.1,
                  known=None, known_weight=0.0):
    """Focal heat-map loss with offset and size losses at the centres; `neg_weight` (N × g × g)
    scales the background term per cell (0 leaves a cell out).

    `stray_weight` adds a plain (not focal) background term for the cells away from every plate
    that still score above `stray_floor`: the focal term lets a lamp or a badge keep a score of
    0.3 almost for free, and each such peak is a stray box at the default threshold.

    `known` (N × g × g, 1 or 0) marks cells of regions known not to be plates (strays of real
    scenes): they are background even where `neg_weight` leaves cells out, and `known_weight`
    adds a plain background term over them, away from every plate."""
    p = torch.sigmoid(out[:, 0]).clamp(1e-4, 1 - 1e-4)
    pos = heat.eq(1).float()
    neg = 1 - pos
    if neg_weight is not None:
        neg = neg * neg_weight
    if known is not None:
        known = known * heat.lt(0.01).float()
        neg = torch.maximum(neg, known)
    pos_loss = -(torch.log(p) * (1 - p) ** 2 * pos).sum()
    neg_loss = -(torch.log(1 - p) * p ** 2 * (1 - heat) ** 4 * neg).sum()
    npos = pos.sum().clamp(min=1)
    hl = (pos_loss + neg_loss) / npos
    if stray_weight > 0:
        hard = neg * heat.lt(0.01).float() * p.detach().gt(stray_floor).float()
        hl = hl + stray_weight * (-(torch.log(1 - p) * hard).sum() / npos)
    if known is not None and known_weight > 0:
        hl = hl + known_weight * (-(torch.log(1 - p) * known).sum() / npos)
    m = mask[:, None]
    off = torch.sigmoid(out[:, 1:3])
    tgt_off = reg[:, 0:2].clamp(0.0, 1.0)
    ol = (F.l1_loss(off, tgt_off, reduction="none") * m).sum() / npos
    sl = (F.l1_loss(out[:, 3:5], reg[:, 2:4], reduction="none") * m).sum() / npos
    return hl + ol + sl, (hl.item(), ol.item(), sl.item())


def box_teacher_loss(out, ref, boxes_list, ref_shift=0.0, floor=0.25, min_iou=0.6):
    """Pulls the boxes of `out` towards those of another detector's output `ref` (same input),
    at the cells where that one scores `floor` or more and its box overlaps a labelled plate by
    `min_iou` or more: where it is sure and right, so its boxes on the plates it reads well are
    kept and its misses are not taught. Offsets compare as fractions of a cell, sizes as logs;
    the mean over those cells (0 when there are none)."""
    g = out.shape[-1]
    with torch.no_grad():
        ys, xs = torch.meshgrid(torch.arange(g, dtype=torch.float32), torch.arange(g, dtype=torch.float32),
                                indexing="ij")
        cx, cy, w, h = cell_boxes(ref, xs, ys)
        x1, y1, x2, y2 = cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2
        best = torch.zeros_like(cx)
        for i, boxes in enumerate(boxes_list):
            for b in boxes:
                bx1, by1, bx2, by2 = [float(v) / 4.0 for v in b]
                iw = (x2[i].clamp(max=bx2) - x1[i].clamp(min=bx1)).clamp(min=0)
                ih = (y2[i].clamp(max=by2) - y1[i].clamp(min=by1)).clamp(min=0)
                inter = iw * ih
                iou = inter / (w[i] * h[i] + (bx2 - bx1) * (by2 - by1) - inter).clamp(min=1e-6)
                best[i] = torch.maximum(best[i], iou)
        keep = ((best >= min_iou) & (torch.sigmoid(ref[:, 0] + ref_shift) >= floor)).float()
    n = keep.sum()
    if n < 1:
        return out.sum() * 0.0
    d = (torch.sigmoid(out[:, 1:3]) - torch.sigmoid(ref[:, 1:3])).abs().sum(1) + (out[:, 3:5] - ref[:, 3:5]).abs().sum(1)
    return (d * keep).sum() / n


# ---------------------------------------------------------------- recogniser

class Recognizer(nn.Module):
    def __init__(self, num_classes, steps=16, d=144, heads=4):
        super().__init__()
        self.steps = steps
        self.enc = nn.Sequential(
            cbr(3, 24, 3, 2),                      # 24 × 80
            cbr(24, 32, 3, 1),
            DWS(32, 64, (2, 2)),                   # 12 × 40
            DWS(64, 64), DWS(64, 96),
            DWS(96, 128, (2, 1)),                  # 6 × 40
            DWS(128, 128), DWS(128, d), DWS(d, d),
        )
        self.pos = nn.Parameter(torch.zeros(1, 6 * 40, d))
        nn.init.trunc_normal_(self.pos, std=0.02)
        self.queries = nn.Parameter(torch.zeros(1, steps, d))
        nn.init.trunc_normal_(self.queries, std=0.02)
        self.dec = nn.TransformerDecoder(
            nn.TransformerDecoderLayer(d, heads, dim_feedforward=d * 2, dropout=0.0, batch_first=True,
                                       norm_first=True),
            num_layers=2)
        self.norm = nn.LayerNorm(d)
        self.cls = nn.Linear(d, num_classes)

    def features(self, x):
        """The last features, one vector per step (N × T × d): what the class rows apply to."""
        f = self.enc(x)                            # N × d × 6 × 40
        f = f.flatten(2).transpose(1, 2) + self.pos
        q = self.queries.expand(x.shape[0], -1, -1)
        return self.norm(self.dec(q, f))

    def forward(self, x):
        return self.cls(self.features(x))          # N × T × C


class RecognizerEnsemble(nn.Module):
    """Readers run on the same crop: the mean of their log-probabilities (each reader's logits
    divided by its own temperature first), divided by `temperature`. The output has the shape
    and meaning of one reader's logits: its softmax gives each step's probabilities, and the
    most likely class of a step is the one the readers agree on best."""

    def __init__(self, members, member_temperatures, temperature=1.0):
        super().__init__()
        self.members = nn.ModuleList(members)
        self.register_buffer("member_t", torch.tensor([float(t) for t in member_temperatures]))
        self.temperature = float(temperature)

    def forward(self, x):
        logp = [F.log_softmax(m(x) / self.member_t[i], dim=-1) for i, m in enumerate(self.members)]
        return torch.stack(logp).mean(0) / self.temperature


class CutMargin(nn.Module):
    """A reader whose input gets `pad` columns of margin back on the left and on the right (the
    edge columns repeated), then is resized to `size` again: a tight cut, whose first and last
    characters touch its edges, then looks like the cuts with margins the reader learnt."""

    def __init__(self, net, pad, size=(48, 160)):
        super().__init__()
        self.net, self.pad, self.size = net, int(pad), tuple(size)

    def forward(self, x):
        x = F.pad(x, (self.pad, self.pad, 0, 0), mode="replicate")
        return self.net(F.interpolate(x, size=self.size, mode="bilinear", align_corners=False))


# bias of the class rows an older reader gets for characters added to the vocabulary after it was
# trained: far enough below any trained row that it never wins and takes no share of a step
UNSEEN_CLASS_BIAS = -30.0


def fit_classes(model_state, num_classes):
    """A reader's weights (a state dict) with `num_classes` class rows. A reader trained before
    the vocabulary grew at its end gets the missing rows as rows that never win (weight 0, bias
    UNSEEN_CLASS_BIAS), so it reads as before; a reader with more rows than that is refused."""
    w, b = model_state["cls.weight"], model_state["cls.bias"]
    have = w.shape[0]
    if have == num_classes:
        return model_state
    if have > num_classes:
        raise ValueError(f"reader has {have} classes, the vocabulary {num_classes}")
    out = dict(model_state)
    out["cls.weight"] = torch.cat([w, w.new_zeros(num_classes - have, w.shape[1])])
    out["cls.bias"] = torch.cat([b, b.new_full((num_classes - have,), UNSEEN_CLASS_BIAS)])
    return out


def load_recognizer(state, num_classes, steps=16, size=(48, 160)):
    """The reader of a checkpoint, its temperature folded in: one network, or the readers of
    an ensemble checkpoint (`members`, each with its own `model` and `logit_temperature`);
    with `input_pad` (columns of margin given back to the input), behind a `CutMargin` of that
    many columns."""
    net = _load_reader(state, num_classes, steps)
    pad = int(state.get("input_pad", 0))
    return CutMargin(net, pad, size).eval() if pad else net


def _load_reader(state, num_classes, steps):
    def one(st):
        net = Recognizer(num_classes, steps=steps)
        net.load_state_dict(fit_classes(st["model"], num_classes))
        return net.eval()

    t = float(state.get("logit_temperature", 1.0))
    if "members" in state:
        ms = state["members"]
        return RecognizerEnsemble([one(m) for m in ms], [m.get("logit_temperature", 1.0) for m in ms], t).eval()
    net = one(state)
    if t != 1.0:
        with torch.no_grad():
            net.cls.weight.div_(t)
            net.cls.bias.div_(t)
    return net


def count_macs(model, x):
    """Multiply-accumulates of convolutions, linear layers and attention products."""
    total = [0]

    def conv_hook(m, i, o):
        total[0] += o.numel() // o.shape[0] * (m.in_channels // m.groups) * m.kernel_size[0] * m.kernel_size[1]

    def lin_hook(m, i, o):
        total[0] += o.numel() // o.shape[0] * m.in_features

    def mha_hook(m, i, o):
        q, k = i[0], i[1]
        d = q.shape[-1]
        lq, lk = q.shape[1], k.shape[1]
        total[0] += (lq * d * d + 2 * lk * d * d + 2 * lq * lk * d + lq * d * d)

    hs = []
    for m in model.modules():
        if isinstance(m, nn.Conv2d):
            hs.append(m.register_forward_hook(conv_hook))
        elif isinstance(m, nn.Linear) and not isinstance(m, nn.modules.linear.NonDynamicallyQuantizableLinear):
            hs.append(m.register_forward_hook(lin_hook))
        elif isinstance(m, nn.MultiheadAttention):
            hs.append(m.register_forward_hook(mha_hook))
    with torch.no_grad():
        model.eval()
        model(x)
    for h in hs:
        h.remove()
    return total[0] / x.shape[0]
