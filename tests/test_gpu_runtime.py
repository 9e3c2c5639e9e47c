"""The GPU runtime around the kernels: fork() (a child of a process that used
the GPU refuses every GPU call at once instead of hanging; forked children
draw their own random numbers), the device's own limits (tensors past the
WebGPU default sizes; launches past what the device can bind are refused
with the limit's name) and the memory that queued uploads and empty tensors
hold."""
import gc
import os
import resource
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from safetensors.numpy import save_file

import ozmir
from ozmir import Tensor
from conftest import requires_gpu, sanitized, skip_if_sanitized
from helpers import GPU, assert_bits_equal

FORKED = "GPU error: Invalid operation: GPU unusable in a forked child process; use the spawn start method"


def run_script(body, timeout=240, leak_check=True):
    """Runs `body` in a fresh interpreter that imports the module under test.
    Forked children in these scripts arm an alarm first, so a child that
    hangs dies and fails the test instead of blocking it. leak_check=False
    turns LeakSanitizer off in a sanitized run, for scripts whose forked
    children exit normally: LeakSanitizer in a child of a process with
    threads (the driver's) cannot stop them and reports so."""
    prelude = textwrap.dedent("""
        import os, signal, sys
        import ozmir
        from ozmir import Tensor
        FORKED = %r

        def in_child(fn, *args):
            # fn's printed lines come back through a pipe; the exit status is 0
            # only when fn returned.
            sys.stdout.flush()
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                signal.alarm(60)
                os.close(r)
                sys.stdout = os.fdopen(w, "w")
                try:
                    fn(*args)
                    sys.stdout.flush()
                except BaseException as e:
                    print("child raised", type(e).__name__, e)
                    sys.stdout.flush()
                    os._exit(1)
                os._exit(0)
            os.close(w)
            with os.fdopen(r) as f:
                out = f.read()
            _, status = os.waitpid(pid, 0)
            return status, out.splitlines()
    """) % FORKED
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(ozmir.__file__)), env.get("PYTHONPATH", "")])
    env.pop("OZMIR_BUILD_DIR", None)
    if sanitized and not leak_check:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    out = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(body)], env=env, capture_output=True,
                         text=True, timeout=timeout)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout.splitlines()


# ---------------------------------------------------------------- fork

@requires_gpu
def test_child_of_a_gpu_process_refuses_every_gpu_call():
    out = run_script("""
        g = Tensor([1.0, -2.0, 3.0], [3], device="vulkan:0")
        m = Tensor([1.0, 2.0, 3.0, 4.0], [2, 2], device="vulkan:0")
        assert (g + g).to_list() == [2.0, -4.0, 6.0]  # the parent has a device and has run kernels
        params = [Tensor([0.5, 0.5], [2], device="vulkan:0")]
        import tempfile
        path = os.path.join(tempfile.mkdtemp(), "w.safetensors")
        ozmir.save({"w": Tensor([1.0, 2.0])}, path)

        def child():
            calls = {
                "create": lambda: Tensor([1.0], [1], device="vulkan:0"),
                "zeros": lambda: Tensor.zeros([4], device="vulkan:0"),
                "empty": lambda: Tensor([], [0], device="vulkan:0"),
                "read inherited": lambda: g.to_list(),
                "item": lambda: g.sum().item(),
                "kernel": lambda: g + g,
                "unary": lambda: g.exp(),
                "matmul": lambda: m @ m,
                "host fallback": lambda: g.sigmoid(),
                "transpose": lambda: m.t(),
                "loss": lambda: ozmir.mse_loss(g, g),
                "optimiser": lambda: ozmir.SGD(params, lr=0.1).step([Tensor([1.0, 1.0], [2], device="vulkan:0")]),
                "linear": lambda: ozmir.Linear(2, 2, device="vulkan:0"),
                "load": lambda: ozmir.load(path, device="vulkan:0"),
                "default device": lambda: (ozmir.set_default_device("vulkan:0"), Tensor([1.0]))[1],
            }
            for name, call in calls.items():
                try:
                    call()
                    print(name, "succeeded")
                except ValueError as e:
                    print(name, "->", "FORKED" if str(e) == FORKED else str(e))
            ozmir.set_default_device("cpu")
            print("available", ozmir.is_available(), ozmir.device_count(), ozmir.cuda_is_available())
            # host work goes on, the inherited tensors can be dropped, and
            # text forms that read back fall back without hanging
            print("host", (Tensor([1.0, 2.0]) * 3.0).to_list(), ozmir.sum(Tensor([1.0, 2.0])).item())
            print("shape", g.shape, g.device, m.reshape([4]).shape)
            repr(g)

        status, lines = in_child(child)
        for line in lines:
            print(line)
        print("child status", status)
        del g, m, params  # inherited tensors dropped in the child above left the parent's alone
        print("parent after", (Tensor([1.0], [1], device="vulkan:0") * 2.0).to_list())
    """)
    results = dict(line.split(" -> ") for line in out if " -> " in line)
    assert results == {name: "FORKED" for name in results}, out
    assert len(results) == 15, out
    assert "available False 0 False" in out
    assert "host [3.0, 6.0] 3.0" in out
    assert "shape [3] vulkan:0 [4]" in out
    assert "child status 0" in out
    assert "parent after [2.0]" in out


