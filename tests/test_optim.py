"""Optimisers: exact f32 updates against numpy written in the same order, errors, texts."""
import numpy as np
import pytest

import ozmir
from ozmir import Tensor

from helpers import GPU, array as arr, f32, requires_gpu, tensor


# ---------------------------------------------------------------- numpy references (f32, same order)

def sgd_reference(ps, gs, vs, lr, momentum, wd):
    lr, momentum, d = f32(lr), f32(momentum), f32(wd) * f32(lr)
    out = []
    for i, (p, g) in enumerate(zip(ps, gs)):
        if wd != 0:
            p = p - d * p
        if momentum != 0:
            vs[i] = (vs[i] if vs[i] is not None else np.zeros_like(p)) * momentum + g
            p = p - vs[i] * lr
        else:
            p = p - g * lr
        out.append(p)
    return out


def powi(x, n):
    x, r = f32(x), f32(1)
    while True:
        if n & 1:
            r = f32(r * x)
        n >>= 1
        if n == 0:
            return r
        x = f32(x * x)


class AdamReference:
    def __init__(self, lr, betas=(0.9, 0.999), l2=0.0, decoupled=0.0):
        self.lr, self.b1, self.b2 = f32(lr), f32(betas[0]), f32(betas[1])
        self.l2, self.decoupled, self.eps, self.t = f32(l2), f32(decoupled), f32(1e-8), 0
        self.m = self.v = None

    def step(self, ps, gs):
        if self.decoupled != 0:
            ps = [p * (f32(1) - self.decoupled * self.lr) for p in ps]
        self.t += 1
        s = np.sqrt(f32(1) - powi(self.b2, self.t)) / (f32(1) - powi(self.b1, self.t)) * self.lr
        if self.m is None:
            self.m = [np.zeros_like(p) for p in ps]
            self.v = [np.zeros_like(p) for p in ps]
        out = []
        for i, (p, g) in enumerate(zip(ps, gs)):
            if self.l2 != 0:
                g = p * self.l2 + g
            self.m[i] = self.m[i] * self.b1 + g * (f32(1) - self.b1)
            self.v[i] = self.v[i] * self.b2 + (f32(1) - self.b2) * g * g
            out.append(p - (self.m[i] * s) / (np.sqrt(self.v[i]) + self.eps))
        return out


def random_problem(seed, steps=3):
    rng = np.random.default_rng(seed)
    ps = [rng.standard_normal((3, 4)).astype(f32), rng.standard_normal(5).astype(f32)]
    gs = [[rng.standard_normal(p.shape).astype(f32) for p in ps] for _ in range(steps)]
    return ps, gs


# ---------------------------------------------------------------- exact updates

@pytest.mark.parametrize("momentum, wd", [(0.0, 0.0), (0.9, 0.0), (0.0, 0.5), (0.9, 0.1)])
def test_sgd_matches_reference(momentum, wd):
    ps, gss = random_problem(0)
    params = [tensor(p) for p in ps]
    opt = ozmir.SGD(params, lr=0.1, momentum=momentum, weight_decay=wd)
    vs = [None] * len(ps)
    for gs in gss:
        assert opt.step([tensor(g) for g in gs]) is None
        ps = sgd_reference(ps, gs, vs, 0.1, momentum, wd)
        for t, p in zip(params, ps):
            np.testing.assert_array_equal(arr(t), p)


def test_sgd_worked_values():
    p = Tensor([1.0, 2.0])
    ozmir.SGD([p], lr=0.1).step([Tensor([1.0, 1.0])])
    assert arr(p).tolist() == [f32(0.9), f32(1.9)]
    p = Tensor([2.0])
    ozmir.SGD([p], lr=0.1, weight_decay=0.5).step([Tensor([0.0])])
    assert arr(p).tolist() == [f32(1.9)]


