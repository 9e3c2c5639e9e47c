"""Automatic differentiation: gradient rules, the tape's lifetime and
value_and_grad's failure modes.

Every rule is checked against float64 central differences of the same
computation written with numpy (one formula, run on both backends), on the
host and on the GPU. Edge cases with exact answers (kinks, NaN, repeated
operands) are checked against closed forms.
"""
import gc
import sys
import weakref

import numpy as np
import pytest

import ozmir

from helpers import DEVICES, GPU, array as N, conv2d_ref, requires_gpu, tensor as T

NO_GRAD = "Invalid argument: No gradient computed"


# ---------------------------------------------------------------- two backends, one formula


class NP:
    """The numpy (float64) side of a formula."""

    const = staticmethod(lambda a: np.asarray(a, np.float64))
    relu = staticmethod(lambda x: np.maximum(x, 0.0))
    sigmoid = staticmethod(lambda x: 1.0 / (1.0 + np.exp(-x)))
    tanh = staticmethod(np.tanh)
    exp = staticmethod(np.exp)
    log = staticmethod(np.log)
    sqrt = staticmethod(np.sqrt)
    abs = staticmethod(np.abs)
    t = staticmethod(lambda x: np.swapaxes(x, -1, -2))
    reshape = staticmethod(lambda x, s: x.reshape(s))
    mean = staticmethod(lambda x: x.mean())

    @staticmethod
    def sum(x, dim=None):
        return x.sum() if dim is None else x.sum(axis=dim)

    @staticmethod
    def softmax(x, dim=-1):
        e = np.exp(x - x.max(axis=dim, keepdims=True))
        return e / e.sum(axis=dim, keepdims=True)


class OZ:
    """The ozmir side: operators and methods, module functions for dimensions."""

    def __init__(self, device):
        self.device = device

    def const(self, a):
        return T(a, self.device)

    relu = staticmethod(lambda x: x.relu())
    sigmoid = staticmethod(lambda x: x.sigmoid())
    tanh = staticmethod(lambda x: x.tanh())
    exp = staticmethod(lambda x: x.exp())
    log = staticmethod(lambda x: x.log())
    sqrt = staticmethod(lambda x: x.sqrt())
    abs = staticmethod(lambda x: x.abs())
    t = staticmethod(lambda x: x.t())
    reshape = staticmethod(lambda x, s: x.reshape(s))
    mean = staticmethod(lambda x: x.mean())

    @staticmethod
    def sum(x, dim=None):
        return x.sum() if dim is None else ozmir.sum(x, dim)

    @staticmethod
    def softmax(x, dim=-1):
        return x.softmax() if dim == -1 else ozmir.softmax(x, dim)


def finite_diff(f, arrays, eps=1e-6):
    """Central differences of sum(f(NP, *arrays)) in float64."""
    arrays = [np.asarray(a, np.float64) for a in arrays]
    grads = []
    for k, a in enumerate(arrays):
        g = np.zeros_like(a)
        for idx in np.ndindex(a.shape):
            args = [x.copy() for x in arrays]
            args[k][idx] = a[idx] + eps
            hi = np.sum(f(NP, *args))
            args[k][idx] = a[idx] - eps
            lo = np.sum(f(NP, *args))
            g[idx] = (hi - lo) / (2 * eps)
        grads.append(g)
    return grads


def inputs(operands, seed):
    """Arrays from (shape, kind): 'any' in [-1, 1], 'pos' in [0.5, 2], 'away'
    at least 0.2 from 0 (kinks, denominators). Rounded to float32 first."""
    rng = np.random.default_rng(seed)
    out = []
    for shape, kind in operands:
        if kind == "pos":
            a = rng.uniform(0.5, 2.0, shape)
        elif kind == "away":
            a = rng.uniform(0.2, 1.5, shape) * rng.choice([-1.0, 1.0], shape)
        else:
            a = rng.uniform(-1.0, 1.0, shape)
        out.append(np.asarray(a, np.float32).astype(np.float64))
    return out


W23 = [[0.5, -1.0, 2.0], [1.5, 0.25, -0.75]]  # a fixed weight, so that softmax & co. have non-trivial gradients
W32 = [[0.5, -1.0], [2.0, 1.5], [0.25, -0.75]]