@requires_gpu
def test_child_of_a_gpu_process_exits_normally():
    # A child that ends through the interpreter's normal exit drops the
    # inherited GPU tensors during teardown; it must neither hang nor crash.
    out = run_script("""
        g = Tensor.ones([1000], device="vulkan:0")
        assert (g + g).sum().item() == 2000.0
        pid = os.fork()
        if pid == 0:
            signal.alarm(60)
            held = [g.reshape([10, 100]), g]
            sys.exit(0)
        print("status", os.waitpid(pid, 0)[1])
    """, leak_check=False)
    assert out == ["status 0"]


@requires_gpu
def test_multiprocessing_fork_workers_get_the_error():
    out = run_script("""
        import multiprocessing as mp

        def gpu_work(i):
            return (Tensor([float(i)], [1], device="vulkan:0") * 2.0).to_list()

        def host_work(i):
            return (Tensor([float(i)], [1]) * 2.0).to_list()

        if __name__ == "__main__":
            assert (Tensor([1.0], [1], device="vulkan:0") + 1.0).to_list() == [2.0]
            signal.alarm(120)  # the pool's workers are not in_child's
            with mp.get_context("fork").Pool(2) as pool:
                print("host", pool.map(host_work, range(4)))
                try:
                    pool.map(gpu_work, range(4))
                    print("gpu succeeded")
                except ValueError as e:
                    print("gpu", "FORKED" if str(e) == FORKED else e)
    """)
    assert out == ["host [[0.0], [2.0], [4.0], [6.0]]", "gpu FORKED"]


@requires_gpu
@pytest.mark.parametrize("parent", ["host work only", "is_available", "device_count"])
def test_child_of_a_process_without_a_device_uses_the_gpu(parent):
    # No device in the parent: the child makes its own backend and device, and
    # its own children are refused in turn. The parent's GPU works after.
    out = run_script("""
        setup = %r
        if setup == "is_available":
            assert ozmir.is_available()
        elif setup == "device_count":
            assert ozmir.device_count() >= 1
        assert (Tensor([1.0, 2.0]) * 2.0).to_list() == [2.0, 4.0]

        def grandchild(g):
            try:
                g.to_list()
                print("grandchild succeeded")
            except ValueError as e:
                print("grandchild", "FORKED" if str(e) == FORKED else e)

        def child():
            g = Tensor([1.0, 2.0, 3.0, 4.0], [2, 2], device="vulkan:0")
            print("child", ozmir.is_available(), (g @ g).to_list(), (g * 2.0 + 1.0).to_list(), g.sum().item())
            status, lines = in_child(grandchild, g)
            print(*lines, status)

        for i in range(2):
            status, lines = in_child(child)
            for line in lines:
                print(line)
            print("status", status)
        print("parent", (Tensor([3.0], [1], device="vulkan:0") - 1.0).to_list())
    """ % parent)
    child = "child True [7.0, 10.0, 15.0, 22.0] [3.0, 5.0, 7.0, 9.0] 10.0"
    assert out == [child, "grandchild FORKED 0", "status 0"] * 2 + ["parent [2.0]"]


@pytest.mark.parametrize("draw", ["rand", "randn"])
def test_forked_children_draw_their_own_numbers(draw):
    out = run_script("""
        draw = getattr(Tensor, %r)
        draw([1])  # the parent's generator exists before the forks

        def child():
            print(draw([8]).to_list())

        seen = []
        for i in range(4):
            status, lines = in_child(child)
            assert status == 0, lines
            seen += lines
        seen.append(repr(draw([8]).to_list()))
        print(len(set(seen)), len(seen))
    """ % draw)
    assert out == ["5 5"]


def test_fork_from_a_second_thread_reseeds_that_thread():
    out = run_script("""
        import threading

        def child():
            print(Tensor.rand([8]).to_list())

        def worker(lines):
            Tensor.rand([1])
            for i in range(3):
                status, out = in_child(child)
                lines += out
            lines.append(repr(Tensor.rand([8]).to_list()))

        lines = []
        t = threading.Thread(target=worker, args=(lines,))
        t.start()
        t.join()
        print(len(set(lines)), len(lines))
    """)
    assert out == ["4 4"]


# ---------------------------------------------------------------- device limits

