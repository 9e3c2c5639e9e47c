"""Elementwise arithmetic, maths and activations on host and GPU tensors.

Host results are checked bit for bit against numpy float32 (and the C
library's expf/logf/tanhf through ctypes) wherever the order of rounding is
fixed; GPU results are compared with the host's. (Property tests over random
shapes and values are in test_properties.py.)
"""
import numpy as np
import pytest

import ozmir
from ozmir import Tensor

from helpers import (DEVICES, GPU, array as N, assert_bits_equal as assert_bits, libm, requires_gpu, softmax_ref,
                     tensor as T)

# ---------------------------------------------------------------- binary ops


def test_add_broadcasts_column_with_row():
    out = T([[1], [2], [3]]) + T([[10, 20, 30, 40]])
    assert out.shape == [3, 4]
    assert out.to_list() == [11, 21, 31, 41, 12, 22, 32, 42, 13, 23, 33, 43]


@pytest.mark.parametrize("sa,sb", [([2, 3], [1, 3]), ([2, 3], [3]), ([], [2, 3]), ([1], []), ([4, 1, 3], [2, 1])])
def test_add_mul_broadcast_shapes(sa, sb):
    rng = np.random.default_rng(0)
    a, b = rng.standard_normal(sa).astype(np.float32), rng.standard_normal(sb).astype(np.float32)
    assert_bits(N(T(a) + T(b)), a + b)
    assert_bits(N(T(b) * T(a)), b * a)


def test_large_broadcast_runs_and_odometer():
    # long contiguous inner runs, a repeated operand in the middle, rank 5
    rng = np.random.default_rng(1)
    a = rng.standard_normal((2, 3, 1, 5, 300)).astype(np.float32)
    b = rng.standard_normal((3, 4, 1, 300)).astype(np.float32)
    assert_bits(N(T(a) + T(b)), a + b)
    assert_bits(N(T(b) * T(a)), b * a)


def test_same_storage_operands():
    x = T([1.5, -2.0, 3.0])
    assert (x * x).to_list() == [2.25, 4.0, 9.0]
    assert (x - x).to_list() == [0.0, 0.0, 0.0]


@pytest.mark.parametrize("op", ["add", "sub", "mul", "div"])
def test_incompatible_shapes(op):
    a, b = T(np.ones((2, 3))), T(np.ones((2, 4)))
    fn = {"add": lambda: a + b, "sub": lambda: a - b, "mul": lambda: a * b, "div": lambda: a / b}[op]
    with pytest.raises(ValueError, match=r"^Incompatible shapes for operation: \(2, 3\) and \(2, 4\)$"):
        fn()


@np.errstate(divide="ignore")
def test_div_is_multiplication_by_rounded_reciprocal():
    assert_bits(N(T([1.0, 5.0, -2.0]) / T([3.0, 0.0, -0.0])),
                np.float32([1, 5, -2]) * (np.float32(1) / np.float32([3, 0, -0.0])))


def test_sign_bit_ops():
    out = N(-T([0.0, -0.0, np.nan]))
    assert np.signbit(out).tolist() == [True, False, True]
    a = N(T([-np.nan, -0.0, -3.0]).abs())
    assert np.isnan(a[0]) and not np.signbit(a).any()


def test_empty_tensors():
    e = T(np.zeros((0, 3)))
    assert (e + T([1.0, 2.0, 3.0])).shape == [0, 3]
    assert (-e).shape == [0, 3] and e.exp().shape == [0, 3]


# ---------------------------------------------------------------- maths and activations


@pytest.mark.parametrize("method,name", [("exp", "expf"), ("log", "logf"), ("tanh", "tanhf")])
def test_maths_use_c_library(method, name):
    x = np.float32([-100.0, -2.5, -0.0, 0.0, 1e-3, 0.5, 1.0, 7.25, 88.0, 89.0, np.inf])
    if name == "logf":
        x = np.abs(x)
    assert_bits(N(getattr(T(x), method)()), libm(name, x))


def test_sigmoid_formula():
    x = np.float32([0.0, -100.0, 100.0, 1.5, -3.0])
    got = N(T(x).sigmoid())
    with np.errstate(over="ignore"):
        want = np.float32(1) / (libm("expf", -x) + np.float32(1))
    assert_bits(got, want)
    assert got[:3].tolist() == [0.5, 0.0, 1.0]


def test_relu_zeros_are_positive():
    out = N(T([-1.0, 0.0, 2.0, np.nan, -0.0]).relu())
    assert out.tolist() == [0, 0, 2, 0, 0] and not np.signbit(out).any()


