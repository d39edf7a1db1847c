"""A loopback stand-in for a running server, as the console's server commands see it.

Routes are canned answers keyed by (method, path-with-query); every request is recorded with
its method, path, headers and body. Listens on 127.0.0.1 on a port the OS picks.
"""

from __future__ import annotations

import json
import socket
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


@dataclass
class Recorded:
    method: str
    path: str
    headers: object  # email.message.Message
    body: bytes

    def json(self):
        return json.loads(self.body)


@dataclass
class Answer:
    status: int = 200
    body: object = field(default_factory=dict)  # dict/list -> JSON, bytes -> raw
    delay: float = 0.0
    headers: dict = field(default_factory=dict)


class FakeServer:
    def __init__(self, routes: dict | None = None, host: str = "127.0.0.1"):
        self.routes: dict[tuple[str, str], Answer] = {}
        self.requests: list[Recorded] = []
        for key, value in (routes or {}).items():
            self.route(*key, value)
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):  # keep test output clean
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                outer.requests.append(Recorded(self.command, self.path, self.headers, body))
                answer = outer.routes.get((self.command, self.path))
                if answer is None:
                    answer = Answer(404, {"detail": "Not Found"})
                if answer.delay:
                    time.sleep(answer.delay)
                payload = answer.body
                if not isinstance(payload, (bytes, bytearray)):
                    payload = json.dumps(payload).encode()
                self.send_response(answer.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                for name, value in answer.headers.items():
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = do_PUT = do_DELETE = do_put = do_post = _serve

        self._httpd = ThreadingHTTPServer((host, 0), Handler)
        self._httpd.daemon_threads = True
        self.port = self._httpd.server_address[1]
        self.host = host
        self.url = f"http://{host}:{self.port}"
        self._thread = threading.Thread(
            target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True
        )

    def route(self, method: str, path: str, answer) -> None:
        if not isinstance(answer, Answer):
            answer = Answer(200, answer)
        self.routes[(method, path)] = answer

    def __enter__(self) -> "FakeServer":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._httpd.shutdown()
        self._httpd.server_close()


class SilentServer:
    """Accepts connections and never answers (for time-outs)."""

    def __init__(self):
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(8)
        self.port = self._sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"

    def __enter__(self) -> "SilentServer":
        return self

    def __exit__(self, *exc) -> None:
        self._sock.close()


def closed_port() -> int:
    """A loopback port with nothing listening on it."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