# 300 MiB: past the WebGPU default maxBufferSize (256 MiB), and past the
# storage binding size the software adapter reports (128 MiB).
BIG_ROWS, BIG_COLS = 76_800, 1024


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    rows = (np.arange(BIG_ROWS, dtype=np.float32) * np.float32(0.5))[:, None]
    cols = (np.arange(BIG_COLS, dtype=np.float32) % 13 - 6)[None, :]
    arr = (rows + cols).astype(np.float32)
    path = tmp_path_factory.mktemp("big") / "big.safetensors"
    save_file({"x": arr}, str(path))
    return path, arr


def binding_refused(e):
    text = str(e)
    return text.startswith("GPU error: Invalid operation: kernel ") and "maxStorageBufferBindingSize" in text


@pytest.mark.slow
@requires_gpu
def test_tensor_past_the_default_buffer_size(big_file, tmp_path):
    path, arr = big_file
    g = ozmir.load(str(path), device=GPU)["x"]
    assert (g.shape, g.device) == ([BIG_ROWS, BIG_COLS], GPU)
    # uploads and read-backs hold all 300 MiB
    out = tmp_path / "out.safetensors"
    # (the transpose is a kernel, bound by the limit: a host copy beside it)
    ozmir.save({"x": g, "t": ozmir.load(str(path))["x"].t()}, str(out))
    back = ozmir.load(str(out))
    assert_bits_equal(np.array(back["x"].to_list()[-BIG_COLS:], np.float32), arr[-1])
    del back
    from safetensors.numpy import load_file
    saved = load_file(str(out))
    assert_bits_equal(saved["x"], arr)
    assert_bits_equal(saved["t"], arr.T)
    del saved


KERNELS = {
    "neg": lambda g: -g,
    "add": lambda g: g + g,
    "scalar add": lambda g: g + 1.0,
    "broadcast add": lambda g: g + Tensor.ones([1, BIG_COLS], device=GPU),
    "exp": lambda g: g.exp(),
    "relu": lambda g: g.relu(),
    "whole sum": lambda g: g.sum(),
    "sum along a dim": lambda g: ozmir.sum(g, 1),
    "whole max": lambda g: g.max(),
    "transpose": lambda g: g.t(),
    "sigmoid": lambda g: g.sigmoid(),
    "softmax": lambda g: ozmir.softmax(g, -1),
    "matmul": lambda g: g @ Tensor.ones([BIG_COLS, 1], device=GPU),
}


@pytest.mark.slow
@requires_gpu
def test_kernels_past_the_binding_limit_are_refused_by_name(big_file):
    path, arr = big_file
    g = ozmir.load(str(path), device=GPU)["x"]
    for name, op in KERNELS.items():
        try:
            op(g)
        except ValueError as e:
            assert binding_refused(e), (name, str(e))
            assert "input 0 of 314572800 bytes" in str(e), (name, str(e))
        else:
            pytest.fail(f"{name}: the software adapter binds at most 128 MiB")
    # and the device still works
    assert (Tensor([1.0], device=GPU) + 1.0).to_list() == [2.0]


@pytest.mark.slow
@requires_gpu
def test_binding_limit_is_exact():
    # 128 MiB, the software adapter's maxStorageBufferBindingSize, binds; one
    # element more does not.
    n = 2**27 // 4
    neg = -Tensor.ones([n], device=GPU)
    assert (neg.shape, neg.min().item(), neg.max().item()) == ([n], -1.0, -1.0)
    del neg
    with pytest.raises(ValueError) as e:
        -Tensor.ones([n + 1], device=GPU)
    assert str(e.value) == ("GPU error: Invalid operation: kernel neg_f32: input 0 of 134217732 bytes exceeds the "
                            "device's maxStorageBufferBindingSize (134217728 bytes)")


@pytest.mark.slow
@requires_gpu
def test_output_past_the_binding_limit_is_refused_by_name():
    # small operands, a 160 MB result
    a = Tensor.ones([8000, 1], device=GPU)
    b = Tensor.ones([1, 5000], device=GPU)
    with pytest.raises(ValueError) as e:
        a + b
    assert binding_refused(e.value) and "output of 160000000 bytes" in str(e.value), str(e.value)
    with pytest.raises(ValueError) as e:
        a @ Tensor.ones([1, 5000], device=GPU)
    assert binding_refused(e.value), str(e.value)


@pytest.mark.slow
@requires_gpu
def test_buffer_past_max_buffer_size_is_refused_by_name():
    # 2.4 GB: more than the software adapter's maxBufferSize (2 GiB - 1)
    with pytest.raises(ValueError) as e:
        Tensor.zeros([600_000_000], device=GPU)
    text = str(e.value)
    assert text.startswith("GPU error: Invalid operation: buffer of 2400000000 bytes exceeds the device's "
                           "maxBufferSize ("), text
    gc.collect()
    assert (Tensor([1.0], device=GPU) * 3.0).to_list() == [3.0]


