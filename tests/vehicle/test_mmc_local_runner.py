"""The local runner's child process and its per-plate inference, against the stand-in
llama-server program."""
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from PIL import Image

from fakes.llama_server import read_log, write_program


@pytest.fixture
def L():
    from zentrova_anpr import zentrova_anpr_mmc_local
    return zentrova_anpr_mmc_local


@pytest.fixture
def model_files(tmp_path):
    llm = tmp_path / "llm.gguf"
    proj = tmp_path / "proj.gguf"
    llm.write_bytes(b"GGUF-llm")
    proj.write_bytes(b"GGUF-proj")
    return str(llm), str(proj)


@pytest.fixture
def log(tmp_path):
    return tmp_path / "llama.log"


def gone(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return "\nState:\tZ" in f.read()
    except FileNotFoundError:
        return True


def wait_gone(pid, seconds=120.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if gone(pid):
            return True
        time.sleep(0.05)
    return gone(pid)


def runner(L, model_files, program, **kw):
    llm, proj = model_files
    return L.zv_anpr_mmc_local(model_path=llm, mmproj_path=proj, server_bin=program, **kw)


def frame(w=1920, h=1080):
    return np.random.default_rng(5).integers(0, 255, (h, w, 3), dtype=np.uint8)


# --- lifecycle -----------------------------------------------------------------------------

def test_with_block_starts_reads_and_leaves_nothing_behind(L, model_files, tmp_path, log):
    program = write_program(tmp_path, mode="grandchild", log=log)
    with runner(L, model_files, program, n_gpu_layers="0", ctx=2048) as r:
        assert r._owns is True and r.server_url == f"http://127.0.0.1:{r.port}"
        out = r.enrich(frame(), [{"ocr": "A", "ltrb": [0.4, 0.5, 0.5, 0.55]},
                                 {"ocr": "B", "ltrb": [0.1, 0.1, 0.2, 0.15]}])
        child = r._proc.pid
    assert r._proc is None
    events = read_log(log)
    start = next(e for e in events if e["event"] == "start")
    grandchild = next(e for e in events if e["event"] == "grandchild")["pid"]
    assert start["argv"] == ["-m", model_files[0], "--mmproj", model_files[1], "-ngl", "0",
                             "-c", "2048", "--host", "127.0.0.1", "--port", str(r.port),
                             "--parallel", "1"]
    assert start["pid"] == child and start["sid"] == child and start["pgid"] == child
    assert wait_gone(child) and wait_gone(grandchild)
    assert [x["mmc_make"] for x in out["results"]] == ["Skoda", "Skoda"]
    assert list(out) == ["results", "mmc_model_sec", "mmc_request_sec", "mmc_backend"]
    assert out["mmc_backend"] == "local"
    assert 0 <= out["mmc_model_sec"] <= out["mmc_request_sec"]
    requests = [e for e in events if e["event"] == "request"]
    assert [e["problem"] for e in requests] == [None, None]
    assert requests[0]["content_type"] == "application/json" and requests[0]["max_tokens"] == 160
    assert requests[0]["prompt"] == L._PROMPT


def test_slow_start_is_waited_for(L, model_files, tmp_path):
    program = write_program(tmp_path, warmup=1.2)
    t0 = time.monotonic()
    r = runner(L, model_files, program, startup_timeout=20)
    try:
        assert time.monotonic() - t0 >= 1.0
    finally:
        r.close()


def test_early_exit_is_reported_at_once(L, model_files, tmp_path):
    program = write_program(tmp_path, mode="exit1")
    t0 = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^llama-server exited early \(code 1\)$"):
        runner(L, model_files, program)
    assert time.monotonic() - t0 < 30  # not after the wait for readiness


@pytest.mark.parametrize("timeout,text", [(1.5, "1.5"), (-1, "-1.0")])
def test_never_ready_child_is_stopped(L, model_files, tmp_path, log, timeout, text):
    program = write_program(tmp_path, mode="never_ready", log=log)
    t0 = time.monotonic()
    with pytest.raises(TimeoutError, match=rf"^llama-server not ready within {text}s$"):
        runner(L, model_files, program, startup_timeout=timeout)
    assert time.monotonic() - t0 < max(timeout, 0) + 3
    starts = [e for e in read_log(log) if e["event"] == "start"]
    for e in starts:  # a negative time-out may stop the child before it logs
        assert wait_gone(e["pid"])


def test_child_ignoring_sigterm_is_killed(L, model_files, tmp_path, log):
    program = write_program(tmp_path, mode="ignore_term", log=log)
    r = runner(L, model_files, program)
    pid = r._proc.pid
    t0 = time.monotonic()
    r.close()
    assert 14 < time.monotonic() - t0 < 21
    assert wait_gone(pid)


def test_missing_program_starts_nothing(L, model_files, tmp_path):
    with pytest.raises(FileNotFoundError, match="^llama-server not found: /nowhere/llama-server$"):
        runner(L, model_files, "/nowhere/llama-server")


def test_missing_model_file_fails_as_early_exit(L, model_files, tmp_path):
    program = write_program(tmp_path)
    with pytest.raises(RuntimeError, match=r"exited early \(code 1\)"):
        L.zv_anpr_mmc_local(model_path=str(tmp_path / "none.gguf"), mmproj_path=model_files[1],
                            server_bin=program)


def test_exception_in_with_block_propagates_and_stops_child(L, model_files, tmp_path):
    program = write_program(tmp_path)
    with pytest.raises(KeyError, match="boom"):
        with runner(L, model_files, program) as r:
            pid = r._proc.pid
            raise KeyError("boom")
    assert r._proc is None and wait_gone(pid)
    r.close()
    assert r.__exit__(None, None, None, extra=1) is None


def test_explicit_port(L, model_files, tmp_path):
    port = L._free_port()
    assert isinstance(port, int) and 0 < port < 65536
    with runner(L, model_files, write_program(tmp_path), port=port) as r:
        assert r.port == port and r.server_url.endswith(f":{port}")


def test_interpreter_exit_stops_child(model_files, tmp_path, log):
    program = write_program(tmp_path, log=log)
    script = textwrap.dedent(f"""
        from zentrova_anpr.zentrova_anpr_mmc_local import zv_anpr_mmc_local
        r = zv_anpr_mmc_local(model_path={model_files[0]!r}, mmproj_path={model_files[1]!r},
                              server_bin={program!r})
        print(r._proc.pid)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    assert wait_gone(int(out.stdout.split()[-1]))


@pytest.mark.parametrize("url,stored", [
    ("http://127.0.0.1:8080///", "http://127.0.0.1:8080"),
    ("", ""),
    ("http://host:1/v", "http://host:1/v"),
])
def test_external_server_mode(L, url, stored):
    r = L.zv_anpr_mmc_local(server_url=url, server_bin="/nowhere", model_path=None)
    assert r.server_url == stored and r._owns is False and r._proc is None
    assert not hasattr(r, "port")
    r.close()
    r.close()


@pytest.mark.parametrize("kw,attrs", [
    ({}, {"_expand10": 120, "_target_long": 1280, "_max_tok": 160, "_jpeg_q": 90}),
    ({"mmc_expand": 12.25, "target_long": "640", "max_new_tokens": "64", "jpeg_quality": 75.0},
     {"_expand10": 122, "_target_long": 640, "_max_tok": 64, "_jpeg_q": 75}),
    ({"mmc_expand": 0.35}, {"_expand10": 4}),
])
def test_numeric_settings(L, kw, attrs):
    r = L.zv_anpr_mmc_local(server_url="http://x", **kw)
    assert {k: getattr(r, k) for k in attrs} == attrs


# --- inference -----------------------------------------------------------------------------

@pytest.fixture
def running(L, model_files, tmp_path, log):
    def start(replies=None, **kw):
        program = write_program(tmp_path, log=log, replies=replies)
        r = runner(L, model_files, program, **kw)
        started.append(r)
        return r
    started = []
    yield start
    for r in started:
        r.close()


@pytest.mark.parametrize("plates,expand,sizes", [
    ([{"ocr": "X"}], 12.0, [[1280, 720]]),
    ([{"ltrb": None}, {"ltrb": []}], 12.0, [[1280, 720], [1280, 720]]),
    ([{"ltrb": [0.4, 0.5, 0.5, 0.55]}], 12.0, [[1280, 720]]),
    ([{"ltrb": [0.45, 0.45, 0.55, 0.5]}], 1.0, [[1280, 360]]),   # box (672, 432, 1248, 594)
    ([{"ltrb": [0.45, 0.45, 0.55, 0.5]}], 0.0, [[1280, 360]]),   # plate only, enlarged
])
def test_image_sent_per_plate(running, log, plates, expand, sizes):
    r = running(mmc_expand=expand)
    out = r.enrich(frame(), plates)
    assert len(out["results"]) == len(plates)
    assert [e["size"] for e in read_log(log) if e["event"] == "request"] == sizes


def test_no_plates_sends_nothing(running, log):
    out = running().enrich(frame(), [])
    assert out["results"] == [] and out["mmc_model_sec"] == 0.0 and out["mmc_backend"] == "local"
    assert [e for e in read_log(log) if e["event"] == "request"] == []


DEFAULTS = {"mmc_make": "unknown", "mmc_make_conf": 0.0, "mmc_model": "unknown",
            "mmc_model_conf": 0.0, "mmc_color": "unknown", "mmc_color_conf": 0.0,
            "mmc_type": "unknown", "mmc_type_conf": 0.0, "mmc_plate": "", "mmc_plate_conf": 0.0,
            "mmc_plate_nation": "unknown", "mmc_plate_nation_conf": 0.0,
            "mmc_vehicle_side": "unknown", "mmc_vehicle_side_conf": 0.0}


def test_answers_are_read_leniently(running):
    replies = ['Sure! {"make": "BMW", "make_conf": "0.87"} hope that helps',
               "I cannot see a vehicle.", None, 5, '{"make": "x", broken}', "}{"]
    r = running(replies=replies)
    out = r.enrich(frame(64, 48), [{"ltrb": [0.1, 0.1, 0.2, 0.2]}] * len(replies))
    first = dict(DEFAULTS, mmc_make="BMW", mmc_make_conf=0.87)
    assert out["results"] == [first] + [DEFAULTS] * (len(replies) - 1)
    assert list(out["results"][0]) == list(DEFAULTS)


def test_stopped_server_makes_enrich_raise(running):
    r = running()
    r.close()
    with pytest.raises(OSError):
        r.enrich(frame(32, 32), [{"ltrb": [0.1, 0.1, 0.2, 0.2]}])


@pytest.mark.parametrize("img", [np.zeros((8, 8), np.uint8), "not an array"])
def test_enrich_refuses_non_frames(L, img):
    r = L.zv_anpr_mmc_local(server_url="http://127.0.0.1:9")
    with pytest.raises(ValueError, match="height x width x 3"):
        r.enrich(img, [{"ltrb": [0, 0, 1, 1]}])


@pytest.mark.parametrize("size,ltrb,expand10,expected", [
    ((1920, 1080), [0.4, 0.5, 0.5, 0.55], 120, (1280, 720)),
    ((1000, 1000), [0.5, 0.5, 0.6, 0.55], 10, (1280, 640)),
    ((640, 480), [0.5, 0.5, 0.5, 0.5], 0, (640, 480)),
    ((640, 480), [0.6, 0.6, 0.4, 0.4], 0, (640, 480)),      # corners swapped: whole frame
    ((200, 100), [0.0, 0.0, 1.0, 1.0], 0, (200, 100)),      # long side already at target
])
def test_expand_crop(L, size, ltrb, expand10, expected):
    img = Image.new("RGB", size)
    target = 200 if size == (200, 100) else 1280
    out = L._expand_crop(img, ltrb, expand10, target)
    assert out.size == expected
    if expected == size and ltrb[2] <= ltrb[0]:
        assert out is img


def test_expand_crop_box(L):
    img = Image.new("RGB", (1000, 1000))
    for x in range(1000):
        img.putpixel((x, 500), (x % 256, 0, 0))
    out = L._expand_crop(img, [0.5, 0.5, 0.6, 0.55], 10, 300)  # box (400, 450, 700, 600)
    assert out.size == (300, 150)
    assert out.getpixel((0, 50))[0] == 400 % 256


@pytest.mark.parametrize("text,expected", [
    ('x {"a": 1} y', {"a": 1}),
    ('```json\n{"a": {"b": 2}}\n```', {"a": {"b": 2}}),
])
def test_extract_json(L, text, expected):
    assert L._extract_json(text) == expected


@pytest.mark.parametrize("text,exc,msg", [
    (None, ValueError, "^empty$"), ("", ValueError, "^empty$"),
    ("no braces", ValueError, "^no json$"), ("} {", ValueError, "^no json$"),
    ("{oops}", ValueError, "Expecting"), (b"{}", TypeError, "text"),
])
def test_extract_json_failures(L, text, exc, msg):
    with pytest.raises(exc, match=msg):
        L._extract_json(text)


@pytest.mark.parametrize("d,key,value", [
    ({"make_conf": "0.87"}, "mmc_make_conf", 0.87),
    ({"make_conf": 1.234}, "mmc_make_conf", 1.23),
    ({"make_conf": 95}, "mmc_make_conf", 95.0),
    ({"make_conf": "high"}, "mmc_make_conf", 0.0),
    ({"make_conf": None}, "mmc_make_conf", 0.0),
    ({"make_conf": [1]}, "mmc_make_conf", 0.0),
    ({"make": None}, "mmc_make", "None"),
    ({"make": True}, "mmc_make", "True"),
    ({"make": 5}, "mmc_make", "5"),
    ({"make": " Volks\r\nwagen \n"}, "mmc_make", "Volks  wagen"),
    ({}, "mmc_plate", ""),
    ({"plate": "AB 12", "extra": 1}, "mmc_plate", "AB 12"),
])
def test_to_mmc(L, d, key, value):
    out = L._to_mmc(d)
    assert list(out) == list(DEFAULTS)
    assert out[key] == value and type(out[key]) is type(value)
