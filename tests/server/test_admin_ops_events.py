"""The log tail and the live event stream."""
import asyncio
import gc
import json
import time

import pytest
from fastapi.testclient import TestClient

from fakes.admin_ops_support import EventReader, LiveServer, wait_for
from fakes.app_support import install_fake_models, make_config

LOCAL = "http://127.0.0.1:8000"
OPENING = "event: connected\ndata: {}\n\n"


def frame_of(record):
    return "data: " + json.dumps(record) + "\n\n"


def record_of(frame):
    assert frame.startswith("data: ") and frame.endswith("\n\n")
    body = frame[len("data: "):-2]
    assert "\n" not in body
    return json.loads(body)


@pytest.fixture
def env(srv, tmp_path, monkeypatch):
    monkeypatch.setenv("ZENTROVA_ANPR_HOME", str(tmp_path / "home"))
    monkeypatch.setattr(srv, "executor", None)
    install_fake_models(srv, monkeypatch)
    yield srv
    if srv.executor is not None:
        srv.executor.shutdown(wait=False)


# ---------------------------------------------------------------- log tail

def entry(i):
    return {"timestamp": "10:00:00", "full_timestamp": "2026-01-01T10:00:00",
            "message": f"line {i}", "level": "info"}


@pytest.mark.parametrize("in_ring, query, expected", [
    (3, "", [0, 1, 2]),
    (3, "?limit=2", [1, 2]),
    (3, "?limit=0", [2]),
    (3, "?limit=-5", [2]),
    (0, "?limit=0", []),
    (0, "", []),
    (600, "?limit=1000", list(range(100, 600))),
    (600, "", list(range(500, 600))),
    (3, "?limit=99999999999999999999999", [0, 1, 2]),
])
def test_log_tail_answers_the_newest_entries_oldest_first(env, in_ring, query, expected):
    srv = env
    client = TestClient(srv.create_app(make_config()), base_url=LOCAL)
    srv.state.log_queue.clear()
    for i in range(in_ring):
        srv.state.log_queue.append(entry(i))
    r = client.get("/api/logs" + query)
    assert r.status_code == 200
    assert [e["message"] for e in r.json()] == [f"line {i}" for i in expected]


def test_log_tail_refuses_a_limit_that_is_not_an_integer(env):
    client = TestClient(env.create_app(make_config()), base_url=LOCAL)
    assert client.get("/api/logs?limit=ten").status_code == 422


# ---------------------------------------------------------------- the stream, pull by pull

class FakeRequest:
    """Answers the disconnect check: connected for the first `gone_after` checks."""

    def __init__(self, gone_after=None):
        self.checks = 0
        self.gone_after = gone_after

    async def is_disconnected(self):
        self.checks += 1
        return self.gone_after is not None and self.checks > self.gone_after


def test_stream_registers_on_first_pull_and_drains_a_burst_back_to_back(env):
    srv = env
    other = srv._EventBuffer(100)  # another idle subscriber, equal in content
    srv._sse_subscribers.append(other)
    request = FakeRequest(gone_after=1)
    stream = srv._EventStream(request)
    assert srv._sse_subscribers == [other]

    async def run():
        assert await stream.__anext__() == OPENING
        assert len(srv._sse_subscribers) == 2
        for i in range(150):
            srv.add_log(f"burst {i}")
        chunk = await stream.__anext__()  # the whole burst in one piece, one frame per record
        frames = [f + "\n\n" for f in chunk.split("\n\n")[:-1]]
        assert request.checks == 0  # with something to send, no disconnect check
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()  # buffer empty: sleep, check, client gone
        return frames

    frames = asyncio.run(run())
    newest = list(srv.state.log_queue)[-100:]
    assert frames == [frame_of(e) for e in newest]
    assert [record_of(f)["message"] for f in frames] == [f"burst {i}" for i in range(50, 150)]
    assert request.checks == 2  # idle: connected at the first check, gone at the second
    # only this stream's own buffer left the list
    assert len(srv._sse_subscribers) == 1 and srv._sse_subscribers[0] is other
    assert stream.closed


def test_idle_streams_share_one_timer_and_all_wake_for_a_record(env):
    """An idle stream must not cost the loop a wake-up of its own every poll: hundreds of
    open dashboards would otherwise keep the loop (and the GIL) busy."""
    srv = env
    streams = [srv._EventStream(FakeRequest()) for _ in range(50)]

    async def run():
        loop = asyncio.get_running_loop()
        for stream in streams:
            assert await stream.__anext__() == OPENING
        pulls = [asyncio.ensure_future(stream.__anext__()) for stream in streams]
        for _ in range(10):
            await asyncio.sleep(0)  # every pull reaches its wait
        timers = [h for h in loop._scheduled if not h.cancelled()]
        srv.add_log("to everyone")
        chunks = await asyncio.gather(*pulls)
        for stream in streams:
            await stream.aclose()
        return len(timers), chunks

    timers, chunks = asyncio.run(run())
    assert timers == 1
    assert {record_of(c)["message"] for c in chunks} == {"to everyone"}
    assert srv._sse_subscribers == [] and srv._open_event_streams() == 0


def test_event_streams_beyond_the_limit_are_refused(env):
    srv = env
    held = [srv._EventStream(FakeRequest()) for _ in range(srv._MAX_EVENT_STREAMS)]
    with TestClient(srv.create_app(make_config()), base_url=LOCAL) as c:
        r = c.get("/api/events")
        assert r.status_code == 503
        assert r.json()["detail"] == "Too many live event streams: at most 100 at once"
    del held
    gc.collect()
    assert srv._open_event_streams() == 0


