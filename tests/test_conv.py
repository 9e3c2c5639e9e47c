"""2-D convolution through the Conv2d layer (weights set with load_state_dict)
and its gradients through value_and_grad: worked examples, the decided
errors, and results bit for bit against float32 numpy transcriptions of the
reference loops (forward: +0.0 then (ic, kh, kw) with out-of-image taps
skipped, bias added after; gradients: the scatter order b, oc, oh, ow with
zero gradients skipped), including NaN/inf in the data. GPU against host."""
import numpy as np
import pytest

import ozmir
from ozmir import Tensor

from helpers import (DEVICES, GPU, array, assert_bits_equal, conv2d_ref, conv_out_size as out_size, requires_gpu,
                     sprinkle, tensor)


def layer(w, b, stride, padding, device=None):
    """A one-layer Sequential computing conv2d with weight w and bias b (or none)."""
    o, c, k, _ = w.shape
    seq = ozmir.Sequential(ozmir.Conv2d(c, o, k, stride=stride, padding=padding, bias=b is not None, device=device))
    state = {"0.weight": tensor(w, device)}
    if b is not None:
        state["0.bias"] = tensor(b, device)
    seq.load_state_dict(state)
    return seq


# ---------------------------------------------------------------- gradient reference (forward: helpers.conv2d_ref)


def ref_grads(g, x, w, s, p):
    n, c, h, wd = x.shape
    o, _, kh_, kw_ = w.shape
    _, _, oh_, ow_ = g.shape
    dx = np.zeros_like(x)
    dw = np.zeros_like(w)
    kh, kw = np.arange(kh_), np.arange(kw_)
    with np.errstate(invalid="ignore", over="ignore"):
        for bi in range(n):
            for oc in range(o):
                for oh in range(oh_):
                    ih = oh * s + kh - p
                    kr = (ih >= 0) & (ih < h)
                    for ow in range(ow_):
                        gv = g[bi, oc, oh, ow]
                        if gv == 0:
                            continue
                        iw = ow * s + kw - p
                        kc = (iw >= 0) & (iw < wd)
                        ri, ci = ih[kr], iw[kc]
                        wsub = w[oc][:, kr][:, :, kc]  # (c, kr, kc)
                        xsub = x[bi][:, ri][:, :, ci]
                        dx[bi][np.ix_(range(c), ri, ci)] = wsub * gv + dx[bi][np.ix_(range(c), ri, ci)]
                        dw[oc][np.ix_(range(c), kh[kr], kw[kc])] = xsub * gv + dw[oc][np.ix_(range(c), kh[kr], kw[kc])]
    return dx, dw


# ---------------------------------------------------------------- worked examples and errors


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize(
    "size, stride, padding, want",
    [
        (3, 1, 0, [4.5] * 4),
        (3, 1, 1, [1.5, 2.5, 2.5, 1.5, 2.5, 4.5, 4.5, 2.5, 2.5, 4.5, 4.5, 2.5, 1.5, 2.5, 2.5, 1.5]),
        (5, 2, 0, None),
    ],
)
def test_worked_examples(device, size, stride, padding, want):
    k = 2 if want else 3
    seq = layer(np.ones((1, 1, k, k), np.float32), np.array([0.5], np.float32), stride, padding, device)
    y = seq.forward(Tensor([1.0] * size * size, [1, 1, size, size], device=device))
    side = out_size(size, k, stride, padding)
    assert y.shape == [1, 1, side, side] and y.device == device
    assert y.to_list() == (want or [9.5] * 4)


def test_weight_gradient_worked_example():
    x = np.arange(9, dtype=np.float32).reshape(1, 1, 3, 3)
    seq = layer(np.ones((1, 1, 2, 2), np.float32), None, 1, 0)
    w = seq.parameters()[0]
    _, grads = ozmir.value_and_grad(lambda x, w: ozmir.sum(seq.forward(x)))(tensor(x), w)
    # Tap (i, j) gathers the 2 x 2 block of the input whose top-left is (i, j).
    assert grads[1].to_list() == [8.0, 12.0, 20.0, 24.0]


def test_zero_gradient_is_skipped_against_infinite_weights():
    seq = layer(np.full((1, 1, 2, 2), np.inf, np.float32), None, 1, 0)
    w = seq.parameters()[0]
    zero = Tensor([0.0] * 4, [1, 1, 2, 2])
    _, grads = ozmir.value_and_grad(lambda x, w: ozmir.sum(seq.forward(x) * zero))(Tensor([1.0] * 9, [1, 1, 3, 3]), w)
    assert grads[0].to_list() == [0.0] * 9


