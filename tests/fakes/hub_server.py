"""Stand-in for the model hub (and its mirrors), the model download bucket and the llama.cpp
release site, all served by one local HTTP server on 127.0.0.1 (port picked by the OS).

- Hub-style sites answer `HEAD`/`GET /<site>/<repo>/resolve/<revision>/<file>` the way the hub
  client expects (commit and ETag headers, size); point a hub client at `endpoint(site)`.
- The bucket answers `GET /data/vlm/<file>`; `bucket_base` is its base address.
- The release site answers `/repos/ggml-org/llama.cpp/releases/latest`, `.../releases/tags/<tag>`
  (metadata with per-asset "sha256:" digests) and `/ggml-org/llama.cpp/releases/download/<tag>/
  <asset>`; `api_latest` and `download_base` are the two addresses.
"""
from __future__ import annotations

import hashlib
import io
import json
import tarfile
import threading
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REPO_API = "/repos/ggml-org/llama.cpp/releases"
DOWNLOAD = "/ggml-org/llama.cpp/releases/download"


class FakeHubServer:
    def __init__(self):
        self.sites: dict[str, dict[str, bytes]] = {}
        self.bucket: dict[str, bytes | tuple] = {}
        # tag -> {asset name: archive bytes}; digests[tag][asset] overrides the published digest
        # (None: publish none)
        self.releases: dict[str, dict[str, bytes]] = {}
        self.digests: dict[str, dict[str, str | None]] = {}
        self.latest_tag = "b9999"
        self.truncated: set[str] = set()  # assets whose transfer breaks off
        self.requests: list[tuple[str, str]] = []
        self._server = None

    # addresses -------------------------------------------------------------------------
    @property
    def base(self):
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    def endpoint(self, site):
        return f"{self.base}/{site}"

    @property
    def bucket_base(self):
        return self.base + "/data/vlm/"

    @property
    def api_latest(self):
        return self.base + REPO_API + "/latest"

    @property
    def download_base(self):
        return self.base + DOWNLOAD

    def paths(self, prefix=""):
        return [p for _, p in self.requests if p.startswith(prefix)]

    # server ----------------------------------------------------------------------------
    def _metadata(self, tag):
        assets = []
        for name, data in self.releases.get(tag, {}).items():
            published = self.digests.get(tag, {}).get(name, hashlib.sha256(data).hexdigest())
            entry = {"name": name, "size": len(data),
                     "browser_download_url": f"{self.download_base}/{tag}/{name}"}
            entry["digest"] = None if published is None else "sha256:" + published
            assets.append(entry)
        return {"tag_name": tag, "name": tag, "assets": assets}

    def start(self):
        hub = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _send(self, status, body=b"", headers=(), head=False, length=None):
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body) if length is None else length))
                self.end_headers()
                if not head:
                    self.wfile.write(body)

            def _json(self, status, obj):
                self._send(status, json.dumps(obj).encode(), [("Content-Type", "application/json")])

            def _resolve(self, head):
                site, _, rest = self.path.lstrip("/").partition("/")
                _, _, file_part = rest.partition("/resolve/")
                filename = file_part.partition("/")[2]
                files = hub.sites.get(site)
                if files is None or filename not in files:
                    self._send(404, b'{"error": "Entry not found"}',
                               [("X-Error-Code", "EntryNotFound"),
                                ("X-Repo-Commit", "0" * 40),
                                ("Content-Type", "application/json")], head=head)
                    return
                data = files[filename]
                digest = hashlib.sha256(data).hexdigest()
                self._send(200, data, [("X-Repo-Commit", hashlib.sha1(data).hexdigest()),
                                       ("ETag", f'"{digest}"'),
                                       ("Content-Type", "application/octet-stream")], head=head)

            def do_HEAD(self):
                hub.requests.append(("HEAD", self.path))
                if "/resolve/" in self.path:
                    self._resolve(head=True)
                else:
                    self._send(404, head=True)

            def do_GET(self):
                hub.requests.append(("GET", self.path))
                path = self.path
                if "/resolve/" in path:
                    self._resolve(head=False)
                elif path.startswith("/data/vlm/"):
                    entry = hub.bucket.get(path[len("/data/vlm/"):])
                    if entry is None:
                        self._send(404, b"missing")
                    elif isinstance(entry, tuple):  # (status, body[, declared length])
                        status, body, *length = entry
                        self._send(status, body, length=length[0] if length else None)
                        if length:
                            self.close_connection = True
                    else:
                        self._send(200, entry)
                elif path == REPO_API + "/latest":
                    self._json(200, hub._metadata(hub.latest_tag))
                elif path.startswith(REPO_API + "/tags/"):
                    tag = path[len(REPO_API + "/tags/"):]
                    if tag in hub.releases:
                        self._json(200, hub._metadata(tag))
                    else:
                        self._json(404, {"message": "Not Found"})
                elif path.startswith(DOWNLOAD + "/"):
                    tag, _, asset = path[len(DOWNLOAD) + 1:].partition("/")
                    data = hub.releases.get(tag, {}).get(asset)
                    if data is None:
                        self._send(404, b"Not Found")
                    elif asset in hub.truncated:  # the connection drops half-way
                        self._send(200, data[:len(data) // 2],
                                   [("Content-Type", "application/octet-stream")], length=len(data))
                        self.close_connection = True
                    else:
                        self._send(200, data, [("Content-Type", "application/octet-stream")])
                else:
                    self._send(404, b"Not Found")

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._server.handle_error = lambda request, address: None
        threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                         daemon=True).start()
        return self

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None


def make_tar_gz(members):
    """members: (name, data) for files, (name, None, "dir") for directories, or
    (name, target, "symlink") for links."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tf:
        for m in members:
            name, data, kind = (m + ("file",))[:3] if len(m) == 2 else m
            info = tarfile.TarInfo(name)
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                tf.addfile(info)
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = data
                tf.addfile(info)
            else:
                info.size = len(data)
                info.mode = 0o644
                tf.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def make_zip(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        for name, data in members:
            zf.writestr(name, data)
    return buf.getvalue()
