"""Test stand-in: importing this makes the default CUDA context current."""
import os

_mode = os.environ.get("ZV_FAKE_AUTOINIT", "")
if _mode == "runtime":
    # What PyCUDA raises on a machine with the driver installed but no usable GPU.
    from pycuda.driver import Error

    raise Error("cuInit failed: no CUDA-capable device is detected")
if _mode == "import":
    raise ImportError("libcuda.so.1: cannot open shared object file")

context = object()
