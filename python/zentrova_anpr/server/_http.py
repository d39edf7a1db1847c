"""The server's HTTP/1.1 reader: uvicorn's pure-Python one with a read time-out.

uvicorn itself waits for a request's head and body for as long as the client keeps the
connection open, so a client that sends a byte every few seconds holds a connection (and the
memory of what it sent) for ever. Here a request must arrive at an average pace: after a grace
period it has to keep ahead of a minimum rate, or the connection is closed. A request that is
read whole, and a response being sent (an event stream, say), are not timed.
"""
from __future__ import annotations

from uvicorn.protocols.http.h11_impl import H11Protocol

# Seconds any request may take to arrive, whatever its size: a head on a slow link, a small body.
READ_GRACE_SEC = 10.0
# Bytes per second a request must average beyond the grace: a 20 MB upload gets about 5 minutes.
READ_MIN_RATE = 64 * 1024


class TimedH11Protocol(H11Protocol):
    """H11Protocol that closes a connection whose request arrives too slowly."""

    read_grace_sec = READ_GRACE_SEC
    read_min_rate = READ_MIN_RATE

    def connection_made(self, transport) -> None:  # type: ignore[override]
        self._read_timer = None
        self._read_started = 0.0
        self._read_bytes = 0
        super().connection_made(transport)
        self._begin_read()

    def data_received(self, data: bytes) -> None:
        if self._read_timer is None and (self.cycle is None or self.cycle.response_complete):
            self._begin_read()  # the next request of a kept-alive connection
        self._read_bytes += len(data)
        super().data_received(data)
        cycle = self.cycle
        if cycle is not None and not cycle.more_body and not cycle.response_complete:
            self._end_read()  # the whole request is in

    def on_response_complete(self) -> None:
        super().on_response_complete()
        if self.transport.is_closing():
            return
        # Pipelined bytes of the next request were already in: its read began with them.
        cycle = self.cycle
        pending = bool(self.conn.trailing_data[0])
        if (cycle.response_complete and pending) or (not cycle.response_complete and cycle.more_body):
            self._begin_read()

    def connection_lost(self, exc) -> None:
        self._end_read()
        super().connection_lost(exc)

    def handle_websocket_upgrade(self, event) -> None:
        self._end_read()  # the connection belongs to the websocket protocol from here on
        super().handle_websocket_upgrade(event)

    def _due(self) -> float:
        return self._read_started + self.read_grace_sec + self._read_bytes / self.read_min_rate

    def _begin_read(self) -> None:
        self._end_read()
        self._read_started = self.loop.time()
        self._read_bytes = 0
        self._read_timer = self.loop.call_at(self._due(), self._check_read)

    def _end_read(self) -> None:
        if self._read_timer is not None:
            self._read_timer.cancel()
            self._read_timer = None

    def _check_read(self) -> None:
        self._read_timer = None
        due = self._due()
        if self.loop.time() < due:
            self._read_timer = self.loop.call_at(due, self._check_read)
            return
        # Too slow: the application, if it was reading a body, sees the client leave.
        if not self.transport.is_closing():
            self.transport.close()