@pytest.mark.parametrize("cls, kwargs, reference", [
    (ozmir.Adam, {}, {}),
    (ozmir.Adam, {"weight_decay": 0.1, "betas": (0.8, 0.99)}, {"l2": 0.1, "betas": (0.8, 0.99)}),
    (ozmir.AdamW, {}, {"decoupled": 0.01}),
    (ozmir.AdamW, {"weight_decay": 0.3, "betas": (0.5, 0.9)}, {"decoupled": 0.3, "betas": (0.5, 0.9)}),
    (ozmir.Adam, {"weight_decay": -1.0}, {}),              # a negative decay is ignored by Adam
    (ozmir.AdamW, {"weight_decay": -1.0}, {"decoupled": -1.0}),  # ... and kept by AdamW
])
def test_adam_matches_reference(cls, kwargs, reference):
    ps, gss = random_problem(1, steps=4)
    params = [tensor(p) for p in ps]
    opt = cls(params, lr=0.01, **kwargs)
    ref = AdamReference(0.01, **reference)
    for gs in gss:
        opt.step([tensor(g) for g in gs])
        ps = ref.step(ps, gs)
        for t, p in zip(params, ps):
            np.testing.assert_array_equal(arr(t), p)


def test_adam_first_step_moves_by_lr():
    p = Tensor([1.0])
    ozmir.Adam([p]).step([Tensor([0.5])])
    assert 1.0 - p.item() == pytest.approx(0.001, rel=1e-4)
    q = Tensor([1.0, -2.0])
    ozmir.Adam([q]).step([Tensor([0.0, 0.0])])
    assert q.to_list() == [1.0, -2.0]


def test_zero_grad_changes_nothing():
    results = []
    for call_zero_grad in (False, True):
        p = Tensor([1.0, 2.0])
        opt = ozmir.SGD([p], lr=0.1, momentum=0.9)
        for _ in range(2):
            if call_zero_grad:
                assert opt.zero_grad() is None
            opt.step([Tensor([1.0, -1.0])])
        results.append(p.to_list())
    assert results[0] == results[1]


# ---------------------------------------------------------------- refused steps

@pytest.mark.parametrize("cls", [ozmir.SGD, ozmir.Adam, ozmir.AdamW])
def test_count_and_size_mismatch_change_nothing(cls):
    ps, _ = random_problem(2)
    params = [tensor(p) for p in ps]
    opt = cls(params, lr=0.1, weight_decay=0.0)
    with pytest.raises(ValueError) as e:
        opt.step([tensor(ps[0]), tensor(ps[1]), Tensor([1.0])])
    assert str(e.value) == "Invalid argument: Expected 2 gradients, got 3"
    with pytest.raises(ValueError) as e:
        opt.step([tensor(ps[0]), Tensor([1.0, 2.0], [2, 1])])
    assert str(e.value) == ("Invalid argument: Gradient 1 has shape (2, 1) (2 elements) "
                            "but parameter 1 has shape (5) (5 elements)")
    for t, p in zip(params, ps):
        np.testing.assert_array_equal(arr(t), p)
    if cls is not ozmir.SGD:
        # the refused steps did not advance the step count: the next step is a first step
        gs = [np.ones_like(p) for p in ps]
        opt.step([tensor(g) for g in gs])
        expected = AdamReference(0.1).step(ps, gs)
        for t, p in zip(params, expected):
            np.testing.assert_array_equal(arr(t), p)


def test_adamw_decays_before_the_count_check():
    params = [Tensor([1.0]), Tensor([2.0]), Tensor([4.0])]
    opt = ozmir.AdamW(params, lr=0.5, weight_decay=0.1)
    with pytest.raises(ValueError, match="^Invalid argument: Expected 3 gradients, got 2$"):
        opt.step([Tensor([0.0]), Tensor([0.0])])
    factor = f32(1) - f32(0.1) * f32(0.5)
    assert [t.item() for t in params] == [f32(1) * factor, f32(2) * factor, f32(4) * factor]


def test_sgd_ignores_negative_momentum_and_decay():
    p, q = Tensor([1.0, 2.0]), Tensor([1.0, 2.0])
    a = ozmir.SGD([p], lr=0.1, momentum=-0.5, weight_decay=-1.0)
    b = ozmir.SGD([q], lr=0.1)
    for _ in range(2):
        a.step([Tensor([1.0, 1.0])])
        b.step([Tensor([1.0, 1.0])])
    assert p.to_list() == q.to_list()


