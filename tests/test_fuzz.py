"""Random argument objects thrown at every public function, constructor,
method, property and operator of the module. Whatever arrives, a call either
works or raises TypeError, ValueError or OverflowError (MemoryError only
when an absurd size was passed), or passes on the exception that a hostile
argument object raised itself; it never crashes the interpreter or raises
anything else."""
import math
import os
import tempfile
from collections.abc import Sequence

import numpy as np
from hypothesis import HealthCheck, given, settings, strategies as st

import ozmir
from ozmir import Tensor

from helpers import GPU, gpu_available, sanitized


class Hostile(Exception):
    """Raised by the hostile objects below."""


class Evil:
    """Fails every conversion Python may try on it."""

    def __float__(self):
        raise Hostile("float")

    def __index__(self):
        raise Hostile("index")

    def __int__(self):
        raise Hostile("int")

    def __len__(self):
        raise Hostile("len")

    def __iter__(self):
        raise Hostile("iter")

    def __getitem__(self, i):
        raise Hostile("getitem")

    def __bool__(self):
        raise Hostile("bool")


class LyingSeq(Sequence):
    """Claims three items and fails on the second."""

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i == 0:
            return 1.0
        raise Hostile("lying")


class HugeLen(Sequence):
    """Claims 2**40 items."""

    def __len__(self):
        return 2**40

    def __getitem__(self, i):
        if i < 2**40:
            return 1.0
        raise IndexError(i)


class IntLike:
    def __index__(self):
        return 3

    def __float__(self):
        return 3.0


class BadIndexType:
    def __index__(self):
        return "3"

    def __float__(self):
        return "3"


def make_pool():
    """Fresh objects for one example: plain Python values, hostile objects and
    every kind of library object, well formed and not."""
    t23 = Tensor([1, 2, 3, 4, 5, 6], [2, 3])
    pool = [
        None, True, False, 0, 1, 2, 3, -1, -2**63, 2**63, 2**64, 2**70,
        0.0, -0.0, 0.5, math.nan, math.inf, -math.inf, 1e300, 1 + 2j,
        "cpu", "vulkan:0", "vulkan:1", "cuda", "cuda:x", "auto", "", "0.weight", "a\x00b", "é", "f.safetensors",
        "no/such/dir/f", b"cpu", bytearray(b"x"),
        [], [1.0, 2.0], [1, 2, 3, 4, 5, 6], [[1.0]], [None], ["a"], [2, 3], [3, 2], [2, -1], [0], [2**40, 2**40],
        [2**63, 2, 0], (2, 3), (0.9, 0.99), (0.9, 0.99, 0.5), range(4), [t23, t23], [t23, 1.0],
        np.float32(2.0), np.array([1.0, 2.0], np.float32), np.zeros((2, 2)), np.int64(-5),
        {}, {"0.weight": t23}, {"0.weight": Tensor([1.0, 2.0]), "0.bias": Tensor([0.0])}, {1: t23}, {"a": 1},
        {"x.y.z": t23, "0.gamma": t23},
        Evil(), LyingSeq(), IntLike(), BadIndexType(), object(), ozmir, Tensor, ozmir.sum,
        lambda *a: None, lambda *a: a[0] if a else Tensor([1.0]),
        # tensors: rank 0, 1, 2, 4, empty, index-like
        Tensor([7.0], []), Tensor([0.0, 1.0, 3.0]), t23, Tensor.ones([3, 2]), Tensor.zeros([0, 3]),
        Tensor.ones([1, 1]), Tensor.randn([2, 3, 4, 4]), Tensor([math.nan, -math.inf, -0.0, 1e-45]),
        # layers, containers, optimisers, gradient functions
        ozmir.Linear(3, 2), ozmir.Linear(3, 2, bias=False), ozmir.Conv2d(3, 2, 3, padding=1),
        ozmir.Conv2d(1, 1, 1, stride=2, bias=False), ozmir.Embedding(4, 3), ozmir.ReLU(), ozmir.Sigmoid(),
        ozmir.Tanh(), ozmir.Softmax(), ozmir.Flatten(), ozmir.Sequential(ozmir.Linear(3, 2), ozmir.ReLU()),
        ozmir.Sequential(), ozmir.SGD([t23], lr=0.1, momentum=0.9), ozmir.Adam([Tensor.ones([3, 2])]),
        ozmir.AdamW([t23, Tensor([1.0])]),
        ozmir.value_and_grad(lambda *a: a[0].sum() if a else Tensor([1.0])),
        ozmir.value_and_grad(lambda *a: 1),
    ]
    if not sanitized:
        # Sizes that ask for terabytes; AddressSanitizer's operator new aborts
        # on them instead of throwing std::bad_alloc.
        pool += [2**40, [2**40], HugeLen()]
    if gpu_available():
        pool += [Tensor([1, 2, 3, 4, 5, 6], [2, 3], device=GPU), Tensor.zeros([0, 3], device=GPU),
                 ozmir.Linear(3, 2, device=GPU), ozmir.Conv2d(3, 2, 3, device=GPU)]
    return pool