# (id, formula over a backend B, argument specs). Several return non-scalar
# values: the gradient is that of the sum of their elements.
RULES = [
    ("add", lambda B, a, b: a + b, [((2, 3), "any"), ((2, 3), "any")]),
    ("add_broadcast_row", lambda B, a, b: (a + b) * B.const(W23), [((2, 3), "any"), ((3,), "any")]),
    ("add_broadcast_scalar", lambda B, a, b: (b + a) * B.const(W23), [((2, 3), "any"), ((1,), "any")]),
    ("sub", lambda B, a, b: (a - b) * B.const(W23), [((2, 3), "any"), ((2, 3), "any")]),
    ("sub_broadcast", lambda B, a, b: (b - a) * B.const(W23), [((2, 3), "any"), ((2, 1), "any")]),
    ("mul", lambda B, a, b: a * b, [((2, 3), "any"), ((2, 3), "any")]),
    ("mul_broadcast", lambda B, a, b: a * b * B.const(W23), [((2, 3), "any"), ((3,), "any")]),
    ("div", lambda B, a, b: a / b, [((2, 3), "any"), ((2, 3), "away")]),
    ("div_broadcast", lambda B, a, b: (a / b) * B.const(W23), [((2, 3), "any"), ((1, 3), "away")]),
    ("matmul", lambda B, a, b: (a @ b) * B.const(W23), [((2, 4), "any"), ((4, 3), "any")]),
    ("matmul_batched", lambda B, a, b: (a @ b) * B.const(W23), [((2, 2, 4), "any"), ((2, 4, 3), "any")]),
    ("matmul_batched_shared", lambda B, a, b: (a @ b) * B.const(W23), [((3, 2, 4), "any"), ((4, 3), "any")]),
    ("neg", lambda B, x: -x * B.const(W23), [((2, 3), "any")]),
    ("pow2", lambda B, x: x**2, [((2, 3), "any")]),
    ("exp", lambda B, x: B.exp(x), [((2, 3), "any")]),
    ("log", lambda B, x: B.log(x), [((2, 3), "pos")]),
    ("sqrt", lambda B, x: B.sqrt(x), [((2, 3), "pos")]),
    ("abs", lambda B, x: B.abs(x) * B.const(W23), [((2, 3), "away")]),
    ("relu", lambda B, x: B.relu(x) * B.const(W23), [((2, 3), "away")]),
    ("sigmoid", lambda B, x: B.sigmoid(x), [((2, 3), "any")]),
    ("tanh", lambda B, x: B.tanh(x), [((2, 3), "any")]),
    ("softmax_last", lambda B, x: B.softmax(x) * B.const(W23), [((2, 3), "any")]),
    ("softmax_dim1", lambda B, x: B.softmax(x, 1) * B.const(W23), [((2, 3), "any")]),
    ("softmax_3d", lambda B, x: B.softmax(x) * B.const(W23), [((2, 2, 3), "any")]),
    ("transpose", lambda B, x: B.t(x) * B.const(W32), [((2, 3), "any")]),
    ("reshape", lambda B, x: B.reshape(x, [3, 2]) * B.const(W32), [((2, 3), "any")]),
    ("sum", lambda B, x: B.sum(x * x), [((2, 3), "any")]),
    ("sum_dim0", lambda B, x: B.sum(x * x, 0) * B.const(W23[0]), [((2, 3), "any")]),
    ("sum_dim_last", lambda B, x: B.sum(x * x, -1) * B.const([2.0, -1.0]), [((2, 3), "any")]),
    ("mean", lambda B, x: B.mean(x * x), [((2, 3), "any")]),
    ("mlp", lambda B, x, w, b: B.mean(B.tanh(B.relu(x @ w) + b)), [((4, 2), "any"), ((2, 3), "any"), ((3,), "any")]),
    ("scaled_loss", lambda B, x: B.sum(B.log(B.softmax(x)) * B.const(W23)) * B.const([0.5]), [((2, 3), "any")]),
]

@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("name,f,operands", RULES, ids=[r[0] for r in RULES])
def test_rule_matches_finite_differences(name, f, operands, device):
    arrays = inputs(operands, seed=len(name))
    B = OZ(device)
    value, grads = ozmir.value_and_grad(lambda *xs: f(B, *xs))(*[T(a, device) for a in arrays])
    np.testing.assert_allclose(N(value), f(NP, *arrays), rtol=1e-5, atol=1e-5)
    assert len(grads) == len(arrays)
    for got, want, a in zip(grads, finite_diff(f, arrays), arrays):
        assert got.shape == list(a.shape) and got.device == device
        np.testing.assert_allclose(N(got), want, rtol=1e-3, atol=1e-4)


