"""The server's HTTP reader closes connections whose request trickles in, and only those."""
import asyncio
import socket
import threading

import pytest
import uvicorn

from zentrova_anpr.server._http import TimedH11Protocol


class _Quick(TimedH11Protocol):
    read_grace_sec = 0.3


async def _app(scope, receive, send):
    if scope["type"] != "http":
        return
    body = b""
    while True:
        message = await receive()
        if message["type"] == "http.disconnect":
            _app.left.set()
            return
        body += message.get("body", b"")
        if not message.get("more_body"):
            break
    if scope["path"] == "/slow":
        await asyncio.sleep(1.0)  # answering late is the server's business, not the client's
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})


@pytest.fixture
def server():
    _app.left = threading.Event()
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    config = uvicorn.Config(_app, http=_Quick, log_level="warning", lifespan="off",
                            timeout_keep_alive=30)
    srv = uvicorn.Server(config)
    thread = threading.Thread(target=srv.run, kwargs={"sockets": [sock]})
    thread.start()
    while not srv.started:
        assert thread.is_alive()
        threading.Event().wait(0.01)
    yield sock.getsockname()
    srv.should_exit = True
    thread.join(30)
    sock.close()


def _connect(address):
    return socket.create_connection(address, timeout=30)


def _read_all(conn):
    """Everything the server sends until it closes the connection."""
    out = b""
    try:
        while chunk := conn.recv(65536):
            out += chunk
    except ConnectionResetError:
        pass
    return out


REQUEST = b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"


@pytest.mark.parametrize("sent", [
    b"POST /echo HTTP/1.1\r\nHo",                                      # head never completes
    b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123",  # body stops short
    REQUEST + b"GET /echo HTTP/1.1\r\n",  # the next request on a kept-alive connection trickles
], ids=["head", "body", "keep-alive"])
def test_a_request_that_stops_arriving_is_closed(server, sent):
    with _connect(server) as conn:
        conn.sendall(sent)
        got = _read_all(conn)  # returns once the server closes
    answers = got.count(b"HTTP/1.1 200")
    assert answers == sent.count(b"hello")


def test_a_whole_request_is_answered_however_long_the_answer_takes(server):
    with _connect(server) as conn:
        conn.sendall(REQUEST.replace(b"/echo", b"/slow").replace(b"Host: x", b"Host: x\r\n"
                                                                  b"Connection: close"))
        got = _read_all(conn)
    assert got.startswith(b"HTTP/1.1 200") and got.endswith(b"hello")


def test_the_application_sees_the_client_leave_when_its_body_is_cut_off(server):
    with _connect(server) as conn:
        conn.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123")
        assert _read_all(conn) == b""
    assert _app.left.wait(30)
