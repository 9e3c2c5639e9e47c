"""The host's exp, log, tanh, sigmoid and softmax against the C library (via
ctypes) on many inputs at once: random bit patterns over the whole float
range, typical values, and the inputs where the library changes branch or
table entry. The vectorised kernels behind them must give the library's bits
in every lane of every vector and in the partial vector at the end."""
import numpy as np
import pytest

from helpers import array, assert_bits_equal, libm, tensor

LN2 = np.log(2.0)


def boundary_inputs():
    """Both sides (a few ulps) of the library's table steps and branches."""
    centres = [
        *(k * LN2 / 32 for k in range(-150 * 32, 128 * 32, 97)),  # exp: table entries, all exponents
        *((k + 0.5) * LN2 / 32 for k in range(-64, 64)),  # exp: rounding steps of k
        88.0, -88.0, 88.72283, -103.27893, -103.97208,  # exp: special branch, overflow, underflow
        *(2.0 ** e * (0.7 + i / 40) for e in (-126, -20, 0, 30, 127) for i in range(16)),  # log: table entries
        1.0, 2.0 ** -126, 2.0 ** -127,  # log: one, smallest normal, a subnormal
        2.0 ** -55, 1.0, 22.0, 2.0 ** -26, LN2 / 4, 1.5 * LN2 / 2, 13.5 * LN2,  # tanh and its expm1 steps
        *((k - 0.5) * LN2 / 2 for k in range(2, 65)),
    ]
    c = np.float32(centres)
    steps = np.arange(-2, 3, dtype=np.int32)
    bits = (c.view(np.int32)[:, None] + steps[None, :]).ravel()
    x = bits.view(np.float32)
    return np.concatenate([x, -x])


def sweep(n=1 << 16, seed=7):
    rng = np.random.default_rng(seed)
    patterns = rng.integers(0, 1 << 32, size=n, dtype=np.uint64).astype(np.uint32).view(np.float32)
    typical = (rng.standard_normal(n // 4) * np.float32(8)).astype(np.float32)
    specials = np.float32([0.0, -0.0, np.inf, -np.inf, np.nan, -np.nan, 1e-45, -1e-45, 3.4028235e38, -3.4028235e38])
    # An odd total, so the last vector is a partial one.
    return np.concatenate([patterns, typical, specials, boundary_inputs(), np.float32([0.5])])


def sigmoid_ref(x):
    return np.float32(1) / (libm("expf", -x) + np.float32(1))


@pytest.mark.parametrize(
    "op, ref",
    [
        ("exp", lambda x: libm("expf", x)),
        ("log", lambda x: libm("logf", x)),
        ("tanh", lambda x: libm("tanhf", x)),
        ("sigmoid", sigmoid_ref),
    ],
)
def test_matches_c_library_on_a_sweep(op, ref):
    x = sweep()
    assert x.size % 16 != 0
    with np.errstate(all="ignore"):
        want = ref(x)
    assert_bits_equal(array(getattr(tensor(x), op)()), want)


def softmax_ref(x):
    """m folded from -inf ignoring NaN, s summed from -0.0 left to right,
    then expf(x - m) / s; everything float32."""
    rows = x.reshape(-1, x.shape[-1])
    out = np.empty_like(rows)
    with np.errstate(all="ignore"):
        for r, row in enumerate(rows):
            m = np.fmax.reduce(row, initial=-np.inf).astype(np.float32)
            e = libm("expf", row - m)
            s = np.float32(-0.0) + np.cumsum(e, dtype=np.float32)[-1]
            out[r] = e / s
    return out.reshape(x.shape)


def test_softmax_matches_c_library_on_long_rows():
    rng = np.random.default_rng(3)
    x = (rng.standard_normal((6, 1001)) * 40).astype(np.float32)
    x[0, 5] = -np.inf  # exp gives +0
    x[1, 7] = np.nan  # NaN in the row: every output NaN
    x[2] = -np.inf  # m = -inf: x - m is NaN
    x[3, 0] = 300.0  # everything else underflows
    assert_bits_equal(array(tensor(x).softmax()), softmax_ref(x))
