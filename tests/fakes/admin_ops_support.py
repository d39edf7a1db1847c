"""Stand-ins for the operational administration tests: the server on a real uvicorn in a thread
with its own event loop, a raw reader of the event stream, and small vehicle-attribute
back-ends."""
from __future__ import annotations

import asyncio
import concurrent.futures
import socket
import threading
import time


# ---------------------------------------------------------------- served application

class LiveServer:
    """Serves `app` with uvicorn on 127.0.0.1 at an OS-picked port, in a thread running its own
    event loop (so tests can run code on that loop between two polls of a stream)."""

    def __init__(self, app, graceful_timeout=None):
        import uvicorn

        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        config = uvicorn.Config(app, log_level="warning", lifespan="on",
                                timeout_graceful_shutdown=graceful_timeout)
        self.server = uvicorn.Server(config)
        self.loop = asyncio.new_event_loop()
        self.error = None
        self.thread = threading.Thread(target=self._run, name="live-server", daemon=True)

    def _run(self):
        asyncio.set_event_loop(self.loop)
        try:
            self.loop.run_until_complete(self.server.serve(sockets=[self.sock]))
        except BaseException as err:  # noqa: BLE001 - reported to the test
            self.error = err
        finally:
            self.loop.close()

    def start(self, timeout=120.0):
        self.thread.start()
        deadline = time.monotonic() + timeout
        while not self.server.started:
            if not self.thread.is_alive() or time.monotonic() > deadline:
                raise RuntimeError(f"server did not start: {self.error!r}")
            time.sleep(0.02)
        return self

    def on_loop(self, fn, *args):
        """Runs fn(*args) on the server's event loop, in one go, and returns its result."""
        done = concurrent.futures.Future()

        def call():
            try:
                done.set_result(fn(*args))
            except BaseException as err:  # noqa: BLE001
                done.set_exception(err)

        self.loop.call_soon_threadsafe(call)
        return done.result(timeout=60)

    def stop(self, timeout=60.0):
        self.server.should_exit = True
        self.thread.join(timeout)
        return not self.thread.is_alive()

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"


class EventReader:
    """A raw HTTP/1.1 client of the event stream: reads the answer head, undoes the chunked
    transfer encoding and splits the body into frames (texts ending in a blank line)."""

    def __init__(self, port, path="/api/events", headers=()):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        lines = [f"GET {path} HTTP/1.1", f"Host: 127.0.0.1:{port}",
                 "Accept: text/event-stream", *headers, "", ""]
        self.sock.sendall("\r\n".join(lines).encode())
        self.raw = b""
        self.body = b""
        self.ended = False
        while b"\r\n\r\n" not in self.raw:
            self._recv(60.0)
        head, self.raw = self.raw.split(b"\r\n\r\n", 1)
        status_line, *header_lines = head.decode("latin-1").split("\r\n")
        self.status = int(status_line.split()[1])
        self.headers = {}
        for line in header_lines:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()
        self.chunked = self.headers.get("transfer-encoding") == "chunked"
        self._dechunk()

    def _recv(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return False
        if not data:
            self.ended = True
            return False
        self.raw += data
        return True

    def _dechunk(self):
        if not self.chunked:
            self.body += self.raw
            self.raw = b""
            return
        while True:
            line_end = self.raw.find(b"\r\n")
            if line_end < 0:
                return
            size = int(self.raw[:line_end].split(b";")[0], 16)
            if len(self.raw) < line_end + 2 + size + 2:
                return
            self.body += self.raw[line_end + 2:line_end + 2 + size]
            self.raw = self.raw[line_end + 2 + size + 2:]
            if size == 0:
                self.ended = True
                return

    def _take_frames(self):
        frames = []
        while b"\n\n" in self.body:
            frame, self.body = self.body.split(b"\n\n", 1)
            frames.append(frame.decode("utf-8") + "\n\n")
        return frames

    def frames(self, count=None, timeout=None):
        """Frames received until `count` of them have arrived or `timeout` seconds passed.
        Waiting for a count allows a slow machine a minute; without a count, `timeout` is the
        window in which frames are collected (2 seconds by default)."""
        if timeout is None:
            timeout = 60.0 if count is not None else 2.0
        got = self._take_frames()
        deadline = time.monotonic() + timeout
        while (count is None or len(got) < count) and not self.ended:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            if self._recv(min(left, 0.2)):
                self._dechunk()
                got += self._take_frames()
        return got

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def wait_for(predicate, timeout=60.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


# ---------------------------------------------------------------- vehicle-attribute back-ends

class FakeRunner:
    """Takes the place of the local runner class: built with the runner's keyword arguments,
    records where it was built, fails when `fail` holds an exception."""

    fail = None
    built = []

    def __init__(self, **settings):
        self.settings = settings
        self.thread = threading.current_thread().name
        try:
            asyncio.get_running_loop()
            self.on_loop = True
        except RuntimeError:
            self.on_loop = False
        self.closed = 0
        type(self).built.append(self)
        if type(self).fail is not None:
            raise type(self).fail
        self.server_url = "http://127.0.0.1:8091"

    def close(self):
        self.closed += 1


class FakeCloud:
    """Takes the place of the cloud client class."""

    built = []

    def __init__(self, username, serial_key, signature, mmc_secret=""):
        self.args = (username, serial_key, signature, mmc_secret)
        type(self).built.append(self)
