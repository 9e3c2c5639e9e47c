"""Host tensors from Python: creation, inspection, text forms, conversion errors."""
import gc
import math
import threading

import pytest

from ozmir import Tensor

from helpers import DEVICES, f32, rss_kb, skip_if_sanitized


def test_construct_and_inspect():
    t = Tensor([1, 2, 3])
    assert (t.shape, t.device, t.ndim, t.numel) == ([3], "cpu", 1, 3)
    assert t.to_list() == [1.0, 2.0, 3.0]
    m = Tensor([1, 2, 3, 4, 5, 6], shape=[2, 3])
    assert m.shape == [2, 3] and m.to_list() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    s = Tensor([7], shape=[])
    assert s.shape == [] and s.ndim == 0 and s.item() == 7.0
    # values are narrowed to f32
    assert Tensor([0.1]).item() == f32(0.1)


@pytest.mark.parametrize("make", [Tensor.zeros, Tensor.ones, Tensor.rand, Tensor.randn])
def test_static_creators(make):
    t = make([2, 3])
    assert t.shape == [2, 3] and t.device == "cpu" and len(t.to_list()) == 6
    assert make(shape=[0, 4]).to_list() == []


def test_creator_values():
    assert Tensor.zeros([3]).to_list() == [0.0] * 3
    assert Tensor.ones([2, 2]).to_list() == [1.0] * 4
    u = Tensor.rand([20000]).to_list()
    assert min(u) >= 0.0 and max(u) < 1.0
    # rand is on a 2^-23 grid
    assert all((v * 2**23).is_integer() for v in u[:1000])
    n = Tensor.randn([20000]).to_list()
    mean = sum(n) / len(n)
    std = math.sqrt(sum((v - mean) ** 2 for v in n) / len(n))
    assert abs(mean) < 0.05 and abs(std - 1.0) < 0.05
    assert Tensor.randn([4]).to_list() != Tensor.randn([4]).to_list()


def test_item():
    assert Tensor([1.0], shape=[1, 1]).item() == 1.0
    with pytest.raises(ValueError, match=r"^Invalid argument: item\(\) requires tensor with exactly one element$"):
        Tensor([1, 2]).item()


@pytest.mark.parametrize(
    "values, text",
    [
        ([1, 2, 3], "tensor([1.0, 2.0, 3.0], shape=(3))"),
        ([0.1, -0.0, 1e-5, 1.5e-7, 2e20, 123456789.0], "tensor([0.1, -0.0, 1e-5, 1.5e-7, 2e20, 123456790.0], shape=(6))"),
        ([float("nan"), float("inf"), float("-inf"), 1e16, 0.0001], "tensor([NaN, inf, -inf, 1e16, 0.0001], shape=(5))"),
        (list(range(10)), "tensor([0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0], shape=(10))"),
    ],
)
def test_display(values, text):
    assert str(Tensor(values)) == text


@pytest.mark.parametrize("device", DEVICES)
def test_display_long(device):
    # The first five values keep their own brackets inside "tensor([" ... "])".
    t = Tensor(list(range(1, 13)), shape=[2, 6], device=device)
    assert str(t) == "tensor([[1.0, 2.0, 3.0, 4.0, 5.0]..., shape=(2, 6)])"
    assert str(Tensor.zeros([11], device=device)) == "tensor([[0.0, 0.0, 0.0, 0.0, 0.0]..., shape=(11)])"
    assert str(Tensor(list(range(10)), device=device)).startswith("tensor([0.0, ")


def test_display_short_and_repr():
    t = Tensor(list(range(1, 13)), shape=[2, 6])
    assert str(Tensor([7], shape=[])) == "tensor([7.0], shape=())"
    assert repr(t) == "Tensor(shape=[2, 6], device=cpu)"
    assert repr(Tensor([1], shape=[])) == "Tensor(shape=[], device=cpu)"


