"""The engine's threads setting: ZENTROVA_ANPR_THREADS bounds the threads of every ONNX Runtime
session and of the engine's own pool; unset, the detector takes the usable cores (the 320
network at most 4) and the recogniser one thread. ZENTROVA_ANPR_SPIN=1 makes idle threads
spin, 0 makes them sleep; unset, the detector keeps a spinning twin of its session (on the
usable cores) for the runs made while the machine has those cores free, except in a process
whose callers share the cores (the server); the recogniser has none.
The free cores are judged on the runnable tasks counted before the preprocessing, so that the
engine's own helpers waking for it do not count as other work."""
from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import onnxruntime
import pytest

pytest.importorskip("onnx")
from fakes import onnx_detector, onnx_recognizer  # noqa: E402

VOCAB = ["<p>", "<s>", "<u>", "</s>", "A", "B"]
ROWS = [[0.5, 0.5, 0.2, 0.1, 0.9]]
SPIN = "session.intra_op.allow_spinning"
SPIN_TIME = "session.intra_op.spin_duration_us"
SPIN_STOP = "session.force_spinning_stop"
ARENA = "session.use_env_allocators"

# Builds a detector and a recogniser, reads a wide and a tall frame (the tall one takes the
# shared resize) and a crop, and reports how many threads the process gained.
# With "drop", the variable is removed once both are built: they keep the setting they were
# built with.
CHILD = textwrap.dedent("""
    import json, os, sys
    cores = json.loads(sys.argv[1])
    if cores:
        os.sched_setaffinity(0, cores)
    import numpy as np
    from PIL import Image
    from zentrova_anpr import zentrova_anpr_d_v17 as d, zentrova_anpr_r_v17 as r

    def threads():
        return len(os.listdir("/proc/self/task"))

    before = threads()
    det = d.zv_anpr_detector_v17("640p_fp32", "cpu")
    ocr = r.zv_anpr_ocr_v17("fp32", "univ", "cpu")
    if sys.argv[2] == "drop":
        os.environ.pop("ZENTROVA_ANPR_THREADS", None)
    frame = np.random.default_rng(0).integers(0, 256, (720, 1280, 3), dtype=np.uint8)
    for _ in range(3):
        det.detector(frame)
        det.detector(np.ascontiguousarray(frame[:, :300]))
        ocr.predict(Image.fromarray(frame[:60, :200]))
        ocr.predict([frame[:40, :150], frame[100:160, 300:500]])
    print(json.dumps(threads() - before))
""")


@pytest.fixture
def model_dir(tmp_path, monkeypatch):
    folder = tmp_path / "models"
    onnx_detector.write_models(folder, onnx_detector.constant_rows(ROWS, 320),
                               onnx_detector.conv_net(640, width=8))
    config = onnx_recognizer.make_config(VOCAB, {}, input_size=(32, 128), max_seq_length=4)
    onnx_recognizer.write_models(folder, onnx_recognizer.realistic_network(len(VOCAB)), config)
    monkeypatch.setenv("ZENTROVA_ANPR_MODEL_DIR", str(folder))
    monkeypatch.delenv("ZENTROVA_ANPR_THREADS", raising=False)
    monkeypatch.delenv("ZENTROVA_ANPR_SPIN", raising=False)
    # A server built earlier in this process may have given the engine modules its share.
    from zentrova_anpr import zentrova_anpr_d_v17

    zentrova_anpr_d_v17._set_default_threads(0)
    zentrova_anpr_d_v17._read_runnable_from("")  # forgets the counts read so far
    yield folder
    zentrova_anpr_d_v17._set_default_threads(0)
    zentrova_anpr_d_v17._read_runnable_from("")


def _gained_threads(setting, cores, drop=False):
    env = dict(os.environ)
    if setting is not None:
        env["ZENTROVA_ANPR_THREADS"] = setting
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(cores),
                           "drop" if drop else "keep"], env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def _first_cores(n):
    return sorted(os.sched_getaffinity(0))[:n]


