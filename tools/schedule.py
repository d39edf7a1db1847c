"""A one-cycle learning rate spread over a wall-clock budget instead of a step count.

Same curve as PyTorch's OneCycleLR (cosine rise from max/div to max over the warm-up fraction,
cosine fall to max/div/final_div), but the position on the curve is the fraction of the time
budget used so far. A run on a busy machine then still ends on time with a fully annealed
rate; it reports how many steps it made, and a later run can repeat it by step count.
"""
from __future__ import annotations

import math
import time


def _cos(start, end, pct):
    return end + (start - end) / 2.0 * (math.cos(math.pi * pct) + 1)


class TimedOneCycle:
    def __init__(self, opt, max_lr, minutes, warmup=0.05, div_factor=20.0, final_div_factor=200.0):
        self.opt = opt
        self.max_lr = max_lr
        self.initial = max_lr / div_factor
        self.final = self.initial / final_div_factor
        self.warmup = warmup
        self.budget = minutes * 60.0
        self.t0 = time.time()
        self._set(self.initial)

    def fraction(self):
        return min(1.0, (time.time() - self.t0) / self.budget)

    @property
    def finished(self):
        return self.fraction() >= 1.0

    def _set(self, lr):
        for g in self.opt.param_groups:  # a group may run at a multiple of the common rate
            g["lr"] = lr * g.get("lr_scale", 1.0)
        self.lr = lr

    def step(self):
        p = self.fraction()
        if p < self.warmup:
            self._set(_cos(self.initial, self.max_lr, p / self.warmup))
        else:
            self._set(_cos(self.max_lr, self.final, (p - self.warmup) / (1 - self.warmup)))

    def get_last_lr(self):
        return [self.lr]

    # a resumed run keeps the share of its budget already spent
    def state_dict(self):
        return {"elapsed": time.time() - self.t0}

    def load_state_dict(self, st):
        self.t0 = time.time() - st["elapsed"]


def add_arguments(ap):
    """The schedule's command-line options shared by the trainers."""
    ap.add_argument("--minutes", type=float, default=0.0,
                    help="spread the schedule over this wall-clock budget instead of --steps")
    ap.add_argument("--stop-at", type=int, default=0, help="end early at this step (schedule unchanged)")


def one_cycle(opt, a, final_div_factor):
    """(schedule, last step) of a run: timed when --minutes is given (it then ends when its
    budget is spent, see `finished`), else PyTorch's one-cycle over --steps."""
    if a.minutes > 0:
        return TimedOneCycle(opt, a.lr, a.minutes, warmup=a.warmup, final_div_factor=final_div_factor), 10 ** 9
    import torch

    max_lr = [a.lr * g.get("lr_scale", 1.0) for g in opt.param_groups]
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=max_lr, total_steps=a.steps, pct_start=a.warmup,
                                                div_factor=20, final_div_factor=final_div_factor)
    return sched, (min(a.steps, a.stop_at) if a.stop_at > 0 else a.steps)
