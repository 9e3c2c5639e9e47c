"""Long sums on the GPU, bit for bit against the host: matmul (plain,
batched, and the transposed-operand forms that Linear and the matmul
gradients use) and conv2d over many channels or a large kernel, at lengths
far past the 65535 loop passes the software Vulkan driver allows one shader
invocation. Every output must be the host's ordered sum, which random data
makes sensitive to any change of order or any dropped term. Also the
whole-tensor GPU sum (its own per-block tree order), and the reductions and
softmax of GPU tensors along long axes."""
import numpy as np
import pytest

import ozmir

from helpers import GPU, array, assert_bits_equal, requires_gpu, tensor

pytestmark = requires_gpu

CAP = 65535  # loop passes per invocation on llvmpipe
LONG = 70_000
HUGE = 2**20 + 5


def rand(shape, seed):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def ordered_dot(a_row, b):
    """+0.0, then + a[p] * b[p, j] for p = 0 ... K-1, each step rounded."""
    return np.cumsum(a_row[:, None] * b, axis=0, dtype=np.float32)[-1]


def both(fn, *arrays):
    """fn applied to the arrays as host tensors and as GPU tensors."""
    return [fn(*[tensor(x, dev) for x in arrays]) for dev in (None, GPU)]


# ---------------------------------------------------------------- matmul


def test_matmul_of_ones_counts_every_term():
    got = tensor(np.ones((1, CAP), np.float32), GPU) @ tensor(np.ones((CAP, 1), np.float32), GPU)
    assert got.item() == CAP


@pytest.mark.parametrize("a_shape, b_shape", [
    ((1, CAP), (CAP, 1)),
    ((1, LONG), (LONG, 2)),
    ((65, LONG), (LONG, 5)),  # two row tiles, 4 x 4 blocks cut at the edge
    ((2, 1, LONG), (2, LONG, 3)),  # batched
    ((3, 1, LONG), (LONG, 2)),  # batch broadcast against one matrix
    pytest.param((1, HUGE), (HUGE, 2), marks=pytest.mark.slow),
])
def test_matmul_long_inner_dim(a_shape, b_shape):
    a, b = rand(a_shape, 1), rand(b_shape, 2)
    host, gpu = both(lambda x, y: x @ y, a, b)
    assert gpu.device == GPU
    assert_bits_equal(array(gpu), array(host))
    if len(a_shape) == 2 and a_shape[0] == 1:
        want = ordered_dot(a[0], b)
        assert_bits_equal(array(host)[0], want)
        # The data tells orders apart: summing from the far end differs.
        assert not np.array_equal(ordered_dot(a[0][::-1], b[::-1]), want)


@pytest.mark.parametrize("x_shape, y_shape", [
    ((1, 2), (2, LONG)),  # dx = g . y^T sums over LONG columns
    ((LONG, 2), (2, 1)),  # dy = x^T . g sums over LONG rows
    pytest.param((1, 2), (2, HUGE), marks=pytest.mark.slow),
])
def test_matmul_gradients_long_sums(x_shape, y_shape):
    x, y = rand(x_shape, 3), rand(y_shape, 4)
    c = rand((x_shape[0], y_shape[1]), 5)
    outs = []
    for dev in (None, GPU):
        ct = tensor(c, dev)
        f = ozmir.value_and_grad(lambda p, q: ozmir.sum((p @ q) * ct))
        _, grads = f(tensor(x, dev), tensor(y, dev))
        assert all(g.device == (dev or "cpu") for g in grads)
        outs.append([array(g) for g in grads])
    for h, g in zip(*outs):
        assert_bits_equal(g, h)


