"""Stand-in for the llama.cpp `llama-server` program.

Run as a program (tests wrap it in a small executable script, see `write_program`). It takes the
same command line as the real server, answers `--version`, and serves `GET /health` and
`POST /v1/chat/completions` like the real one. Behaviour is chosen by environment variables:

FAKE_LLAMA_MODE      ok (default) | exit1 | never_ready | ignore_term | grandchild |
                     version_loader_error | version_silent | version_hang
FAKE_LLAMA_WARMUP    seconds during which /health answers 503 (model loading)
FAKE_LLAMA_LOG       file that receives one JSON line per event (start, request)
FAKE_LLAMA_REPLIES   JSON list of `content` values handed out in turn (cycled); a non-text value
                     is sent as it is; default: a JSON attribute object as text
"""
from __future__ import annotations

import base64
import io
import json
import os
import signal
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_REPLY = ('Here is the vehicle:\n```json\n{"make": "Skoda", "make_conf": 0.91, "model": "Octavia",'
                 ' "model_conf": 0.8, "color": "white", "color_conf": 0.95, "type": "sedan",'
                 ' "type_conf": 0.7, "plate": "AB 123", "plate_conf": 0.66, "plate_nation": "CZ",'
                 ' "plate_nation_conf": 0.5, "vehicle_side": "front", "vehicle_side_conf": 0.9}\n```')


def write_program(directory, mode="ok", warmup=0.0, log=None, replies=None, name="llama-server"):
    """Writes an executable `llama-server` into `directory` that runs this stand-in with the
    given behaviour; returns its path."""
    path = os.path.join(str(directory), name)
    env = {"FAKE_LLAMA_MODE": mode, "FAKE_LLAMA_WARMUP": str(warmup)}
    if log:
        env["FAKE_LLAMA_LOG"] = str(log)
    if replies is not None:
        env["FAKE_LLAMA_REPLIES"] = json.dumps(replies)
    lines = ["#!/bin/sh"]
    lines += [f"export {k}='{v}'" for k, v in env.items()]
    lines.append(f"exec '{sys.executable}' '{os.path.abspath(__file__)}' \"$@\"")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(path, 0o755)
    return path


def read_log(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def _log(event):
    target = os.environ.get("FAKE_LLAMA_LOG")
    if target:
        with open(target, "a") as f:
            f.write(json.dumps(event) + "\n")


def _arg(argv, flag):
    return argv[argv.index(flag) + 1]


def _check_chat(body):
    """Returns (problem, image size) for one chat request."""
    if list(body) != ["messages", "temperature", "max_tokens"]:
        return f"keys {list(body)}", None
    if body["temperature"] != 0 or not isinstance(body["max_tokens"], int):
        return "sampling fields", None
    msgs = body["messages"]
    if len(msgs) != 1 or msgs[0].get("role") != "user":
        return "messages", None
    content = msgs[0].get("content")
    if [p.get("type") for p in content] != ["image_url", "text"]:
        return "content parts", None
    url = content[0]["image_url"]["url"]
    prefix = "data:image/jpeg;base64,"
    if list(content[0]["image_url"]) != ["url"] or not url.startswith(prefix):
        return "image url", None
    from PIL import Image
    img = Image.open(io.BytesIO(base64.b64decode(url[len(prefix):], validate=True)))
    if img.format != "JPEG":
        return "not a JPEG", None
    if not isinstance(content[1]["text"], str) or not content[1]["text"]:
        return "text part", None
    return None, list(img.size)


def main(argv):
    mode = os.environ.get("FAKE_LLAMA_MODE", "ok")
    if argv[:1] == ["--version"]:
        if mode == "version_loader_error":
            sys.stderr.write("llama-server: /lib/libc.so.6: version `GLIBC_2.99' not found\n")
            return 1
        if mode == "version_silent":
            return 0
        if mode == "version_hang":
            time.sleep(120)
            return 0
        print("version: 9999 (fake)\nbuilt with cc for x86_64-linux-gnu")
        return 0

    _log({"event": "start", "argv": argv, "pid": os.getpid(), "pgid": os.getpgid(0),
          "sid": os.getsid(0)})
    if mode == "exit1":
        return 1
    for flag in ("-m", "--mmproj"):
        if not os.path.exists(_arg(argv, flag)):
            sys.stderr.write(f"error: failed to load {_arg(argv, flag)}\n")
            return 1
    if mode == "ignore_term":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if mode == "grandchild":
        child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(300)"])
        _log({"event": "grandchild", "pid": child.pid})

    replies = json.loads(os.environ.get("FAKE_LLAMA_REPLIES", "null")) or [DEFAULT_REPLY]
    counter = {"n": 0}
    ready_at = time.monotonic() + float(os.environ.get("FAKE_LLAMA_WARMUP", "0"))
    lock = threading.Lock()  # one slot: --parallel 1

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _json(self, status, obj):
            data = json.dumps(obj).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path != "/health":
                self._json(404, {"error": {"code": 404, "message": "File Not Found"}})
            elif mode == "never_ready" or time.monotonic() < ready_at:
                self._json(503, {"error": {"code": 503, "message": "Loading model"}})
            else:
                self._json(200, {"status": "ok"})

        def do_POST(self):
            body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
            if self.path != "/v1/chat/completions":
                self._json(404, {"error": {"code": 404, "message": "File Not Found"}})
                return
            problem, size = _check_chat(body)
            _log({"event": "request", "problem": problem, "size": size,
                  "content_type": self.headers.get("Content-Type"),
                  "max_tokens": body.get("max_tokens"),
                  "prompt": body["messages"][0]["content"][1].get("text") if not problem else None})
            if problem:
                self._json(400, {"error": {"code": 400, "message": problem}})
                return
            with lock:
                content = replies[counter["n"] % len(replies)]
                counter["n"] += 1
            self._json(200, {"choices": [{"index": 0, "finish_reason": "stop",
                                          "message": {"role": "assistant", "content": content}}],
                             "model": "fake", "object": "chat.completion"})

    server = ThreadingHTTPServer((_arg(argv, "--host"), int(_arg(argv, "--port"))), Handler)
    server.serve_forever(poll_interval=0.1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
