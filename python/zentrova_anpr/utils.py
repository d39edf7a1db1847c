"""Back-end names, GPU runtime preparation, session inspection and box utilities.

The engine modules import these at load time; they are small and have no native part.
"""
from __future__ import annotations

import ctypes
import glob
import os
import sys
import threading

import numpy as np

__all__ = [
    "normalize_backend",
    "backend_unavailable",
    "prepare_gpu_runtime",
    "session_backend",
    "nms",
    "compute_iou",
]

# Spellings users type for each back-end; the engine only knows the canonical names.
_BACKEND_ALIASES = {
    "": "auto",
    "auto": "auto",
    "default": "auto",
    "best": "auto",
    "cpu": "cpu",
    "onnx": "cpu",
    "onnxruntime": "cpu",
    "cuda": "cuda",
    "gpu": "cuda",
    "nvidia": "cuda",
    "dml": "dml",
    "directml": "dml",
    "direct-ml": "dml",
    "direct_ml": "dml",
    "trt": "trt",
    "tensorrt": "trt",
    "tensor-rt": "trt",
    "tensor_rt": "trt",
    "trt_onnx": "trt_onnx",
    "trt-onnx": "trt_onnx",
}

_PROVIDER_BACKENDS = {
    "CUDAExecutionProvider": "cuda",
    "DmlExecutionProvider": "dml",
    "TensorrtExecutionProvider": "trt_onnx",
    "CPUExecutionProvider": "cpu",
}


def normalize_backend(backend="auto") -> str:
    """Canonical back-end name for what a caller typed ("GPU" -> "cuda", "DirectML" -> "dml").

    Unknown names come back lower-cased so that the caller can report them as unavailable.
    """
    if backend is None:
        return "auto"
    if not isinstance(backend, str):
        raise TypeError(f"backend must be a string, not {type(backend).__name__}")
    key = backend.strip().lower()
    return _BACKEND_ALIASES.get(key, key)


def backend_unavailable(requested) -> None:
    """Tells the user, once per call, that a requested back-end cannot run here."""
    print(
        f"Warning: the '{requested}' back-end is not available on this machine; "
        "falling back to CPU.",
        file=sys.stderr,
        flush=True,
    )


_gpu_prepared = False
_gpu_lock = threading.Lock()


def _nvidia_library_dirs() -> list[str]:
    dirs = []
    for base in sys.path:
        if base and os.path.isdir(os.path.join(base, "nvidia")):
            dirs += sorted(glob.glob(os.path.join(base, "nvidia", "*", "lib")))
    return dirs


def prepare_gpu_runtime() -> None:
    """Makes the CUDA libraries installed as Python packages loadable before a CUDA session.

    ONNX Runtime's GPU build looks the CUDA and cuDNN libraries up with the dynamic loader;
    when they come from the `nvidia-*` wheels they are not on its path, so they are loaded
    here once, globally. Without such packages this does nothing.
    """
    global _gpu_prepared
    with _gpu_lock:
        if _gpu_prepared:
            return
        _gpu_prepared = True
        try:
            import onnxruntime as ort

            preload = getattr(ort, "preload_dlls", None)
        except Exception:
            preload = None
        if preload is not None:
            try:
                preload()
                return
            except Exception:
                pass
        if os.name != "posix":
            return
        for lib_dir in _nvidia_library_dirs():
            for path in sorted(glob.glob(os.path.join(lib_dir, "lib*.so*"))):
                try:
                    ctypes.CDLL(path, mode=ctypes.RTLD_GLOBAL)
                except OSError:
                    pass


_CUDART_NAMES = ("libcudart.so", "libcudart.so.13", "libcudart.so.12", "libcudart.so.11.0",
                 "cudart64_13.dll", "cudart64_12.dll", "cudart64_110.dll")


def cuda_runtime_problem():
    """What stops CUDA from starting in this interpreter, or None when it starts.

    Loads the CUDA runtime (after the same preparation a CUDA session gets) and asks it for
    its devices. Meant for a fresh child interpreter after a GPU back-end switch.
    """
    prepare_gpu_runtime()
    lib = None
    for name in _CUDART_NAMES:
        try:
            lib = ctypes.CDLL(name)
            break
        except OSError:
            continue
    if lib is None:
        return "the CUDA runtime library (libcudart) was not found"
    count = ctypes.c_int(0)
    try:
        err = lib.cudaGetDeviceCount(ctypes.byref(count))
    except Exception as exc:  # a library without the entry point
        return f"the CUDA runtime could not be queried: {exc}"
    if err != 0:
        text = ""
        try:
            lib.cudaGetErrorString.restype = ctypes.c_char_p
            text = (lib.cudaGetErrorString(err) or b"").decode("utf-8", "replace")
        except Exception:
            pass
        return f"CUDA error {err}" + (f": {text}" if text else "")
    if count.value < 1:
        return "no CUDA device was found"
    return None


def session_backend(session, requested):
    """The back-end actually in force for an ONNX Runtime session: its first active provider."""
    try:
        providers = list(session.get_providers())
    except Exception:
        return requested
    for provider in providers:
        name = _PROVIDER_BACKENDS.get(provider)
        if name is not None:
            return name
    return "cpu"


def compute_iou(box, boxes) -> np.ndarray:
    """Intersection over union of one [x1, y1, x2, y2] box with each row of `boxes`."""
    box = np.asarray(box, dtype=np.float32)
    boxes = np.asarray(boxes, dtype=np.float32).reshape(-1, 4)
    ix1 = np.maximum(box[0], boxes[:, 0])
    iy1 = np.maximum(box[1], boxes[:, 1])
    ix2 = np.minimum(box[2], boxes[:, 2])
    iy2 = np.minimum(box[3], boxes[:, 3])
    inter = np.clip(ix2 - ix1, 0, None) * np.clip(iy2 - iy1, 0, None)
    area = (box[2] - box[0]) * (box[3] - box[1])
    areas = (boxes[:, 2] - boxes[:, 0]) * (boxes[:, 3] - boxes[:, 1])
    union = area + areas - inter
    return np.where(union > 0, inter / np.where(union > 0, union, 1), 0.0).astype(np.float32)


def nms(boxes, scores, iou_thres) -> np.ndarray:
    """Greedy non-maximum suppression; returns the kept indices (int64), best score first.

    Equal scores keep their input order; a box whose overlap equals the threshold is kept.
    """
    boxes = np.asarray(boxes, dtype=np.float32).reshape(-1, 4)
    scores = np.asarray(scores, dtype=np.float32).reshape(-1)
    order = np.argsort(-scores, kind="stable")
    keep = []
    while order.size:
        i = int(order[0])
        keep.append(i)
        if order.size == 1:
            break
        rest = order[1:]
        order = rest[compute_iou(boxes[i], boxes[rest]) <= iou_thres]
    return np.asarray(keep, dtype=np.int64)