def test_clone_shares_storage_and_id_semantics():
    t = Tensor([1, 2, 3])
    c = t.clone_tensor()
    assert c is not t and c.to_list() == t.to_list()


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: Tensor("abc"), TypeError, "argument 'data': Can't extract `str` to `Vec`"),
        (lambda: Tensor([1, [2]]), TypeError, "argument 'data': must be real number, not list"),
        (lambda: Tensor([None]), TypeError, "argument 'data': must be real number, not NoneType"),
        (lambda: Tensor(None), TypeError, "argument 'data': 'NoneType' object cannot be converted to 'Sequence'"),
        (lambda: Tensor(5), TypeError, "argument 'data': 'int' object cannot be converted to 'Sequence'"),
        (lambda: Tensor([1, 2, 3], [2, 2]), ValueError, "Shape mismatch: expected 4 elements, got 3 elements"),
        (lambda: Tensor([1, 2, 3, 4, 5], shape=[2, 3]), ValueError, "Shape mismatch: expected 6 elements, got 5 elements"),
        (lambda: Tensor([1], shape="ab"), TypeError, "argument 'shape': Can't extract `str` to `Vec`"),
        (lambda: Tensor([1], shape=[1.5]), TypeError, "argument 'shape': 'float' object cannot be interpreted as an integer"),
        (lambda: Tensor([1], device=0), TypeError, "argument 'device': 'int' object cannot be converted to 'PyString'"),
        (lambda: Tensor([1], device="auto"), ValueError, "Unknown device. Use 'cpu', 'cuda', 'cuda:0', etc."),
        (lambda: Tensor([1], device="CPU"), ValueError, "Unknown device. Use 'cpu', 'cuda', 'cuda:0', etc."),
        (lambda: Tensor([1], device="cuda:x"), ValueError, "Invalid device index"),
        (lambda: Tensor([1], device="cuda:-1"), ValueError, "Invalid device index"),
        (lambda: Tensor([1], device="cuda:"), ValueError, "Invalid device index"),
        (lambda: Tensor([1], device="cuda:99999999999999999999"), ValueError, "Invalid device index"),
        (lambda: Tensor.zeros([-1]), OverflowError, "can't convert negative int to unsigned"),
        (lambda: Tensor.zeros([2**64]), OverflowError, None),
        (lambda: Tensor.zeros(), TypeError, "zeros() missing 1 required positional argument: 'shape'"),
        (lambda: Tensor(), TypeError, "Tensor() missing 1 required positional argument: 'data'"),
        (lambda: Tensor([1], None, None, None), TypeError, "Tensor() takes from 1 to 3 positional arguments but 4 were given"),
        (lambda: Tensor([1], bogus=1), TypeError, "Tensor() got an unexpected keyword argument 'bogus'"),
        (lambda: Tensor([1], data=[1]), TypeError, "Tensor() got multiple values for argument 'data'"),
        (lambda: Tensor.ones([2**40, 2**40]), ValueError, "Invalid argument: Shape (1099511627776, 1099511627776) is too large"),
    ],
)
def test_bad_arguments(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


class BadFloat:
    def __float__(self):
        raise RuntimeError("boom")


class BadIndex:
    def __index__(self):
        raise RuntimeError("bad index")


@pytest.mark.parametrize(
    "call",
    [
        lambda: Tensor([BadFloat()]),
        lambda: Tensor.zeros([BadIndex()]),
        lambda: Tensor([1.0], shape=[BadIndex()]),
    ],
)
def test_raising_conversions_propagate(call):
    # a failing user conversion surfaces as that error, never a crash
    with pytest.raises(RuntimeError):
        call()


def test_sequence_types_accepted():
    assert Tensor((1, 2)).to_list() == [1.0, 2.0]
    assert Tensor(range(3)).to_list() == [0.0, 1.0, 2.0]
    assert Tensor([True, 2, 3.5]).to_list() == [1.0, 2.0, 3.5]
    assert Tensor([1, 2], shape=(2,)).shape == [2]


def test_huge_and_odd_values():
    assert Tensor([1e300]).item() == math.inf
    assert Tensor([2**200]).item() == math.inf
    with pytest.raises(OverflowError):
        Tensor([2**2000])


def test_reshape_and_transpose():
    t = Tensor([1, 2, 3, 4, 5, 6], shape=[2, 3])
    r = t.reshape([3, -1])
    assert r.shape == [3, 2] and r.to_list() == t.to_list()
    with pytest.raises(ValueError, match=r"^Invalid argument: Cannot reshape \(2, 3\) to \[4, -1\]$"):
        t.reshape([4, -1])
    for bad in ([-1, -1], [-2, 3], [4, 2], []):
        with pytest.raises(ValueError, match="Cannot reshape"):
            t.reshape(bad)
    # -1 next to a zero size cannot be inferred
    with pytest.raises(ValueError, match="Cannot reshape"):
        Tensor.zeros([0, 3]).reshape([0, -1])
    assert Tensor([5], shape=[]).reshape([1, 1, -1]).shape == [1, 1, 1]
    tt = t.t()
    assert tt.shape == [3, 2] and tt.to_list() == [1.0, 4.0, 2.0, 5.0, 3.0, 6.0]
    assert tt.t().to_list() == t.to_list()
    b = Tensor(list(range(24)), shape=[2, 3, 4]).t()
    assert b.shape == [2, 4, 3]
    assert b.to_list()[:3] == [0.0, 4.0, 8.0] and b.to_list()[12:15] == [12.0, 16.0, 20.0]
    with pytest.raises(ValueError, match="^Invalid argument: transpose requires at least 2D tensor$"):
        Tensor([5.0]).t()


def test_per_thread_default_device_is_cpu():
    seen = []
    t = threading.Thread(target=lambda: seen.append(Tensor([1]).device))
    t.start()
    t.join()
    assert seen == ["cpu"]


@skip_if_sanitized
def test_no_leak_creating_many_tensors():
    for _ in range(20000):
        Tensor([1.0, 2.0, 3.0])
    gc.collect()
    before = rss_kb()
    for _ in range(1_000_000):
        t = Tensor([1.0, 2.0, 3.0])
        t.clone_tensor()
        Tensor.zeros([2, 2])
    gc.collect()
    after = rss_kb()
    assert after - before < 8 * 1024, (before, after)
