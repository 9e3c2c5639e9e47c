"""Gradients through the fast paths, bit for bit against float32 reference
loops: matmul and Linear backward (the transposed operand is read in place,
never copied), the Relu mask product, and optimiser updates made in place,
also when a gradient shares the parameter's storage. Odd sizes, batched
inputs, GPU against host."""
import numpy as np
import pytest

import ozmir
from ozmir import Tensor

from helpers import (GPU, array, assert_bits_equal, f32, matmul_ref as reference, randn, requires_gpu, sum_ref,
                     tensor)

ZEROS = [0.0, -0.0]  # what a ReLU leaves behind; sprinkled over one element in ten


SIZES = [(1, 1, 1), (3, 17, 1), (17, 3, 65), (65, 257, 3), (257, 65, 17), (64, 784, 10)]


# ---------------------------------------------------------------- matmul backward


@pytest.mark.parametrize("m, k, n", SIZES)
def test_matmul_gradients_bit_exact(m, k, n):
    rng = np.random.default_rng(m * 1000 + k * 10 + n)
    a, b, c = randn((m, k), rng, ZEROS, every=10), randn((k, n), rng, ZEROS, every=10), randn((m, n), rng)
    f = ozmir.value_and_grad(lambda x, y: ozmir.sum((x @ y) * tensor(c)))
    _, (da, db) = f(tensor(a), tensor(b))
    # upstream of the product is c exactly: dA = c . B^T, dB = A^T . c
    assert_bits_equal(array(da), reference(c, b.T))
    assert_bits_equal(array(db), reference(a.T, c))


def test_matmul_gradients_batched_bit_exact():
    rng = np.random.default_rng(7)
    a, b, c = randn((3, 17, 5), rng), randn((5, 65), rng), randn((3, 17, 65), rng)
    f = ozmir.value_and_grad(lambda x, y: ozmir.sum((x @ y) * tensor(c)))
    _, (da, db) = f(tensor(a), tensor(b))
    assert_bits_equal(array(da), reference(c, b.T))
    assert_bits_equal(array(db), sum_ref(reference(np.swapaxes(a, 1, 2), c), 0))


# ---------------------------------------------------------------- Linear


def linear_layer(w, bias, device=None):
    out_f, in_f = w.shape
    model = ozmir.Sequential(ozmir.Linear(in_f, out_f, device=device))
    model.load_state_dict({"0.weight": tensor(w, device), "0.bias": tensor(bias, device)})
    return model


@pytest.mark.parametrize("x_shape", [(1, 3), (64, 17), (17, 65), (3, 5, 17)])
def test_linear_forward_and_gradients_bit_exact(x_shape):
    rng = np.random.default_rng(sum(x_shape))
    in_f, out_f = x_shape[-1], 9
    x, w = randn(x_shape, rng, ZEROS, every=10), randn((out_f, in_f), rng)
    bias, c = randn(out_f, rng), randn(x_shape[:-1] + (out_f,), rng)
    model = linear_layer(w, bias)
    w_t, b_t = model.parameters()
    y = model.forward(tensor(x))
    assert_bits_equal(array(y), reference(x, w.T) + bias)
    f = ozmir.value_and_grad(lambda xx, ww, bb: ozmir.sum(model.forward(xx) * tensor(c)))
    _, (dx, dw, db) = f(tensor(x), w_t, b_t)
    assert_bits_equal(array(dx), reference(c, w))
    if len(x_shape) == 2:
        want_dw = reference(c.T, x)  # (x^T . c)^T: the same products in the same order
        want_db = sum_ref(c, 0)
    else:  # one product per leading index, summed over them in order
        want_dw = sum_ref(reference(np.swapaxes(x, 1, 2), c), 0).T
        want_db = sum_ref(sum_ref(c, 0), 0)
    assert_bits_equal(array(dw), want_dw)
    assert_bits_equal(array(db), want_db)


def test_linear_gradient_of_parameters_only():
    # Gradients are asked for the parameters, not for x: they are unchanged.
    rng = np.random.default_rng(1)
    x, w, bias = randn((65, 17), rng), randn((3, 17), rng), randn(3, rng)
    model = linear_layer(w, bias)
    params = model.parameters()
    f = ozmir.value_and_grad(lambda *ps: ozmir.sum(model.forward(tensor(x))))
    _, (dw, db) = f(*params)
    ones = np.ones((65, 3), np.float32)
    assert_bits_equal(array(dw), reference(ones.T, x))
    assert_bits_equal(array(db), sum_ref(ones, 0))


def test_unreachable_argument_still_has_no_gradient():
    f = ozmir.value_and_grad(lambda a, b: ozmir.sum(a * a))
    with pytest.raises(ValueError, match="^Invalid argument: No gradient computed$"):
        f(Tensor([1.0, 2.0]), Tensor([3.0]))


