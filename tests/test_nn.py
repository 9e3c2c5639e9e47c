"""Layers, Sequential and the losses: shapes, worked values, texts, errors, gradients."""
import math

import numpy as np
import pytest

import ozmir
from ozmir import Tensor

from helpers import DEVICES, GPU, array as arr, assert_bits_equal, conv2d_ref, requires_gpu, softmax_ref, tensor

DIST_ERROR = ("Invalid argument: Distribution error: "
              "variation parameter is non-finite in (log)normal distribution")


def with_params(layer, **params):
    """A Sequential holding `layer` whose parameters are replaced by the given arrays."""
    seq = ozmir.Sequential(layer)
    seq.load_state_dict({f"0.{k}": tensor(v) for k, v in params.items()})
    return seq


def bump(t, amount=1.0):
    """Adds `amount` to every element of t in place (through the shared storage)."""
    ozmir.SGD([t], lr=1.0).step([tensor(np.full(t.shape, -amount))])


# ---------------------------------------------------------------- initialisation

@pytest.mark.parametrize("make, std", [
    (lambda: ozmir.Linear(784, 512), 0.050507627),
    (lambda: ozmir.Conv2d(3, 512, 3), 0.27216554),
    (lambda: ozmir.Embedding(20000, 4), 0.5),
])
def test_init_statistics(make, std):
    layer = make()
    params = layer.parameters()
    w = arr(params[0]).astype(np.float64).ravel()
    assert abs(w.mean()) < 4 * std / math.sqrt(w.size)
    assert w.std() == pytest.approx(std, rel=0.02)
    for bias in params[1:]:
        assert not arr(bias).any()


@pytest.mark.parametrize("make", [
    lambda: ozmir.Linear(0, 3),
    lambda: ozmir.Conv2d(0, 8, 3),
    lambda: ozmir.Conv2d(2, 8, 0),
    lambda: ozmir.Embedding(5, 0),
])
def test_zero_size_is_a_distribution_error(make):
    with pytest.raises(ValueError) as e:
        make()
    assert str(e.value) == DIST_ERROR


def test_fresh_draws_and_empty_table():
    assert arr(ozmir.Linear(8, 8).weight).tolist() != arr(ozmir.Linear(8, 8).weight).tolist()
    empty = ozmir.Embedding(0, 4)
    assert empty.weight.shape == [0, 4]
    with pytest.raises(ValueError, match="^Invalid argument: Index 0 out of bounds for embedding with 0 entries$"):
        empty(Tensor([0.0]))


# ---------------------------------------------------------------- Linear

@pytest.mark.parametrize("weight, shape, x, expected", [
    ([1, 2, 3, 4], [2, 2], [[1, 0], [0, 1]], [[1, 3], [2, 4]]),
    ([1, 2, 3, 4, 5, 6], [2, 3], [[1, 0, 0], [0, 0, 1]], [[1, 4], [3, 6]]),
])
def test_linear_worked_values(weight, shape, x, expected):
    seq = with_params(ozmir.Linear(shape[1], shape[0]), weight=np.reshape(weight, shape))
    assert arr(seq(tensor(x))).tolist() == expected


@pytest.mark.parametrize("x_shape", [(4, 3), (2, 5, 3)])
def test_linear_matches_numpy(x_shape):
    rng = np.random.default_rng(0)
    w = rng.standard_normal((2, 3)).astype(np.float32)
    b = np.array([0.5, -2.0], dtype=np.float32)
    x = rng.standard_normal(x_shape).astype(np.float32)
    out = with_params(ozmir.Linear(3, 2), weight=w, bias=b)(tensor(x))
    assert out.shape == [*x_shape[:-1], 2]
    np.testing.assert_allclose(arr(out), x @ w.T + b, rtol=1e-5, atol=1e-6)