def absurd(obj, depth=0):
    """An argument that asks for an absurd amount of memory."""
    if isinstance(obj, HugeLen):
        return True
    if isinstance(obj, int) and not isinstance(obj, bool):
        return abs(obj) >= 2**31
    if depth < 3 and isinstance(obj, (list, tuple)):
        return any(absurd(o, depth + 1) for o in obj)
    if depth < 3 and isinstance(obj, dict):
        return any(absurd(o, depth + 1) for o in obj.values())
    return False


KEYWORDS = ["data", "shape", "device", "dim", "input", "target", "pred", "path", "state_dict", "f", "x", "bias",
            "stride", "padding", "kernel_size", "lr", "momentum", "weight_decay", "betas", "params", "gradients",
            "layer", "in_features", "bogus"]

OPERATORS = [
    lambda a, b: a + b, lambda a, b: b + a, lambda a, b: a - b, lambda a, b: b - a, lambda a, b: a * b,
    lambda a, b: b * a, lambda a, b: a / b, lambda a, b: b / a, lambda a, b: a @ b, lambda a, b: b @ a,
    lambda a, b: a ** b, lambda a, b: b ** a, lambda a, b: pow(a, 2, b), lambda a, b: -a,
]


CLASSES = tuple(c for c in vars(ozmir).values() if isinstance(c, type))


def targets(pool):
    """(description, callable) for every public entry point reachable from the pool."""
    out = []
    for name in dir(ozmir):
        obj = getattr(ozmir, name)
        if not name.startswith("_") and callable(obj):
            out.append((f"ozmir.{name}", obj))
    for name in ("zeros", "ones", "randn", "rand"):
        out.append((f"Tensor.{name}", getattr(Tensor, name)))
    for obj in pool:
        if not (isinstance(obj, CLASSES) or type(obj).__name__ == "PyValueAndGradFn"):
            continue
        kind = type(obj).__name__
        out.append((f"{kind}()", obj) if callable(obj) else (f"repr({kind})", lambda o=obj: repr(o)))
        out.append((f"str({kind})", lambda o=obj: str(o)))
        out.append((f"len({kind})", lambda o=obj: len(o)))
        for attr in dir(obj):
            if attr.startswith("_"):
                continue
            value = getattr(obj, attr)
            if callable(value):
                out.append((f"{kind}.{attr}", value))
        if isinstance(obj, Tensor):
            for k, op in enumerate(OPERATORS):
                out.append((f"Tensor operator {k}", lambda *a, o=obj, op=op: op(o, a[0] if a else None)))
    return out


@settings(max_examples=40 if sanitized else 150, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(st.data())
def test_random_arguments_never_crash(data):
    cwd = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)  # save() writes wherever a random path points
        try:
            pool = make_pool()
            calls = targets(pool)
            for _ in range(8):
                name, fn = data.draw(st.sampled_from(calls))
                args = data.draw(st.lists(st.sampled_from(pool), max_size=4))
                kwargs = data.draw(st.dictionaries(st.sampled_from(KEYWORDS), st.sampled_from(pool), max_size=2))
                allowed = (TypeError, ValueError, OverflowError, Hostile)
                if any(absurd(a) for a in args + list(kwargs.values())):
                    allowed += (MemoryError,)
                try:
                    fn(*args, **kwargs)
                except allowed:
                    pass
                except BaseException as e:
                    raise AssertionError(f"{name}(*{args!r}, **{kwargs!r}) raised {type(e).__name__}: {e}") from e
        finally:
            os.chdir(cwd)
            ozmir.set_default_device("cpu")
