"""Tensors of 20 million elements (80 MB) on host and GPU, where GPU work
takes more workgroups than one dispatch dimension holds (and an 80 MB
storage binding, within the 128 MiB limit); and requests too large for the
machine or for a 64-bit size, which fail with an exception and leave the
process working."""
import gc

import numpy as np
import pytest

import ozmir
from ozmir import Tensor

from helpers import (GPU, array as N, assert_bits_equal as assert_bits, matmul_ref, requires_gpu, sanitized, sum_ref,
                     tensor as T)

# AddressSanitizer's operator new aborts the process instead of throwing
# std::bad_alloc, so running out of memory cannot be tried under it.
needs_real_allocator = pytest.mark.skipif(sanitized, reason="ASan aborts on allocation failure")

ROWS, COLS = 5000, 4000  # 20,000,000 elements


@pytest.fixture(scope="module")
def data():
    """The 20M-element matrix b = relu(a * 0.5 - 3) with a[i, j] = r[i] + c[j],
    as numpy float32 values (each step one rounded operation)."""
    r = (np.arange(ROWS, dtype=np.float32) * np.float32(0.25)).astype(np.float32)
    c = ((np.arange(COLS) % 97 - 48) * 0.125).astype(np.float32)
    a = r[:, None] + c[None, :]
    b = a * np.float32(0.5) - np.float32(3.0)
    b = np.where(b > 0, b, np.float32(0)).astype(np.float32)
    yield r, c, a, b


def build(r, c, device):
    # made on the device by broadcasting: no 20M-element Python list
    a = T(r, device).reshape([ROWS, 1]) + T(c, device).reshape([1, COLS])
    return a, (a * 0.5 - 3.0).relu()


@pytest.mark.slow
def test_host_ops_on_20m_elements(data):
    r, c, a, b = data
    ta, tb = build(r, c, "cpu")
    assert tb.shape == [ROWS, COLS] and tb.numel == ROWS * COLS
    for axis in (0, 1):
        assert_bits(N(ozmir.sum(tb, axis)), sum_ref(b, axis))
        assert_bits(N(ozmir.sum(ta, axis)), sum_ref(a, axis))
    assert_bits(N(tb.sum()), sum_ref(b))  # left to right from -0.0
    assert tb.max().item() == b.max() and ta.min().item() == a.min()

    w = np.float32([[1.0, -0.5], [0.25, 2.0]])[np.arange(COLS) % 2]  # (COLS, 2)
    assert_bits(N(tb @ T(w)), matmul_ref(b, w))

    soft = ozmir.softmax(ta * 0.01)
    np.testing.assert_allclose(N(ozmir.sum(soft, 1)), np.ones(ROWS), rtol=1e-4)

    # the optimiser reads, updates and assigns all 20M elements
    p = ta.clone_tensor()
    ozmir.SGD([p], lr=0.5).step([tb])
    assert_bits(N(ozmir.sum(ta, 0)), sum_ref(a - b * np.float32(0.5), 0))


@pytest.mark.slow
@requires_gpu
def test_gpu_ops_on_20m_elements(data):
    r, c, a, b = data
    ga, gb = build(r, c, GPU)
    ha, hb = build(r, c, "cpu")
    assert gb.device == GPU and gb.shape == [ROWS, COLS]
    # elementwise kernels over 78,125 workgroups: every element checked
    # through the exact dimension sums
    for axis in (0, 1):
        assert_bits(N(ozmir.sum(gb, axis)), sum_ref(b, axis))
    # whole sum: a pairwise tree over each block of 256, then the 78,125
    # partials left to right from -0.0 on the host
    blocks = b.reshape(-1, 256).copy()
    stride = 128
    while stride:
        blocks[:, :stride] = blocks[:, :stride] + blocks[:, stride:2 * stride]
        stride //= 2
    assert_bits(N(gb.sum()), sum_ref(blocks[:, 0]))
    assert gb.max().item() == b.max() and ga.min().item() == a.min()

    w = np.float32([[1.0, -0.5], [0.25, 2.0]])[np.arange(COLS) % 2]
    np.testing.assert_allclose(N(gb @ T(w, GPU)), N(hb @ T(w)), rtol=1e-5, atol=1e-2)

    p = ga.clone_tensor()
    ozmir.SGD([p], lr=0.5).step([gb])
    assert_bits(N(ozmir.sum(ga, 1)), sum_ref(a - b * np.float32(0.5), 1))
    assert_bits(N(ozmir.sum(gb, 1)), N(ozmir.sum(hb, 1)))  # operands untouched