@pytest.mark.parametrize("batch, in_f, out_f", [
    (3, 100_000, 2),  # forward x . W^T over 100000 inputs
    (LONG, 3, 2),  # weight gradient g^T . x over 70000 rows
    pytest.param(2, HUGE, 3, marks=pytest.mark.slow),
])
def test_linear_long_sums(batch, in_f, out_f):
    x, w, bias = rand((batch, in_f), 6), rand((out_f, in_f), 7), rand(out_f, 8)
    c = rand((batch, out_f), 9)
    outs = []
    for dev in (None, GPU):
        model = ozmir.Sequential(ozmir.Linear(in_f, out_f, device=dev))
        model.load_state_dict({"0.weight": tensor(w, dev), "0.bias": tensor(bias, dev)})
        xt, ct = tensor(x, dev), tensor(c, dev)
        f = ozmir.value_and_grad(lambda xx, ww, bb: ozmir.sum(model.forward(xx) * ct))
        _, grads = f(xt, *model.parameters())
        outs.append([array(model.forward(xt))] + [array(g) for g in grads])
    for h, g in zip(*outs):
        assert_bits_equal(g, h)


# ---------------------------------------------------------------- conv2d


@pytest.mark.parametrize("n, c, h, w, o, k, stride, pad", [
    (1, LONG, 2, 3, 5, 1, 1, 0),  # 1 x 1 kernel over 70000 channels
    (1, 2, 200, 200, 2, 199, 1, 1),  # 79202 taps, edge taps skipped
    (1, 2, 200, 201, 3, 199, 2, 1),
    (LONG, 1, 1, 1, 2, 1, 1, 0),  # weight gradient over 70000 images
    pytest.param(1, HUGE, 1, 1, 2, 1, 1, 0, marks=pytest.mark.slow),
])
def test_conv2d_long_sums(n, c, h, w, o, k, stride, pad):
    x, weight, bias = rand((n, c, h, w), 10), rand((o, c, k, k), 11), rand(o, 12)
    outs = []
    for dev in (None, GPU):
        seq = ozmir.Sequential(ozmir.Conv2d(c, o, k, stride=stride, padding=pad, device=dev))
        seq.load_state_dict({"0.weight": tensor(weight, dev), "0.bias": tensor(bias, dev)})
        xt = tensor(x, dev)
        y = seq.forward(xt)
        ct = tensor(rand(y.shape, 13), dev)
        f = ozmir.value_and_grad(lambda xx, ww, bb: ozmir.sum(seq.forward(xx) * ct))
        _, grads = f(xt, *seq.parameters())
        outs.append([array(y)] + [array(g) for g in grads])
    for h_, g in zip(*outs):
        assert_bits_equal(g, h_)


# ---------------------------------------------------------------- reductions, softmax


def tree_sum(x):
    """The GPU whole-tensor sum: a pairwise tree over each block of 256
    (zeros past the end), then the block sums left to right from -0.0."""
    blocks = np.zeros(-(-x.size // 256) * 256, np.float32)
    blocks[: x.size] = x.ravel()
    s = blocks.reshape(-1, 256)
    while s.shape[1] > 1:
        half = s.shape[1] // 2
        s = s[:, :half] + s[:, half:]
    return np.cumsum(s[:, 0], dtype=np.float32)[-1]


@pytest.mark.parametrize("k", [2**16 + 3, 2**20 + 7])
def test_reductions_along_long_axes(k):
    x = rand(k, 14)
    g = tensor(x, GPU)
    assert g.sum().device == GPU
    assert_bits_equal(array(g.sum()), tree_sum(x))
    assert_bits_equal(array(g.mean()), tree_sum(x) * (np.float32(1) / np.float32(k)))
    for name in ("max", "min"):
        assert_bits_equal(array(getattr(g, name)()), array(getattr(tensor(x), name)()))
    for shape, dim in (((k // 2, 2), 0), ((2, k // 2), 1)):
        xs = x[: k // 2 * 2].reshape(shape)
        host, gpu = both(lambda t: ozmir.sum(t, dim), xs)
        assert gpu.device == GPU
        assert_bits_equal(array(gpu), array(host))
        # softmax uses the device's exp: within the bound README states
        host, gpu = both(lambda t: ozmir.softmax(t, -1), xs)
        assert gpu.device == GPU
        np.testing.assert_array_max_ulp(array(gpu), array(host), maxulp=8)
