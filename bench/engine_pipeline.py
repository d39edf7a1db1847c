"""Whole-pipeline speed: a 1280x720 frame with one plate and with five, read through the SDK
(`zentrova_anpr_from_cv2`: detector, crops, recogniser) at detector sizes 320 and 640.

For each case, on one engine thread (ZENTROVA_ANPR_THREADS=1) and with the default threads:
milliseconds per image, the share of that time spent inside the two networks' session runs,
the CPU time per image (all threads of the process), the share of the session runs that went to
a spinning session (the engine picks one per run by the machine's free cores), and the number
of plates returned against the recogniser's session runs (it must read only the boxes the
pipeline returns).

The one-plate cases run again under `stress-ng --cpu <2 x usable cores>` (started and stopped
by the benchmark; skipped with a note when stress-ng is not installed), and the 640 detector
network alone runs in ONNX Runtime on 1 and on all usable cores, its threads sleeping or
spinning, as the reference of what threads can give that network.

Targets:
- one thread, one plate, 640 detector: the image takes at most 1.3x the time of its own
  session runs;
- idle machine, one plate: default threads at most 0.5x one thread at 640, 0.7x at 320; never
  slower than one thread in the other cases;
- under stress-ng on every core twice over: default threads at most 1.2x one thread.

The two settings run in turn within every round, so a change of the machine's load touches
both alike; the figures are medians over the rounds. Uses the installed package's models.
When the real photographs of ../shared/data/real-br (or the folder in ZENTROVA_REAL_BR) are
there, also reports on one thread, at 640, what their stray boxes cost: boxes returned and
recogniser runs per photo, and the recogniser's share of the time.

    python bench/engine_pipeline.py [--rounds 30] [--no-stress] [--quick]
"""
from __future__ import annotations

import contextlib
import os
import shutil
import signal
import statistics
import subprocess
import time
from pathlib import Path

import numpy as np
import onnxruntime
from PIL import Image

import _benchlib
from platesynth import plates as synth_plates, scenes as synth_scenes
from zentrova_anpr import zentrova_anpr_d_v17 as dv17, zentrova_anpr_r_v17 as rv17
from zentrova_anpr.zentrova_anpr_sdk import zentrova_anpr_from_cv2

SEED = 24
WIDTH, HEIGHT = 1280, 720
REAL_BR = Path(os.environ.get("ZENTROVA_REAL_BR")
               or _benchlib.ROOT.parent / "shared" / "data" / "real-br")


def frame_with_plates(count: int, seed: int = SEED) -> np.ndarray:
    """A street-like 1280x720 frame (blue-green-red) with `count` plates side by side, each about
    a sixth of the frame wide, as a fixed camera sees cars in a row."""
    rng = np.random.default_rng(seed)
    img = synth_scenes.background(rng, WIDTH, HEIGHT, kind=0).convert("RGBA")
    for i in range(count):
        plate = synth_plates.render_plate(rng, "eu")[0]
        w = int(WIDTH * 0.15)
        plate = plate.resize((w, max(1, int(plate.size[1] * w / plate.size[0]))), Image.BILINEAR)
        x = int(40 + i * (WIDTH - 80 - w) / max(1, count - 1)) if count > 1 else (WIDTH - w) // 2
        y = int(HEIGHT * (0.55 + 0.08 * (i % 2)))
        img.alpha_composite(plate, (x, y))
    rgb = np.asarray(img.convert("RGB"))
    return np.ascontiguousarray(rgb[..., ::-1])


class CountedSession:
    """An ONNX Runtime session that counts its runs by whether its threads spin."""

    real = onnxruntime.InferenceSession
    runs = {True: 0, False: 0}

    def __init__(self, model, sess_options=None, providers=None):
        self._session = self.real(model, sess_options, providers=providers)
        self._spins = sess_options is not None and sess_options.get_session_config_entry(
            "session.intra_op.allow_spinning") == "1"

    def __getattr__(self, name):
        return getattr(self._session, name)

    def run(self, *args, **kwargs):
        CountedSession.runs[self._spins] += 1
        return self._session.run(*args, **kwargs)


