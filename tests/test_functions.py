"""Module functions: losses, sum, softmax, save and load (argument conversion,
values, recording for differentiation). Their signatures and docstrings are
checked with the rest of the module surface in test_module.py."""
import numpy as np
import pytest

import ozmir

from helpers import GPU, array as arr, assert_bits_equal, requires_gpu, softmax_ref, sum_ref, tensor as T

X = np.array([[0.5, -1.0, 2.0], [3.0, 0.25, -0.75]], dtype=np.float32)
Y = np.array([[1.0, 0.0, -2.0], [0.5, 0.5, 0.5]], dtype=np.float32)

t = T(X)

CONVERSION_ERRORS = [
    (ozmir.mse_loss, (1, t), {}, TypeError, "argument 'pred': 'int' object cannot be converted to 'Tensor'"),
    (ozmir.l1_loss, (t, [1.0]), {}, TypeError, "argument 'target': 'list' object cannot be converted to 'Tensor'"),
    (ozmir.cross_entropy_loss, (), {"input": None, "target": t}, TypeError,
     "argument 'input': 'NoneType' object cannot be converted to 'Tensor'"),
    (ozmir.mse_loss, (t,), {}, TypeError, "mse_loss() missing 1 required positional argument: 'target'"),
    (ozmir.l1_loss, (t, t, t), {}, TypeError, "l1_loss() takes 2 positional arguments but 3 were given"),
    (ozmir.sum, (t,), {"dim": "0"}, TypeError, "argument 'dim': 'str' object cannot be interpreted as an integer"),
    (ozmir.sum, (t, 2**70), {}, OverflowError, None),
    (ozmir.sum, (t,), {"axis": 0}, TypeError, "sum() got an unexpected keyword argument 'axis'"),
    (ozmir.softmax, (t, None), {}, TypeError,
     "argument 'dim': 'NoneType' object cannot be interpreted as an integer"),
    (ozmir.softmax, (), {"dim": -1}, TypeError, "softmax() missing 1 required positional argument: 'input'"),
    (ozmir.save, ([("a", t)], "p"), {}, TypeError,
     "argument 'state_dict': 'list' object cannot be converted to 'PyDict'"),
    (ozmir.save, ({1: t}, "p"), {}, TypeError,
     "argument 'state_dict': 'int' object cannot be converted to 'PyString'"),
    (ozmir.save, ({"a": t, "b": 1.0}, "p"), {}, TypeError,
     "argument 'state_dict': 'float' object cannot be converted to 'Tensor'"),
    (ozmir.save, ({}, b"p"), {}, TypeError, "argument 'path': 'bytes' object cannot be converted to 'PyString'"),
    (ozmir.load, (None,), {}, TypeError, "argument 'path': 'NoneType' object cannot be converted to 'PyString'"),
    (ozmir.load, ("p",), {"device": 0}, TypeError,
     "argument 'device': 'int' object cannot be converted to 'PyString'"),
    (ozmir.load, ("p", "tpu"), {}, ValueError, "Unknown device. Use 'cpu', 'cuda', 'cuda:0', etc."),
]


@pytest.mark.parametrize("fn, args, kwargs, exc, message", CONVERSION_ERRORS)
def test_conversion_errors(tmp_path, monkeypatch, fn, args, kwargs, exc, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(exc) as e:
        fn(*args, **kwargs)
    if message:
        assert str(e.value) == message
    # A refused save writes nothing; a refused load reads nothing.
    assert list(tmp_path.iterdir()) == []


def test_sum():
    total = ozmir.sum(t)
    assert total.shape == []
    assert_bits_equal(arr(total), sum_ref(X))
    for dim, axis in ((0, 0), (1, 1), (-1, 1), (-2, 0)):
        r = ozmir.sum(input=t, dim=dim)
        assert r.shape == list(X.sum(axis=axis).shape)
        assert_bits_equal(arr(r), sum_ref(X, axis))
    assert ozmir.sum(t, None).shape == []
    with pytest.raises(ValueError, match=r"^Invalid axis 2 for tensor with 2 dimensions$"):
        ozmir.sum(t, 2)


def test_softmax():
    want = softmax_ref(X)
    for r in (ozmir.softmax(t), ozmir.softmax(t, -1), ozmir.softmax(t, dim=1)):
        assert r.shape == [2, 3]
        assert_bits_equal(arr(r), want)


def test_loss_values():
    p, y = T(X), T(Y)
    target = np.array([[0.0, 0.0, 1.0], [1.0, 0.0, 0.0]], dtype=np.float32)
    mse, l1, ce = ozmir.mse_loss(p, y), ozmir.l1_loss(pred=p, target=y), ozmir.cross_entropy_loss(p, T(target))
    assert mse.shape == [] and mse.item() == pytest.approx(float(((X - Y) ** 2).mean()), rel=1e-6)
    assert l1.shape == [] and l1.item() == pytest.approx(float(np.abs(X - Y).sum()), rel=1e-6)
    assert ce.shape == [1]
    assert ce.item() == pytest.approx(float(-(target * np.log(softmax_ref(X))).sum() / 2), rel=1e-5)
    with pytest.raises(ValueError, match="^Incompatible shapes for operation: "):
        ozmir.mse_loss(p, T([1.0, 2.0]))


def test_functions_are_recorded():
    # Gradients through the module functions: they must append tape nodes.
    w = np.array([[1.0, 2.0, 3.0], [-1.0, 0.5, 0.0]], dtype=np.float32)
    f = ozmir.value_and_grad(lambda x, y: ozmir.sum(ozmir.softmax(x) * T(w)) + ozmir.mse_loss(x, y))
    value, (gx, gy) = f(T(X), T(Y))
    s = softmax_ref(X)
    mse_grad = 2 * (X - Y) / X.size
    np.testing.assert_allclose(arr(gx), s * (w - (s * w).sum(-1, keepdims=True)) + mse_grad, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(arr(gy), -mse_grad, rtol=1e-5)
    g = ozmir.value_and_grad(lambda x: ozmir.sum(ozmir.sum(x, dim=0)))(T(X))[1][0]
    assert arr(g).tolist() == np.ones_like(X).tolist()


@requires_gpu
def test_losses_on_mixed_devices_refused_and_gpu_values():
    g = T(X, device="cuda")  # another name of the GPU
    with pytest.raises(ValueError, match="^Device mismatch: tensors on different devices$"):
        ozmir.mse_loss(g, T(Y))
    r = ozmir.mse_loss(g, T(Y, device="cuda"))
    assert r.device == GPU and r.item() == pytest.approx(float(((X - Y) ** 2).mean()), rel=1e-6)
    assert ozmir.sum(g, dim=-1).device == GPU


def test_save_and_load_by_keyword(tmp_path):
    path = str(tmp_path / "m.safetensors")
    assert ozmir.save(path=path, state_dict={"x": t}) is None
    out = ozmir.load(path=path, device="cpu")
    assert type(out) is dict and list(out) == ["x"]
    assert out["x"].device == "cpu" and arr(out["x"]).tolist() == X.tolist()
    ozmir.save({}, path)
    assert ozmir.load(path) == {}
