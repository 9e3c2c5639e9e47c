"""Reductions: sum (whole and along a dim), mean, max, min on host and GPU.

Host sums are checked bit for bit against explicit float32 loops in the
order the library promises: a whole sum left to right from -0.0, a dim sum
from +0.0 over k in order for every output. (Property tests over random
shapes and values are in test_properties.py.)
"""
import numpy as np
import pytest

import ozmir
from ozmir import Tensor

from helpers import GPU, array as N, assert_bits_equal as assert_bits, requires_gpu, sum_ref, tensor as T


@pytest.mark.parametrize("shape,dim", [((19, 37), 1), ((3, 2100), 0), ((2, 5, 1100), 1), ((4, 9, 3), -1)])
def test_dim_sum_blocked_paths(shape, dim):
    # last-axis rows in groups of eight plus a remainder; inner axes wider
    # than one column block
    x = (np.random.default_rng(5).standard_normal(shape) * 100).astype(np.float32)
    assert_bits(N(ozmir.sum(T(x), dim)), sum_ref(x, dim % len(shape)))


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
    want = sum_ref(x) * (np.float32(1) / np.float32(7))
    assert_bits(N(T(x).mean()), want)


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
    assert_bits(N(a), mx)
    assert_bits(N(b), mn)


# ---------------------------------------------------------------- GPU


@requires_gpu
def test_gpu_sum_partials():
    out = Tensor.ones([1000], device=GPU).sum()
    assert out.device == GPU and out.shape == [] and out.item() == 1000
    x = np.random.default_rng(7).standard_normal((33, 31)).astype(np.float32)
    np.testing.assert_allclose(T(x, GPU).sum().item(), x.astype(np.float64).sum(), rtol=1e-5, atol=1e-4)
    e = T(np.zeros((0, 4)), GPU).sum()
    assert e.device == GPU and np.signbit(e.item())


@requires_gpu
def test_gpu_reductions_match_host():
    x = np.random.default_rng(8).standard_normal((5, 6, 7)).astype(np.float32)
    g, h = T(x, GPU), T(x)
    for dim in (0, 1, -1):
        out = ozmir.sum(g, dim)
        assert out.device == GPU
        assert_bits(N(out), N(ozmir.sum(h, dim)))
    for m in ("max", "min"):
        out = getattr(g, m)()
        assert out.device == GPU and out.item() == getattr(h, m)().item()
    np.testing.assert_allclose(g.mean().item(), h.mean().item(), rtol=1e-5)
