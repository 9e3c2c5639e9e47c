"""Helpers shared by the bit-exact tests: tensors to and from numpy, the
float32 matmul reference loop, the C library's single-precision maths, and a
bitwise comparison that treats every NaN as equal to every NaN."""
import ctypes
import ctypes.util

import numpy as np
import pytest

import ozmir
from ozmir import Tensor

GPU = "vulkan:0"
requires_gpu = pytest.mark.skipif(not getattr(ozmir, "is_available", lambda: False)(), reason="no GPU adapter")


def tensor(arr, device=None):
    arr = np.asarray(arr, dtype=np.float32)
    return Tensor(arr.ravel().tolist(), list(arr.shape), device=device)


def array(t):
    return np.array(t.to_list(), dtype=np.float32).reshape(t.shape)


def matmul_ref(a, b):
    """Batch dims broadcast; every output sums p = 0 ... K-1 in order from
    +0.0, each product and each sum rounded to float32 on its own."""
    a, b = np.asarray(a, np.float32), np.asarray(b, np.float32)
    batch = np.broadcast_shapes(a.shape[:-2], b.shape[:-2])
    a = np.broadcast_to(a, batch + a.shape[-2:])
    b = np.broadcast_to(b, batch + b.shape[-2:])
    acc = np.zeros(batch + (a.shape[-2], b.shape[-1]), np.float32)
    with np.errstate(all="ignore"):
        for p in range(a.shape[-1]):
            acc = acc + a[..., :, p : p + 1] * b[..., p : p + 1, :]
    return acc


def assert_bits_equal(got, want):
    got, want = np.asarray(got, np.float32), np.asarray(want, np.float32)
    assert got.shape == want.shape
    nan = np.isnan(want)
    np.testing.assert_array_equal(np.isnan(got), nan)
    np.testing.assert_array_equal(got[~nan].view(np.uint32), want[~nan].view(np.uint32))


_libm = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("expf", "logf", "tanhf"):
    getattr(_libm, _name).restype = ctypes.c_float
    getattr(_libm, _name).argtypes = [ctypes.c_float]


def libm(name, arr):
    """The C library's expf / logf / tanhf applied elementwise."""
    f = getattr(_libm, name)
    arr = np.asarray(arr, np.float32)
    return np.array([f(float(v)) for v in arr.ravel()], np.float32).reshape(arr.shape)
