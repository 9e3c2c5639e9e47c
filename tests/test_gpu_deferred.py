"""GPU work is recorded and submitted later: a kernel returns before the
device has run it. These tests check what that must not change: a write into
a tensor (an optimiser step, a new upload into a reused buffer) never
overtakes a kernel recorded before it; a tensor handed to another thread reads
and computes as the work that made it says; a chain longer than one batch
gives the host's result; a buffer reused for a smaller tensor is bound at the
tensor's size; a fork with work still pending neither hangs the child nor
loses the parent's results. (The device-side fault of a batch, which the host
cannot check, is exercised natively: ozmir-gpu/tests.)"""
import gc
import threading

import numpy as np
import pytest

import ozmir
from ozmir import Tensor
from conftest import requires_gpu
from helpers import GPU, bits, tensor

pytestmark = requires_gpu


def host_and_gpu(values):
    return Tensor(values), Tensor(values, device=GPU)


# ---------------------------------------------------------------- writes after pending kernels

def sgd_write(x, new):
    # p - 1.0 * (p - new) == new for these small integers
    ozmir.SGD([x], lr=1.0).step([Tensor([p - n for p, n in zip(OLD, new)], device=x.device)])


def adam_write(x, new):  # any update: the parameter moves
    ozmir.Adam([x], lr=0.5).step([Tensor([1.0] * len(new), device=x.device)])


OLD = [1.0, 2.0, 3.0, 4.0, 5.0]
NEW = [10.0, 20.0, 30.0, 40.0, 50.0]


@pytest.mark.parametrize("write", [sgd_write, adam_write], ids=["sgd", "adam"])
def test_a_kernel_recorded_before_a_write_reads_the_old_contents(write):
    x = Tensor(OLD, device=GPU)
    y = x * 2.0  # recorded, not yet run
    s = x.sum()
    write(x, NEW)
    z = x * 2.0  # recorded after the write
    assert y.to_list() == [2.0 * v for v in OLD]
    assert s.item() == sum(OLD)
    assert z.to_list() == [2.0 * v for v in x.to_list()]
    assert x.to_list() != OLD


def test_optimiser_steps_between_kernels_match_the_host():
    outs = {}
    for device in ["cpu", GPU]:
        p = Tensor(OLD, device=device)
        opt = ozmir.SGD([p], lr=0.5)
        seen = []
        for _ in range(5):
            seen.append(p * p)  # reads the parameter before the step
            opt.step([p + 1.0])
            seen.append(p - 1.0)  # and after it
        outs[device] = [bits(t.to_list()) for t in seen] + [bits(p.to_list())]
    assert outs[GPU] == outs["cpu"]


def test_an_upload_into_a_reused_buffer_does_not_overtake_the_kernels_that_read_the_old_one():
    b = Tensor([1.0] * 1000, device=GPU)
    results = []
    for i in range(20):
        a = Tensor([float(i)] * 1000, device=GPU)
        results.append(a + b)  # pending, reads a
        del a  # a's buffer goes back to the pool while the kernel is pending
        # the next upload of the same size may take that buffer
    gc.collect()
    assert [r.to_list()[::999] for r in results] == [[i + 1.0, i + 1.0] for i in range(20)]


def test_inputs_dropped_while_their_kernel_is_pending():
    # 1000 floats go back to the pool; 5M floats (20 MB) are past what the
    # pool keeps and go back to the driver at once: released, not destroyed,
    # so the pending kernel still reads them.
    outs = []
    for n in [1000, 5_000_000]:
        a = Tensor.ones([n], device=GPU)
        outs.append((n, (a + 2.0).sum()))
        del a
        gc.collect()
    for n, s in outs:
        assert s.item() == 3.0 * n


# ---------------------------------------------------------------- long chains and reused buffers

@pytest.mark.parametrize("length", [1, 63, 64, 65, 300])
def test_a_chain_longer_than_a_batch_matches_the_host(length):
    rng = np.random.default_rng(length)
    v = rng.standard_normal(300).astype(np.float32)
    outs = {}
    for device in ["cpu", GPU]:
        y = tensor(v, device)
        for i in range(length):
            y = (y * 0.5 + 0.25) if i % 2 else (y - 0.125).abs()
        outs[device] = bits(y.to_list())
    assert outs[GPU] == outs["cpu"]


def test_a_reused_buffer_binds_at_the_smaller_tensors_size():
    # Kernels that bound a whole pooled buffer would sum, or write past, the
    # stale tail left by the larger tensor before it.
    rng = np.random.default_rng(1)
    for big, small in [(100, 97), (1000, 801), (64, 49), (17, 16)]:
        host_big, gpu_big = host_and_gpu(rng.standard_normal(big).astype(np.float32).tolist())
        junk = gpu_big * 1000.0
        junk.to_list()
        del junk
        values = rng.standard_normal(small).astype(np.float32).tolist()
        h, g = host_and_gpu(values)
        hs, gs = h + 1.0, g + 1.0  # may take the buffer junk left
        assert bits(gs.to_list()) == bits(hs.to_list())
        # (the GPU sums in another order: close, not equal)
        np.testing.assert_allclose(gs.sum().item(), np.float64(hs.to_list()).sum(), rtol=1e-5, atol=1e-4)
        assert bits(gs.relu().to_list()) == bits(hs.relu().to_list())


# ---------------------------------------------------------------- threads

def test_a_tensor_made_by_pending_work_on_one_thread_reads_on_another():
    x = Tensor(list(range(1000)), device=GPU)
    made = {}

    def produce():
        y = x
        for _ in range(10):
            y = y + 1.0
        made["y"] = y  # handed over with its work still pending

    t = threading.Thread(target=produce)
    t.start()
    t.join()
    assert made["y"].to_list() == [v + 10.0 for v in range(1000)]


def test_threads_consuming_each_others_pending_results():
    x = Tensor([1.0] * 512, device=GPU)
    stage = [x]
    errors = []

    def step(k):
        try:
            stage.append(stage[-1] * 2.0 + float(k))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    for k in range(8):
        t = threading.Thread(target=step, args=(k,))
        t.start()
        t.join()
    expect = 1.0
    for k in range(8):
        expect = expect * 2.0 + k
    assert not errors
    assert stage[-1].to_list() == [expect] * 512


def test_concurrent_threads_each_read_their_own_chain():
    results, errors = {}, []

    def work(k):
        try:
            y = Tensor([float(k)] * 256, device=GPU)
            for _ in range(50):
                y = y + 1.0
            results[k] = y.to_list()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert results == {k: [k + 50.0] * 256 for k in range(4)}


# ---------------------------------------------------------------- fork

def test_fork_with_pending_work():
    from test_gpu_runtime import run_script

    out = run_script("""
        x = Tensor([1.0, 2.0, 3.0], [3], device="vulkan:0")
        y = x
        for _ in range(10):
            y = y + 1.0   # recorded, not submitted

        def child():
            for name, call in {"read pending": lambda: y.to_list(), "kernel": lambda: y + 1.0}.items():
                try:
                    call()
                    print(name, "succeeded")
                except ValueError as e:
                    print(name, "->", "FORKED" if str(e) == FORKED else str(e))

        status, lines = in_child(child)
        for line in lines:
            print(line)
        print("child status", status)
        print("parent", y.to_list())
    """, leak_check=False)
    assert "read pending -> FORKED" in out, out
    assert "kernel -> FORKED" in out, out
    assert "child status 0" in out, out
    assert "parent [11.0, 12.0, 13.0]" in out, out