@pytest.mark.parametrize("cls", [ozmir.SGD, ozmir.Adam, ozmir.AdamW])
def test_empty_parameter_list(cls):
    opt = cls([])
    assert opt.step([]) is None
    with pytest.raises(ValueError, match="^Invalid argument: Expected 0 gradients, got 1$"):
        opt.step([Tensor([1.0])])


# ---------------------------------------------------------------- texts and arguments

@pytest.mark.parametrize("opt, text", [
    (ozmir.SGD([]), "SGD(lr=0.01)"),
    (ozmir.SGD([], lr=0.1), "SGD(lr=0.1)"),
    (ozmir.SGD([], 1), "SGD(lr=1)"),
    (ozmir.Adam([]), "Adam(lr=0.001)"),
    (ozmir.AdamW([], lr=0.00001), "AdamW(lr=0.00001)"),
    (ozmir.Adam([], lr=float("nan")), "Adam(lr=NaN)"),
    (ozmir.SGD([], lr=-float("inf")), "SGD(lr=-inf)"),
])
def test_texts(opt, text):
    assert repr(opt) == text and str(opt) == text


@pytest.mark.parametrize("call, exc, message", [
    (lambda: ozmir.Adam([], betas=[0.9, 0.99]), TypeError,
     "argument 'betas': 'list' object cannot be converted to 'PyTuple'"),
    (lambda: ozmir.Adam([], betas=(0.9, 0.99, 0.5)), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (lambda: ozmir.AdamW([], betas=(0.9, "x")), TypeError, "argument 'betas': "),
    (lambda: ozmir.SGD("abc"), TypeError, "argument 'params': Can't extract `str` to `Vec`"),
    (lambda: ozmir.SGD([1.0]), TypeError, "argument 'params': 'float' object cannot be converted to 'Tensor'"),
    (lambda: ozmir.SGD(5), TypeError, "argument 'params'"),
    (lambda: ozmir.SGD([], lr="x"), TypeError, "argument 'lr'"),
    (lambda: ozmir.SGD(), TypeError, "SGD() missing 1 required positional argument: 'params'"),
    (lambda: ozmir.SGD([]).step("ab"), TypeError, "argument 'gradients': Can't extract `str` to `Vec`"),
    (lambda: ozmir.Adam([]).step([None]), TypeError, "argument 'gradients'"),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value).startswith(message)


def test_params_are_taken_at_construction():
    p = Tensor([1.0])
    params = [p]
    opt = ozmir.SGD(params, lr=1.0)
    params.append(Tensor([5.0]))  # later changes to the list do not matter
    opt.step((Tensor([0.5]),))
    assert p.item() == 0.5


# ---------------------------------------------------------------- GPU parameters

@requires_gpu
def test_gpu_parameter_step_is_seen_by_the_layer():
    layer = ozmir.Linear(3, 2, device=GPU)
    w, b = arr(layer.weight), arr(layer.bias)
    opt = ozmir.SGD(layer.parameters(), lr=0.5)
    opt.step([tensor(np.ones((2, 3)), device=GPU), tensor(np.ones(2), device=GPU)])
    np.testing.assert_array_equal(arr(layer.weight), w - f32(0.5))
    np.testing.assert_array_equal(arr(layer.bias), b - f32(0.5))
    assert layer.weight.device == GPU


@requires_gpu
def test_adam_on_gpu_matches_host():
    ps, gss = random_problem(4)
    host = [tensor(p) for p in ps]
    gpu = [tensor(p, device=GPU) for p in ps]
    opts = ozmir.AdamW(host, weight_decay=0.1), ozmir.AdamW(gpu, weight_decay=0.1)
    for gs in gss:
        opts[0].step([tensor(g) for g in gs])
        opts[1].step([tensor(g, device=GPU) for g in gs])
    for h, g in zip(host, gpu):
        np.testing.assert_array_equal(arr(h), arr(g))
