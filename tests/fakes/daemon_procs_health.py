"""A loopback stand-in for a server's health endpoint, and foreign listeners beside it.

`HealthServer` answers GET /api/health in a thread of the test process (127.0.0.1, a port the
OS picks). Run as a program it serves in a process of its own, for tests that stop it:
    python -m fakes.daemon_procs_health PORT_FILE [--ignore-term] [--server-id ID]
                                                  [--host H] [--port P] [--user UID]
It writes its port to PORT_FILE once it listens ("-": one line on standard output).
"""
import json
import signal
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

OUR_ANSWER = {
    "server_id": "zentrova-anpr",
    "status": "healthy",
    "version": "9.9.9",
    "models_loaded": True,
    "uptime": 3725.5,
}


class _Handler(BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 - the base class's name
        owner = self.server.owner
        owner.requests.append(dict(self.headers))
        if owner.delay:
            time.sleep(owner.delay)
        if self.path != "/api/health":
            self.send_error(404)
            return
        body = owner.body if isinstance(owner.body, bytes) else json.dumps(owner.body).encode()
        self.send_response(owner.status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class HealthServer:
    """Answers `body` (a JSON value, or raw bytes) with `status`, after `delay` seconds."""

    def __init__(self, body=None, status=200, delay=0.0, host="127.0.0.1", port=0):
        self.body = OUR_ANSWER if body is None else body
        self.status = status
        self.delay = delay
        self.requests = []
        self._httpd = ThreadingHTTPServer((host, port), _Handler)
        self._httpd.daemon_threads = True
        self._httpd.owner = self
        self.port = self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever, args=(0.05,),
                                        daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._httpd.shutdown()
        self._httpd.server_close()


class RawListener:
    """A listening socket that is no HTTP server: it accepts, writes `greeting` and closes."""

    def __init__(self, greeting=b"SSH-2.0-OpenSSH_9.6\r\n"):
        self.greeting = greeting
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen()
        self.port = self._sock.getsockname()[1]
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def _serve(self):
        self._sock.settimeout(0.05)
        while not self._stop:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                continue
            with conn:
                conn.sendall(self.greeting)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop = True
        self._thread.join()
        self._sock.close()


def closed_port():
    """A port on 127.0.0.1 where nothing listens (bound, then released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main(argv):
    port_file = argv[0]
    body = dict(OUR_ANSWER)
    if "--server-id" in argv:
        body["server_id"] = argv[argv.index("--server-id") + 1]
    if "--ignore-term" in argv:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    host = argv[argv.index("--host") + 1] if "--host" in argv else "127.0.0.1"
    port = int(argv[argv.index("--port") + 1]) if "--port" in argv else 0
    server = HealthServer(body, host=host, port=port)
    if "--user" in argv:
        # Run as that user from here on (started as root; the interpreter may lie where the
        # user cannot read, so everything it needs is loaded already).
        import os

        uid = int(argv[argv.index("--user") + 1])
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    if port_file == "-":
        print(server.port, flush=True)
    else:
        with open(port_file + ".tmp", "w") as f:
            f.write(str(server.port))
        import os

        os.replace(port_file + ".tmp", port_file)
    server._httpd.serve_forever()


if __name__ == "__main__":
    main(sys.argv[1:])