# ---------------------------------------------------------------- closed forms and edge cases


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize(
    "f,x,want",
    [
        (lambda x: x, [1.0, -2.0, 3.0], [1.0, 1.0, 1.0]),  # the output is the argument's own leaf
        (lambda x: (x * x).sum(), [1.0, 2.0, 3.0], [2.0, 4.0, 6.0]),
        (lambda x: x + x, [1.0, 2.0, 3.0], [2.0, 2.0, 2.0]),
        (lambda x: x.relu(), [-1.0, 0.0, float("nan"), 2.0], [0.0, 0.0, 0.0, 1.0]),
        (lambda x: x.abs(), [-3.0, 0.0, -0.0, 2.0], [-1.0, 0.0, 0.0, 1.0]),
        (lambda x: x.sqrt(), [4.0, 0.25], [0.25, 1.0]),
        (lambda x: (x * 2.0).sum() * 3.0, [1.0, 5.0], [6.0, 6.0]),
    ],
    ids=["identity", "x_times_x", "x_plus_x", "relu_zero_nan", "abs_zero", "sqrt", "numbers"],
)
def test_closed_form_gradients(f, x, want, device):
    _, (g,) = ozmir.value_and_grad(f)(T(x, device))
    assert g.to_list() == want


def test_value_is_f_result():
    value, (g,) = ozmir.value_and_grad(lambda x: (x * x).sum())(T([1.0, 2.0, 3.0]))
    assert value.item() == 14.0 and g.to_list() == [2.0, 4.0, 6.0]


def test_same_tensor_in_two_positions_gets_the_total_twice():
    a = T([1.0, -2.0, 3.0])
    _, (ga, gb) = ozmir.value_and_grad(lambda p, q: (p * q).sum())(a, a)
    assert ga.to_list() == gb.to_list() == [2.0, -4.0, 6.0]


def test_no_arguments():
    value, grads = ozmir.value_and_grad(lambda: T([2.0]) * T([3.0]))()
    assert value.to_list() == [6.0] and grads == []


@pytest.mark.parametrize(
    "f",
    [
        lambda x, y: x.sum(),  # y unused
        lambda x, y: (x + y.max()).sum(),  # max does not record: y stops at a leaf
    ],
    ids=["unused", "through_max"],
)
def test_argument_without_gradient(f):
    with pytest.raises(ValueError) as e:
        ozmir.value_and_grad(f)(T([[1.0, 2.0]]), T([[3.0, 4.0]]))
    assert str(e.value) == NO_GRAD


def test_failing_op_inside_f_leaves_no_trace():
    def f(x, y):
        try:
            x @ y  # inner sizes differ
        except ValueError:
            pass
        return (x * x).sum()

    x, y = T([[1.0, 2.0]]), T([[3.0, 4.0]])
    _, (g,) = ozmir.value_and_grad(lambda x: f(x, y))(x)
    assert g.shape == [1, 2] and g.to_list() == [2.0, 4.0]
    with pytest.raises(ValueError, match=NO_GRAD):
        ozmir.value_and_grad(f)(x, y)


def test_returned_tensors_record_nothing_afterwards():
    x = T([1.0, 2.0])
    v, (g,) = ozmir.value_and_grad(lambda x: x * x)(x)
    # Computed outside any gradient computation: a plain leaf in the next call,
    # not linked back to x.
    w = v * g + 1.0
    _, (gx, gw) = ozmir.value_and_grad(lambda x, w: (x * w).sum())(x, w)
    assert gx.to_list() == [3.0, 17.0] and gw.to_list() == [1.0, 2.0]