class Clock:
    """Seconds spent inside session runs, and how many runs there were."""

    def __init__(self):
        self.seconds = 0.0
        self.runs = 0

    def add(self, since):
        self.seconds += time.perf_counter() - since
        self.runs += 1


def engines(size: int, threads: str | None, clock_det: Clock, clock_rec: Clock):
    """Detector and recogniser built under the given threads setting (None: the default), with
    their session runs timed. Subclasses, so the engine reaches the timing through its own
    overridable steps."""
    saved = os.environ.pop(_benchlib.THREADS_ENV, None)
    if threads is not None:
        os.environ[_benchlib.THREADS_ENV] = threads
    try:
        det_base = type(dv17.zv_anpr_detector_v17(f"{size}p_fp32", "cpu"))
        rec_base = type(rv17.zv_anpr_ocr_v17("fp32", "univ", "cpu"))

        # The base call stays in the override's own frame: that is how the engine tells a call
        # of the base step from a call of the override.
        class Det(det_base):
            def _run_inference(self, tensor):
                t0 = time.perf_counter()
                out = super()._run_inference(tensor)
                clock_det.add(t0)
                return out

        class Rec(rec_base):
            def _run_inference(self, batch):
                t0 = time.perf_counter()
                out = super()._run_inference(batch)
                clock_rec.add(t0)
                return out

        return Det(f"{size}p", "cpu"), Rec("fp32", "univ", "cpu")
    finally:
        os.environ.pop(_benchlib.THREADS_ENV, None)
        if saved is not None:
            os.environ[_benchlib.THREADS_ENV] = saved


class Setting:
    def __init__(self, label, size, threads):
        self.label = label
        self.det_clock, self.rec_clock = Clock(), Clock()
        self.det, self.rec = engines(size, threads, self.det_clock, self.rec_clock)
        self.samples = {"wall": [], "session": [], "det": [], "rec": [], "cpu": [], "spin": []}
        self.plates = self.rec_runs = 0

    def once(self, frame):
        d0, r0 = self.det_clock.seconds, self.rec_clock.seconds
        runs0 = self.rec_clock.runs
        spun0, slept0 = CountedSession.runs[True], CountedSession.runs[False]
        c0 = time.process_time()
        t0 = time.perf_counter()
        out = zentrova_anpr_from_cv2(self.det, self.rec, frame)
        wall = time.perf_counter() - t0
        det, rec = self.det_clock.seconds - d0, self.rec_clock.seconds - r0
        for key, value in (("wall", wall), ("session", det + rec), ("det", det), ("rec", rec),
                           ("cpu", time.process_time() - c0)):
            self.samples[key].append(value)
        spun = CountedSession.runs[True] - spun0
        self.samples["spin"].append(spun / max(1, spun + CountedSession.runs[False] - slept0))
        self.plates = len(out["results"])
        self.rec_runs = self.rec_clock.runs - runs0

    def clear(self):
        for values in self.samples.values():
            values.clear()

    def median_ms(self, key):
        return statistics.median(self.samples[key]) * 1e3

    def spin_share(self):
        return statistics.fmean(self.samples["spin"])


def run_case(size, count, rounds, threads_default):
    frame = frame_with_plates(count)
    settings = [Setting("1 thread", size, "1"), Setting("default", size, None)]
    for s in settings:  # warm-up
        s.once(frame)
        s.clear()
    for _ in range(rounds):
        for s in settings:
            s.once(frame)
    return settings


