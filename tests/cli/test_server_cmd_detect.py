"""`server detect`: collecting image files, one multipart request each, and the per-image
report lines."""

from __future__ import annotations

import io
import os
import re
import sys
import urllib.error
import urllib.request

import pytest

from fakes.cli_harness import run_cli

from fakes.server_cmd_args import cli, home, server_args  # noqa: F401
from fakes.server_cmd_http import Answer, FakeServer, closed_port

PLATES = {
    "success": True,
    "results": [
        {"plate_text": "AB123CD", "confidence": 96.5},
        {"plate_text": "XY9", "confidence": 97.5},
    ],
    "processing_sec": 0.125,
}


@pytest.fixture
def server(home):
    with FakeServer({("POST", "/api/anpr"): PLATES, ("POST", "/api/anpr/mmc"): PLATES}) as fake:
        yield fake


@pytest.fixture
def images(tmp_path, monkeypatch):
    d = tmp_path / "imgs"
    d.mkdir()
    for name, data in [("a.jpg", b"A"), ("b.JPG", b"B"), ("c.png", b"C"), ("notes.txt", b"T"), ("noext", b"N"),
                       (".jpg", b"H"), ("[1].jpg", b"K"), ("shot.TIFF", b"F"), ("x.", b"D")]:
        (d / name).write_bytes(data)
    (d / "dir.jpg").mkdir()
    monkeypatch.chdir(d)
    return d


def detect(cli, server, *paths, **values):
    """True when every image was done; failures are reported on standard error."""
    port = server.port if server else closed_port()
    return cli.cmd_server_detect(server_args("detect", images=list(paths), port=port, **values))


def parts(req):
    """The multipart body split into (headers, content) pairs, boundary taken from the header."""
    boundary = req.headers["Content-Type"].split("boundary=", 1)[1]
    assert req.body.endswith(f"--{boundary}--\r\n".encode())
    chunks = req.body.split(f"--{boundary}".encode())[1:-1]
    out = []
    for chunk in chunks:
        head, _, content = chunk[2:-2].partition(b"\r\n\r\n")
        out.append((head.decode(), content))
    return out


def test_one_image_prints_plates_and_no_total(cli, server, images, capsys):
    assert detect(cli, server, "a.jpg") is True
    assert capsys.readouterr().out == "  a.jpg: 2 plate(s)  [0.12s]\n    AB123CD (96%)\n    XY9 (98%)\n"
    (req,) = server.requests
    assert req.method == "POST" and req.path == "/api/anpr"
    assert parts(req) == [
        ('Content-Disposition: form-data; name="image"; filename="a.jpg"\r\nContent-Type: image/jpeg', b"A"),
    ]


@pytest.mark.parametrize("region, field", [("korea", [("region", b"korea")]), ("", []), (None, [])])
def test_region_field_follows_the_file_part(cli, server, images, region, field):
    detect(cli, server, "c.png", region=region)
    got = parts(server.requests[0])
    assert got[0][0].endswith("Content-Type: image/jpeg")  # whatever the format
    assert [(re.search(r'name="(\w+)"', h).group(1), c) for h, c in got[1:]] == field


def test_mmc_uses_the_attribute_route(cli, server, images):
    detect(cli, server, "a.jpg", mmc=True)
    assert server.requests[0].path == "/api/anpr/mmc"


@pytest.mark.parametrize(
    "answer, lines",
    [
        ({"results": [{"plate_text": "A1", "confidence": 90, "mmc_make": "Toyota", "mmc_color": "red", "mmc_model": "Corolla"}],
          "processing_sec": 1},
         ["  a.jpg: 1 plate(s)  [1.00s]", "    A1 (90%)  red Toyota Corolla"]),
        ({"results": [{"plate_text": "A1", "confidence": 90, "mmc_make": "Toyota", "mmc_model": "Corolla", "mmc_color": ""}]},
         ["  a.jpg: 1 plate(s)  [0.00s]", "    A1 (90%)  Toyota Corolla"]),
        ({"results": [{"plate_text": "A1", "confidence": 90, "mmc_color": "red", "mmc_model": "Corolla"}]},
         ["  a.jpg: 1 plate(s)  [0.00s]", "    A1 (90%)"]),
        ({"results": [{"plate_text": "A1", "confidence": 90, "mmc_make": "", "mmc_color": "red"}]},
         ["  a.jpg: 1 plate(s)  [0.00s]", "    A1 (90%)"]),
        ({"results": [{}], "processing_sec": 2.005}, ["  a.jpg: 1 plate(s)  [2.00s]", "    ? (0%)"]),
        ({}, ["  a.jpg: (no plates)  [0.00s]"]),
        ({"results": [], "processing_sec": 0.335}, ["  a.jpg: (no plates)  [0.34s]"]),
    ],
)
def test_answer_lines(cli, server, images, capsys, answer, lines):
    server.route("POST", "/api/anpr/mmc", answer)
    detect(cli, server, "a.jpg", mmc=True)
    assert capsys.readouterr().out.splitlines() == lines


