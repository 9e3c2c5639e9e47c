"""Matrix multiply through the `@` operator: worked examples, errors and their
order, batched broadcasting, K = 0, and the host result bit for bit against a
float32 reference that sums p = 0 ... K-1 in order from +0.0 (every product
and every sum rounded on its own). GPU results are compared with the host."""
import numpy as np
import pytest

from ozmir import Tensor

from helpers import (DEVICES, GPU, SPECIALS, array, assert_bits_equal, matmul_ref as reference, randn, requires_gpu,
                     tensor)


# ---------------------------------------------------------------- worked examples and errors


@pytest.mark.parametrize("device", DEVICES)
def test_worked_example_and_zero_k(device):
    a = Tensor([1.0, 2.0, 3.0, 4.0], [2, 2], device=device)
    b = Tensor([5.0, 6.0, 7.0, 8.0], [2, 2], device=device)
    c = a @ b
    assert (c.shape, c.device, c.to_list()) == ([2, 2], device, [19.0, 22.0, 43.0, 50.0])
    z = Tensor([], [2, 0], device=device) @ Tensor([], [0, 3], device=device)
    assert z.shape == [2, 3] and array(z).view(np.uint32).ravel().tolist() == [0] * 6  # +0.0
    e = Tensor([], [0, 4], device=device) @ Tensor([1.0] * 12, [4, 3], device=device)
    assert e.shape == [0, 3] and e.to_list() == []


@pytest.mark.parametrize(
    "a_shape, b_shape, message",
    [
        ([2, 3], [4, 5], "Incompatible shapes for operation: matmul: inner dimensions must match, got 3 and 4 and "),
        ([3], [3, 2], "Invalid argument: matmul requires at least 2D tensors"),
        ([2, 3], [3], "Invalid argument: matmul requires at least 2D tensors"),
        ([2, 2, 3], [3, 3, 2], "Incompatible shapes for operation: (2, 2, 3) and (3, 3, 2)"),
    ],
)
def test_errors(a_shape, b_shape, message):
    a = Tensor([1.0] * int(np.prod(a_shape)), a_shape)
    b = Tensor([1.0] * int(np.prod(b_shape)), b_shape)
    with pytest.raises(ValueError) as err:
        a @ b
    assert str(err.value) == message


@requires_gpu
def test_device_check_comes_first():
    with pytest.raises(ValueError, match="^Device mismatch: tensors on different devices$"):
        Tensor([1.0, 2.0], [2]) @ Tensor([1.0, 2.0], [2, 1], device=GPU)


# ---------------------------------------------------------------- host bit for bit


SIZES = [1, 3, 17, 65, 257]


@pytest.mark.parametrize("m", SIZES)
@pytest.mark.parametrize("n", SIZES)
def test_host_bit_exact_odd_sizes(m, n):
    rng = np.random.default_rng(m * 1000 + n)
    for k in (1, 17, 300):
        a, b = randn((m, k), rng, SPECIALS), randn((k, n), rng, SPECIALS)
        assert_bits_equal(array(tensor(a) @ tensor(b)), reference(a, b))


def test_host_bit_exact_transposed_operands():
    # Operands built as transposes (Tensor.t copies into a fresh layout).
    rng = np.random.default_rng(7)
    a, b = randn((300, 65), rng, SPECIALS), randn((257, 300), rng, SPECIALS)
    got = tensor(a).t() @ tensor(b).t()
    assert_bits_equal(array(got), reference(a.T, b.T))


@pytest.mark.parametrize(
    "a_shape, b_shape, out_shape",
    [
        ([3, 17, 5], [5, 65], [3, 17, 65]),
        ([17, 5], [2, 5, 3], [2, 17, 3]),
        ([2, 1, 4, 6], [3, 6, 7], [2, 3, 4, 7]),
        ([2, 3, 33, 40], [2, 3, 40, 20], [2, 3, 33, 20]),
        ([1, 2, 1, 2, 3, 4], [2, 1, 2, 1, 4, 5], [2, 2, 2, 2, 3, 5]),
        ([0, 3, 4], [4, 2], [0, 3, 2]),
    ],
)
def test_batched_broadcast(a_shape, b_shape, out_shape):
    rng = np.random.default_rng(len(a_shape) * 10 + len(b_shape))
    a, b = randn(a_shape, rng, SPECIALS), randn(b_shape, rng, SPECIALS)
    got = tensor(a) @ tensor(b)
    assert got.shape == out_shape
    assert_bits_equal(array(got), reference(a, b))


# ---------------------------------------------------------------- GPU against host


@requires_gpu
@pytest.mark.parametrize(
    "a_shape, b_shape",
    [
        ([17, 5], [5, 33]),
        ([64, 128], [128, 48]),
        ([3, 17, 5], [5, 65]),
        ([2, 1, 4, 6], [3, 6, 7]),
        ([1, 2, 1, 2, 3, 4], [2, 1, 2, 1, 4, 5]),  # more broadcast dims than the kernel's uniform holds
    ],
)
def test_gpu_matches_host(a_shape, b_shape):
    rng = np.random.default_rng(3)
    a, b = randn(a_shape, rng), randn(b_shape, rng)
    host = array(tensor(a) @ tensor(b))
    gpu = tensor(a, GPU) @ tensor(b, GPU)
    assert gpu.device == GPU and gpu.shape == list(host.shape)
    np.testing.assert_allclose(array(gpu), host, rtol=1e-5, atol=1e-5)
    again = tensor(a, GPU) @ tensor(b, GPU)
    np.testing.assert_array_equal(array(again), array(gpu))


@requires_gpu
@pytest.mark.parametrize(
    "a_shape, b_shape",
    [
        ([1, 1], [1, 65535 * 16 + 17]),  # more column tiles than one dispatch dimension holds
        ([70000, 1, 1], [1, 1]),  # more matrices than one dispatch dimension holds
    ],
)
def test_gpu_split_grid(a_shape, b_shape):
    rng = np.random.default_rng(5)
    a, b = randn(a_shape, rng), randn(b_shape, rng)
    got = array(tensor(a, GPU) @ tensor(b, GPU))
    np.testing.assert_array_equal(got, reference(a, b))  # K = 1: one rounded product each
