"""The server as users run it: `python -m zentrova_anpr.server` in its own process, with the real
engine, SDK and history database on contract-only model files that read "AB123"."""
import base64
import signal
import threading

import pytest

httpx = pytest.importorskip("httpx")
pytest.importorskip("onnx")
from fakes.app_served import needs_server_stack, served_process  # noqa: E402
from fakes.app_support import plate_scene  # noqa: E402


class Served:
    def __init__(self, proc, base, home):
        self.proc, self.base, self.home = proc, base, home
        self.client = httpx.Client(base_url=base, timeout=30)

    def output(self):
        return self.proc.stdout.read().decode("utf-8", "replace")


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    needs_server_stack()
    tmp = tmp_path_factory.mktemp("served")
    with served_process(tmp) as (proc, base):
        yield Served(proc, base, tmp / "home")


def test_health_identifies_the_server(served):
    r = served.client.get("/api/health", params={"pretty": "false"})
    assert r.text.startswith('{"server_id":"zentrova-anpr","status":"ok",')
    assert r.json()["started_by"] == "tests"


def test_every_form_of_the_same_image_finds_the_same_plate(served):
    image = plate_scene()
    c = served.client
    single = c.post("/api/anpr", files={"image": ("scene.jpg", image, "image/jpeg")}).json()
    assert single["success"] is True
    assert {"detection_id", "results", "processing_sec", "detector_sec", "ocr_sec"} <= set(single)
    assert [p["plate_text"] for p in single["results"]] == ["AB123"]
    b64 = c.post("/api/anpr/base64", json={"image": base64.b64encode(image).decode()}).json()
    raw = c.post("/api/anpr/binary", content=image).json()
    batch = c.post("/api/anpr/batch", files=[("images", ("a.jpg", image)),
                                             ("images", ("b.jpg", image))]).json()
    for answer in (b64, raw):
        assert [p["plate_text"] for p in answer["results"]] == ["AB123"]
    assert batch["total_plates"] == 2
    assert all(r["results"][0]["plate_text"] == "AB123" for r in batch["results"])
    # the stored images are served
    thumb = c.get(f"/api/images/{single['detection_id']}_thumb.jpg")
    assert thumb.status_code == 200 and thumb.content[:2] == b"\xff\xd8"


def test_an_empty_file_fails_in_the_body_and_counts(served):
    c = served.client
    before = c.get("/api/health", params={"pretty": "false"}).json()["errors"]
    r = c.post("/api/anpr", files={"image": ("empty.jpg", b"")}).json()
    assert r["success"] is False and r["error"]
    assert c.get("/api/health", params={"pretty": "false"}).json()["errors"] == before + 1


def test_mmc_twin_reports_why_attributes_are_missing(served):
    r = served.client.post("/api/anpr/mmc", files={"image": ("a.jpg", plate_scene())}).json()
    assert r["success"] is True and r["results"][0]["plate_text"] == "AB123"
    assert r.get("mmc_error")


def test_sigint_ends_the_server_with_its_closing_line(served):
    served.proc.send_signal(signal.SIGINT)
    served.proc.wait(timeout=20)
    out = served.output()
    assert "Server ready on 127.0.0.1:" in out
    assert out.rstrip().splitlines()[-1].endswith("Server shutting down")


def _open_stream(base, path, headers, opened):
    """Reads a streaming answer until the server ends it; sets `opened` once it is under way."""
    with httpx.Client(base_url=base, timeout=None) as c:
        with c.stream("GET", path, headers=headers) as r:
            opened.set()
            for _ in r.iter_lines():
                pass


def test_stopping_with_open_streams_logs_no_traceback(tmp_path):
    needs_server_stack()
    with served_process(tmp_path) as (proc, base):
        c = httpx.Client(base_url=base, timeout=30)
        accept = {"accept": "application/json, text/event-stream",
                  "mcp-protocol-version": "2025-03-26"}
        init = c.post("/mcp/", headers=accept, json={
            "jsonrpc": "2.0", "id": 1, "method": "initialize",
            "params": {"protocolVersion": "2025-03-26", "capabilities": {},
                       "clientInfo": {"name": "tests", "version": "1"}}})
        session = {**accept, "mcp-session-id": init.headers["mcp-session-id"]}
        c.post("/mcp/", headers=session,
               json={"jsonrpc": "2.0", "method": "notifications/initialized"})
        streams = [("/api/events", {}), ("/mcp/", {**session, "accept": "text/event-stream"})]
        opened = [threading.Event() for _ in streams]
        readers = [threading.Thread(target=_open_stream, args=(base, path, headers, flag),
                                    daemon=True)
                   for (path, headers), flag in zip(streams, opened)]
        for reader in readers:
            reader.start()
        assert all(flag.wait(30) for flag in opened)
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=30)
        out = proc.stdout.read().decode("utf-8", "replace")
    assert "Traceback" not in out and "Exception in ASGI application" not in out, out
    assert out.rstrip().splitlines()[-1].endswith("Server shutting down")


def test_an_endless_request_head_is_refused_whatever_http_reader_is_installed(tmp_path):
    # uvicorn left to choose takes the C reader when it can import it, and that reader keeps
    # every header line a client sends. A stand-in of that name comes first on the server's path:
    # the server must still answer, and still cut off a head that never ends.
    import socket
    from urllib.parse import urlsplit

    needs_server_stack()
    first = tmp_path / "first"
    (first / "httptools").mkdir(parents=True)
    (first / "httptools" / "__init__.py").write_text("# only a name: it parses nothing\n")
    with served_process(tmp_path, path_first=[first]) as (proc, base):
        url = urlsplit(base)
        line = b"X-Filler: " + b"a" * 65536 + b"\r\n"
        sent = 0
        with socket.create_connection((url.hostname, url.port), timeout=30) as s:
            s.sendall(b"GET /api/health HTTP/1.1\r\nHost: x\r\n")
            with pytest.raises(OSError):
                while sent < 64 << 20:
                    s.sendall(line)
                    sent += len(line)
        assert sent < 64 << 20
        assert httpx.get(base + "/api/health", params={"pretty": "false"}).status_code == 200