def test_linear_layer_object():
    layer = ozmir.Linear(3, 2)
    assert repr(layer) == "Linear(in_features=3, out_features=2, bias=true)"
    assert layer.weight.shape == [2, 3] and arr(layer.bias).tolist() == [0.0, 0.0]
    assert layer.forward(tensor(np.ones((4, 3)))).shape == [4, 2]
    # getters hand out distinct objects sharing the layer's storage
    w1, w2 = layer.weight, layer.weight
    assert w1 is not w2
    before = arr(w2)
    bump(w1)
    np.testing.assert_array_equal(arr(layer.weight), before + 1)
    np.testing.assert_array_equal(arr(w2), before + 1)

    plain = ozmir.Linear(3, 2, bias=False)
    assert repr(plain) == "Linear(in_features=3, out_features=2, bias=false)"
    assert plain.bias is None and len(plain.parameters()) == 1
    x = tensor(np.eye(3))
    np.testing.assert_array_equal(arr(plain(x)), arr(plain.weight).T)


def test_linear_input_errors():
    layer = ozmir.Linear(3, 2)
    with pytest.raises(ValueError, match="^Invalid argument: matmul requires at least 2D tensors$"):
        layer(Tensor([1.0, 2.0, 3.0]))
    with pytest.raises(ValueError, match="^Incompatible shapes for operation"):
        layer(tensor(np.ones((2, 4))))
    with pytest.raises(TypeError):
        layer([1.0, 2.0, 3.0])


# ---------------------------------------------------------------- Conv2d

@pytest.mark.parametrize("kwargs, out_shape", [
    ({}, [2, 16, 6, 6]),
    ({"padding": 1}, [2, 16, 8, 8]),
    ({"stride": 2}, [2, 16, 3, 3]),
])
def test_conv2d_shapes(kwargs, out_shape):
    assert ozmir.Conv2d(3, 16, 3, **kwargs)(tensor(np.ones((2, 3, 8, 8)))).shape == out_shape


def test_conv2d_matches_numpy():
    rng = np.random.default_rng(1)
    layer = ozmir.Conv2d(2, 3, 3, stride=2, padding=1)
    w = arr(layer.parameters()[0])
    b = np.array([0.5, -1.0, 2.0], dtype=np.float32)
    x = rng.standard_normal((2, 2, 7, 7)).astype(np.float32)
    out = with_params(layer, bias=b)(tensor(x))
    assert_bits_equal(arr(out), conv2d_ref(x, w, b, 2, 1))


def test_conv2d_object():
    assert repr(ozmir.Conv2d(1, 4, 5, stride=2, padding=1)) == (
        "Conv2d(in_channels=1, out_channels=4, kernel_size=(5, 5), stride=(2, 2), padding=(1, 1))")
    assert [p.shape for p in ozmir.Conv2d(3, 16, 3).parameters()] == [[16, 3, 3, 3], [16]]
    assert len(ozmir.Conv2d(3, 16, 3, bias=False).parameters()) == 1
    with pytest.raises(ValueError, match=r"^Invalid argument: Conv2d stride must be at least 1, got \(0, 0\)$"):
        ozmir.Conv2d(1, 1, 3, stride=0)
    with pytest.raises(OverflowError):
        ozmir.Conv2d(1, 1, -3)


@requires_gpu
def test_conv2d_gpu_with_and_without_bias():
    x = tensor(np.ones((1, 1, 4, 4)), device=GPU)
    assert ozmir.Conv2d(1, 2, 3, device=GPU)(x).shape == [1, 2, 2, 2]
    layer = ozmir.Conv2d(1, 2, 3, bias=False, device=GPU)
    y = layer(x)
    assert y.shape == [1, 2, 2, 2] and y.device == GPU
    w = arr(layer.parameters()[0])
    # Every output sums its weights in order from +0.0 (the input is all ones); no bias is added.
    assert arr(y).tolist() == [[[[np.cumsum(w[o].ravel(), dtype=np.float32)[-1]] * 2] * 2 for o in range(2)]]


