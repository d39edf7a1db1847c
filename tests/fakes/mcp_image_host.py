"""A loopback image host for the URL tool: serves one JPEG, a redirect to it, a missing page,
a slow answer (held until `release` is set, or `slow_seconds` at most), a body that trickles in
and one over the size cap, and records every request it receives (path and Host header)."""
from __future__ import annotations

import http.server
import threading
import time


def send_trickle(handler, seconds=30.0):
    """Answers a GET with a body that comes a byte every 50 ms, so no single read is slow, for
    up to `seconds` or until the client goes away."""
    handler.send_response(200)
    handler.send_header("Content-Length", "100000")
    handler.end_headers()
    try:
        for _ in range(int(seconds / 0.05)):
            handler.wfile.write(b"\0")
            handler.wfile.flush()
            time.sleep(0.05)
    except OSError:
        pass


class ImageHost:
    def __init__(self, image: bytes, slow_seconds: float = 0.5):
        self.image = image
        self.slow_seconds = slow_seconds
        self.release = threading.Event()
        self.requests: list[tuple[str, str]] = []
        host = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                host.requests.append((self.path, self.headers.get("Host", "")))
                if self.path == "/slow.jpg":
                    host.release.wait(host.slow_seconds)
                if self.path == "/trickle.jpg":
                    send_trickle(self)
                    return
                if self.path == "/big.jpg":
                    self._answer(200, b"\0" * (2 * 1024 * 1024), "image/jpeg")
                    return
                if self.path in ("/plate.jpg", "/slow.jpg"):
                    self._answer(200, host.image, "image/jpeg")
                elif self.path == "/moved":
                    self.send_response(302)
                    self.send_header("Location", "/plate.jpg")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                else:
                    self._answer(404, b"not here", "text/plain")

            def _answer(self, status, body, ctype):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self._thread.join(60)