def test_softmax_values():
    rng = np.random.default_rng(2)
    x = rng.standard_normal((3, 2, 5)).astype(np.float32) * 5
    assert_bits(N(T(x).softmax()), softmax_ref(x))
    assert N(T([1000.0, 1000.0]).softmax()).tolist() == [0.5, 0.5]
    assert_bits(N(ozmir.softmax(T(x), dim=2)), N(T(x).softmax()))


@pytest.mark.parametrize("dim,msg", [
    (0, r"^Operation not supported: softmax currently only supports last dimension$"),
    (2, r"^Invalid axis 2 for tensor with 2 dimensions$"),
    (-3, r"^Invalid axis -1 for tensor with 2 dimensions$"),
])
def test_softmax_errors(dim, msg):
    with pytest.raises(ValueError, match=msg):
        ozmir.softmax(T(np.ones((2, 3))), dim=dim)


def test_softmax_empty_last_dim():
    out = T(np.zeros((2, 0))).softmax()
    assert out.shape == [2, 0] and out.to_list() == []


# ---------------------------------------------------------------- GPU vs host


def gpu_pairs():
    rng = np.random.default_rng(3)
    for sa, sb in [([257], [257]), ([3, 1], [1, 4]), ([2, 3, 4], [4]), ([5, 1, 7], [3, 1]), ([], [6]), ([1, 1], [1]),
                   # alternating patterns that do not merge: 6 dims, and 10 (past the kernel's 8)
                   ([2, 1, 3, 1, 2, 1], [2, 1, 2, 1, 3]),
                   ([2, 1] * 5, [1, 2] * 5)]:
        yield rng.standard_normal(sa).astype(np.float32), rng.standard_normal(sb).astype(np.float32)


@requires_gpu
@pytest.mark.parametrize("a,b", list(gpu_pairs()), ids=lambda v: str(list(np.shape(v))))
def test_gpu_add_mul_match_host(a, b):
    ga, gb = T(a, GPU), T(b, GPU)
    for out, ref in [(ga + gb, T(a) + T(b)), (gb * ga, T(b) * T(a))]:
        assert out.device == GPU
        assert_bits(N(out), N(ref))


@requires_gpu
def test_gpu_unary_match_host():
    rng = np.random.default_rng(4)
    x = rng.standard_normal(1000).astype(np.float32) * 4
    x[:4] = [0.0, -0.0, 1.0, -1.0]
    g, h = T(x, GPU), T(x)
    for m in ["__neg__", "abs", "relu"]:
        assert_bits(N(getattr(g, m)()), N(getattr(h, m)()))
    np.testing.assert_allclose(N(g.exp()), N(h.exp()), rtol=2e-6)
    p = np.abs(x) + np.float32(0.01)
    np.testing.assert_allclose(N(T(p, GPU).log()), N(T(p).log()), rtol=2e-6, atol=1e-6)
    np.testing.assert_allclose(N(T(p, GPU).sqrt()), N(T(p).sqrt()), rtol=2e-6)
    np.testing.assert_allclose(N(T(p, GPU) / T(p, GPU)), np.ones_like(p), rtol=3e-6)
    # kernels with the device's exp: within the bound README states
    for m, ulps in [("sigmoid", 4), ("tanh", 5), ("softmax", 8)]:
        out = getattr(g, m)()
        assert out.device == GPU
        np.testing.assert_array_max_ulp(N(out), N(getattr(h, m)()), maxulp=ulps)


@requires_gpu
def test_gpu_device_mismatch_and_empty():
    with pytest.raises(ValueError, match=r"^Device mismatch: tensors on different devices$"):
        T([1.0], GPU) + T([1.0])
    e = T(np.zeros((0, 3)), GPU)
    for out in [e + T([1.0, 2.0, 3.0], GPU), -e, e.relu(), e.softmax()]:
        assert out.shape == [0, 3] and out.device == GPU and out.to_list() == []


@requires_gpu
def test_gpu_split_grid_beyond_65535_groups():
    n = 65535 * 256 + 512
    a = Tensor.ones([n], device=GPU)
    assert (a + a).sum().item() == 2 * n
    assert (-a).sum().item() == -n


# ---------------------------------------------------------------- row bias (through Linear)


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("x_shape", [(4, 3), (2, 5, 3), (0, 3)])
def test_row_bias_added_to_every_row(device, x_shape):
    # identity weight: the product is x itself, so the result is exactly x + b
    x = np.random.default_rng(9).standard_normal(x_shape).astype(np.float32)
    b = np.float32([0.5, -2.0, 3.25])
    seq = ozmir.Sequential(ozmir.Linear(3, 3, device=device))
    seq.load_state_dict({"0.weight": T(np.eye(3), device), "0.bias": T(b, device)})
    out = seq(T(x, device))
    assert out.device == device
    assert_bits(N(out), x + b)
