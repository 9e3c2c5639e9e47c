"""Property tests over random shapes (sizes 0 and 1 included, broadcasting
pairs) and values of two kinds: arbitrary float32 values (NaN, infinities,
signed zeros, subnormals) and seeded normal values, some with specials mixed
in. Elementwise ops, maths, reductions, matmul and softmax against float32
references that round in the library's stated order, bit for bit; GPU
results against the host's.

(The fixed-value cases of each op live in test_ops_*.py and test_matmul.py.)
"""
import numpy as np
from hypothesis import HealthCheck, given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import ozmir
from helpers import (GPU, array as N, assert_bits_equal as assert_bits, libm, matmul_ref, max_ref, requires_gpu,
                     sanitized, softmax_ref, sum_ref, tensor as T)

EXAMPLES = 30 if sanitized else 150
SETTINGS = settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])

F32 = st.floats(width=32)  # NaN, +-inf, +-0 and subnormals included
SPECIAL = [0.0, -0.0, 1.0, -1.0, np.inf, -np.inf, 1e-39, 3.4e38]


def arrays(shape, elements=F32):
    return hnp.arrays(np.float32, shape, elements=elements)


def seeded(shape, seed, scale, specials):
    """Normal values times `scale` (dense, so that every add rounds), with
    about 15% replaced by SPECIAL when `specials`."""
    rng = np.random.default_rng(seed)
    v = np.asarray(rng.standard_normal(shape) * scale, np.float32)
    if specials:
        mask = np.asarray(rng.random(shape) < 0.15)
        v[mask] = rng.choice(np.array(SPECIAL, np.float32), size=int(mask.sum()))
    return v


def values(shape):
    """An operand of the given shape: arbitrary float32 values, or seeded ones."""
    return st.one_of(arrays(shape),
                     st.builds(seeded, st.just(shape), st.integers(0, 2**32 - 1), st.sampled_from([10.0, 1e3]),
                               st.booleans()))


SHAPES = hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=4)
PAIRS = hnp.mutually_broadcastable_shapes(num_shapes=2, min_dims=0, max_dims=4, min_side=0, max_side=4)


# ---------------------------------------------------------------- elementwise


@SETTINGS
@given(PAIRS.flatmap(lambda p: st.tuples(values(p.input_shapes[0]), values(p.input_shapes[1]))), F32)
def test_binary_ops_with_broadcasting(ab, s):
    a, b = ab
    ta, tb = T(a), T(b)
    s32 = np.float32(s)
    with np.errstate(all="ignore"):
        recip = np.float32(1) / b
        assert_bits(N(ta + tb), a + b)
        assert_bits(N(ta - tb), a - b)
        assert_bits(N(ta * tb), a * b)
        assert_bits(N(ta / tb), a * recip)  # division is by the rounded reciprocal
        # number operands become (1)-shaped tensors; reflected forms keep the order
        assert_bits(N(ta + s), np.reshape(a + s32, np.broadcast_shapes(a.shape, (1,))))
        assert_bits(N(s - ta), np.reshape(s32 - a, np.broadcast_shapes(a.shape, (1,))))
        assert_bits(N(s * ta), np.reshape(a * s32, np.broadcast_shapes(a.shape, (1,))))
        assert_bits(N(s / ta), np.reshape(s32 * (np.float32(1) / a), np.broadcast_shapes(a.shape, (1,))))


@SETTINGS
@given(SHAPES.flatmap(values))
def test_unary_ops_and_maths(x):
    t = T(x)
    with np.errstate(all="ignore"):
        assert_bits(N(-t), -x)
        assert_bits(N(t.abs()), np.abs(x))
        assert_bits(N(t.sqrt()), np.sqrt(x))
        assert_bits(N(t.relu()), np.where(x > 0, x, np.float32(0)))  # NaN and -0.0 give +0.0
        assert_bits(N(t.exp()), libm("expf", x))
        assert_bits(N(t.log()), libm("logf", x))
        assert_bits(N(t.tanh()), libm("tanhf", x))
        assert_bits(N(t.sigmoid()), np.float32(1) / (libm("expf", -x) + np.float32(1)))
        assert_bits(N(t ** 2), x * x)


