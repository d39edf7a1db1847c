"""Resumable training rounds: the full state of a run saved every few minutes.

OUT.state (beside the round's checkpoint OUT) holds the weights, the optimiser, the learning
rate schedule, the step and both random generators, so `--resume` goes on where the run was
stopped, on the same schedule. The file is replaced atomically: a run killed while saving
leaves the previous state intact.
"""
from __future__ import annotations

import os
import time

import torch


def add_arguments(ap):
    ap.add_argument("--resume", action="store_true",
                    help="continue the round from OUT.state (weights, optimiser, schedule, step)")
    ap.add_argument("--save-minutes", type=float, default=5.0,
                    help="write OUT.state at most this many minutes apart (0: never)")


def state_path(a):
    return a.out + ".state"


def restore(a, model, opt, sched, rng):
    """The last step done by the saved run (its state loaded), or 0 for a fresh run."""
    if not a.resume:
        return 0
    path = state_path(a)
    if not os.path.exists(path):
        raise SystemExit(f"--resume: {path} not found")
    st = torch.load(path, map_location="cpu", weights_only=False)
    model.load_state_dict(st["model"])
    opt.load_state_dict(st["opt"])
    sched.load_state_dict(st["sched"])
    rng.bit_generator.state = st["rng"]
    torch.set_rng_state(st["torch_rng"])
    print(f"resumed {path} at step {st['step']}", flush=True)
    return int(st["step"])


class Saver:
    def __init__(self, a, model, opt, sched, rng):
        self.a, self.model, self.opt, self.sched, self.rng = a, model, opt, sched, rng
        self.last = time.time()

    def save(self, step):
        path = state_path(self.a)
        st = {"model": self.model.state_dict(), "opt": self.opt.state_dict(), "sched": self.sched.state_dict(),
              "rng": self.rng.bit_generator.state, "torch_rng": torch.get_rng_state(), "step": step}
        torch.save(st, path + ".tmp")
        os.replace(path + ".tmp", path)
        # the plain checkpoint too, so the latest weights can be exported or measured at any time
        torch.save({"model": self.model.state_dict(), "step": step}, self.a.out + ".tmp")
        os.replace(self.a.out + ".tmp", self.a.out)
        self.last = time.time()
        print(f"saved state at step {step}", flush=True)

    def maybe_save(self, step, final=False):
        every = self.a.save_minutes * 60.0
        if final or (every > 0 and time.time() - self.last >= every):
            self.save(step)