# ---------------------------------------------------------------- layers and losses


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("stride,pad", [(1, 0), (2, 1)])
def test_conv2d_gradients(stride, pad, device):
    layer = ozmir.Conv2d(2, 3, 2, stride=stride, padding=pad, device=device)
    w, b = layer.parameters()
    x = inputs([((1, 2, 4, 4), "any")], seed=7)[0]
    scale = inputs([((1, 3) + conv2d_ref(x, N(w), N(b), stride, pad).shape[2:], "any")], seed=8)[0]
    vg = ozmir.value_and_grad(lambda x, w, b: layer(x) * T(scale, device))
    _, grads = vg(T(x, device), w, b)
    want = finite_diff(lambda B, *a: conv2d_ref(*a, stride, pad) * scale, [x, N(w), N(b)])
    for got, ref in zip(grads, want):
        assert got.shape == list(ref.shape)
        np.testing.assert_allclose(N(got), ref, rtol=1e-3, atol=1e-4)


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("batch", [(4,), (2, 3)], ids=["rows", "batched"])
def test_linear_gradients(batch, device):
    layer = ozmir.Linear(3, 2, device=device)
    w, b = layer.parameters()
    x, scale = inputs([(batch + (3,), "any"), (batch + (2,), "any")], seed=5)
    _, grads = ozmir.value_and_grad(lambda x, w, b: layer(x) * T(scale, device))(T(x, device), w, b)
    want = finite_diff(lambda B, x, w, b: (x @ w.T + b) * scale, [x, N(w), N(b)])
    for got, ref in zip(grads, want):
        assert got.shape == list(ref.shape)
        np.testing.assert_allclose(N(got), ref, rtol=1e-3, atol=1e-4)