# ---------------------------------------------------------------- memory

def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20


@pytest.mark.slow
@requires_gpu
@skip_if_sanitized
@pytest.mark.parametrize("count,size", [(40_000, 1), (20_000, 1000)])
def test_uploads_without_kernels_hold_bounded_memory(count, size):
    # Before any kernel runs: each upload's staging copy, and the buffer of a
    # dropped tensor, were held until the next submission (3 KB each for one
    # float, 10 KB for a thousand).
    values = [1.0] * size
    for _ in range(500):
        Tensor(values, device=GPU)
    gc.collect()
    before = rss_mb()
    for _ in range(count):
        Tensor(values, device=GPU)
    gc.collect()
    grown = rss_mb() - before
    assert grown < 24, grown


# Peak resident memory of this process image (VmHWM; ru_maxrss would carry
# over the pytest process's peak through the exec).
_EMPTY_LOAD = """
import sys
import ozmir
device = sys.argv[1]
if device != "cpu":
    ozmir.Tensor([1.0], device=device)
d = ozmir.load(sys.argv[2], device=device)
assert len(d) == int(sys.argv[3]) and all(t.numel == 0 for t in d.values())
with open("/proc/self/status") as f:
    print(next(int(line.split()[1]) // 1024 for line in f if line.startswith("VmHWM")))
"""


@pytest.mark.slow
@requires_gpu
@skip_if_sanitized
def test_many_empty_tensors_on_the_gpu_cost_what_they_cost_on_the_host(tmp_path):
    n = 200_000
    parts = ['"t%d":{"dtype":"F32","shape":[0],"data_offsets":[0,0]}' % i for i in range(n)]
    header = ("{" + ",".join(parts) + "}").encode()
    header += b" " * (-len(header) % 8)
    path = tmp_path / "empty.safetensors"
    path.write_bytes(len(header).to_bytes(8, "little") + header)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(ozmir.__file__)), env.get("PYTHONPATH", "")])
    env.pop("OZMIR_BUILD_DIR", None)

    def peak_mb(device):
        out = subprocess.run([sys.executable, "-c", _EMPTY_LOAD, device, str(path), str(n)], env=env,
                             capture_output=True, text=True, timeout=600)
        assert out.returncode == 0, out.stderr
        return int(out.stdout.strip())

    host, gpu = peak_mb("cpu"), peak_mb(GPU)
    # one real buffer per empty tensor cost about 3.3 KB each: 660 MB here
    assert gpu < host + 120, (host, gpu)


# ---------------------------------------------------------------- empty GPU tensors

EMPTY_OPS = {
    "add": (lambda e, d: e + e, [0, 3]),
    "mul scalar": (lambda e, d: e * 2.0, [0, 3]),
    "broadcast add": (lambda e, d: e + Tensor.ones([1, 3], device=d), [0, 3]),
    "exp": (lambda e, d: e.exp(), [0, 3]),
    "relu": (lambda e, d: e.relu(), [0, 3]),
    "sigmoid": (lambda e, d: e.sigmoid(), [0, 3]),
    "softmax": (lambda e, d: e.softmax(), [0, 3]),
    "transpose": (lambda e, d: e.t(), [3, 0]),
    "matmul": (lambda e, d: e @ Tensor.ones([3, 2], device=d), [0, 2]),
    "inner matmul": (lambda e, d: e.t() @ e, [3, 3]),
    "sum along": (lambda e, d: ozmir.sum(e, 0), [3]),
    "whole sum": (lambda e, d: e.sum(), []),
}


@requires_gpu
@pytest.mark.parametrize("name", EMPTY_OPS)
def test_ops_on_empty_gpu_tensors(name):
    # Empty GPU tensors own no GPU buffer; every op still answers as on the host.
    op, shape = EMPTY_OPS[name]
    got = op(Tensor([], [0, 3], device=GPU), GPU)
    want = op(Tensor([], [0, 3]), "cpu")
    assert (got.shape, got.device, want.shape) == (shape, GPU, shape)
    assert_bits_equal(got.to_list(), want.to_list())


@requires_gpu
def test_empty_gpu_tensors_in_optimisers_and_files(tmp_path):
    e = Tensor([], [0], device=GPU)
    p = Tensor([], [0], device=GPU)
    ozmir.SGD([p], lr=0.1).step([Tensor([], [0], device=GPU)])
    assert p.to_list() == []
    ozmir.save({"e": e, "p": p}, str(tmp_path / "f.st"))
    back = ozmir.load(str(tmp_path / "f.st"), device=GPU)
    assert [(t.shape, t.device, t.to_list()) for t in back.values()] == [([0], GPU, [])] * 2
