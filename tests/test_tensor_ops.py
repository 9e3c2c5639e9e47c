"""Tensor operators and computing methods: operand conversion, reflected
forms, operand order, declining vs raising, and the method surface."""
import operator

import pytest

from ozmir import Tensor

from helpers import GPU, f32, requires_gpu


@pytest.fixture
def x():
    return Tensor([1.0, 2.0, 4.0, -3.0, 0.5, 6.0], [2, 3])


X = [1.0, 2.0, 4.0, -3.0, 0.5, 6.0]


class Index:
    """An object that converts to a number only through __index__."""

    def __index__(self):
        return 3


@pytest.mark.parametrize("expr,want", [
    (lambda x: x + 1, [v + 1 for v in X]),
    (lambda x: 1 + x, [v + 1 for v in X]),
    (lambda x: x * 2.5, [v * 2.5 for v in X]),
    (lambda x: 2.5 * x, [2.5 * v for v in X]),
    (lambda x: x - 1, [v - 1 for v in X]),
    (lambda x: 1 - x, [1 - v for v in X]),
    (lambda x: x / 2, [float(f32(v) * (f32(1) / f32(2))) for v in X]),
    (lambda x: 2 / x, [float(f32(2) * (f32(1) / f32(v))) for v in X]),
    (lambda x: True + x, [v + 1 for v in X]),
    (lambda x: x * Index(), [v * 3 for v in X]),
    (lambda x: -x, [-v for v in X]),
    (lambda x: x ** 2, [v * v for v in X]),
    (lambda x: pow(x, 2, 5), [v * v for v in X]),
    (lambda x: pow(x, 2.0, None), [v * v for v in X]),
])
def test_number_operands(x, expr, want):
    out = expr(x)
    assert out.shape == [2, 3]
    assert out.to_list() == want
    assert x.to_list() == X  # operands unchanged


def test_number_operand_is_narrowed_to_f32(x):
    assert (x * 0.1).to_list() == [float(f32(v) * f32(0.1)) for v in X]


def test_tensor_operands_and_order():
    a, b = Tensor([8.0, 6.0]), Tensor([2.0, 4.0])
    assert (a - b).to_list() == [6.0, 2.0]
    assert (b - a).to_list() == [-6.0, -2.0]
    assert (a / b).to_list() == [4.0, 1.5]
    assert (a + Tensor([1.0])).to_list() == [9.0, 7.0]


@pytest.mark.parametrize("op", [operator.add, operator.sub, operator.mul, operator.truediv])
@pytest.mark.parametrize("other", ["a", None, [1.0], 10**400])
def test_unsupported_operands_raise_value_error(x, op, other):
    for args in ((x, other), (other, x)):
        with pytest.raises(ValueError, match="^Unsupported type for operation$"):
            op(*args)


@pytest.mark.parametrize("expr,exc,msg", [
    (lambda x: x ** 3, ValueError, "^Only power of 2 supported for now$"),
    (lambda x: x ** float("nan"), ValueError, "^Only power of 2 supported for now$"),
    (lambda x: x ** "2", TypeError, "unsupported operand"),
    (lambda x: 2 ** x, TypeError, "unsupported operand"),
    (lambda x: x ** x, TypeError, "unsupported operand"),
    (lambda x: pow(x, 2, 5.0), TypeError, "pow"),
    (lambda x: x @ 3, TypeError, "unsupported operand"),
    (lambda x: 3 @ x, TypeError, "unsupported operand"),
    (lambda x: x @ Tensor([1.0] * 8, [4, 2]),
     ValueError, r"^Incompatible shapes for operation: matmul: inner dimensions must match, got 3 and 4 and $"),
    (lambda x: Tensor([1.0, 2.0]).t(), ValueError, "^Invalid argument: transpose requires at least 2D tensor$"),
    (lambda x: x.reshape([4, -1]), ValueError, r"^Invalid argument: Cannot reshape \(2, 3\) to \[4, -1\]$"),
    (lambda x: x.reshape("ab"), TypeError, "^argument 'shape': "),
    (lambda x: x.reshape(), TypeError, "shape"),
])
def test_operator_and_method_errors(x, expr, exc, msg):
    with pytest.raises(exc, match=msg):
        expr(x)


def test_no_inplace_slots_rebind(x):
    y = x
    y += 1
    assert y is not x and x.to_list() == X


def test_matmul_and_methods(x):
    assert (x @ Tensor([1.0, 0.0, 1.0], [3, 1])).to_list() == [5.0, 3.0]
    assert Tensor([1, 2, 3, 4, 5, 6], [2, 3]).t().to_list() == [1.0, 4.0, 2.0, 5.0, 3.0, 6.0]
    assert x.reshape([3, -1]).shape == [3, 2] and x.reshape(shape=[6]).shape == [6]
    assert x.sum().item() == 10.5 and x.mean().item() == float(f32(10.5) * (f32(1) / f32(6)))
    assert x.max().item() == 6.0 and x.min().item() == -3.0
    assert x.abs().to_list() == [abs(v) for v in X]
    assert x.relu().to_list() == [max(v, 0.0) for v in X]
    assert x.softmax().shape == [2, 3]
    for m in ("sigmoid", "tanh", "exp"):
        assert getattr(x, m)().shape == [2, 3]
    assert Tensor([4.0, 9.0]).sqrt().to_list() == [2.0, 3.0]
    assert Tensor([1.0]).log().to_list() == [0.0]


def test_method_signatures():
    names = ["relu", "sigmoid", "tanh", "exp", "log", "sqrt", "abs", "sum", "mean", "max", "min", "t", "softmax"]
    for n in names:
        assert getattr(Tensor, n).__text_signature__ == "($self)"
    assert Tensor.reshape.__text_signature__ == "($self, shape)"
    with pytest.raises(TypeError):
        Tensor([1.0]).relu(1)
    with pytest.raises(TypeError):
        abs(Tensor([1.0]))
    with pytest.raises(TypeError):
        +Tensor([1.0])


@requires_gpu
def test_gpu_number_operands_stay_on_device():
    g = Tensor(X, [2, 3], device=GPU)
    for out, want in [(g + 1, [v + 1 for v in X]), (2 * g, [2 * v for v in X]), (1 - g, [1 - v for v in X]),
                      (g ** 2, [v * v for v in X])]:
        assert out.device == GPU and out.to_list() == want
    with pytest.raises(ValueError, match="^Device mismatch: tensors on different devices$"):
        g * Tensor(X, [2, 3])