HUGE = [
    # more memory than the machine has (160 GB)
    pytest.param(lambda: Tensor.zeros([40_000_000_000]), (MemoryError, ValueError), marks=needs_real_allocator),
    pytest.param(lambda: Tensor.randn([40_000_000_000]), (MemoryError, ValueError), marks=needs_real_allocator),
    pytest.param(lambda: Tensor.zeros([200_000, 200_000], device=GPU), (MemoryError, ValueError),
                 marks=[requires_gpu, needs_real_allocator]),
    pytest.param(lambda: ozmir.Linear(200_000, 200_000), (MemoryError, ValueError), marks=needs_real_allocator),
    pytest.param(lambda: ozmir.Embedding(10**11, 1), (MemoryError, ValueError), marks=needs_real_allocator),
    pytest.param(lambda: Tensor.zeros([200_000, 1]) + Tensor.zeros([1, 200_000]), (MemoryError, ValueError), marks=needs_real_allocator),
    pytest.param(lambda: Tensor.zeros([200_000, 0]) @ Tensor.zeros([0, 200_000]), (MemoryError, ValueError), marks=needs_real_allocator),
    # byte sizes or element counts beyond 64 bits
    (lambda: Tensor.zeros([2**62, 4]), ValueError),
    (lambda: Tensor.ones([2**32, 2**32, 2]), ValueError),
    (lambda: Tensor.zeros([2**64 - 1]), ValueError),
    pytest.param(lambda: Tensor.zeros([2**62, 4], device=GPU), ValueError, marks=requires_gpu),
    (lambda: Tensor.zeros([2**64]), OverflowError),
    (lambda: ozmir.Linear(2**40, 2**40), ValueError),
    (lambda: ozmir.Embedding(2**40, 2**40), ValueError),
    (lambda: ozmir.Conv2d(2**20, 2**20, 2**12), ValueError),
    (lambda: Tensor([1.0]).reshape([2**40, 2**40]), ValueError),
    # beyond what one GPU buffer (2 GiB on the software adapter) or storage
    # binding (128 MiB there) may hold
    pytest.param(lambda: Tensor.zeros([600_000_000], device=GPU), ValueError, marks=requires_gpu),
    pytest.param(lambda: Tensor.zeros([40_000_000], device=GPU) + 1.0, ValueError, marks=requires_gpu),
    pytest.param(lambda: Tensor.zeros([40_000_000], device=GPU).sum(), ValueError, marks=requires_gpu),
]


@pytest.mark.parametrize("make,exc", HUGE, ids=range(len(HUGE)))
def test_oversized_requests_fail_cleanly(make, exc):
    with pytest.raises(exc):
        make()
    gc.collect()
    # and the library still works afterwards
    assert (Tensor([1.0, 2.0]) * 2.0).to_list() == [2.0, 4.0]


H = 2**40
EMPTY_WITH_HUGE_SIZES = [
    (lambda: Tensor.zeros([H, 0]) @ Tensor.zeros([0, 0]), [H, 0]),
    (lambda: Tensor.zeros([H, 1, 0, 0]) @ Tensor.zeros([2, 0, 5]), [H, 2, 0, 5]),
    (lambda: ozmir.value_and_grad(lambda x: (x @ x.t()).sum())(Tensor.zeros([0, H]))[1][0], [0, H]),
    (lambda: Tensor.zeros([H, 0]) + Tensor.zeros([1, 1]), [H, 0]),
    (lambda: Tensor.zeros([H, 0]).softmax(), [H, 0]),
    (lambda: Tensor.zeros([0, H]).t(), [H, 0]),
    (lambda: ozmir.Embedding(2, 2)(Tensor.zeros([H, 0])), [H, 0, 2]),
    pytest.param(lambda: Tensor.zeros([H, 0], device=GPU) @ Tensor.zeros([0, 0], device=GPU), [H, 0],
                 marks=requires_gpu),
]


@pytest.mark.parametrize("make,shape", EMPTY_WITH_HUGE_SIZES, ids=range(len(EMPTY_WITH_HUGE_SIZES)))
def test_empty_results_with_huge_sizes_return_at_once(make, shape):
    # No elements, so no work: a loop over 2^40 rows or batch entries would
    # take about twenty minutes.
    out = make()
    assert out.shape == shape and out.to_list() == []