# ---------------------------------------------------------------- Embedding

def test_embedding_lookup():
    emb = ozmir.Embedding(10, 3)
    assert (repr(emb), emb.num_embeddings, emb.embedding_dim) == ("Embedding(10, 3)", 10, 3)
    w = arr(emb.weight)
    np.testing.assert_array_equal(arr(emb(Tensor([0.0, 9.0, 2.0, 2.0]))), w[[0, 9, 2, 2]])
    out = emb(tensor([[1, 2, 3], [4, 5, 6]]))
    assert out.shape == [2, 3, 3]
    np.testing.assert_array_equal(arr(out), w[[[1, 2, 3], [4, 5, 6]]])
    # floats become indices: truncation, and NaN / negatives / -0.0 select row 0
    np.testing.assert_array_equal(arr(emb(Tensor([1.7, -3.0, float("nan"), -0.0]))), w[[1, 0, 0, 0]])
    assert emb(Tensor([], [0])).shape == [0, 3]


@pytest.mark.parametrize("x, message", [
    (Tensor([0.0, 10.0]), "Index 10 out of bounds for embedding with 10 entries"),
    (Tensor([0.0, 10.0], [1, 2]), "Index 10 out of bounds"),
    (Tensor([1e30]), "Index 18446744073709551615 out of bounds for embedding with 10 entries"),
    (Tensor([1.0], []), "Embedding input must be 1D or 2D"),
    (Tensor([0.0] * 8, [2, 2, 2]), "Embedding input must be 1D or 2D"),
])
def test_embedding_errors(x, message):
    with pytest.raises(ValueError) as e:
        ozmir.Embedding(10, 3)(x)
    assert str(e.value) == "Invalid argument: " + message


def test_embedding_smaller_replaced_weight_is_refused():
    seq = with_params(ozmir.Embedding(10, 3), weight=np.ones((2, 2)))
    with pytest.raises(ValueError, match="^Invalid argument: Embedding weight has 4 elements"):
        seq(Tensor([9.0]))
    # a weight with enough elements is read flat, row width embedding_dim
    seq = with_params(ozmir.Embedding(2, 2), weight=np.arange(6).reshape(3, 2))
    assert arr(seq(Tensor([1.0]))).tolist() == [[2.0, 3.0]]


@requires_gpu
def test_embedding_result_on_weight_device():
    emb = ozmir.Embedding(4, 2, device=GPU)
    out = emb(Tensor([3.0, 1.0]))
    assert out.device == GPU
    np.testing.assert_array_equal(arr(out), arr(emb.weight)[[3, 1]])


# ---------------------------------------------------------------- activations and Flatten

@pytest.mark.parametrize("cls, method", [
    (ozmir.ReLU, "relu"), (ozmir.Sigmoid, "sigmoid"), (ozmir.Tanh, "tanh"), (ozmir.Softmax, "softmax"),
])
def test_activation_layers(cls, method):
    x = tensor(np.linspace(-3, 3, 6).reshape(2, 3))
    layer = cls()
    assert repr(layer) == cls.__name__ + "()" and layer.parameters() == []
    np.testing.assert_array_equal(arr(layer(x)), arr(getattr(x, method)()))
    np.testing.assert_array_equal(arr(layer.forward(x)), arr(layer(x)))


@pytest.mark.parametrize("shape, out", [((2, 3, 4), [2, 12]), ((5,), [5, 1]), ((0, 3, 2), [0, 6])])
def test_flatten(shape, out):
    x = tensor(np.arange(np.prod(shape)).reshape(shape))
    y = ozmir.Flatten()(x)
    assert y.shape == out and y.to_list() == x.to_list()


def test_flatten_of_0d_is_refused():
    with pytest.raises(ValueError, match="^Invalid argument: Flatten requires at least 1 dimension"):
        ozmir.Flatten()(Tensor([1.0], []))


# ---------------------------------------------------------------- Sequential

