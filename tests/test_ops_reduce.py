"""Reductions: sum (whole and along a dim), mean, max, min on host and GPU.

Host sums are checked bit for bit against explicit float32 loops in the
order the library promises: a whole sum left to right from -0.0, a dim sum
from +0.0 over k in order for every output.
"""
import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import ozmir
from ozmir import Tensor

GPU = getattr(ozmir, "is_available", lambda: False)()
needs_gpu = pytest.mark.skipif(not GPU, reason="no GPU adapter")


def T(arr, device=None):
    arr = np.asarray(arr, np.float32)
    return Tensor(arr.ravel().tolist(), list(arr.shape), device=device)


def N(t):
    return np.array(t.to_list(), np.float32).reshape(t.shape)


def bits(x):
    return np.asarray(x, np.float32).view(np.uint32)


def sum_all_ref(x):
    s = np.float32(-0.0)
    for v in np.asarray(x, np.float32).ravel():
        s = np.float32(s + v)
    return s


def sum_dim_ref(x, axis):
    acc = np.zeros(np.delete(x.shape, axis), np.float32)
    for k in range(x.shape[axis]):
        acc = acc + np.take(x, k, axis=axis)  # one rounded f32 add per output
    return acc


@settings(max_examples=60, deadline=None)
@given(st.lists(st.integers(0, 5), min_size=1, max_size=4), st.integers(0, 2**32 - 1), st.data())
def test_sums_match_ordered_float32_loops(shape, seed, data):
    rng = np.random.default_rng(seed)
    x = (rng.standard_normal(shape) * np.float32(1e3)).astype(np.float32)
    dim = data.draw(st.integers(-len(shape), len(shape) - 1))
    t = T(x)
    whole = t.sum()
    assert whole.shape == [] and bits(N(whole)) == bits(sum_all_ref(x))
    along = ozmir.sum(t, dim)
    assert along.shape == list(np.delete(shape, dim % len(shape)))
    assert np.array_equal(bits(N(along)), bits(sum_dim_ref(x, dim % len(shape))))


@pytest.mark.parametrize("shape,dim", [((19, 37), 1), ((3, 2100), 0), ((2, 5, 1100), 1), ((4, 9, 3), -1)])
def test_dim_sum_blocked_paths(shape, dim):
    # last-axis rows in groups of eight plus a remainder; inner axes wider
    # than one column block
    x = (np.random.default_rng(5).standard_normal(shape) * 100).astype(np.float32)
    assert np.array_equal(bits(N(ozmir.sum(T(x), dim))), bits(sum_dim_ref(x, dim % len(shape))))


def test_sum_basics():
    assert T([1, 2, 3, 4]).sum().item() == 10
    x = T([[1, 2, 3], [4, 5, 6]])
    assert ozmir.sum(x, 1).to_list() == [6, 15]
    assert ozmir.sum(x, 0).to_list() == [5, 7, 9]
    assert ozmir.sum(T([5.0]), 0).shape == []


def test_signed_zero_and_empty_sums():
    z = T([[-0.0, -0.0], [-0.0, -0.0]])
    assert np.signbit(N(z.sum()))
    assert not np.signbit(N(ozmir.sum(z, 0))).any()
    e = T(np.zeros((0, 3)))
    assert np.signbit(e.sum().item()) and e.sum().item() == 0
    assert ozmir.sum(e, 0).to_list() == [0, 0, 0]
    assert ozmir.sum(e, 1).shape == [0]


@pytest.mark.parametrize("dim,msg", [(2, "Invalid axis 2 for tensor with 2 dimensions"),
                                     (-3, "Invalid axis -3 for tensor with 2 dimensions")])
def test_sum_axis_errors_keep_callers_dim(dim, msg):
    with pytest.raises(ValueError, match=f"^{msg}$"):
        ozmir.sum(T(np.ones((2, 3))), dim)


def test_mean_is_sum_times_rounded_reciprocal():
    assert T([1, 2, 3, 4]).mean().item() == 2.5
    x = (np.random.default_rng(6).standard_normal(7) * 10).astype(np.float32)
    want = sum_all_ref(x) * (np.float32(1) / np.float32(7))
    assert bits(N(T(x).mean())) == bits(want)


@pytest.mark.parametrize("data,mx,mn", [
    ([1.0, np.nan, 3.0], 3.0, 1.0),
    ([np.nan, np.nan], -np.inf, np.inf),
    ([], -np.inf, np.inf),
    ([-0.0, 0.0], -0.0, -0.0),  # ties keep the first element seen
    ([-5.0, -0.0] + [-5.0] * 14 + [0.0, -1.0], -0.0, -5.0),  # ... also across 16-wide blocks
    ([5.0, 0.0] + [5.0] * 14 + [-0.0, np.nan] * 9, 5.0, 0.0),
])
def test_max_min_ignore_nan(data, mx, mn):
    t = T(data)
    a, b = t.max(), t.min()
    assert a.shape == [] and b.shape == []
    assert bits(a.item()) == bits(mx) and bits(b.item()) == bits(mn)


# ---------------------------------------------------------------- GPU


@needs_gpu
def test_gpu_sum_partials():
    out = Tensor.ones([1000], device="vulkan:0").sum()
    assert out.device == "vulkan:0" and out.shape == [] and out.item() == 1000
    x = np.random.default_rng(7).standard_normal((33, 31)).astype(np.float32)
    np.testing.assert_allclose(T(x, "vulkan:0").sum().item(), x.astype(np.float64).sum(), rtol=1e-5, atol=1e-4)
    e = T(np.zeros((0, 4)), "vulkan:0").sum()
    assert e.device == "vulkan:0" and np.signbit(e.item())


@needs_gpu
def test_gpu_reductions_match_host():
    x = np.random.default_rng(8).standard_normal((5, 6, 7)).astype(np.float32)
    g, h = T(x, "vulkan:0"), T(x)
    for dim in (0, 1, -1):
        out = ozmir.sum(g, dim)
        assert out.device == "vulkan:0"
        assert np.array_equal(bits(N(out)), bits(N(ozmir.sum(h, dim))))
    for m in ("max", "min"):
        out = getattr(g, m)()
        assert out.device == "vulkan:0" and out.item() == getattr(h, m)().item()
    np.testing.assert_allclose(g.mean().item(), h.mean().item(), rtol=1e-5)