@pytest.mark.parametrize("device", DEVICES)
def test_embedding_scatter_adds_rows(device):
    layer = ozmir.Embedding(4, 2, device=device)
    (weight,) = layer.parameters()
    idx = T([[1.0, 3.0, 1.0]])  # (1, 3): row 1 twice
    scale = [[[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]]
    _, grads = ozmir.value_and_grad(lambda w: layer(idx) * T(scale, device))(weight)
    assert grads[0].shape == [4, 2]
    assert grads[0].to_list() == [0.0, 0.0, 6.0, 8.0, 0.0, 0.0, 3.0, 4.0]
    with pytest.raises(ValueError, match=NO_GRAD):  # the indices get nothing
        ozmir.value_and_grad(lambda w, i: layer(i).sum())(weight, idx)


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("scale", [1.0, 0.5])
def test_cross_entropy_gradient_follows_incoming_gradient(scale, device):
    logits = inputs([((4, 3), "any")], seed=3)[0]
    target = np.eye(3)[[0, 2, 1, 2]]

    def f(B, x):
        return -B.sum(B.const(target) * B.log(B.softmax(x))) / x.shape[0] * scale

    vg = ozmir.value_and_grad(lambda x: ozmir.cross_entropy_loss(x, T(target, device)) * scale)
    _, (g,) = vg(T(logits, device))
    np.testing.assert_allclose(N(g), finite_diff(f, [logits])[0], rtol=1e-3, atol=1e-5)
    with pytest.raises(ValueError, match=NO_GRAD):  # targets get nothing
        ozmir.value_and_grad(ozmir.cross_entropy_loss)(T(logits, device), T(target, device))


# ---------------------------------------------------------------- value_and_grad failures


def raise_bad(x):
    raise ValueError("bad")


@pytest.mark.parametrize(
    "f,message",
    [
        (raise_bad, "Custom error: ValueError: bad"),
        (lambda x: 3, "Custom error: TypeError: 'int' object cannot be converted to 'Tensor'"),
        (lambda x: [x], "Custom error: TypeError: 'list' object cannot be converted to 'Tensor'"),
        (5, "Custom error: TypeError: 'int' object is not callable"),
        (lambda: None, "Custom error: TypeError: <lambda>() takes 0 positional arguments but 1 was given"),
    ],
    ids=["raises", "returns_int", "returns_list", "not_callable", "wrong_arity"],
)
def test_failures_of_f_become_custom_errors(f, message):
    with pytest.raises(ValueError) as e:
        ozmir.value_and_grad(f)(T([1.0, 2.0]))
    assert str(e.value) == message
    # Nothing is left installed: a following call works normally.
    _, (g,) = ozmir.value_and_grad(lambda x: x * 3.0)(T([1.0]))
    assert g.to_list() == [3.0]


def test_non_tensor_argument_is_a_type_error():
    vg = ozmir.value_and_grad(lambda *a: T([1.0]))
    with pytest.raises(TypeError, match=r"^'int' object cannot be converted to 'Tensor'$"):
        vg(T([1.0]), 1)
    with pytest.raises(TypeError):
        vg(x=T([1.0]))


def test_interrupts_are_not_wrapped():
    def f(x):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        ozmir.value_and_grad(f)(T([1.0]))


def inner_succeeds(x):
    inner_value, _ = ozmir.value_and_grad(lambda y: y * y)(x)
    inner_succeeds.seen = inner_value.to_list()
    return x * x


def inner_fails(x):
    with pytest.raises(ValueError):
        ozmir.value_and_grad(raise_bad)(x)
    return x * x


@pytest.mark.parametrize("f", [inner_succeeds, inner_fails], ids=["inner_ok", "inner_raises"])
def test_nested_call_fails_the_outer_one(f):
    with pytest.raises(BaseException) as e:
        ozmir.value_and_grad(f)(T([3.0]))
    assert not isinstance(e.value, Exception)
    assert "Tape should exist" in str(e.value)
    if f is inner_succeeds:
        assert inner_succeeds.seen == [9.0]
    _, (g,) = ozmir.value_and_grad(lambda x: x * x)(T([3.0]))
    assert g.to_list() == [6.0]


def test_tapes_are_per_thread():
    # Another thread runs a whole gradient computation while this one is
    # inside f: neither sees the other's tape.
    import threading

    other = {}

    def run_other():
        _, (g,) = ozmir.value_and_grad(lambda x: x * x * x)(T([2.0]))
        other["grad"] = g.to_list()

    def f(x):
        y = x * x
        t = threading.Thread(target=run_other)
        t.start()
        t.join()
        return y * 5.0

    _, (g,) = ozmir.value_and_grad(f)(T([3.0]))
    assert g.to_list() == [30.0] and other["grad"] == [12.0]


# ---------------------------------------------------------------- the function object


def test_function_object_and_signature():
    vg = ozmir.value_and_grad(lambda x: x)
    tp = type(vg)
    assert tp.__name__ == "PyValueAndGradFn"
    assert not hasattr(ozmir, "PyValueAndGradFn")
    assert "__module__" not in tp.__dict__
    with pytest.raises(AttributeError):
        tp.__module__
    with pytest.raises(TypeError):
        tp()
    assert ozmir.value_and_grad.__text_signature__ == "(f)"
    assert ozmir.value_and_grad.__doc__ is None
    assert type(ozmir.value_and_grad(None)) is tp  # any f is accepted; one type
    with pytest.raises(TypeError):
        ozmir.value_and_grad()


def test_references_are_balanced():
    def f(x, y):
        return (x * y).sum()

    x, y = T([1.0, 2.0]), T([3.0, 4.0])
    sentinel = T([5.0])
    gc.collect()
    before = [sys.getrefcount(o) for o in (f, x, y, sentinel, raise_bad)]
    for _ in range(20):
        vg = ozmir.value_and_grad(f)
        vg(x, y)
        with pytest.raises(ValueError):  # an outside tensor is a new leaf: x gets nothing
            ozmir.value_and_grad(lambda a: sentinel)(x)
        with pytest.raises(ValueError):
            ozmir.value_and_grad(raise_bad)(x)
        with pytest.raises(ValueError):
            ozmir.value_and_grad(lambda a: 7)(x)
        del vg
    gc.collect()
    assert [sys.getrefcount(o) for o in (f, x, y, sentinel, raise_bad)] == before


def test_cycle_through_f_is_collected():
    def make():
        holder = {}

        def f(x):
            return holder["vg"] and x

        holder["vg"] = ozmir.value_and_grad(f)
        return weakref.ref(f)

    ref = make()
    gc.collect()
    assert ref() is None


@requires_gpu
@pytest.mark.slow
def test_gradient_that_cannot_be_accumulated_fails_the_call():
    # Two lookups of a 150 MB table: adding the two scattered gradients binds
    # more than the software adapter allows. The whole call fails with that
    # error; a gradient holding only one of the two shares is never returned.
    emb = ozmir.Embedding(300_000, 128, device=GPU)
    ids = ozmir.Tensor([5.0, 7.0], device=GPU)
    f = ozmir.value_and_grad(lambda w: emb(ids).sum() + emb(ids).sum())
    try:
        _, (g,) = f(emb.weight)
    except ValueError as e:
        assert str(e).startswith("GPU error: ") and "maxStorageBufferBindingSize" in str(e)
    else:
        assert max(g.to_list()) == 2.0