def test_sequential_text():
    seq = ozmir.Sequential(ozmir.Linear(4, 3), ozmir.ReLU())
    assert repr(seq) == "Sequential(\n  (0) Linear(in_features=4, out_features=3, bias=true)\n  (1) ReLU()\n)"
    assert repr(ozmir.Sequential()) == "Sequential(\n)"
    every = ozmir.Sequential(ozmir.Linear(2, 1, bias=False), ozmir.Conv2d(3, 16, 3), ozmir.Embedding(7, 2),
                             ozmir.ReLU(), ozmir.Sigmoid(), ozmir.Tanh(), ozmir.Softmax(), ozmir.Flatten())
    assert str(every).splitlines()[1:-1] == [
        "  (0) Linear(in_features=2, out_features=1, bias=false)", "  (1) Conv2d(3 -> 16)",
        "  (2) Embedding(7, 2)", "  (3) ReLU()", "  (4) Sigmoid()", "  (5) Tanh()", "  (6) Softmax()",
        "  (7) Flatten()"]


def test_sequential_parameters_and_state_dict():
    seq = ozmir.Sequential(ozmir.Linear(4, 3), ozmir.ReLU(), ozmir.Linear(3, 2))
    assert len(seq) == 3
    state = seq.state_dict()
    assert sorted(state) == ["0.bias", "0.weight", "2.bias", "2.weight"]
    params = seq.parameters()
    for p, key in zip(params, ["0.weight", "0.bias", "2.weight", "2.bias"]):
        assert p.shape == state[key].shape
        np.testing.assert_array_equal(arr(p), arr(state[key]))
    # state-dict tensors share storage with the model
    before = arr(params[2])
    bump(state["2.weight"])
    np.testing.assert_array_equal(arr(seq.parameters()[2]), before + 1)
    seq.add(ozmir.Tanh())
    assert len(seq) == 4
    x = tensor(np.ones((5, 4)))
    assert seq(x).shape == [5, 2]


@pytest.mark.parametrize("key", ["x.weight", "0.weight.extra", "9.weight", "1.weight", "-0.weight", "0",
                                 "", "18446744073709551616.weight", ".weight"])
def test_load_state_dict_skips(key):
    seq = ozmir.Sequential(ozmir.Linear(2, 2), ozmir.ReLU())
    before = {k: arr(v) for k, v in seq.state_dict().items()}
    seq.load_state_dict({key: tensor(np.zeros((2, 2)))})
    after = seq.state_dict()
    assert sorted(after) == sorted(before)
    for k, v in before.items():
        np.testing.assert_array_equal(arr(after[k]), v)


def test_load_state_dict_replaces_in_the_copy_only():
    lin = ozmir.Linear(2, 2)
    original = arr(lin.weight)
    seq = ozmir.Sequential(ozmir.ReLU(), ozmir.Flatten(), lin)
    w = tensor([[1, 2], [3, 4]])
    seq.load_state_dict({"+2.weight": w})
    assert arr(seq(tensor([[1, 0]]))).tolist() == [[1, 3]]
    np.testing.assert_array_equal(arr(lin.weight), original)
    bump(w)  # the Sequential holds w itself, not a copy of its elements
    np.testing.assert_array_equal(arr(seq.state_dict()["2.weight"]), [[2, 3], [4, 5]])


def test_load_state_dict_bias_and_odd_weights():
    seq = ozmir.Sequential(ozmir.Linear(2, 3, bias=False))
    seq.load_state_dict({"0.bias": tensor([1, 2, 3])})
    assert "bias=true" in repr(seq) and len(seq.parameters()) == 2
    # a weight of rank 1 is printed as far as it goes and refused in forward
    seq.load_state_dict({"0.weight": tensor([1, 2, 3])})
    assert repr(seq).splitlines()[1] == "  (0) Linear(in_features=?, out_features=3, bias=true)"
    with pytest.raises(ValueError):
        seq(tensor(np.ones((1, 2))))