@requires_gpu
@pytest.mark.parametrize("x_shape", [(64, 17), (3, 5, 17), (65, 70)])
def test_linear_gpu_matches_host(x_shape):
    rng = np.random.default_rng(3)
    in_f, out_f = x_shape[-1], 67
    x, w, bias = randn(x_shape, rng), randn((out_f, in_f), rng), randn(out_f, rng)
    c = randn(x_shape[:-1] + (out_f,), rng)
    results = []
    for device in (None, GPU):
        model = linear_layer(w, bias, device)
        xt, ct = tensor(x, device), tensor(c, device)
        f = ozmir.value_and_grad(lambda xx, ww, bb: ozmir.sum(model.forward(xx) * ct))
        value, grads = f(xt, *model.parameters())
        assert all(g.device == (device or "cpu") for g in grads)
        results.append([array(model.forward(xt))] + [array(g) for g in grads])
    for host, gpu in zip(*results):
        np.testing.assert_allclose(gpu, host, rtol=1e-4, atol=1e-4)


@requires_gpu
def test_matmul_gradients_gpu_match_host():
    rng = np.random.default_rng(4)
    a, b = randn((65, 33), rng), randn((33, 70), rng)
    out = []
    for device in (None, GPU):
        f = ozmir.value_and_grad(lambda x, y: ozmir.sum(x @ y))
        _, grads = f(tensor(a, device), tensor(b, device))
        out.append([array(g) for g in grads])
    for host, gpu in zip(*out):
        np.testing.assert_allclose(gpu, host, rtol=1e-4, atol=1e-4)


# ---------------------------------------------------------------- Relu mask


def test_relu_gradient_is_the_masked_product():
    x = np.array([1.5, -2.0, 0.0, -0.0, np.nan, np.inf, -np.inf, 3.0], np.float32)
    c = np.array([2.0, 3.0, -4.0, 5.0, 6.0, -np.inf, np.inf, np.nan], np.float32)
    f = ozmir.value_and_grad(lambda t: ozmir.sum(t.relu() * tensor(c)))
    _, (dx,) = f(tensor(x))
    with np.errstate(invalid="ignore"):
        want = c * (x > 0).astype(np.float32)
    assert_bits_equal(array(dx), want)


# ---------------------------------------------------------------- optimisers in place


def test_sgd_gradient_sharing_the_parameter():
    p0 = np.array([1.0, -2.0, 0.5], np.float32)
    p = tensor(p0)
    alias = p.reshape([3])  # same storage
    ozmir.SGD([p], lr=0.1, weight_decay=0.5).step([alias])
    d = f32(0.5) * f32(0.1)
    assert_bits_equal(array(p), (p0 - d * p0) - p0 * f32(0.1))


def test_adam_gradient_sharing_the_parameter():
    p0 = np.array([1.0, -2.0, 0.5, 4.0], np.float32)
    p = tensor(p0)
    ozmir.Adam([p], lr=0.1, weight_decay=0.25).step([p])
    b1, b2, lr, eps = f32(0.9), f32(0.999), f32(0.1), f32(1e-8)
    s = np.sqrt(f32(1) - b2) / (f32(1) - b1) * lr
    g = p0 * f32(0.25) + p0
    m = np.zeros(4, np.float32) * b1 + g * (f32(1) - b1)
    v = np.zeros(4, np.float32) * b2 + (f32(1) - b2) * g * g
    assert_bits_equal(array(p), p0 - (m * s) / (np.sqrt(v) + eps))


def test_update_is_seen_by_every_clone():
    p = Tensor([1.0, 2.0])
    view = p.reshape([2, 1])
    ozmir.SGD([p], lr=1.0).step([Tensor([0.5, 0.5])])
    assert view.to_list() == [0.5, 1.5]


# ---------------------------------------------------------------- GPU kernels over split grids


@requires_gpu
@pytest.mark.parametrize("n, c, h, w, o, k", [(70000, 1, 1, 1, 5, 1), (3, 2, 40, 50, 6, 3), (2, 3, 9, 11, 9, 3)])
def test_conv2d_gpu_blocks_match_host(n, c, h, w, o, k):
    # Blocks of four output channels (o not a multiple of four), 64-pixel
    # tiles with a partial last one, and more workgroups than one dispatch
    # dimension holds.
    rng = np.random.default_rng(n + o)
    x = rng.standard_normal((n, c, h, w)).astype(np.float32)
    weight = rng.standard_normal((o, c, k, k)).astype(np.float32)
    bias = rng.standard_normal(o).astype(np.float32)
    outs = []
    for device in (None, GPU):
        seq = ozmir.Sequential(ozmir.Conv2d(c, o, k, padding=k // 2, device=device))
        seq.load_state_dict({"0.weight": tensor(weight, device), "0.bias": tensor(bias, device)})
        outs.append(array(seq.forward(tensor(x, device))))
    np.testing.assert_allclose(outs[1], outs[0], rtol=1e-5, atol=1e-5)


@requires_gpu
@pytest.mark.parametrize("m, k, n", [(1, 1, 1), (3, 17, 65), (65, 3, 257), (130, 70, 1)])
def test_matmul_gpu_tiles_match_host(m, k, n):
    rng = np.random.default_rng(m + k + n)
    a, b = randn((m, k), rng, ZEROS, every=10), randn((k, n), rng, ZEROS, every=10)
    got = array(tensor(a, GPU) @ tensor(b, GPU))
    np.testing.assert_allclose(got, reference(a, b), rtol=1e-5, atol=1e-5)
