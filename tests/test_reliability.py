"""Long loops that must not leak: training steps on host and GPU (resident
memory, Python allocations and the reference counts of everything handed to
the library stay flat), GPU tensors created and dropped over and over (their
buffers are released), and the host blocks a thread keeps for reuse (given
back when the thread ends, valid in a forked child)."""
import copy
import gc
import os
import pathlib
import pickle
import sys
import threading

import numpy as np
import pytest

import ozmir

from helpers import DEVICES, GPU, gpu_available, requires_gpu, rss_kb, sanitized, skip_if_sanitized, tensor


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
STEPS = {"cpu": 2000, GPU: 500}
if sanitized:
    STEPS = {"cpu": 300, GPU: 100}


@pytest.mark.slow
@pytest.mark.parametrize("device", DEVICES)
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
@skip_if_sanitized
def test_gpu_buffers_are_released():
    # Each round makes four 1 MiB buffers (upload, two kernel outputs,
    # a read-back staging copy) and drops them; 60 rounds leaked would be
    # 240 MiB.
    n = 1 << 18

    def round_trip():
        a = ozmir.Tensor.zeros([n], device=GPU)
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


class _Refuses:
    def __float__(self):
        raise RuntimeError("no float")


def _entry_points(tmp):
    """name -> (objects the calls hold, call). Each call goes through one
    group of entry points, successful or failing."""
    t = tensor(np.arange(6).reshape(2, 3), "cpu")
    lin, conv, emb = ozmir.Linear(3, 2), ozmir.Conv2d(1, 2, 3, padding=1), ozmir.Embedding(5, 3)
    seq = ozmir.Sequential(lin, ozmir.ReLU())
    img, idx = ozmir.Tensor.ones([1, 1, 4, 4]), ozmir.Tensor([0.0, 4.0])
    grads = [ozmir.Tensor.zeros([2, 3])]
    sgd, adam = ozmir.SGD([t.clone_tensor()], lr=0.0, momentum=0.5), ozmir.Adam([ozmir.Tensor.ones([2, 3])], lr=0.0)
    sd = {"0.weight": ozmir.Tensor.ones([2, 3]), "0.bias": ozmir.Tensor.zeros([2])}
    path = str(tmp / "m.safetensors")
    ozmir.save(sd, path)
    vg = ozmir.value_and_grad(lambda a, b: (a * b).sum())
    vg_bad = ozmir.value_and_grad(lambda a: 1)
    vg_raise = ozmir.value_and_grad(lambda a: 1 / 0)
    refuses = _Refuses()
    arr, arr_f, cplx = np.arange(6.0).reshape(2, 3), np.asfortranarray(np.ones((3, 2), np.int16)), np.ones(2, complex)
    held = [t, lin, conv, emb, seq, img, idx, grads, grads[0], sgd, adam, sd, sd["0.weight"], path, vg, refuses,
            arr, arr_f, cplx]

    def fails(fn, exc=(TypeError, ValueError, RuntimeError)):
        with pytest.raises(exc):
            fn()

    calls = {
        "create": lambda: (ozmir.Tensor([1.0, 2.0], [2]), ozmir.Tensor.zeros([2, 3]), ozmir.Tensor.randn([4])),
        "inspect": lambda: (t.shape, t.device, t.ndim, t.numel, t.to_list(), t.sum().item(), str(t), repr(t)),
        "operators": lambda: (t + t, t - 1.0, 2.0 * t, 1.0 / t, t @ t.t(), t ** 2, -t),
        "methods": lambda: (t.relu(), t.sigmoid(), t.tanh(), t.exp(), t.log(), t.sqrt(), t.abs(), t.mean(), t.max(),
                            t.min(), t.softmax(), t.reshape([3, -1]), t.clone_tensor()),
        "functions": lambda: (ozmir.mse_loss(t, t), ozmir.l1_loss(t, t), ozmir.cross_entropy_loss(t, t),
                              ozmir.sum(t, dim=1), ozmir.softmax(t, dim=-1)),
        "layers": lambda: (lin(t), lin.weight, lin.bias, conv(img), conv.parameters(), emb(idx), emb.weight,
                           repr(lin), repr(conv), repr(emb), seq(t), seq.parameters(), seq.state_dict(), len(seq),
                           repr(seq), seq.load_state_dict({"0.weight": sd["0.weight"]}),
                           ozmir.Sequential().add(ozmir.Tanh())),
        "optimisers": lambda: (sgd.step(grads), adam.step(grads), sgd.zero_grad(), repr(adam)),
        "files": lambda: (ozmir.save(sd, path), ozmir.load(path)),
        "gradients": lambda: vg(t, t),
        "numpy": lambda: (
            ozmir.Tensor(arr), ozmir.Tensor(arr_f, [6]), np.asarray(t), np.asarray(t, dtype=np.float64),
            fails(lambda: ozmir.Tensor(cplx)), fails(lambda: ozmir.Tensor(arr, [5])),
            fails(lambda: np.asarray(t, copy=False))),
        "pickling": lambda: (
            pickle.loads(pickle.dumps(t)), pickle.loads(pickle.dumps(seq)), pickle.loads(pickle.dumps(emb)),
            copy.deepcopy(seq), copy.copy(conv), ozmir.load(pathlib.Path(path)), fails(lambda: pickle.dumps(sgd))),
        "devices": lambda: (ozmir.is_available(), ozmir.device_count(), ozmir.get_default_device(),
                            ozmir.set_default_device("cpu"), ozmir.version()),
        "refused": lambda: (
            fails(lambda: ozmir.Tensor([1.0], [2])), fails(lambda: ozmir.Tensor([refuses])),
            fails(lambda: ozmir.Tensor("x")), fails(lambda: ozmir.Tensor([1.0], device="tpu")),
            fails(lambda: t + ozmir.Tensor.ones([4])), fails(lambda: t + "x"), fails(lambda: t @ t),
            fails(lambda: t ** 3), fails(lambda: t.reshape([4, -1])), fails(lambda: lin(ozmir.Tensor.ones([2, 4]))),
            fails(lambda: ozmir.Sequential(lin, 5)), fails(lambda: ozmir.load(path + ".missing")),
            fails(lambda: ozmir.save({"a": 1}, path)), fails(lambda: sgd.step([])), fails(lambda: adam.step([1])),
            fails(lambda: vg(t, 1)), fails(lambda: vg_bad(t)), fails(lambda: vg_raise(t)),
            fails(lambda: vg(t, ozmir.Tensor.ones([4]))), fails(lambda: seq.load_state_dict({"0.gamma": t})),
            fails(lambda: seq.load_state_dict({1: t})), fails(lambda: ozmir.sum(t, 5)),
            fails(lambda: ozmir.Adam([t], betas=(1, 2, 3))), fails(lambda: emb(ozmir.Tensor([7.0]))),
            fails(lambda: ozmir.Tensor.zeros([2**64]), OverflowError)),
    }
    if gpu_available():
        g = tensor(np.arange(6).reshape(2, 3), GPU)
        held.append(g)
        calls["gpu"] = lambda: (ozmir.Tensor([1.0], device=GPU), g + g, g * 2.0, g.relu(), g.sum(),
                                ozmir.sum(g, 0), g.softmax(), g @ g.t(), g.max(), str(g), ozmir.load(path, GPU))
    return held, calls


