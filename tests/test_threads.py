"""Python threads using the library at the same time: training runs give the
bits they give one after another, default devices and tapes stay with their
thread, and tensors handed from one thread to another stay valid."""
import queue
import sys
import threading

import numpy as np
import pytest

import ozmir

from helpers import DEVICES, GPU, bits, gpu_available, requires_gpu, sanitized, tensor

# the devices the runs below take turns on
USABLE = ["cpu", GPU] if gpu_available() else ["cpu"]
STEPS = 15 if sanitized else 40


@pytest.fixture
def fast_switching():
    # Hand the interpreter lock over as often as possible, so that threads
    # interleave inside each other's differentiated functions.
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def train(seed, device, steps, started=None):
    """One complete run on `device`, set as this thread's default: every
    tensor below is made with device=None. Weights and data come from a
    seeded generator. Returns the bits of each loss and of the final weights."""
    ozmir.set_default_device(device)
    rng = np.random.default_rng(seed)
    model = ozmir.Sequential(ozmir.Linear(6, 16), ozmir.Tanh(), ozmir.Linear(16, 4), ozmir.Softmax())
    model.load_state_dict({k: tensor(rng.standard_normal(t.shape) * 0.5) for k, t in model.state_dict().items()})
    x = tensor(rng.standard_normal((10, 6)))
    target = tensor(np.eye(4)[rng.integers(0, 4, 10)])
    params = model.parameters()
    opt = ozmir.AdamW(params, lr=0.02)

    def loss_fn(*ps):
        hidden = model(x)
        assert ozmir.get_default_device() == device
        return ozmir.mse_loss(hidden, target) + (ps[0] * ps[0]).mean() * 1e-3

    step = ozmir.value_and_grad(loss_fn)
    if started is not None:
        started.wait()
    losses = []
    for _ in range(steps):
        loss, grads = step(*params)
        assert loss.device == device and ozmir.get_default_device() == device
        opt.step(grads)
        losses.append(loss.item())
    return bits(losses), {k: bits(t.to_list()) for k, t in model.state_dict().items()}


def run_threads(targets):
    errors = []

    def guard(fn):
        def body():
            try:
                fn()
            except BaseException as e:  # reported by the main thread
                errors.append(e)
        return body

    threads = [threading.Thread(target=guard(fn)) for fn in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=600)
    assert not any(t.is_alive() for t in threads)
    if errors:
        raise errors[0]


@pytest.mark.slow
def test_concurrent_training_matches_sequential_runs(fast_switching):
    configs = [(seed, USABLE[seed % len(USABLE)]) for seed in range(4)]
    # one after another, each in a fresh thread (so each starts with the
    # thread defaults, like the concurrent runs)
    expected = []
    for seed, device in configs:
        run_threads([lambda s=seed, d=device: expected.append(train(s, d, STEPS))])

    results = [None] * 4
    started = threading.Barrier(5, timeout=300)
    stop = threading.Event()

    def trainer(k):
        seed, device = configs[k]
        results[k] = train(seed, device, STEPS, started)

    def noise():
        # Works outside any gradient computation, fails inside one, and flips
        # its own default device, all while the trainers are mid-step.
        a = ozmir.Tensor([1.0, 2.0, 3.0])
        failing = ozmir.value_and_grad(lambda t: (_ for _ in ()).throw(RuntimeError("boom")))
        no_grad = ozmir.value_and_grad(lambda t, u: t.sum())
        started.wait()
        i = 0
        while not stop.is_set():
            ozmir.set_default_device(USABLE[i % len(USABLE)])
            b = ozmir.Tensor([4.0, 5.0, 6.0], device="cpu")
            assert ((a * b).relu() - a).sum().item() == 26.0
            with pytest.raises(ValueError, match="Custom error: RuntimeError: boom"):
                failing(a)
            with pytest.raises(ValueError, match="No gradient computed"):
                no_grad(a, b)
            i += 1
        assert i > 0

    finished = []

    def stopper(fn):
        def body():
            try:
                fn()
            finally:
                finished.append(1)
                if len(finished) == 4:
                    stop.set()
        return body

    run_threads([stopper(lambda k=k: trainer(k)) for k in range(4)] + [noise])
    for k in range(4):
        assert results[k][0] == expected[k][0], f"losses of run {k} differ"
        assert results[k][1] == expected[k][1], f"weights of run {k} differ"
    assert ozmir.get_default_device() == "cpu"


@pytest.mark.parametrize("device", DEVICES)
def test_tensors_handed_between_threads_stay_valid(device):
    box = queue.Queue()
    values = np.arange(12, dtype=np.float32)

    def producer():
        a = ozmir.Tensor(values.tolist(), [3, 4], device=device)
        w = ozmir.Tensor([1.0, 0.5, -1.0, 2.0], [4, 1], device=device)
        box.put((a, a @ w, a.reshape([-1])))
        # the producer's own names are gone when the thread ends

    run_threads([producer])
    a, aw, flat = box.get_nowait()
    expected_aw = (values.reshape(3, 4) @ np.array([[1.0], [0.5], [-1.0], [2.0]], np.float32)).ravel().tolist()
    assert a.device == device and a.to_list() == values.tolist()
    assert aw.to_list() == expected_aw
    assert flat.shape == [12]

    # and on to a third thread that differentiates through them
    out = []

    def consumer():
        value, (ga, gw) = ozmir.value_and_grad(lambda x, y: (x @ y).sum())(a, ozmir.Tensor(
            [1.0, 0.5, -1.0, 2.0], [4, 1], device=device))
        out.append((value.item(), ga.to_list(), gw.to_list()))

    run_threads([consumer])
    value, ga, gw = out[0]
    assert value == sum(expected_aw)
    assert ga == [1.0, 0.5, -1.0, 2.0] * 3
    assert gw == values.reshape(3, 4).sum(axis=0).tolist()


@requires_gpu
def test_first_gpu_use_from_several_threads_at_once():
    # In a fresh process four threads race to load the GPU library, create
    # the backend and request the device; none may deadlock or fail.
    import os
    import subprocess
    code = """if True:
        import sys, threading
        sys.setswitchinterval(1e-6)
        import ozmir
        out, gate = [], threading.Barrier(4)
        def work(k):
            gate.wait()
            if k % 2:
                out.append(ozmir.is_available())
            out.append(ozmir.Tensor.ones([3], device="vulkan:0").sum().item())
        threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(sorted(map(str, out)))
    """
    path = os.pathsep.join(filter(None, [os.path.dirname(ozmir.__file__), os.environ.get("PYTHONPATH")]))
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, PYTHONPATH=path))
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[0] == str(["3.0"] * 4 + ["True"] * 2)
