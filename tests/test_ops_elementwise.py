"""Elementwise arithmetic, maths and activations on host and GPU tensors.

Host results are checked bit for bit against numpy float32 (and the C
library's expf/logf/tanhf through ctypes) wherever the order of rounding is
fixed; GPU results are compared with the host's.
"""
import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import ozmir
from ozmir import Tensor

from helpers import array as N, assert_bits_equal as assert_bits, libm, tensor as T

GPU = getattr(ozmir, "is_available", lambda: False)()
needs_gpu = pytest.mark.skipif(not GPU, reason="no GPU adapter")

# ---------------------------------------------------------------- property test

SPECIAL = [0.0, -0.0, 1.0, -1.0, np.inf, -np.inf, 1e-39, 3.4e38]


@st.composite
def broadcast_pair(draw):
    """An output shape (dims 0..4, rank 0..4) and two operand shapes that
    broadcast to it: leading dims dropped, some dims replaced by 1."""
    out = draw(st.lists(st.integers(0, 4), min_size=0, max_size=4))
    def operand():
        rank = draw(st.integers(0, len(out)))
        dims = out[len(out) - rank:]
        return [1 if draw(st.booleans()) and draw(st.booleans()) else d for d in dims]
    return operand(), operand()


def values(rng, shape, positive=False):
    v = np.asarray(rng.standard_normal(shape) * 10, np.float32)
    mask = np.asarray(rng.random(shape) < 0.15)
    v[mask] = rng.choice(np.array(SPECIAL, np.float32), size=int(mask.sum()))
    return np.abs(v) if positive else v


@settings(max_examples=80, deadline=None)
@given(broadcast_pair(), st.integers(0, 2**32 - 1))
def test_host_ops_match_numpy_bit_for_bit(shapes, seed):
    rng = np.random.default_rng(seed)
    sa, sb = shapes
    a, b = values(rng, sa), values(rng, sb)
    ta, tb = T(a), T(b)
    with np.errstate(all="ignore"):
        assert_bits(N(ta + tb), a + b)
        assert_bits(N(ta * tb), a * b)
        assert_bits(N(ta - tb), a + np.negative(b))
        assert_bits(N(ta / tb), a * (np.float32(1) / b))
        assert_bits(N(-ta), np.negative(a))
        assert_bits(N(ta.abs()), np.abs(a))
        assert_bits(N(ta.sqrt()), np.sqrt(a))
        assert_bits(N(ta.relu()), np.where(a > 0, a, np.float32(0)))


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


def softmax_ref(x):
    x = np.asarray(x, np.float32)
    out = np.empty_like(x)
    for r, row in enumerate(x.reshape(-1, x.shape[-1])):
        m = np.float32(-np.inf)
        for v in row:
            m = v if v > m else m
        s = np.float32(-0.0)
        for v in row:
            s = np.float32(s + libm("expf", [v - m])[0])
        out.reshape(-1, x.shape[-1])[r] = libm("expf", row - m) / s
    return out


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


@needs_gpu
@pytest.mark.parametrize("a,b", list(gpu_pairs()), ids=lambda v: str(list(np.shape(v))))
def test_gpu_add_mul_match_host(a, b):
    ga, gb = T(a, "vulkan:0"), T(b, "vulkan:0")
    for out, ref in [(ga + gb, T(a) + T(b)), (gb * ga, T(b) * T(a))]:
        assert out.device == "vulkan:0"
        assert_bits(N(out), N(ref))


@needs_gpu
def test_gpu_unary_match_host():
    rng = np.random.default_rng(4)
    x = rng.standard_normal(1000).astype(np.float32) * 4
    x[:4] = [0.0, -0.0, 1.0, -1.0]
    g, h = T(x, "vulkan:0"), T(x)
    for m in ["__neg__", "abs", "relu"]:
        assert_bits(N(getattr(g, m)()), N(getattr(h, m)()))
    np.testing.assert_allclose(N(g.exp()), N(h.exp()), rtol=2e-6)
    p = np.abs(x) + np.float32(0.01)
    np.testing.assert_allclose(N(T(p, "vulkan:0").log()), N(T(p).log()), rtol=2e-6, atol=1e-6)
    np.testing.assert_allclose(N(T(p, "vulkan:0").sqrt()), N(T(p).sqrt()), rtol=2e-6)
    np.testing.assert_allclose(N(T(p, "vulkan:0") / T(p, "vulkan:0")), np.ones_like(p), rtol=3e-6)
    for m in ["sigmoid", "tanh", "softmax"]:
        out = getattr(g, m)()
        assert out.device == "vulkan:0"
        assert_bits(N(out), N(getattr(h, m)()))


@needs_gpu
def test_gpu_device_mismatch_and_empty():
    with pytest.raises(ValueError, match=r"^Device mismatch: tensors on different devices$"):
        T([1.0], "vulkan:0") + T([1.0])
    e = T(np.zeros((0, 3)), "vulkan:0")
    for out in [e + T([1.0, 2.0, 3.0], "vulkan:0"), -e, e.relu(), e.softmax()]:
        assert out.shape == [0, 3] and out.device == "vulkan:0" and out.to_list() == []


@needs_gpu
def test_gpu_split_grid_beyond_65535_groups():
    n = 65535 * 256 + 512
    a = Tensor.ones([n], device="vulkan:0")
    assert (a + a).sum().item() == 2 * n
    assert (-a).sum().item() == -n


# ---------------------------------------------------------------- row bias (through Linear)


@pytest.mark.parametrize("device", ["cpu", pytest.param("vulkan:0", marks=needs_gpu)])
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