def ended_with(srv, finish):
    """Opens a stream, lets `finish(stream, buffer)` end it, and tells whether its buffer is
    gone from the subscriber list."""
    stream = srv._EventStream(FakeRequest())

    async def run():
        assert await stream.__anext__() == OPENING
        (buffer,) = srv._sse_subscribers
        await finish(stream, buffer)

    asyncio.run(run())
    gc.collect()
    return srv._sse_subscribers == []


async def cancel_while_sleeping(stream, buffer):
    task = asyncio.ensure_future(stream.__anext__())
    await asyncio.sleep(0.1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def record_not_json(stream, buffer):
    buffer.append({"message": object()})
    with pytest.raises(TypeError):
        await stream.__anext__()
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


async def closed(stream, buffer):
    await stream.aclose()
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


@pytest.mark.parametrize("finish", [cancel_while_sleeping, record_not_json, closed])
def test_stream_leaves_the_list_however_it_ends(env, finish):
    assert ended_with(env, finish)


def test_a_dropped_stream_leaves_the_list(env):
    srv = env
    stream = srv._EventStream(FakeRequest())
    asyncio.run(stream.__anext__())
    assert len(srv._sse_subscribers) == 1
    del stream
    gc.collect()
    assert srv._sse_subscribers == []


# ---------------------------------------------------------------- the stream, served

@pytest.fixture
def live(env):
    srv = env
    server = LiveServer(srv.create_app(make_config())).start()
    readers = []

    def connect():
        reader = EventReader(server.port)
        readers.append(reader)
        return reader

    yield srv, server, connect
    for reader in readers:
        reader.close()
    server.stop()


def test_idle_stream_sends_the_opening_frame_and_then_nothing(live):
    srv, server, connect = live
    reader = connect()
    assert reader.status == 200
    assert reader.headers["content-type"].startswith("text/event-stream")
    assert reader.headers["cache-control"] == "no-cache"
    assert reader.headers["x-accel-buffering"] == "no"
    assert reader.frames(count=1) == [OPENING]
    assert reader.frames(timeout=1.3) == []


def test_a_record_arrives_promptly_as_one_data_line(live):
    srv, server, connect = live
    reader = connect()
    assert reader.frames(count=1) == [OPENING]
    sent = time.monotonic()
    srv.add_log("plate 京A12345\nsecond line 🚗", "warning")
    (frame,) = reader.frames(count=1)
    assert time.monotonic() - sent < 30  # the stream wakes for it, not only when it ends
    assert frame.count("\n") == 2  # the data line and the blank line after it
    assert "\\u4eac" in frame and "\\ud83d\\ude97" in frame and "\\n" in frame
    record = record_of(frame)
    assert list(record) == ["timestamp", "full_timestamp", "message", "level"]
    assert record["message"] == "plate 京A12345\nsecond line 🚗" and record["level"] == "warning"
    assert frame == frame_of(record)


def test_burst_between_two_polls_keeps_the_newest_hundred_in_order(live):
    srv, server, connect = live
    reader = connect()
    assert reader.frames(count=1) == [OPENING]
    assert wait_for(lambda: len(srv._sse_subscribers) == 1)

    def burst():  # on the loop, in one go: the stream cannot poll in between
        for i in range(150):
            srv.add_log(f"burst {i}")

    server.on_loop(burst)
    frames = reader.frames(count=100)
    assert [record_of(f)["message"] for f in frames] == [f"burst {i}" for i in range(50, 150)]
    assert reader.frames(timeout=0.8) == []


def test_one_client_leaving_does_not_disturb_the_other(live):
    srv, server, connect = live
    stays, leaves = connect(), connect()
    for reader in (stays, leaves):
        assert reader.frames(count=1) == [OPENING]
    assert wait_for(lambda: len(srv._sse_subscribers) == 2)
    remaining = [b for b in srv._sse_subscribers]
    leaves.close()
    assert wait_for(lambda: len(srv._sse_subscribers) == 1)
    for i in range(3):
        srv.add_log(f"after {i}")
    frames = stays.frames(count=3)
    assert [record_of(f)["message"] for f in frames] == ["after 0", "after 1", "after 2"]
    assert srv._sse_subscribers[0] in remaining


def test_watchlist_alert_reaches_every_stream_but_not_the_log_tail(live):
    srv, server, connect = live
    readers = [connect(), connect()]
    for reader in readers:
        assert reader.frames(count=1) == [OPENING]
    assert wait_for(lambda: len(srv._sse_subscribers) == 2)
    hit = {"plate": "AB123", "label": "stolen", "watchlist_id": 4}
    srv._fire_watchlist_alert(hit, 17)
    for reader in readers:
        (frame,) = reader.frames(count=1)
        record = record_of(frame)
        assert record["level"] == "alert" and record["alert"] == hit
        assert record["detection_id"] == 17
        assert record["message"] == "WATCHLIST ALERT: AB123 [stolen]"
    import httpx
    tail = httpx.get(server.base + "/api/logs?limit=500", timeout=60).json()
    assert all(e["level"] != "alert" and "WATCHLIST" not in e["message"] for e in tail)


def test_server_with_an_open_stream_stops_within_its_grace_period(env):
    srv = env
    server = LiveServer(srv.create_app(make_config()), graceful_timeout=1).start()
    reader = EventReader(server.port)
    try:
        assert reader.frames(count=1) == [OPENING]
        assert wait_for(lambda: len(srv._sse_subscribers) == 1)
        started = time.monotonic()
        assert server.stop(timeout=60)
        assert time.monotonic() - started < 30  # the grace period, not the stream, ends it
        # the stream was cancelled, left the list, and the shut-down steps ran
        assert srv._sse_subscribers == []
        assert "Server shutting down" in [e["message"] for e in srv.state.log_queue]
    finally:
        reader.close()