@pytest.mark.parametrize(
    "x_shape, w_shape, stride, padding, message",
    [
        ([3, 4, 4], [2, 3, 3, 3], 1, 0, "conv2d expects a 4-D input (N, C, H, W), got shape (3, 4, 4)"),
        ([1, 2, 4, 4], [2, 3, 3, 3], 1, 0, "conv2d: weight expects 3 input channels, input has 2"),
        ([1, 3, 2, 2], [2, 3, 5, 5], 1, 1, "conv2d: kernel (5, 5) is larger than the padded input (4, 4)"),
    ],
)
def test_invalid_geometry(x_shape, w_shape, stride, padding, message):
    seq = layer(np.zeros(w_shape, np.float32), np.zeros(w_shape[0], np.float32), stride, padding)
    with pytest.raises(ValueError) as err:
        seq.forward(Tensor([1.0] * int(np.prod(x_shape)), x_shape))
    assert str(err.value) == "Invalid argument: " + message


@requires_gpu
def test_gpu_refusals():
    x = Tensor([1.0] * 9, [1, 1, 3, 3], device=GPU)
    with pytest.raises(ValueError, match="^Device mismatch: tensors on different devices$"):
        layer(np.ones((1, 1, 2, 2), np.float32), np.zeros(1, np.float32), 1, 0).forward(x)


# ---------------------------------------------------------------- bit for bit against the reference loops

GEOMETRIES = [
    # n, c, h, w, o, k, stride, padding
    (2, 3, 9, 11, 5, 3, 1, 1),
    (2, 16, 12, 12, 32, 3, 1, 1),
    (2, 4, 7, 10, 6, 2, 1, 0),
    (2, 5, 13, 9, 7, 5, 2, 2),
    (1, 3, 10, 12, 4, 3, 3, 1),
    (1, 2, 4, 6, 3, 3, 1, 3),
]


@pytest.mark.parametrize("geometry", GEOMETRIES)
@pytest.mark.parametrize("specials", [False, True], ids=["finite", "nan-inf"])
def test_forward_and_gradients_bit_exact(geometry, specials):
    n, c, h, wd, o, k, s, p = geometry
    rng = np.random.default_rng(sum(geometry) + specials)
    x = rng.standard_normal((n, c, h, wd)).astype(np.float32)
    w = rng.standard_normal((o, c, k, k)).astype(np.float32)
    b = rng.standard_normal(o).astype(np.float32)
    g = rng.standard_normal((n, o, out_size(h, k, s, p), out_size(wd, k, s, p))).astype(np.float32)
    sprinkle(g, rng, [0.0, -0.0])  # what a ReLU leaves behind
    if specials:
        for a in (x, w, g):
            sprinkle(a, rng, [np.nan, np.inf, -np.inf, 0.0])

    seq = layer(w, b, s, p)
    wt, bt = seq.parameters()
    gt = tensor(g)
    y, grads = ozmir.value_and_grad(lambda x, w, b: ozmir.sum(seq.forward(x) * gt))(tensor(x), wt, bt)
    assert_bits_equal(array(seq.forward(tensor(x))), conv2d_ref(x, w, b, s, p))
    dx, dw = ref_grads(g, x, w, s, p)
    assert_bits_equal(array(grads[0]), dx)
    assert_bits_equal(array(grads[1]), dw)


# ---------------------------------------------------------------- GPU against host


@requires_gpu
@pytest.mark.parametrize("geometry", [GEOMETRIES[0], GEOMETRIES[3], GEOMETRIES[5]])
def test_gpu_matches_host(geometry):
    n, c, h, wd, o, k, s, p = geometry
    rng = np.random.default_rng(11)
    x = rng.standard_normal((n, c, h, wd)).astype(np.float32)
    w = rng.standard_normal((o, c, k, k)).astype(np.float32)
    b = rng.standard_normal(o).astype(np.float32)
    host = array(layer(w, b, s, p).forward(tensor(x)))
    seq = layer(w, b, s, p, GPU)
    y = seq.forward(tensor(x, GPU))
    assert y.device == GPU
    np.testing.assert_allclose(array(y), host, rtol=1e-5, atol=1e-5)
    # Gradients of GPU tensors are computed on the device.
    wt, bt = seq.parameters()
    _, grads = ozmir.value_and_grad(lambda x, w, b: ozmir.sum(seq.forward(x)))(tensor(x, GPU), wt, bt)
    assert [t.device for t in grads] == [GPU, GPU, GPU]
    dx, dw = ref_grads(np.ones(host.shape, np.float32), x, w, s, p)
    assert_bits_equal(array(grads[0]), dx)
    assert_bits_equal(array(grads[1]), dw)
