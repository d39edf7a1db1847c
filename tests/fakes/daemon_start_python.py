"""Stand-in interpreter for the lifecycle tests.

The tests point `sys.executable` at a small launcher that runs this file, so that what the
lifecycle manager starts through the interpreter lands here:

- `-u -m zentrova_anpr.server --host H --port P [--config C]`: a small health server that answers
  GET /api/health like the real one (models loaded after a delay, or never), can fail at start,
  die while loading or ignore SIGTERM; or, when the scenario asks for it, the real server;
- `-m pip ...`: a package installer with a scripted exit code, output, and an installed version
  it writes into a version module file.

What to do is read from the JSON file named by ZV_FAKE_PY_SCENARIO at every start; every start
is appended as one JSON line to the scenario's "calls" file (argv, pid, working directory and the
environment variables the tests look at).
"""
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SCENARIO_ENV = "ZV_FAKE_PY_SCENARIO"


def _scenario():
    with open(os.environ[SCENARIO_ENV], encoding="utf-8") as f:
        return json.load(f)


def _record(sc, entry):
    with open(sc["calls"], "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def _installed_version(path):
    scope = {}
    with open(path, encoding="utf-8") as f:
        exec(f.read(), scope)
    return scope["__version__"]


def _serve(sc, argv):
    opts = dict(zip(argv[0::2], argv[1::2]))
    host, port = opts["--host"], int(opts["--port"])
    cfg = dict(sc.get("server", {}))
    cfg.update(sc.get("ports", {}).get(str(port), {}))
    _record(sc, {"kind": "server", "pid": os.getpid(), "argv": sys.argv[1:], "cwd": os.getcwd(),
                 "started_by": os.environ.get("ZENTROVA_ANPR_STARTED_BY"),
                 "threads": os.environ.get("ANPR_THREADS"), "port": port})
    print(f"fake server starting on {host}:{port}", flush=True)
    if cfg.get("real"):
        # The real server, so that the whole swap can run against it.
        os.execv(sys.executable, [sys.executable, *sys.argv[1:]])
    if "exit_at_start" in cfg:
        print("fake server: cannot start", file=sys.stderr, flush=True)
        sys.exit(cfg["exit_at_start"])
    if cfg.get("ignore_term"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    version = (_installed_version(cfg["version_file"]) if cfg.get("version_file")
               else cfg.get("version", "1.0.0"))
    load_delay = cfg.get("load_delay", 0)  # None: the models never load
    started = time.monotonic()

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path != "/api/health":
                self.send_error(404)
                return
            if "raw_body" in cfg:
                raw = cfg["raw_body"].encode()
            else:
                up = time.monotonic() - started
                body = {"server_id": cfg.get("server_id", "zentrova-anpr"), "status": "ok",
                        "version": version,
                        "models_loaded": load_delay is not None and up >= load_delay,
                        "uptime": round(up, 2),
                        "started_by": os.environ.get("ZENTROVA_ANPR_STARTED_BY", "unknown")}
                body.update(cfg.get("health", {}))
                for key in cfg.get("drop", []):
                    body.pop(key, None)
                raw = json.dumps(body).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(raw)))
            self.end_headers()
            self.wfile.write(raw)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer((host, port), Handler)
    if cfg.get("die_after") is not None:
        threading.Timer(cfg["die_after"], lambda: os._exit(3)).start()
    server.serve_forever()


def _pip(sc, argv):
    _record(sc, {"kind": "pip", "argv": argv})
    pip = sc.get("pip", {})
    if argv[:1] == ["uninstall"]:
        step = pip.get("uninstall", {})
    elif "--force-reinstall" in argv:
        step = pip.get("force_reinstall", {})
    else:
        step = pip.get("upgrade", {})
    sys.stdout.write(step.get("stdout", ""))
    sys.stderr.write(step.get("stderr", ""))
    rc = step.get("rc", 0)
    if rc == 0 and step.get("installs") and pip.get("version_file"):
        with open(pip["version_file"], "w", encoding="utf-8") as f:
            f.write(f'__version__ = "{step["installs"]}"\n')
    sys.exit(rc)


def main():
    sc = _scenario()
    argv = sys.argv[1:]
    if argv[:3] == ["-u", "-m", "zentrova_anpr.server"]:
        _serve(sc, argv[3:])
    elif argv[:2] == ["-m", "pip"]:
        _pip(sc, argv[2:])
    else:
        _record(sc, {"kind": "other", "argv": argv})
        sys.exit(99)


if __name__ == "__main__":
    main()