@pytest.mark.parametrize(
    "answer, lines",
    [
        # A refusal is no unreachable server: its status and the server's reason show.
        (Answer(401, {"detail": "Invalid token"}), ["  a.jpg: Error - HTTP 401 Unauthorized: Invalid token"]),
        (Answer(503, {"detail": "Models not loaded"}),
         ["  a.jpg: Error - HTTP 503 Service Unavailable: Models not loaded"]),
        (Answer(413, {"detail": "Image too large: 12000x12000 pixels is over the limit of 40 megapixels"}),
         ["  a.jpg: Error - HTTP 413 Content Too Large: Image too large: 12000x12000 pixels is over "
          "the limit of 40 megapixels"]),
        (Answer(422, {"detail": [{"loc": ["body", "image"], "msg": "Field required"}]}),
         ['  a.jpg: Error - HTTP 422 Unprocessable Content: [{"loc": ["body", "image"], "msg": "Field required"}]']),
        (Answer(502, b"<html>\n</html>"), ["  a.jpg: Error - HTTP 502 Bad Gateway"]),
        (Answer(200, b"<html>"), ["  a.jpg: Error - Expecting value: line 1 column 1 (char 0)"]),
        (Answer(200, [1, 2]), ["  a.jpg: Error - 'list' object has no attribute 'get'"]),
        (Answer(200, {"results": [{"plate_text": "A", "confidence": "high"}]}),
         ["  a.jpg: Error - Unknown format code 'f' for object of type 'str'"]),
        (Answer(200, {"results": [{"plate_text": "A", "confidence": 1, "mmc_make": 7}]}),
         ["  a.jpg: Error - sequence item 0: expected str instance, int found"]),
        # A failure inside the server is not an image without plates: its own reason shows.
        (Answer(200, {"success": False, "error": "decode failed", "results": [],
                      "processing_sec": 0}), ["  a.jpg: Error - decode failed"]),
        (Answer(200, {"success": False, "results": []}),
         ["  a.jpg: Error - the server could not read it"]),
    ],
)
def test_failures_become_one_error_line_per_image(cli, server, images, capsys, answer, lines):
    server.route("POST", "/api/anpr", answer)
    assert detect(cli, server, "a.jpg") is False
    assert capsys.readouterr().err.splitlines() == lines


def test_unreachable_server_reports_each_image_and_total(cli, images, capsys, home):
    assert detect(cli, None, "a.jpg", "b.JPG") is False
    out, err = capsys.readouterr()
    err = err.splitlines()
    assert len(err) == 2
    for line, name in zip(err, ["a.jpg", "b.JPG"]):
        assert line.startswith(f"  {name}: Error - server not reachable (")
        assert "refused" in line.lower()
    assert out.splitlines() == ["", "Total: 2 images processed"]


def test_the_run_fails_when_an_image_failed_inside_the_server(cli, server, images, capsys):
    server.route("POST", "/api/anpr", Answer(200, {"success": False, "error": "bad image"}))
    server.route("POST", "/api/anpr/mmc", PLATES)
    assert detect(cli, server, "a.jpg", mmc=True) is True
    assert detect(cli, server, "a.jpg", "b.JPG") is False


def test_collection_and_skips(cli, server, images, capsys):
    assert detect(cli, server, "a.jpg", "notes.txt", "missing.jpg", "b.JPG", "a.jpg", "[1].jpg",
                  "dir.jpg", "noext", ".jpg", "x.", "shot.TIFF") is False
    out, err = capsys.readouterr()
    assert err.splitlines() == ["Warning: missing.jpg not found, skipping",
                                "Skipping dir.jpg: a directory"]
    out = out.splitlines()
    plate_lines = ["    AB123CD (96%)", "    XY9 (98%)"]
    assert out == (
        ["  a.jpg: 2 plate(s)  [0.12s]"] + plate_lines
        + ["Skipping notes.txt: unsupported format"]
        + ["  b.JPG: 2 plate(s)  [0.12s]"] + plate_lines
        + ["  a.jpg: 2 plate(s)  [0.12s]"] + plate_lines
        + ["  [1].jpg: 2 plate(s)  [0.12s]"] + plate_lines
        + ["Skipping noext: unsupported format", "Skipping .jpg: unsupported format", "Skipping x.: unsupported format"]
        + ["  shot.TIFF: 2 plate(s)  [0.12s]"] + plate_lines
        + ["", "Total: 10 images processed"]
    )
    sent = [parts(r)[0][1] for r in server.requests]
    assert sent == [b"A", b"B", b"A", b"K", b"F"]