@pytest.mark.parametrize("layer, key, name", [
    (ozmir.Linear(2, 2), "0.gamma", "gamma"),
    (ozmir.Conv2d(1, 1, 1), "0.", ""),
    (ozmir.Embedding(3, 2), "0.bias", "bias"),
])
def test_load_state_dict_unknown_parameter(layer, key, name):
    with pytest.raises(ValueError) as e:
        ozmir.Sequential(layer).load_state_dict({key: Tensor([1.0])})
    assert str(e.value) == "Custom error: Unknown parameter: " + name


@pytest.mark.parametrize("call, exc, message", [
    (lambda: ozmir.Sequential(ozmir.Linear(4, 3), 5), ValueError, "Unknown layer type"),
    (lambda: ozmir.Sequential().add(ozmir.Sequential()), ValueError, "Unknown layer type"),
    (lambda: ozmir.Sequential(layer=ozmir.ReLU()), TypeError, "Sequential() takes no keyword arguments"),
    (lambda: ozmir.Sequential().load_state_dict([]), TypeError,
     "argument 'state_dict': 'list' object cannot be converted to 'PyDict'"),
    (lambda: ozmir.Sequential().load_state_dict({1: Tensor([1.0])}), TypeError, "argument 'state_dict'"),
    (lambda: ozmir.Sequential().load_state_dict({"0.weight": 1.0}), TypeError, "argument 'state_dict'"),
])
def test_sequential_argument_errors(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value).startswith(message)


def test_empty_sequential():
    seq = ozmir.Sequential()
    x = tensor([[1, 2], [3, 4]])
    assert seq(x).to_list() == x.to_list() and seq.parameters() == [] and seq.state_dict() == {}
    assert len(seq) == 0


# ---------------------------------------------------------------- losses

@pytest.mark.parametrize("fn, pred, target, value, shape", [
    ("mse_loss", [1, 2, 3], [1, 2, 5], 4 / 3, []),
    ("l1_loss", [1, 2, 3], [1, 2, 5], 2.0, []),
    ("l1_loss", [1, 1], [0, 0], 2.0, []),
    ("cross_entropy_loss", [[0, 0]], [[1, 0]], math.log(2), [1]),
    ("cross_entropy_loss", [1, 2, 3], [0, 0, 1], -math.log(math.exp(3) / (math.e + math.exp(2) + math.exp(3))) / 3,
     [1]),
])
def test_loss_values(fn, pred, target, value, shape):
    out = getattr(ozmir, fn)(tensor(pred), tensor(target))
    assert out.shape == shape
    assert out.to_list()[0] == pytest.approx(value, rel=1e-6)


def test_cross_entropy_matches_numpy():
    rng = np.random.default_rng(2)
    logits = rng.standard_normal((4, 5)).astype(np.float32)
    labels = np.array([0, 3, 4, 1])
    target = np.eye(5, dtype=np.float32)[labels]
    p = softmax_ref(logits)
    expected = -np.log(p[np.arange(4), labels]).mean()
    assert ozmir.cross_entropy_loss(tensor(logits), tensor(target)).item() == pytest.approx(expected, rel=1e-5)
    with pytest.raises(ValueError, match="^Invalid argument"):
        ozmir.cross_entropy_loss(Tensor([1.0], []), Tensor([1.0], []))


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("logits, target, want", [
    ([[1000, 0]], [[1, 0]], 0.0),
    ([[1000, 0]], [[0, 1]], 1000.0),
    ([[0, 200]], [[0.5, 0.5]], 100.0),
    ([[0, 200], [1000, 0]], [[1, 0], [0, 1]], 600.0),  # two rows, (200 + 1000) / 2
    ([[-1e30, 0, 1e30]], [[0, 0, 1]], 0.0),
])
def test_cross_entropy_finite_when_softmax_underflows(logits, target, want, device):
    # The log-probability of a class whose softmax underflows to 0 is taken in
    # the log-sum-exp form; the gradient stays (softmax - target) / N.
    x, t = tensor(logits, device), tensor(target, device)
    value, (g,) = ozmir.value_and_grad(lambda x: ozmir.cross_entropy_loss(x, t))(x)
    assert value.to_list() == [want]
    want_g = (softmax_ref(logits) - np.asarray(target, np.float32)) * np.float32(1 / len(logits))
    np.testing.assert_array_equal(arr(g), want_g)


