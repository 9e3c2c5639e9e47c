"""Operations that run as kernels on the GPU where they used to read their
operands back to the host: each against the host result of the same op, bit
for bit, on data with NaN, signed zeros, infinities and subnormals, at sizes
past the loop passes the software Vulkan driver allows one invocation
(65535), and each result left on the GPU."""
import numpy as np
import pytest

import ozmir

from helpers import GPU, SPECIALS, array, assert_bits_equal, max_ref, requires_gpu, sprinkle, sum_ref, tensor

pytestmark = requires_gpu

SUBNORMALS = [1e-40, -1e-40, 1.4e-45, -1.4e-45]


def data(shape, seed, every=7):
    """Normal values with specials and subnormals sprinkled in, and a share
    of small integers so that equal values (and so the fold's choice
    between them) occur."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(shape).astype(np.float32)
    x = sprinkle(x, rng, SPECIALS + SUBNORMALS, every)
    return sprinkle(x, rng, [-1.0, 0.0, 1.0, 2.0], every)


def both(fn, x):
    host, gpu = fn(tensor(x)), fn(tensor(x, GPU))
    assert gpu.device == GPU
    return array(host), array(gpu)


# ---------------------------------------------------------------- reductions


@pytest.mark.parametrize("shape", [
    (7,), (3, 5), (2, 3, 4), (300, 9), (1, 1), (2, 0, 3), (0, 4),
    (2**16 + 3,), (2, 70_000), (70_000, 2), (3, 2**20 + 1),
    pytest.param((2**20 + 7, 3), marks=pytest.mark.slow),
])
def test_sum_along_each_dim_matches_host(shape):
    x = data(shape, 1)
    for dim in range(-len(shape), len(shape)):
        host, gpu = both(lambda t: ozmir.sum(t, dim), x)
        assert_bits_equal(gpu, host)
    if len(shape) == 2 and shape[0] * shape[1] < 10**6:
        assert_bits_equal(both(lambda t: ozmir.sum(t, 0), x)[1], sum_ref(x, 0))


def test_sum_along_a_dim_keeps_the_order():
    # 1e8 + 1 - 1e8 ... in order gives a different total than any regrouping.
    k = 70_000
    x = np.ones((2, k), np.float32)
    x[:, 0], x[:, k // 2] = 1e8, -1e8
    got = array(ozmir.sum(tensor(x, GPU), 1))
    assert_bits_equal(got, sum_ref(x, 1))
    assert got[0] != k - 2  # the exact sum: a reordered fold would find it


@pytest.mark.parametrize("n", [1, 5, 1024, 1025, 2**16 + 3, 2**20 + 7])
@pytest.mark.parametrize("name", ["max", "min"])
def test_whole_max_min_matches_host(name, n):
    x = data(n, n)
    host, gpu = both(lambda t: getattr(t, name)(), x)
    assert gpu.shape == ()
    assert_bits_equal(gpu, host)


@pytest.mark.parametrize("x, want", [
    ([np.nan, np.nan], -np.inf),  # NaN never replaces the running value
    ([-0.0, 0.0], -0.0),  # of equal values the first stays
    ([0.0, -0.0], 0.0),
    ([np.nan, -np.inf, 1e-40], 1e-40),
])
def test_whole_max_keeps_the_folds_choice(x, want):
    # The same after NaNs that end at the edge of a run of 1024 elements:
    # then the choice is made between the runs' results.
    for pad in (0, 1023):
        xs = np.concatenate([np.full(pad, np.nan, np.float32), np.asarray(x, np.float32)])
        got = tensor(xs, GPU).max()
        assert_bits_equal(array(got), np.float32(want))
        assert_bits_equal(array(got), max_ref(xs))


def test_empty_max_min_give_the_start_values():
    assert tensor(np.zeros(0), GPU).max().item() == -np.inf
    assert tensor(np.zeros(0), GPU).min().item() == np.inf


# ---------------------------------------------------------------- transpose


@pytest.mark.parametrize("shape", [
    (1, 1), (3, 5), (5, 3), (257, 300), (2, 70_000), (70_000, 3), (0, 4), (4, 0), (2, 3, 4),
])
def test_transpose_copies_on_the_device(shape):
    x = data(shape, 2)
    host, gpu = both(lambda t: t.t(), x)
    assert gpu.shape == shape[:-2] + shape[-1:-3:-1]
    assert_bits_equal(gpu, host)
    assert_bits_equal(gpu, np.swapaxes(x, -1, -2))


def test_transpose_gradient_on_the_device():
    x, c = data((3, 5), 4, every=1000), data((5, 3), 5, every=1000)
    outs = []
    for dev in (None, GPU):
        ct = tensor(c, dev)
        f = ozmir.value_and_grad(lambda p: ozmir.sum(p.t() * ct))
        _, (g,) = f(tensor(x, dev))
        assert g.device == (dev or "cpu")
        outs.append(array(g))
    assert_bits_equal(outs[1], outs[0])
    assert_bits_equal(outs[0], c.T)


# ---------------------------------------------------------------- backward masks


EDGE = np.float32([0.0, -0.0, np.inf, -np.inf, np.nan, 1e-40, -1e-40, 1.4e-45, -1.4e-45, 1.0, -1.0, 3.5, -2.25])


@pytest.mark.parametrize("name", ["relu", "abs"])
@pytest.mark.parametrize("shape", [(13, 13), (70_001,), (3, 4, 5)])
def test_relu_abs_gradients_match_host(name, shape):
    if shape == (13, 13):
        # every pair of an edge value of x and of the incoming gradient
        x, c = np.meshgrid(EDGE, EDGE)
    else:
        x, c = data(shape, 6), data(shape, 7)
    outs = []
    for dev in (None, GPU):
        ct = tensor(c, dev)
        f = ozmir.value_and_grad(lambda p: ozmir.sum(getattr(p, name)() * ct))
        _, (g,) = f(tensor(x, dev))
        assert g.device == (dev or "cpu")
        outs.append(array(g))
    assert_bits_equal(outs[1], outs[0])
    with np.errstate(invalid="ignore"):
        if name == "relu":
            factor = np.where(x > 0, np.float32(1), np.float32(0))
        else:
            factor = np.where((x > 0) | (x < 0), np.copysign(np.float32(1), x), np.float32(0))
        assert_bits_equal(outs[0], (c * factor).astype(np.float32))


# ---------------------------------------------------------------- transcendentals

# The largest distance from the C library's result, in units in the last
# place, that each GPU function may have (README, GPU accuracy). Measured on
# the software adapter over every 997th float in [-100, 100] (log: also
# every 997th positive float) and the special values.
ULP_BOUND = {"exp": 3, "log": 3, "sigmoid": 4, "tanh": 5, "softmax": 8}


def ordered(a):
    """float32 bit patterns as integers that count floats in order."""
    i = np.asarray(a, np.float32).view(np.int32).astype(np.int64)
    return np.where(i < 0, -(i & 0x7FFFFFFF), i)


def floats_between(lo, hi, stride):
    """Every stride-th float from lo to hi."""
    o = np.arange(ordered(np.float32(lo)), ordered(np.float32(hi)) + 1, stride, dtype=np.int64)
    return np.where(o < 0, (-o) | 0x80000000, o).astype(np.uint32).view(np.float32)


def assert_within_ulps(got, want, bound):
    got, want = np.asarray(got, np.float32), np.asarray(want, np.float32)
    assert got.shape == want.shape
    nan = np.isnan(want)
    np.testing.assert_array_equal(np.isnan(got), nan)
    d = np.abs(ordered(got[~nan]) - ordered(want[~nan]))
    assert d.size == 0 or d.max() <= bound, (int(d.max()), want[~nan][np.argmax(d)])


EXTREMES = np.float32([
    0.0, -0.0, np.inf, -np.inf, np.nan, 1e-40, -1e-40, 1.4e-45, -1.4e-45, 1.1754944e-38, 88.72, 88.73,
    -87.33, -103.97, -104.0, 9.01, 9.1, -9.1, 2.44e-4, 2.45e-4, 0.25, -0.25, 0.2499, 3.4e38, -3.4e38, 1.0,
    0.75, 1.25, 0.7501, 1.2499,
])


@pytest.mark.parametrize("name", ["exp", "log", "sigmoid", "tanh"])
def test_transcendental_within_the_stated_bound(name):
    x = np.concatenate([floats_between(-100, 100, 99_991), EXTREMES])
    if name == "log":
        x = np.concatenate([x, floats_between(0.0, 3.4e38, 99_991)])
    host, gpu = both(lambda t: getattr(t, name)(), x)
    assert_within_ulps(gpu, host, ULP_BOUND[name])
    # the exact cases: zeros keep their sign, and ...
    exact = np.isin(x, np.float32([0.0, np.inf, -np.inf])) | np.isnan(x)
    assert_bits_equal(gpu[exact], host[exact])


def test_tanh_is_exact_where_tanhf_is_x_or_one():
    x = np.float32([0.0, -0.0, 1e-40, -1e-40, 1e-5, -1e-5, 2.4e-4, 9.2, -9.2, 50.0, np.inf, -np.inf])
    host, gpu = both(lambda t: t.tanh(), x)
    assert_bits_equal(gpu, host)


@pytest.mark.parametrize("shape, scale", [
    ((300, 257), 1.0), ((300, 257), 10.0), ((300, 257), 100.0), ((1, 1), 1.0), ((4, 1), 1.0), ((0, 3), 1.0),
    ((2, 3, 70_000), 3.0),  # rows past the loop cap: the sum of a row in several dispatches
    pytest.param((1, 2**20 + 3), 3.0, marks=pytest.mark.slow),
])
def test_softmax_within_the_stated_bound(shape, scale):
    rng = np.random.default_rng(int(scale) + len(shape))
    x = (rng.standard_normal(shape) * scale).astype(np.float32)
    rows = x.reshape(-1, shape[-1])
    if 5 <= shape[-1] < 1000:
        # specials in some rows only, so the other rows stay finite
        rows[::7, ::5] = np.nan
        rows[1::7, 3] = -np.inf
        rows[2::7, 4] = np.inf
        rows[3::7] = -0.0
        rows[4::7, 1] = 1e-40
    host, gpu = both(lambda t: ozmir.softmax(t, -1), x)
    assert_within_ulps(gpu, host, ULP_BOUND["softmax"])


def test_softmax_of_a_long_row_sums_every_term():
    # 70000 equal entries: each is exp(0) / s with s = 70000 counted one by one.
    x = np.zeros((1, 70_000), np.float32)
    host, gpu = both(lambda t: ozmir.softmax(t, -1), x)
    assert_bits_equal(gpu, host)
    assert gpu[0, 0] == np.float32(1) / np.float32(70_000)


def test_activations_gradients_stay_on_the_device():
    x, c = data((5, 9), 8, every=1000), data((5, 9), 9, every=1000)
    ct = tensor(c, GPU)
    for fn in (lambda p: p.sigmoid(), lambda p: p.tanh(), lambda p: ozmir.softmax(p, -1)):
        value, (g,) = ozmir.value_and_grad(lambda p: ozmir.sum(fn(p) * ct))(tensor(x, GPU))
        assert g.device == GPU and value.device == GPU