# ---------------------------------------------------------------- reductions


@SETTINGS
@given(hnp.array_shapes(min_dims=1, max_dims=4, min_side=0, max_side=5).flatmap(values), st.data())
def test_reductions(x, data):
    dim = data.draw(st.integers(-x.ndim, x.ndim - 1))
    axis = dim % x.ndim
    t = T(x)
    with np.errstate(all="ignore"):
        whole = t.sum()
        assert whole.shape == []
        assert_bits(N(whole), sum_ref(x))
        along = ozmir.sum(t, dim)
        assert along.shape == list(np.delete(x.shape, axis))
        assert_bits(N(along), sum_ref(x, axis))
        assert_bits(N(t.mean()), sum_ref(x) * (np.float32(1) / np.float32(x.size)))
        assert_bits(N(t.max()), max_ref(x))
        assert_bits(N(t.min()), -max_ref(-x))


# ---------------------------------------------------------------- matmul


@st.composite
def matmul_operands(draw, elements=F32):
    batches = draw(hnp.mutually_broadcastable_shapes(num_shapes=2, min_dims=0, max_dims=2, min_side=0, max_side=3))
    m, k, n = (draw(st.integers(0, 6)) for _ in range(3))
    a = draw(arrays(batches.input_shapes[0] + (m, k), elements))
    b = draw(arrays(batches.input_shapes[1] + (k, n), elements))
    return a, b


@SETTINGS
@given(matmul_operands())
def test_matmul_bit_exact(ab):
    a, b = ab
    assert_bits(N(T(a) @ T(b)), matmul_ref(a, b))


# ---------------------------------------------------------------- softmax


@SETTINGS
@given(hnp.array_shapes(min_dims=1, max_dims=3, min_side=1, max_side=5).flatmap(values))
def test_softmax_matches_c_library_formula(x):
    assert_bits(N(T(x).softmax()), softmax_ref(x))
    assert_bits(N(ozmir.softmax(T(x), dim=x.ndim - 1)), softmax_ref(x))


# ---------------------------------------------------------------- GPU against host

# The GPU may flush subnormals to zero and order NaN differently in max, so
# it is compared with zeros, infinities and normal numbers whose products
# stay normal.
GPU_VALUES = st.one_of(st.sampled_from([0.0, -0.0, np.inf, -np.inf]),
                       st.floats(width=32, min_value=2.0**-40, max_value=2.0**40),
                       st.floats(width=32, min_value=-2.0**40, max_value=-2.0**-40))


@requires_gpu
@settings(max_examples=max(10, EXAMPLES // 4), deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(PAIRS.flatmap(lambda p: st.tuples(arrays(p.input_shapes[0], GPU_VALUES),
                                         arrays(p.input_shapes[1], GPU_VALUES))), st.data())
def test_gpu_matches_host(ab, data):
    a, b = ab
    ga, gb, ha, hb = T(a, GPU), T(b, GPU), T(a), T(b)
    for got, want in [(ga + gb, ha + hb), (ga - gb, ha - hb), (ga * gb, ha * hb), (-ga, -ha), (ga.abs(), ha.abs()),
                      (ga.relu(), ha.relu())]:
        assert got.device == GPU
        assert_bits(N(got), N(want))
    if a.ndim:
        dim = data.draw(st.integers(-a.ndim, a.ndim - 1))
        assert_bits(N(ozmir.sum(ga, dim)), N(ozmir.sum(ha, dim)))
        if a.shape[-1]:
            # the device's exp: within the bound README states
            np.testing.assert_array_max_ulp(N(ga.softmax()), N(ha.softmax()), maxulp=8)
    # the GPU may fuse or reorder, so products are kept small enough for the
    # absolute tolerance
    x, y = data.draw(matmul_operands(st.floats(width=32, min_value=-8, max_value=8).filter(
        lambda v: v == 0 or abs(v) > 2.0**-40)))
    got, want = N(T(x, GPU) @ T(y, GPU)), N(T(x) @ T(y))
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-3)
