"""Long loops that must not leak: training steps on host and GPU (resident
memory, Python allocations and the reference counts of everything handed to
the library stay flat), and GPU tensors created and dropped over and over
(their buffers are released)."""
import gc
import resource
import sys

import numpy as np
import pytest

import ozmir
from conftest import requires_gpu, sanitized


def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * (resource.getpagesize() // 1024)


def tensor(a, device):
    a = np.asarray(a, dtype=np.float32)
    return ozmir.Tensor(a.ravel().tolist(), list(a.shape), device=device)


def mlp(device, rng):
    # 64-wide layers and a batch of 32: every intermediate holds at least
    # 8 KiB, so one tensor kept per step shows up as megabytes.
    model = ozmir.Sequential(ozmir.Linear(64, 64, device=device), ozmir.ReLU(), ozmir.Linear(64, 8, device=device),
                             ozmir.Tanh())
    x, y = tensor(rng.standard_normal((32, 64)), device), tensor(rng.standard_normal((32, 8)), device)
    return model, x, lambda out: ozmir.mse_loss(out, y), lambda ps: ozmir.Adam(ps, lr=1e-3)


def cnn(device, rng):
    model = ozmir.Sequential(ozmir.Conv2d(2, 4, 3, padding=1, device=device), ozmir.ReLU(), ozmir.Flatten(),
                             ozmir.Linear(4 * 8 * 8, 3, device=device), ozmir.Softmax())
    x = tensor(rng.standard_normal((8, 2, 8, 8)), device)
    y = tensor(np.eye(3)[rng.integers(0, 3, 8)], device)
    return (model, x, lambda out: ozmir.cross_entropy_loss(out, y),
            lambda ps: ozmir.SGD(ps, lr=1e-3, momentum=0.9, weight_decay=1e-4))


# Steps per run; the GPU runs fewer because every step dispatches a dozen
# kernels on the software adapter (about 5 ms a step there).
STEPS = {"cpu": 2000, "vulkan:0": 500}
if sanitized:
    STEPS = {"cpu": 300, "vulkan:0": 100}


@pytest.mark.slow
@pytest.mark.parametrize("device", ["cpu", pytest.param("vulkan:0", marks=requires_gpu)])
@pytest.mark.parametrize("build", [mlp, cnn], ids=["mlp-adam", "cnn-sgd"])
def test_training_loop_does_not_leak(device, build):
    model, x, loss_of, make_opt = build(device, np.random.default_rng(0))
    params = model.parameters()
    opt = make_opt(params)
    bad = tensor(np.zeros((3, 5)), device)

    def f(*ps):
        return loss_of(model(x))

    step = ozmir.value_and_grad(f)
    steps = STEPS[device]
    warmup = steps // 10
    fresh = [ozmir.Tensor([1.0])]
    baseline = {
        "params": [sys.getrefcount(p) for p in params],
        "f": sys.getrefcount(f),
        "x": sys.getrefcount(x),
        # a tensor only a list holds, as each gradient is after the call
        "grad": sys.getrefcount(fresh[0]),
        "list": sys.getrefcount(fresh),
    }
    before = None
    for i in range(steps):
        loss, grads = step(*params)
        opt.step(grads)
        # error paths on every step: an op that fails, a refused gradient
        # list and a failing differentiated call
        with pytest.raises(ValueError):
            x + bad
        with pytest.raises(ValueError):
            opt.step(grads[:1])
        with pytest.raises(TypeError):
            step(*params, 1.0)
        seen = {
            "params": [sys.getrefcount(p) for p in params],
            "f": sys.getrefcount(f),
            "x": sys.getrefcount(x),
            "grad": max(sys.getrefcount(g) for g in grads) - 1,  # minus the generator's own reference
            "list": sys.getrefcount(grads),
        }
        assert seen == baseline, (i, seen, baseline)
        assert sys.getrefcount(loss) == baseline["grad"]
        if i == warmup:
            gc.collect()
            before = (rss_kb(), sys.getallocatedblocks())
    assert np.isfinite(loss.item())
    gc.collect()
    after = (rss_kb(), sys.getallocatedblocks())
    if not sanitized:
        assert after[0] - before[0] < 4 * 1024, ("resident KiB grew", before[0], after[0])
        assert after[1] - before[1] < 200, ("Python blocks grew", before[1], after[1])


@pytest.mark.slow
@requires_gpu
@pytest.mark.skipif(sanitized, reason="resident memory is meaningless under ASan")
def test_gpu_buffers_are_released():
    # Each round makes four 1 MiB buffers (upload, two kernel outputs,
    # a read-back staging copy) and drops them; 60 rounds leaked would be
    # 240 MiB.
    n = 1 << 18

    def round_trip():
        a = ozmir.Tensor.zeros([n], device="vulkan:0")
        b = (a + 1.0).relu()
        assert b.sum().item() == n
        assert b.reshape([512, -1]).shape == [512, 512]
        return b.to_list()[-1]

    for _ in range(10):
        round_trip()
    gc.collect()
    before = rss_kb()
    for _ in range(60):
        assert round_trip() == 1.0
    gc.collect()
    after = rss_kb()
    assert after - before < 32 * 1024, (before, after)
