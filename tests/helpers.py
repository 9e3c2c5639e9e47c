"""What every test file shares: the GPU device and its skip marker, the
device list to parametrize over, tensors to and from numpy, random arrays
with special values sprinkled in, the C library's single-precision maths, a
bitwise comparison that treats every NaN as equal to every NaN, and the
float32 references that round in the library's stated order (sum, max,
softmax, matmul, conv2d)."""
import ctypes
import ctypes.util
import os
import resource

import numpy as np
import pytest

import ozmir
from ozmir import Tensor

# ---------------------------------------------------------------- devices and markers

GPU = "vulkan:0"


def gpu_available():
    return ozmir.is_available()


requires_gpu = pytest.mark.skipif(not gpu_available(), reason="no GPU adapter")
DEVICES = ["cpu", pytest.param(GPU, marks=requires_gpu)]

# Under AddressSanitizer freed memory sits in quarantine, so resident-memory
# checks say nothing there.
sanitized = bool(os.environ.get("OZMIR_SANITIZED"))
skip_if_sanitized = pytest.mark.skipif(sanitized, reason="resident memory is meaningless under ASan")


def rss_kb():
    """This process's resident memory in KiB."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * (resource.getpagesize() // 1024)

# ---------------------------------------------------------------- conversions

f32 = np.float32


def tensor(arr, device=None):
    arr = np.asarray(arr, dtype=np.float32)
    return Tensor(arr.ravel().tolist(), list(arr.shape), device=device)


def array(t):
    return np.array(t.to_list(), dtype=np.float32).reshape(t.shape)


def bits(x):
    """The float32 bit patterns of x (a number, a list or an array), as
    (nested) lists of integers."""
    return np.asarray(x, np.float32).view(np.uint32).tolist()


def assert_bits_equal(got, want):
    got, want = np.asarray(got, np.float32), np.asarray(want, np.float32)
    assert got.shape == want.shape
    nan = np.isnan(want)
    np.testing.assert_array_equal(np.isnan(got), nan)
    np.testing.assert_array_equal(got[~nan].view(np.uint32), want[~nan].view(np.uint32))


# ---------------------------------------------------------------- random data

SPECIALS = [0.0, -0.0, np.inf, -np.inf, np.nan]


def sprinkle(a, rng, values, every=15):
    """Replaces about one element in `every` of `a` (at least one, unless `a`
    is empty), in place, by draws from `values`; returns `a`."""
    flat = a.reshape(-1)
    if flat.size:
        idx = rng.choice(flat.size, size=max(1, flat.size // every), replace=False)
        flat[idx] = rng.choice(np.array(values, np.float32), size=idx.size)
    return a


def randn(shape, rng, specials=(), every=20):
    """Standard normal float32 values, with `specials` sprinkled in."""
    x = rng.standard_normal(shape).astype(np.float32)
    return sprinkle(x, rng, specials, every) if len(specials) else x


# ---------------------------------------------------------------- the C library's maths

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("expf", "logf", "tanhf"):
    getattr(_libm, _name).restype = ctypes.c_float
    getattr(_libm, _name).argtypes = [ctypes.c_float]


def libm(name, arr):
    """The C library's expf / logf / tanhf applied elementwise."""
    f = getattr(_libm, name)
    arr = np.asarray(arr, np.float32)
    return np.array([f(float(v)) for v in arr.ravel()], np.float32).reshape(arr.shape)


# ---------------------------------------------------------------- references in the library's order


def sum_ref(x, axis=None):
    """A whole sum (axis None) adds left to right from -0.0; a sum along an
    axis starts every output at +0.0 and adds k = 0, 1, ... in order. Every
    add is rounded to float32 on its own."""
    x = np.asarray(x, np.float32)
    if axis is None:
        # a cumulative sum is sequential, so this is the left-to-right loop
        return np.cumsum(np.concatenate([np.float32([-0.0]), x.ravel()]), dtype=np.float32)[-1]
    acc = np.zeros(np.delete(x.shape, axis), np.float32)
    with np.errstate(all="ignore"):
        for k in range(x.shape[axis]):
            acc = acc + np.take(x, k, axis=axis)
    return acc


def max_ref(x, axis=None):
    """Fold from -inf; an element replaces the running value only when it is
    greater (so a NaN never does, and of -0.0 and +0.0 the first seen stays).
    The minimum is -max_ref(-x)."""
    x = np.asarray(x, np.float32)
    if axis is None:
        x, axis = x.reshape(-1), 0
    acc = np.full(np.delete(x.shape, axis), -np.inf, np.float32)
    for k in range(x.shape[axis]):
        v = np.take(x, k, axis=axis)
        acc = np.where(v > acc, v, acc)
    return acc


def softmax_ref(x):
    """Along the last axis, per row: m = max_ref(row); s = sum_ref of
    expf(row - m); out = expf(row - m) / s, all in float32."""
    x = np.asarray(x, np.float32)
    rows = x.reshape(-1, x.shape[-1])
    out = np.empty_like(rows)
    with np.errstate(all="ignore"):
        for r, row in enumerate(rows):
            e = libm("expf", row - max_ref(row))
            out[r] = e / sum_ref(e)
    return out.reshape(x.shape)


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


def conv_out_size(n, k, stride, padding):
    return (n + 2 * padding - k) // stride + 1


def conv2d_ref(x, w, b, stride, padding):
    """(N, C, H, W) input, (O, C, kh, kw) weight, (O) bias or None. Every
    output starts at +0.0 and adds x * w over (ic, kh, kw) in order, taps
    outside the image skipped; the bias is added last. Computed in the
    inputs' type: float32 inputs give the library's bits, float64 inputs the
    same formula in double precision."""
    n, c, h, wd = x.shape
    o, _, kh_, kw_ = w.shape
    oh_, ow_ = conv_out_size(h, kh_, stride, padding), conv_out_size(wd, kw_, stride, padding)
    acc = np.zeros((n, o, oh_, ow_), np.result_type(x, w))
    oh, ow = np.arange(oh_), np.arange(ow_)
    with np.errstate(invalid="ignore", over="ignore"):
        for ic in range(c):
            for kh in range(kh_):
                ih = oh * stride + kh - padding
                rows = (ih >= 0) & (ih < h)
                for kw in range(kw_):
                    iw = ow * stride + kw - padding
                    cols = (iw >= 0) & (iw < wd)
                    xs = x[:, ic][:, ih[rows]][:, :, iw[cols]]  # (n, r, c)
                    sub = acc[:, :, rows][:, :, :, cols]
                    sub = sub + xs[:, None] * w[None, :, ic, kh, kw, None, None]
                    acc[np.ix_(range(n), range(o), np.flatnonzero(rows), np.flatnonzero(cols))] = sub
        if b is not None:
            acc = acc + b[None, :, None, None]
    return acc