@pytest.mark.parametrize("device", DEVICES)
def test_cross_entropy_unchanged_where_finite(device):
    # Bit for bit the composition -(1/N) * sum(target * log(softmax(x))).
    rng = np.random.default_rng(7)
    logits = (rng.standard_normal((16, 10)) * 20).astype(np.float32)
    target = rng.random((16, 10)).astype(np.float32)
    x, t = tensor(logits, device), tensor(target, device)
    composed = -ozmir.sum(t * ozmir.softmax(x).log()) * Tensor([1 / 16], device=device)
    assert ozmir.cross_entropy_loss(x, t).to_list() == composed.to_list()


def test_loss_gradients():
    rng = np.random.default_rng(3)
    p = rng.standard_normal((3, 4)).astype(np.float32)
    t = rng.standard_normal((3, 4)).astype(np.float32)
    pt, tt = tensor(p), tensor(t)

    _, (gp, gt) = ozmir.value_and_grad(ozmir.mse_loss)(pt, tt)
    np.testing.assert_allclose(arr(gp), 2 * (p - t) / p.size, rtol=1e-5)
    np.testing.assert_allclose(arr(gt), -2 * (p - t) / p.size, rtol=1e-5)

    _, (gp, gt) = ozmir.value_and_grad(ozmir.l1_loss)(pt, tt)
    np.testing.assert_array_equal(arr(gp), np.sign(p - t))
    np.testing.assert_array_equal(arr(gt), -np.sign(p - t))

    onehot = np.eye(4, dtype=np.float32)[[0, 2, 3]]
    soft = softmax_ref(p)
    value, (gl,) = ozmir.value_and_grad(lambda x: ozmir.cross_entropy_loss(x, tensor(onehot)))(pt)
    assert value.shape == [1]
    np.testing.assert_allclose(arr(gl), (soft - onehot) / 3, rtol=1e-5, atol=1e-7)
    # a scaled loss scales the gradient
    _, (gh,) = ozmir.value_and_grad(lambda x: ozmir.cross_entropy_loss(x, tensor(onehot)) * 0.5)(pt)
    np.testing.assert_allclose(arr(gh), (soft - onehot) / 6, rtol=1e-5, atol=1e-7)


def test_layers_pass_gradients():
    """Every trainable layer reaches its parameters, the Embedding included."""
    x = tensor(np.ones((2, 1, 4, 4)))
    model = ozmir.Sequential(ozmir.Conv2d(1, 2, 3), ozmir.Flatten(), ozmir.Linear(8, 3), ozmir.Tanh())
    params = model.parameters()
    _, grads = ozmir.value_and_grad(lambda *ps: model(x).sum())(*params)
    assert [g.shape for g in grads] == [p.shape for p in params]
    assert all(np.abs(arr(g)).sum() > 0 for g in grads)

    emb = ozmir.Embedding(5, 2)
    ids = Tensor([1.0, 3.0, 1.0])
    _, (gw,) = ozmir.value_and_grad(lambda w: emb(ids).sum())(emb.weight)
    assert arr(gw).tolist() == [[0, 0], [2, 2], [0, 0], [1, 1], [0, 0]]


@requires_gpu
def test_loss_device_mismatch():
    with pytest.raises(ValueError, match="^Device mismatch: tensors on different devices$"):
        ozmir.mse_loss(Tensor([1.0]), Tensor([1.0], device=GPU))