@pytest.mark.parametrize("setting, cores, drop, allowed", [
    ("1", None, False, 0),                 # one thread: the calls run on the caller alone
    ("1", None, True, 0),                  # and go on doing so once the variable is gone
    ("3", None, False, 6 * 2),             # the setting, whatever the machine has
    ("2", _first_cores(1), False, 6 * 1),  # an explicit setting wins over the cores
    (None, _first_cores(2), False, 4 * 1),  # unset: the detector's sessions, the reader's
], ids=["one", "one-kept", "three", "explicit-over-cores", "affinity"])  # spinning one and
def test_no_session_or_pool_creates_more_threads_than_the_setting(  # the pool take the cores
        model_dir, setting, cores, drop, allowed):                   # of the mask (taskset)
    # Each session (the detector's two, the reader's two) and the engine's pool may add
    # (threads - 1) helpers to the calling thread; a spinning twin parks its own while the
    # sleeping session works.
    assert _gained_threads(setting, cores, drop) <= allowed


class SessionSpy:
    """The real session, remembering the options it was created with."""

    options = []

    def __init__(self, model, sess_options=None, providers=None):
        SessionSpy.options.append(sess_options)
        self._real = REAL_SESSION(model, sess_options, providers=providers)

    def __getattr__(self, name):
        return getattr(self._real, name)


REAL_SESSION = onnxruntime.InferenceSession


@pytest.fixture
def spy(monkeypatch):
    SessionSpy.options = []
    monkeypatch.setattr(onnxruntime, "InferenceSession", SessionSpy)
    return SessionSpy


def _build_both():
    from zentrova_anpr import zentrova_anpr_d_v17 as d, zentrova_anpr_r_v17 as r

    det = d.zv_anpr_detector_v17("320p_fp32", "cpu")
    ocr = r.zv_anpr_ocr_v17("fp32", "univ", "cpu")
    return det, ocr


CORES = len(os.sched_getaffinity(0))


def _entry(options, key):
    try:
        return options.get_session_config_entry(key)
    except RuntimeError:  # not set
        return None


def _entries(options):
    return (options.intra_op_num_threads, options.get_session_config_entry(SPIN))


@pytest.mark.parametrize("threads, spin, want", [
    ("2", "0", [(2, "0")] * 3),  # the detector, the reader and its session for single crops
    (" 5 ", "1", [(5, "1")] * 3),  # surrounding blanks are allowed
    ("", "0", [(min(CORES, 4), "0"), (1, "0"), (1, "0")]),  # blank counts as unset: the 320
    ("1", "yes", [(1, "0")] * 3),  # detector takes up to 4 cores, the small reader one; only 1
])                                 # turns spinning on
def test_sessions_take_the_setting_and_spin_only_when_asked(model_dir, spy, monkeypatch,
                                                            threads, spin, want):
    monkeypatch.setenv("ZENTROVA_ANPR_THREADS", threads)
    monkeypatch.setenv("ZENTROVA_ANPR_SPIN", spin)
    det, ocr = _build_both()
    assert [_entries(o) for o in spy.options] == want
    for options in spy.options:
        assert options.inter_op_num_threads == 1
    frame = np.zeros((720, 1280, 3), np.uint8)
    assert det.detector(frame)  # the sessions still run
    assert ocr.predict(frame[:40, :120])[0] is not None


@pytest.mark.skipif(CORES < 2, reason="one usable core: nothing to spin for")
@pytest.mark.parametrize("threads, spin", [(None, None), ("3", None), (None, " ")])
def test_unset_spin_gives_the_detector_a_spinning_twin_with_a_bounded_spin(
        model_dir, spy, monkeypatch, threads, spin):
    if threads is not None:
        monkeypatch.setenv("ZENTROVA_ANPR_THREADS", threads)
    if spin is not None:
        monkeypatch.setenv("ZENTROVA_ANPR_SPIN", spin)
    _build_both()
    n = int(threads) if threads else None
    det_asleep, det_spinning, reader_asleep, reader_single = spy.options
    assert _entries(det_asleep) == (n or min(CORES, 4), "0")
    assert _entries(det_spinning) == (n or CORES, "1")  # spinning, the 320 network gains up to 8
    assert _entries(reader_asleep) == _entries(reader_single) == (n or 1, "0")
    # Spins for a bounded time, and is not parked when a run returns: threads woken from a
    # park at the next run's start were slow to come back.
    assert det_spinning.get_session_config_entry(SPIN_TIME) == "10000"
    assert det_spinning.get_session_config_entry(SPIN_STOP) == "0"
    # The twins share one arena: two sets of intermediate buffers would double the memory.
    assert [_entry(o, ARENA) for o in spy.options] == ["1", "1", None, None]


