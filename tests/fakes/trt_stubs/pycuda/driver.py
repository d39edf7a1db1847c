"""Test stand-in for pycuda.driver: device memory is a dict of bytearrays keyed by address.

Every access is bounds-checked, so a copy past a buffer raises instead of corrupting memory.
"""
import threading

LOG = []  # (event, details)
_memory = {}
_next = [0x10000]
_lock = threading.Lock()
IN_FLIGHT = [0]
MAX_IN_FLIGHT = [0]


class Error(Exception):
    pass


class LogicError(Error):
    pass


class DeviceAllocation:
    def __init__(self, size):
        with _lock:
            self.address = _next[0]
            _next[0] += size + 0x1000
            _memory[self.address] = bytearray(size)
        self.size = size

    def __int__(self):
        return self.address

    __index__ = __int__

    def free(self):
        LOG.append(("free", self.size))
        _memory.pop(self.address, None)


def mem_alloc(nbytes):
    LOG.append(("mem_alloc", int(nbytes)))
    return DeviceAllocation(int(nbytes))


def _buffer(address):
    try:
        return _memory[int(address)]
    except KeyError:
        raise LogicError("invalid device pointer") from None


def _read(address, nbytes):
    buf = _buffer(address)
    if nbytes > len(buf):
        raise LogicError(f"read of {nbytes} bytes past a {len(buf)}-byte buffer")
    return bytes(buf[:nbytes])


def _write(address, data):
    buf = _buffer(address)
    if len(data) > len(buf):
        raise LogicError(f"write of {len(data)} bytes past a {len(buf)}-byte buffer")
    buf[: len(data)] = data


class Stream:
    def __init__(self):
        self.handle = 0xABC
        LOG.append(("stream", None))

    def synchronize(self):
        LOG.append(("synchronize", None))
        with _lock:
            IN_FLIGHT[0] -= 1 if IN_FLIGHT[0] > 0 else 0


def memcpy_htod_async(dest, src, stream=None):
    data = memoryview(src).cast("B")
    LOG.append(("htod", len(data)))
    with _lock:
        IN_FLIGHT[0] += 1
        MAX_IN_FLIGHT[0] = max(MAX_IN_FLIGHT[0], IN_FLIGHT[0])
    _write(dest, bytes(data))


def memcpy_dtoh_async(dest, src, stream=None):
    out = memoryview(dest).cast("B")
    LOG.append(("dtoh", len(out)))
    out[:] = _read(src, len(out))

