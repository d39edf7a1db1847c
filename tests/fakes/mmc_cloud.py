"""Stand-in for the cloud vehicle-attribute service.

A local HTTP server on 127.0.0.1 (port picked by the OS) that accepts the recognition POST,
parses its multipart body byte for byte against the layout the client must send, records every
request, and answers with whatever the test configured. It also serves the usage endpoint.
"""
from __future__ import annotations

import json
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

RECOGNITION_PATH = "/v1/mmc/anpr"
USAGE_PATH = "/v1/mmc/usage"


class MultipartLayoutError(AssertionError):
    """The body does not follow the exact multipart layout."""


@dataclass
class Part:
    name: str
    filename: str | None
    content_type: str
    data: bytes


def parse_multipart_exact(body: bytes, content_type: str) -> tuple[str, list[Part]]:
    """Splits a multipart/form-data body, refusing anything but the exact expected framing:
    CR LF line ends, one Content-Disposition and one Content-Type line per part, nothing before
    the first delimiter and nothing after the closing one. Returns (boundary, parts)."""
    prefix = "multipart/form-data; boundary="
    if not content_type.startswith(prefix):
        raise MultipartLayoutError(f"content type {content_type!r}")
    boundary = content_type[len(prefix):]
    delim = b"--" + boundary.encode("ascii")
    opening = delim + b"\r\n"
    closing = b"\r\n" + delim + b"--\r\n"
    if not body.startswith(opening):
        raise MultipartLayoutError("body does not start with the delimiter line")
    if not body.endswith(closing):
        raise MultipartLayoutError("body does not end with the closing delimiter and CR LF")
    inner = body[len(opening):-len(closing)]
    parts = []
    for chunk in inner.split(b"\r\n" + delim + b"\r\n"):
        head, sep, data = chunk.partition(b"\r\n\r\n")
        if not sep:
            raise MultipartLayoutError("part without an empty line after its headers")
        lines = head.split(b"\r\n")
        if len(lines) != 2:
            raise MultipartLayoutError(f"part headers {lines!r}")
        disp = lines[0].decode("utf-8")
        ctype = lines[1].decode("utf-8")
        if not disp.startswith('Content-Disposition: form-data; name="'):
            raise MultipartLayoutError(f"disposition {disp!r}")
        if not ctype.startswith("Content-Type: "):
            raise MultipartLayoutError(f"content type line {ctype!r}")
        rest = disp[len('Content-Disposition: form-data; name="'):]
        name, _, tail = rest.partition('"')
        filename = None
        if tail:
            if not (tail.startswith('; filename="') and tail.endswith('"')):
                raise MultipartLayoutError(f"disposition tail {tail!r}")
            filename = tail[len('; filename="'):-1]
        parts.append(Part(name, filename, ctype[len("Content-Type: "):], data))
    return boundary, parts


@dataclass
class Recorded:
    method: str
    path: str
    query: dict
    headers: dict
    body: bytes
    raw_path: str = ""
    boundary: str | None = None
    parts: list[Part] = field(default_factory=list)
    layout_error: str | None = None

    def part(self, name: str) -> Part:
        return next(p for p in self.parts if p.name == name)

    def json_part(self, name: str):
        return json.loads(self.part(name).data.decode("utf-8"))


def default_attributes(i: int) -> dict:
    return {
        "mmc_make": f"make{i}", "mmc_make_conf": 0.9,
        "mmc_model": "m", "mmc_model_conf": 0.8,
        "mmc_color": "red", "mmc_color_conf": 0.7,
        "mmc_type": "car", "mmc_type_conf": 0.6,
        "mmc_plate": "AB123", "mmc_plate_conf": 0.5,
        "mmc_plate_nation": "DE", "mmc_plate_nation_conf": 0.4,
        "mmc_vehicle_side": "front", "mmc_vehicle_side_conf": 0.3,
    }


class FakeCloudService:
    """`reply(recorded)` gives (status, body) for the recognition endpoint, body as bytes or a
    JSON-able object; `usage_reply` the same for the usage endpoint. `delay` holds answers back."""

    def __init__(self):
        self.requests: list[Recorded] = []
        self.reply = self._default_reply
        self.usage_reply = lambda rec: (200, {"mmc_daily_limit": 200, "mmc_calls_today": 12,
                                              "mmc_remaining": 188})
        self.delay = 0.0
        self._server = None
        self._thread = None

    @staticmethod
    def _default_reply(rec: Recorded):
        plates = rec.json_part("anpr_results")["results"]
        return 200, {"results": [default_attributes(i) for i in range(len(plates))],
                     "mmc_request_id": "req-1", "mmc_daily_limit": 200, "mmc_calls_today": 13}

    @property
    def base(self) -> str:
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    @property
    def url(self) -> str:
        return self.base + RECOGNITION_PATH

    def start(self) -> "FakeCloudService":
        service = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self, status, body, extra=()):
                if not isinstance(body, (bytes, bytearray)):
                    body = json.dumps(body).encode("utf-8")
                self.send_response(status)
                for k, v in extra:
                    self.send_header(k, v)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def _record(self, body):
                split = urlsplit(self.path)
                rec = Recorded(self.command, split.path, parse_qs(split.query, keep_blank_values=True),
                               {k.lower(): v for k, v in self.headers.items()}, body,
                               raw_path=self.path)
                service.requests.append(rec)
                return rec

            def do_GET(self):
                rec = self._record(b"")
                if service.delay:
                    time.sleep(service.delay)
                if rec.path.endswith(USAGE_PATH):
                    self._answer(*service.usage_reply(rec))
                else:
                    self._answer(404, {"message": "no such path"})

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                rec = self._record(self.rfile.read(length))
                try:
                    rec.boundary, rec.parts = parse_multipart_exact(
                        rec.body, self.headers.get("Content-Type", ""))
                except MultipartLayoutError as exc:
                    rec.layout_error = str(exc)
                if service.delay:
                    time.sleep(service.delay)
                if rec.path != RECOGNITION_PATH:
                    self._answer(404, b"")
                    return
                if rec.layout_error:
                    self._answer(400, {"message": "bad multipart: " + rec.layout_error})
                    return
                result = service.reply(rec)
                self._answer(*result)

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._server.handle_error = lambda request, address: None  # clients that gave up
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None