@pytest.mark.parametrize("threads, spin, default", [
    ("1", None, 0),   # one thread has nothing to spin for
    (None, "0", 0),   # sleeping asked for
    (None, "1", 0),   # the one session spins anyway
    (None, None, 2),  # a server's share: its workers would spin against each other
])
def test_no_spinning_twin_when_asked_or_when_callers_share_the_cores(
        model_dir, spy, monkeypatch, threads, spin, default):
    from zentrova_anpr import zentrova_anpr_d_v17 as d

    if threads is not None:
        monkeypatch.setenv("ZENTROVA_ANPR_THREADS", threads)
    if spin is not None:
        monkeypatch.setenv("ZENTROVA_ANPR_SPIN", spin)
    d._set_default_threads(default)
    _build_both()
    assert len(spy.options) == 3  # the detector, the reader and its session for single crops
    want = "1" if spin == "1" else "0"
    assert [o.get_session_config_entry(SPIN) for o in spy.options] == [want] * 3
    assert [_entry(o, ARENA) for o in spy.options] == [None] * 3


class RunSpy(SessionSpy):
    """Also remembers whether each run went to a spinning session."""

    runs = []

    def __init__(self, model, sess_options=None, providers=None):
        super().__init__(model, sess_options, providers)
        self._spins = sess_options.get_session_config_entry(SPIN) == "1"

    @classmethod
    def reset(cls):
        SessionSpy.options, cls.runs = [], []

    def run(self, *args, **kwargs):
        RunSpy.runs.append(self._spins)
        return self._real.run(*args, **kwargs)


@pytest.fixture
def busy_machine():
    """A busy loop on every online core (processes of this test, stopped after it): the
    machine has no core to spare while they run."""
    hog = "import sys\nsys.stdout.write('x'); sys.stdout.flush()\nwhile True: pass\n"
    procs = [subprocess.Popen([sys.executable, "-c", hog], stdout=subprocess.PIPE)
             for _ in range(os.cpu_count() or 1)]
    try:
        for p in procs:
            assert p.stdout.read(1) == b"x"  # its loop runs from here on
        yield
    finally:
        for p in procs:
            p.kill()
        for p in procs:
            p.wait()
            p.stdout.close()


@pytest.mark.skipif(CORES < 2, reason="one usable core: nothing to spin for")
def test_a_busy_machine_runs_the_detector_on_its_sleeping_session(model_dir, monkeypatch,
                                                                   busy_machine):
    from zentrova_anpr import zentrova_anpr_d_v17 as d, zentrova_anpr_r_v17 as r

    RunSpy.reset()
    monkeypatch.setattr(onnxruntime, "InferenceSession", RunSpy)
    det = d.zv_anpr_detector_v17("320p_fp32", "cpu")
    ocr = r.zv_anpr_ocr_v17("fp32", "univ", "cpu")
    assert [o.get_session_config_entry(SPIN) for o in SessionSpy.options] == [
        "0", "1", "0", "0"]
    frame = np.zeros((720, 1280, 3), np.uint8)
    for _ in range(3):
        assert det.detector(frame)
        assert ocr.predict(frame[:40, :120])[0] is not None
    assert RunSpy.runs == [False] * 6


LOADAVG = "0.52 0.40 0.31 {}/412 4242\n"


