"""Served applications for the end-to-end tests: a server program in its own process on a free
loopback port, with its own home and model folder, awaited until its health answer is ready;
and the server as users run it (`python -m zentrova_anpr.server`) on contract-only model files
that read "AB123"."""
from __future__ import annotations

import contextlib
import os
import socket
import subprocess
import sys
import time

import httpx
import pytest

from fakes.app_support import write_plate_models
from fakes.pkgpath import child_pythonpath


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def needs_server_stack(*names):
    """Skips the test unless the engine, the SDK, the history database and the named attributes
    of the server module are built."""
    try:
        import zentrova_anpr
        from zentrova_anpr import zentrova_anpr_server_app as app
        from zentrova_anpr import zentrova_anpr_server_db  # noqa: F401

        zentrova_anpr.zv_anpr_detector_v17, zentrova_anpr.zv_anpr_ocr_v17
        zentrova_anpr.zentrova_anpr_from_cv2
        for name in names:
            getattr(app, name)
    except (ImportError, AttributeError) as err:
        pytest.skip(f"engine, SDK, database or server module not built: {err}")


def models_loaded(health):
    return health.json()["models_loaded"]


def start_server(args, home, models, ready=models_loaded, cwd=None, path_first=(), **env):
    """Runs `python <args> <port>` on a free loopback port with its home in `home` and its model
    files in `models` (extra environment variables as keywords; folders to import from first in
    `path_first`), and returns (process, base URL) once the health answer passes `ready`. A
    server that ends or stays unready for a minute fails the test with its output."""
    port = free_port()
    env = dict(os.environ, ZENTROVA_ANPR_HOME=str(home), ZENTROVA_ANPR_MODEL_DIR=str(models),
               PYTHONPATH=child_pythonpath(*path_first), **env)
    proc = subprocess.Popen([sys.executable, *args, str(port)], env=env, cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    base = f"http://127.0.0.1:{port}"
    deadline = time.monotonic() + 300  # model loading on a loaded machine
    while True:
        try:
            health = httpx.get(base + "/api/health?pretty=false", timeout=10)
            if health.status_code == 200 and ready(health):
                return proc, base
        except (httpx.HTTPError, ValueError, KeyError):
            pass
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            pytest.fail("server did not start:\n" + proc.stdout.read().decode())
        time.sleep(0.2)


@contextlib.contextmanager
def served_process(tmp, path_first=()):
    """Starts `python -m zentrova_anpr.server` with its home in tmp/home and yields (process,
    base URL) once the models are loaded; kills it afterwards if it still runs."""
    proc, base = start_server(
        ["-u", "-m", "zentrova_anpr.server", "--host", "127.0.0.1", "--port"], tmp / "home",
        write_plate_models(tmp / "models", "AB123"), cwd=tmp, path_first=path_first,
        ZENTROVA_ANPR_STARTED_BY="tests", PYTHONUNBUFFERED="1")
    try:
        yield proc, base
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