def real_photos(limit):
    """Stray boxes on real photographs: each is cut out and read like a plate."""
    photos = sorted(REAL_BR.glob("*.jpg"))[:limit] if REAL_BR.is_dir() else []
    if not photos:
        print(f"(no real photographs at {REAL_BR}; stray-box figures skipped)")
        return
    one = Setting("1 thread", 640, "1")
    for path in photos:
        frame = np.ascontiguousarray(np.asarray(Image.open(path).convert("RGB"))[..., ::-1])
        one.once(frame)
        one.samples.setdefault("plates", []).append(one.plates)
        one.samples.setdefault("reads", []).append(one.rec_runs)
    n = len(photos)
    wall, rec = sum(one.samples["wall"]), sum(one.samples["rec"])
    print(f"real photographs ({n} from {REAL_BR.name}), 640, one thread: "
          f"{sum(one.samples['plates']) / n:.1f} boxes returned and "
          f"{sum(one.samples['reads']) / n:.1f} recogniser runs per photo; "
          f"{wall / n * 1e3:.1f} ms per photo, {rec / wall:.0%} of it in the recogniser "
          "(each returned box is read once; strays cost one run each)")


def _children(pid):
    """Number of running processes whose parent is `pid`."""
    count = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            count += fields[1] == str(pid) and fields[0] == "R"
    return count


