"""Helpers the benchmarks share: where the installed package is, the machine line every report
starts with, a server on a port the system picks, and the command-line flags for the quick mode.

The benchmarks import `zentrova_anpr` the way users do: from the installed package (after
`make setup`), or from whatever PYTHONPATH names. The repository's tests/ and tools/ folders
are appended to the path for the stand-in networks and the plate renderer, after the package,
so they can never shadow it. A missing engine is an import error, never a quiet fallback.
"""
from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
for _extra in (ROOT / "tests", ROOT / "tools"):
    if str(_extra) not in sys.path:
        sys.path.append(str(_extra))

import zentrova_anpr  # noqa: E402  (fails loudly when the package is not installed)

PACKAGE_DIR = Path(zentrova_anpr.__file__).resolve().parent
THREADS_ENV = "ZENTROVA_ANPR_THREADS"


def model_dir() -> Path:
    """Folder of the model files the engine reads: the override when set, else the package's."""
    override = os.environ.get("ZENTROVA_ANPR_MODEL_DIR")
    return Path(override) if override else PACKAGE_DIR / "models"


def usable_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def load_average() -> str:
    if not hasattr(os, "getloadavg"):
        return "n/a"
    return ", ".join(f"{v:.1f}" for v in os.getloadavg())


def machine_line() -> str:
    """CPU count and load: every figure below depends on both."""
    return (f"{os.cpu_count()} CPUs ({usable_cores()} usable), load average {load_average()}; "
            f"package {PACKAGE_DIR}")


def parser(doc: str) -> argparse.ArgumentParser:
    """Argument parser with `--quick`: a run of seconds that exercises every step with tiny
    counts (for CI), whose figures mean nothing."""
    ap = argparse.ArgumentParser(description=(doc or "").strip().splitlines()[0])
    ap.add_argument("--quick", action="store_true",
                    help="a few rounds of each step only, to check that the benchmark runs")
    return ap


def _listening_port(pid: int) -> int | None:
    """TCP port that process `pid` listens on, from /proc (the server binds port 0)."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        with open(f"/proc/{pid}/net/tcp") as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                    return int(fields[1].rsplit(":", 1)[1], 16)
    except OSError:
        return None
    return None


def start_server(home: str, env_extra: dict[str, str], timeout: float = 180.0):
    """Starts `python -m zentrova_anpr.server` on 127.0.0.1, port 0, with `home` as its home
    folder; returns (process, base address, health answer) once the models are loaded."""
    import httpx

    env = dict(os.environ, ZENTROVA_ANPR_HOME=home, ZENTROVA_ANPR_STARTED_BY="bench",
               **env_extra)
    log = open(os.path.join(home, "server-output.log"), "wb")
    proc = subprocess.Popen([sys.executable, "-m", "zentrova_anpr.server", "--host", "127.0.0.1",
                             "--port", "0"], env=env, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + timeout
    port = None
    while time.monotonic() < deadline and proc.poll() is None:
        port = port or _listening_port(proc.pid)
        if port:
            base = f"http://127.0.0.1:{port}"
            try:
                health = httpx.get(base + "/api/health?pretty=false", timeout=5).json()
                if health.get("models_loaded"):
                    return proc, base, health
            except (httpx.HTTPError, ValueError):
                pass
        time.sleep(0.2)
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    log.close()
    with open(log.name, "rb") as f:
        tail = f.read()[-4000:].decode(errors="replace")
    raise SystemExit("the server did not start; its output ends with:\n" + tail)


def stop_server(proc) -> None:
    proc.terminate()
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
