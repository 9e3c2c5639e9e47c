"""The GPU product kernels bit for bit against the host: matmul in every
operand layout (plain, and the transposed forms the matmul gradients and
Linear use), with vec4 and scalar operand reads, partial blocks at every
edge, batched and broadcast; conv2d with and without bias; and both conv2d
gradients, which must come back on the GPU. Random data tells summation
orders apart, and NaN / infinities / signed zeros in the data exercise the
terms a conv sum skips."""
import numpy as np
import pytest

import ozmir

from helpers import GPU, array, assert_bits_equal, requires_gpu, tensor

pytestmark = requires_gpu


def rand(shape, seed, specials=False):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal(shape).astype(np.float32)
    if specials:
        flat = a.reshape(-1)
        idx = rng.choice(flat.size, size=max(1, flat.size // 12), replace=False)
        flat[idx] = rng.choice(np.array([np.nan, np.inf, -np.inf, 0.0, -0.0], np.float32), size=idx.size)
    return a


def assert_same(host, gpu):
    assert gpu.device == GPU
    assert host.shape == gpu.shape
    assert_bits_equal(array(gpu), array(host))


# ---------------------------------------------------------------- matmul


def matmul_and_grads(a, b, c, device):
    """a @ b, and the gradients of sum((a @ b) * c): c @ b^T and a^T @ c."""
    ct = tensor(c, device)
    f = ozmir.value_and_grad(lambda x, y: ozmir.sum((x @ y) * ct))
    at, bt = tensor(a, device), tensor(b, device)
    _, (ga, gb) = f(at, bt)
    return [at @ bt, ga, gb]


@pytest.mark.parametrize("m, k, n", [
    (1, 1, 1),
    (4, 4, 4),  # every operand read four values at a time
    (15, 16, 17),  # one short of a block, a block, one past
    (16, 16, 16),
    (17, 33, 31),  # one value at a time on both sides, partial blocks
    (20, 8, 12),  # vec4 reads with partial 16 x 16 blocks
    (3, 257, 65),
    (130, 70, 1),
    (129, 3, 129),
    (64, 784, 10),  # a Linear layer of the digits model
    (33, 5, 36),  # k % 4 != 0: the terms past the last quad one at a time
])
@pytest.mark.parametrize("specials", [False, True], ids=["finite", "nan-inf"])
def test_matmul_and_transposed_forms_bit_exact(m, k, n, specials):
    a, b, c = rand((m, k), m + k, specials), rand((k, n), k + n, specials), rand((m, n), m + n)
    host = matmul_and_grads(a, b, c, None)
    gpu = matmul_and_grads(a, b, c, GPU)
    for h, g in zip(host, gpu):
        assert_same(h, g)


@pytest.mark.parametrize("a_shape, b_shape", [
    ((3, 17, 5), (5, 65)),
    ((2, 1, 4, 8), (3, 8, 12)),
    ((5, 1, 12, 16), (1, 7, 16, 8)),
    ((2, 3, 20, 12), (2, 3, 12, 4)),
    ((4, 1, 1, 6, 9), (1, 3, 2, 9, 5)),
    ((40, 3, 5), (40, 5, 2)),
])
def test_batched_matmul_bit_exact(a_shape, b_shape):
    a, b = rand(a_shape, 1), rand(b_shape, 2)
    assert_same(tensor(a) @ tensor(b), tensor(a, GPU) @ tensor(b, GPU))


def test_linear_layer_bit_exact():
    # Linear multiplies by the transposed weight; its gradients take the
    # other two transposed forms.
    x, w, bias, c = rand((37, 52), 3), rand((29, 52), 4), rand(29, 5), rand((37, 29), 6)
    outs = []
    for dev in (None, GPU):
        model = ozmir.Sequential(ozmir.Linear(52, 29, device=dev))
        model.load_state_dict({"0.weight": tensor(w, dev), "0.bias": tensor(bias, dev)})
        ct = tensor(c, dev)
        f = ozmir.value_and_grad(lambda xx, ww, bb: ozmir.sum(model.forward(xx) * ct))
        xt = tensor(x, dev)
        _, grads = f(xt, *model.parameters())
        outs.append([model.forward(xt), *grads])
    for h, g in zip(*outs):
        assert_same(h, g)


# ---------------------------------------------------------------- conv2d


def out_size(n, k, s, p):
    return (n + 2 * p - k) // s + 1


def conv_and_grads(x, w, b, c, stride, pad, device):
    """conv2d(x) and the gradients of sum(conv2d(x) * c) for x, the weight
    (and the bias)."""
    o, ch, k, _ = w.shape
    seq = ozmir.Sequential(ozmir.Conv2d(ch, o, k, stride=stride, padding=pad, bias=b is not None, device=device))
    state = {"0.weight": tensor(w, device)}
    if b is not None:
        state["0.bias"] = tensor(b, device)
    seq.load_state_dict(state)
    xt, ct = tensor(x, device), tensor(c, device)
    y = seq.forward(xt)
    _, grads = ozmir.value_and_grad(lambda xx, *ps: ozmir.sum(seq.forward(xx) * ct))(xt, *seq.parameters())
    return [y, *grads]


GEOMETRIES = [
    # n, c, h, w, o, k, stride, padding
    (2, 3, 9, 11, 5, 3, 1, 1),
    (2, 16, 12, 12, 33, 3, 1, 1),
    (2, 4, 7, 10, 6, 2, 1, 0),
    (2, 5, 13, 9, 7, 5, 2, 2),
    (1, 3, 10, 12, 4, 3, 3, 1),
    (1, 2, 4, 6, 3, 3, 1, 3),  # padding wider than the kernel: outputs that see no pixel
    (3, 2, 17, 19, 18, 3, 2, 0),
    (2, 20, 6, 5, 17, 1, 1, 0),
    (1, 4, 8, 9, 6, 4, 4, 0),
    (1, 1, 23, 1, 2, 3, 2, 1),
]


@pytest.mark.parametrize("geometry", GEOMETRIES)
@pytest.mark.parametrize("bias", [True, False], ids=["bias", "no-bias"])
@pytest.mark.parametrize("specials", [False, True], ids=["finite", "nan-inf"])
def test_conv2d_and_gradients_bit_exact(geometry, bias, specials):
    n, c, h, wd, o, k, s, p = geometry
    seed = sum(geometry)
    x, w = rand((n, c, h, wd), seed, specials), rand((o, c, k, k), seed + 1, specials)
    b = rand(o, seed + 2) if bias else None
    g = rand((n, o, out_size(h, k, s, p), out_size(wd, k, s, p)), seed + 3, specials)
    g[np.abs(g) < 0.3] = 0.0  # what a ReLU leaves behind: skipped terms of both gradients
    host = conv_and_grads(x, w, b, g, s, p, None)
    gpu = conv_and_grads(x, w, b, g, s, p, GPU)
    assert len(gpu) == (4 if bias else 3)
    for h_, g_ in zip(host, gpu):
        assert_same(h_, g_)


def test_conv2d_without_bias_keeps_the_sign_of_zero_sums():
    # Negative pixels times zero weights are -0.0 products; outputs whose
    # taps all fall in the padding add nothing. Every such sum is +0.0 on
    # the host, and no bias (not even +0.0) is added on the GPU either.
    x = -np.abs(rand((1, 2, 3, 3), 7)) - 1
    w = np.zeros((3, 2, 2, 2), np.float32)
    w[1] = rand((2, 2, 2), 8)
    host = conv_and_grads(x, w, None, np.ones((1, 3, 6, 6), np.float32), 1, 2, None)
    gpu = conv_and_grads(x, w, None, np.ones((1, 3, 6, 6), np.float32), 1, 2, GPU)
    y = array(gpu[0])
    assert (y[:, 0] == 0).all() and not np.signbit(y[:, 0]).any()
    assert (y[:, :, 0, :] == 0).all()  # the first row sees only padding
    for h_, g_ in zip(host, gpu):
        assert_same(h_, g_)


@pytest.mark.parametrize("geometry, specials", [
    ((1, 2, 3, 3, 7300, 3, 1, 1), False),  # input gradient over 65700 terms
    ((1, 1, 7, 6, 7300, 3, 2, 1), False),  # ... with stride 2
    ((1, 1, 5, 5, 7300, 3, 1, 1), True),  # ... and its second pass
    ((1, 2, 260, 259, 2, 3, 1, 1), True),  # weight gradient over 67340 terms, second pass
])
def test_conv2d_gradients_past_the_driver_loop_bound(geometry, specials):
    n, c, h, wd, o, k, s, p = geometry
    x, w = rand((n, c, h, wd), 20, specials), rand((o, c, k, k), 21, specials)
    g = rand((n, o, out_size(h, k, s, p), out_size(wd, k, s, p)), 22, specials)
    host = conv_and_grads(x, w, None, g, s, p, None)
    gpu = conv_and_grads(x, w, None, g, s, p, GPU)
    for h_, g_ in zip(host, gpu):
        assert_same(h_, g_)
