"""Test stand-in for the parts of TensorRT the detector uses (see ../README.md)."""
import json
import os
import threading
import time

import numpy as np

if os.environ.get("ZV_FAKE_TRT_IMPORT") == "oserror":
    raise OSError("libnvinfer.so.10: cannot open shared object file")

_API = os.environ.get("ZV_FAKE_TRT_API", "v3")
LOG = []  # (event, details) in call order


class DataType:
    FLOAT = "float"
    HALF = "half"


float32 = DataType.FLOAT
float16 = DataType.HALF


class TensorIOMode:
    NONE = "none"
    INPUT = "input"
    OUTPUT = "output"


class Logger:
    WARNING = "warning"
    ERROR = "error"

    def __init__(self, severity=WARNING):
        self.severity = severity
        LOG.append(("logger", severity))


class Runtime:
    def __init__(self, logger):
        self.logger = logger

    def deserialize_cuda_engine(self, data):
        try:
            desc = json.loads(bytes(data).decode())
        except (ValueError, UnicodeDecodeError):
            return None
        return (_LegacyEngine if _API == "legacy" else _Engine)(desc)


class _BaseEngine:
    def __init__(self, desc):
        self.tensors = desc["tensors"]
        self.rows = desc.get("rows", [])
        self.delay = desc.get("delay", 0.0)

    def create_execution_context(self):
        return _Context(self)


class _Engine(_BaseEngine):
    @property
    def num_io_tensors(self):
        return len(self.tensors)

    def get_tensor_name(self, i):
        return self.tensors[i]["name"]

    def _by_name(self, name):
        return next(t for t in self.tensors if t["name"] == name)

    def get_tensor_mode(self, name):
        return TensorIOMode.INPUT if self._by_name(name)["mode"] == "input" else TensorIOMode.OUTPUT

    def get_tensor_shape(self, name):
        return tuple(self._by_name(name)["shape"])

    def get_tensor_dtype(self, name):
        return self._by_name(name).get("dtype", DataType.FLOAT)


class _LegacyEngine(_BaseEngine):
    @property
    def num_bindings(self):
        return len(self.tensors)

    def binding_is_input(self, i):
        return self.tensors[i]["mode"] == "input"

    def get_binding_shape(self, i):
        return tuple(self.tensors[i]["shape"])

    def get_binding_dtype(self, i):
        return self.tensors[i].get("dtype", DataType.FLOAT)


_active = 0
_active_lock = threading.Lock()
MAX_ACTIVE = [0]


class _Context:
    def __init__(self, engine):
        self.engine = engine
        self.addresses = {}

    def _run(self, api, addresses):
        from pycuda import driver

        global _active
        with _active_lock:
            _active += 1
            MAX_ACTIVE[0] = max(MAX_ACTIVE[0], _active)
        try:
            LOG.append(("execute", api, list(addresses)))
            ins = [t for t in self.engine.tensors if t["mode"] == "input"]
            outs = [t for t in self.engine.tensors if t["mode"] != "input"]
            shape = ins[0]["shape"]
            count = int(np.prod(shape))
            # The engine reads and writes exactly its own tensor sizes, as the real one does.
            data = np.frombuffer(driver._read(addresses[0], count * 4), np.float32).reshape(shape)
            out = np.zeros(int(np.prod(outs[0]["shape"])), np.float32).reshape(-1, 5)
            for i, row in enumerate(self.engine.rows):
                out[i] = row
            out[-1, :3] = data[0].mean(axis=(1, 2))
            if self.engine.delay:
                time.sleep(self.engine.delay)
            driver._write(addresses[1], out.tobytes())
        finally:
            with _active_lock:
                _active -= 1
        return True

    if _API != "legacy":

        def set_tensor_address(self, name, address):
            LOG.append(("set_tensor_address", name, int(address)))
            self.addresses[name] = int(address)

    if _API in ("v3",):

        def execute_async_v3(self, stream_handle):
            names = [t["name"] for t in self.engine.tensors]
            return self._run("v3", [self.addresses[n] for n in names])

    if _API in ("v3", "v2", "legacy"):

        def execute_async_v2(self, bindings, stream_handle):
            return self._run("v2", bindings)

    if _API in ("v3", "v2", "v1", "legacy"):

        def execute_async(self, batch_size, bindings, stream_handle):
            assert batch_size == 1
            return self._run("v1", bindings)