@contextlib.contextmanager
def stress(workers):
    """`stress-ng --cpu workers` for the duration of the block; None when it is not installed."""
    exe = shutil.which("stress-ng")
    if exe is None:
        yield None
        return
    # A process group of its own for stopping it, but this session: where the scheduler shares
    # the cores between sessions (autogroup), a new session would compete as one task.
    proc = subprocess.Popen([exe, "--cpu", str(workers), "--timeout", "3600s", "--quiet"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            process_group=0)
    try:
        # The first timed round waits for its workers.
        deadline = time.monotonic() + 30
        while _children(proc.pid) < workers and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(1.0)
        yield proc
    finally:
        # Its own process group: the workers it forked stop with it.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def reference(rounds, cores):
    """The 640 detector network alone in ONNX Runtime: ms per run on one thread and on every
    usable core, threads sleeping and spinning (spinning as the engine's spinning session does:
    for at most 10 ms, within a run and after it)."""
    import onnxruntime as ort

    def session(threads, spin):
        opts = ort.SessionOptions()
        opts.intra_op_num_threads = threads
        opts.inter_op_num_threads = 1
        opts.add_session_config_entry("session.intra_op.allow_spinning", "1" if spin else "0")
        if spin:
            opts.add_session_config_entry("session.intra_op.spin_duration_us", "10000")
            opts.add_session_config_entry("session.force_spinning_stop", "0")
        return CountedSession.real(str(_benchlib.model_dir() / "detector_640p_fp32.onnx"),
                                    opts, providers=["CPUExecutionProvider"])

    configs = {(1, False): None, (cores, False): None, (cores, True): None}
    for key in configs:
        configs[key] = session(*key)
    x = np.random.default_rng(0).random((1, 3, 640, 640), dtype=np.float32)
    name = configs[(1, False)].get_inputs()[0].name
    times = {key: [] for key in configs}
    for sess in configs.values():
        sess.run(None, {name: x})
    for _ in range(rounds):
        for key, sess in configs.items():
            t0 = time.perf_counter()
            sess.run(None, {name: x})
            times[key].append(time.perf_counter() - t0)
    return {key: statistics.median(v) * 1e3 for key, v in times.items()}


HEADER = (f"{'case':>14} {'threads':>12} {'ms/image':>9} {'in runs':>8} {'share':>6} "
          f"{'detector':>8} {'reader':>7} {'CPU ms':>7} {'spin':>5} {'plates':>6} {'reads':>5} "
          f"{'load':>5}")


def report(size, count, settings, verdicts):
    for s in settings:
        wall, session = s.median_ms("wall"), s.median_ms("session")
        case = f"{size}, {count} plate" + ("s" if count > 1 else "")
        print(f"{case:>14} {s.label:>12} {wall:>9.1f} {session:>8.1f} "
              f"{session / wall:>6.0%} {s.median_ms('det'):>8.1f} "
              f"{s.median_ms('rec'):>7.1f} {s.median_ms('cpu'):>7.1f} {s.spin_share():>5.0%} "
              f"{s.plates:>6} "
              f"{s.rec_runs:>5} {os.getloadavg()[0]:>5.1f}", flush=True)
        if s.rec_runs != s.plates:
            verdicts.append(f"{size}/{count}: {s.rec_runs} recogniser runs for "
                            f"{s.plates} plates returned: NOT met")
    one, default = settings
    return default.median_ms("wall") / one.median_ms("wall")


def verdict(text, ratio, target):
    return f"{text} = {ratio:.2f} (target <= {target}): {'met' if ratio <= target else 'NOT met'}"


def main():
    ap = _benchlib.parser(__doc__)
    ap.add_argument("--rounds", type=int, default=None, help="timed rounds per case (default 30)")
    ap.add_argument("--no-stress", action="store_true", help="skip the runs under stress-ng")
    args = ap.parse_args()
    rounds = args.rounds or (2 if args.quick else 30)
    cores = _benchlib.usable_cores()
    os.environ.pop("ZENTROVA_VERBOSE", None)
    onnxruntime.InferenceSession = CountedSession  # the engine looks it up for each session
    default_threads = os.environ.get(_benchlib.THREADS_ENV) or "unset"
    spin = os.environ.get("ZENTROVA_ANPR_SPIN") or "unset"
    print(_benchlib.machine_line())
    print(f"1280x720 frames, SDK pipeline, medians of {rounds} interleaved rounds; default "
          f"threads: {_benchlib.THREADS_ENV} {default_threads}, ZENTROVA_ANPR_SPIN {spin} "
          "(unset: a detector run goes to a spinning session on the usable cores while the "
          "machine has them free, else to a sleeping one, the 320 network on at most 4; the "
          "reader on one thread; 'spin' is the share of the session runs on spinning threads)")
    print(HEADER)
    verdicts = []
    load0 = os.getloadavg()[0]
    for size in (320, 640):
        for count in (1, 5):
            settings = run_case(size, count, rounds, default_threads)
            ratio = report(size, count, settings, verdicts)
            one = settings[0]
            if size == 640 and count == 1:
                own = one.median_ms("wall") / one.median_ms("session")
                verdicts.append(verdict("one thread, 640, one plate: image / session runs",
                                        own, 1.3))
            target = {320: 0.7, 640: 0.5}[size] if count == 1 else 1.0
            verdicts.append(verdict(f"{size}, {count} plate(s), load {os.getloadavg()[0]:.1f}: "
                                    "default / one thread", ratio, target))
    real_photos(4 if args.quick else 40)
    ref = {f"no stress, load {os.getloadavg()[0]:.1f}": reference(rounds, cores)}
    if args.no_stress:
        print("(runs under stress-ng skipped: --no-stress)")
    else:
        # The quick run only checks that the step works: one stress worker is enough for that.
        workers = 1 if args.quick else 2 * cores
        with stress(workers) as hog:
            if hog is None:
                print("(stress-ng is not installed: the runs under load are skipped; "
                      "apt-get install stress-ng)")
            else:
                print(f"under stress-ng --cpu {workers}:")
                print(HEADER)
                for size in (320, 640):
                    settings = run_case(size, 1, rounds, default_threads)
                    ratio = report(size, 1, settings, verdicts)
                    verdicts.append(verdict(f"stress-ng --cpu {workers}, {size}, one plate, "
                                            f"load {os.getloadavg()[0]:.1f}: default / one "
                                            "thread", ratio, 1.2))
                ref[f"stress-ng --cpu {workers}, load {os.getloadavg()[0]:.1f}"] = \
                    reference(rounds, cores)
    print(f"reference: the 640 detector network alone in ONNX Runtime, ms per run "
          f"(1 thread / {cores} threads sleeping / {cores} threads spinning)")
    for label, figures in ref.items():
        one, asleep, spinning = figures.values()
        print(f"  {label:>30}: {one:6.1f} / {asleep:6.1f} / {spinning:6.1f}  "
              f"({asleep / one:.2f}x / {spinning / one:.2f}x of one thread)")
    load1 = os.getloadavg()[0]
    print("\n".join(verdicts))
    print(f"load average {load0:.1f} at the start, {load1:.1f} at the end, on "
          f"{cores} usable cores (other work on the machine distorts the "
          "absolute times; the ratios of interleaved runs hold better)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