ENTRY_POINTS = ["create", "inspect", "operators", "methods", "functions", "layers", "optimisers", "files",
                "gradients", "numpy", "pickling", "devices", "refused", pytest.param("gpu", marks=requires_gpu)]


@pytest.mark.parametrize("group", ENTRY_POINTS)
def test_entry_points_do_not_leak(tmp_path, group):
    # Every call of a group, repeated: the objects it is handed keep their
    # reference counts and the interpreter's allocated blocks stay flat.
    held, calls = _entry_points(tmp_path)
    call = calls[group]
    rounds = 20 if sanitized else (60 if group == "gpu" else 200)
    warm_up, windows = 10, 1
    if group in ("numpy", "pickling") and not sanitized:
        # These calls settle slowly: the unpickler and NumPy run Python-level
        # machinery whose caches fill over the first thousands of calls, in
        # steps. A longer warm-up, and the least growth of three windows: a
        # leak grows in every window, a cache filling up does not.
        warm_up, rounds, windows = 3000, 1000, 3
    for _ in range(warm_up):
        call()
    growth = []
    for _ in range(windows):
        gc.collect()
        refs, blocks = [sys.getrefcount(o) for o in held], sys.getallocatedblocks()
        for _ in range(rounds):
            call()
        gc.collect()
        assert [sys.getrefcount(o) for o in held] == refs
        growth.append(sys.getallocatedblocks() - blocks)
    assert min(growth) < max(20, rounds // 10), growth


# ---------------------------------------------------------------- reused host blocks


def _large_results():
    # Results of 1, 2, 4 and 8 MiB, dropped at once: the thread keeps their
    # blocks for the next results of those sizes.
    return [(ozmir.Tensor.ones([n]) * 2.0).sum().item() for n in (1 << 18, 1 << 19, 1 << 20, 1 << 21)]


@pytest.mark.skipif(sanitized, reason="resident memory is meaningless under ASan")
def test_threads_that_end_give_back_their_kept_blocks():
    # Each thread keeps up to 32 MiB of freed blocks while it lives; 60 threads
    # that kept them after ending would hold well over a gigabyte.
    def run_one():
        t = threading.Thread(target=_large_results)
        t.start()
        t.join()

    for _ in range(5):
        run_one()
    gc.collect()
    before = rss_kb()
    for _ in range(60):
        run_one()
    gc.collect()
    assert rss_kb() - before < 64 * 1024, (before, rss_kb())


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_child_uses_the_blocks_it_inherits():
    a = ozmir.Tensor.ones([300, 300])
    expected = _large_results()
    (a @ a).sum()  # a freed 352 KiB block, kept by this thread
    pid = os.fork()
    if pid == 0:  # the child: same computations, on the inherited blocks
        code = 1
        try:
            c = a @ a
            code = 0 if c.to_list()[0] == 300.0 and _large_results() == expected else 3
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