def test_patterns_expand_without_recursion(cli, server, images, capsys):
    (images / "dir.jpg" / "deep.jpg").write_bytes(b"Z")
    detect(cli, server, "*.jp*g", str(images / "c.p?g"))
    names = {re.search(r'filename="([^"]*)"', r.body.decode("latin-1")).group(1) for r in server.requests}
    assert names == {"a.jpg", "[1].jpg", "c.png"}
    out, err = capsys.readouterr()
    assert "Skipping dir.jpg: a directory" in err  # the directory matches the pattern too
    assert "deep.jpg" not in out + err


@pytest.mark.parametrize("paths", [[], ["missing.jpg"], ["*.gif"]])
def test_nothing_collected_prints_usage_and_sends_nothing(cli, server, images, capsys, paths):
    assert detect(cli, server, *paths) is False
    out, err = capsys.readouterr()
    assert out == ""
    out = err.splitlines()
    assert out[-2:] == [
        "No images provided.",
        "Usage: zv-anpr server detect <image> [image2 ...] [--region korea] [--mmc]",
    ]
    assert out[:-2] == [f"Warning: {p} not found, skipping" for p in paths]
    assert server.requests == []


def test_one_skipped_path_prints_no_total(cli, server, images, capsys):
    detect(cli, server, "notes.txt")
    assert capsys.readouterr().out == "Skipping notes.txt: unsupported format\n"


def test_detect_sends_the_local_token(cli, server, images, monkeypatch):
    monkeypatch.setenv("ZENTROVA_ANPR_API_TOKEN", "tok")
    detect(cli, server, "a.jpg")
    assert server.requests[0].headers["X-ZV-ANPR-Token"] == "tok"


@pytest.mark.parametrize("make, note", [
    (lambda p: p.mkdir(), "a directory"),
    (lambda p: os.mkfifo(p), "not a regular file"),  # reading it would block for ever
])
@pytest.mark.parametrize("name", ["sub", "sub.jpg"])
def test_non_regular_paths_are_skipped_with_a_note(cli, server, images, capsys, make, note, name):
    make(images / name)
    assert detect(cli, server, name, "a.jpg") is False
    out, err = capsys.readouterr()
    assert err.splitlines() == [f"Skipping {name}: {note}"]
    assert out.splitlines()[0] == "  a.jpg: 2 plate(s)  [0.12s]"
    assert len(server.requests) == 1


class ClosedPipe(io.StringIO):
    """Standard output whose reader went away after the first flush."""

    def __init__(self):
        super().__init__()
        self.flushes = 0

    def flush(self):
        self.flushes += 1
        if self.flushes > 1:
            raise BrokenPipeError(32, "Broken pipe")


def test_closed_output_stops_sending(cli, server, images, monkeypatch):
    monkeypatch.setattr(sys, "stdout", ClosedPipe())
    with pytest.raises(BrokenPipeError):
        detect(cli, server, "a.jpg", "b.JPG", "c.png")
    assert len(server.requests) == 2  # the image whose lines could not be shown is the last


def test_closed_output_ends_the_program_quietly(images, home, monkeypatch, capsys):
    with FakeServer({("POST", "/api/anpr"): PLATES}) as server:
        monkeypatch.setattr(sys, "stdout", ClosedPipe())
        status, _, err = run_cli(monkeypatch, capsys, "server", "detect", "a.jpg", "b.JPG", "c.png",
                                 "--port", str(server.port))
    assert (status, err) == (1, "")
    assert len(server.requests) == 2


class Refusing:
    """An opener that answers every request with 401, as a server on another host does without
    its token; nothing leaves the machine."""

    def __init__(self, seen):
        self.seen = seen

    def open(self, req, timeout=None):
        self.seen.append(req)
        body = io.BytesIO(b'{"detail": "Authentication required"}')
        raise urllib.error.HTTPError(req.full_url, 401, "Unauthorized", {}, body)


@pytest.mark.parametrize("host, token, hint", [
    ("192.0.2.7", None, " (a server on another host needs its API token in ZENTROVA_ANPR_API_TOKEN)"),
    ("192.0.2.7", "tok", " (the token in ZENTROVA_ANPR_API_TOKEN was refused)"),
    ("127.0.0.1", None, ""),
])
def test_unauthorized_names_the_token_for_another_host(cli, images, home, monkeypatch, capsys,
                                                       host, token, hint):
    if token:
        monkeypatch.setenv("ZENTROVA_ANPR_API_TOKEN", token)
    seen = []
    monkeypatch.setattr(urllib.request, "build_opener", lambda *handlers: Refusing(seen))
    args = server_args("detect", images=["a.jpg"], host=host, port=8000)
    assert cli.cmd_server_detect(args) is False
    assert capsys.readouterr().err == (
        f"  a.jpg: Error - HTTP 401 Unauthorized: Authentication required{hint}\n")
    assert len(seen) == 1