@pytest.mark.skipif(CORES < 2, reason="one usable core: nothing to spin for")
@pytest.mark.parametrize("before, during, spins", [
    (1, 1, True),    # nothing else runs
    (2, 2, True),    # one other task is let pass
    (1, 40, True),   # only the preprocessing's own helpers woke: the count before it decides
    (40, 40, False),  # other work that stays
], ids=["idle", "one-other", "own-helpers", "busy"])
def test_runs_spin_only_while_the_machine_has_the_cores_free(model_dir, monkeypatch, tmp_path,
                                                             before, during, spins):
    from zentrova_anpr import zentrova_anpr_d_v17 as d, zentrova_anpr_r_v17 as r

    loadavg = tmp_path / "loadavg"
    loadavg.write_text(LOADAVG.format(before))
    d._read_runnable_from(str(loadavg))
    monkeypatch.setattr(onnxruntime, "InferenceSession", RunSpy)

    # Each preprocessing leaves the count `during` behind for the run that follows it.
    class Det(type(d.zv_anpr_detector_v17("320p_fp32", "cpu"))):
        def _preprocess(self, image):
            tensor = super()._preprocess(image)
            loadavg.write_text(LOADAVG.format(during))
            return tensor

    class Rec(type(r.zv_anpr_ocr_v17("fp32", "univ", "cpu"))):
        def _preprocess_batch(self, images):
            batch = super()._preprocess_batch(images)
            loadavg.write_text(LOADAVG.format(during))
            return batch

    det, ocr = Det("320p", "cpu"), Rec("fp32", "univ", "cpu")
    RunSpy.reset()
    frame = np.zeros((720, 1280, 3), np.uint8)
    for _ in range(3):
        loadavg.write_text(LOADAVG.format(before))
        assert det.detector(frame)
        loadavg.write_text(LOADAVG.format(before))
        assert ocr.predict(frame[:40, :120])[0] is not None
    assert RunSpy.runs == [spins, False] * 3  # the reader never spins unless asked


class BatchSpy(SessionSpy):
    """Remembers, for each run, whether its session spins and the batch size the session
    fixes (None: left open)."""

    runs = []

    def __init__(self, model, sess_options=None, providers=None):
        super().__init__(model, sess_options, providers)
        self._spins = sess_options.get_session_config_entry(SPIN) == "1"
        size = self._real.get_inputs()[0].shape[0]
        self._batch = size if isinstance(size, int) else None

    def run(self, *args, **kwargs):
        BatchSpy.runs.append((self._spins, self._batch))
        return self._real.run(*args, **kwargs)


def test_single_crops_read_on_a_session_fixed_at_one_crop_and_batches_on_the_open_one(
        model_dir, monkeypatch):
    from zentrova_anpr import zentrova_anpr_r_v17 as r

    BatchSpy.runs = []
    monkeypatch.setattr(onnxruntime, "InferenceSession", BatchSpy)
    ocr = r.zv_anpr_ocr_v17("fp32", "univ", "cpu")
    rng = np.random.default_rng(3)
    crops = [rng.integers(0, 256, (40, 150, 3), dtype=np.uint8) for _ in range(3)]
    singles = [ocr.predict(crop) for crop in crops]
    assert ocr.predict(crops) == singles
    assert BatchSpy.runs == [(False, 1)] * 3 + [(False, None)]


@pytest.mark.parametrize("value", ["0", "-2", "two", "1.5", "4x", "100000"])
def test_a_bad_setting_fails_construction_naming_the_variable(model_dir, monkeypatch, value):
    from zentrova_anpr import zentrova_anpr_d_v17 as d, zentrova_anpr_r_v17 as r

    monkeypatch.setenv("ZENTROVA_ANPR_THREADS", value)
    with pytest.raises(RuntimeError, match="ZENTROVA_ANPR_THREADS"):
        d.zv_anpr_detector_v17("320p_fp32", "cpu")
    with pytest.raises(RuntimeError, match="ZENTROVA_ANPR_THREADS"):
        r.zv_anpr_ocr_v17("fp32", "univ", "cpu")


def test_the_detectors_default_applies_only_while_the_variable_is_unset(model_dir, spy,
                                                                        monkeypatch):
    from zentrova_anpr import zentrova_anpr_d_v17 as d

    d._set_default_threads(2)
    _build_both()
    d._set_default_threads(64)  # a default holds the detector down, never up
    _build_both()
    monkeypatch.setenv("ZENTROVA_ANPR_THREADS", "3")
    _build_both()
    assert [o.intra_op_num_threads for o in spy.options] == [
        min(CORES, 2), 1, 1, min(CORES, 4), 1, 1, 3, 3, 3]
