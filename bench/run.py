"""ozmir against NumPy and PyTorch on this machine, one thread each.

Run as `python bench/run.py` (not a test). Every measurement runs the
contenders interleaved, sample after sample, and reports medians, so a busy
machine slows all of them alike. The table shows each time and the speed of
ozmir relative to the peer (peer time / ozmir time: 1.0 is parity, above 1
ozmir is faster). A missing peer or a feature that is not there prints "n/a".

GPU rows (software adapter): the first call is the first use of that kernel
in this process, so it includes building the shader module and pipeline; the
driver's on-disk shader cache is switched off (MESA_SHADER_CACHE_DISABLE) so
a previous run cannot hide that compile. "repeated" is the median of later
calls. GPU operations are recorded and submitted later, so every timed call
ends by reading back one float (which submits the pending work and waits for
it): a call's time is its latency including that one small read-back. The
chain row runs 100 dependent 16-element adds and one read-back, and shows the
time per op. The MLP step reads its loss, as a training loop does; the ratio
line after the table compares it with the host step measured alongside. The
GPU matmul's throughput is also set against the host GEMM's, the two timed
interleaved in the same run (gpu/host = host time / GPU time).

GEMM rows also show their share of this core's exact peak ("exact"): the
rate of a tight loop of independent vector multiplies and adds, without FMA,
on the widest registers the CPU has (bench/peak.cpp, compiled here with the
library's arithmetic flags and loaded with ctypes). That is the limit of a
GEMM whose every product is rounded before it is added, so the share means
the same on any machine (on Intel cores the multiplies and adds share two
ports, so it is half the FMA peak; on AMD Zen 4 it is the full rate). The
loop runs interleaved with each GEMM row's samples, under the same load.

Options: --quick (fewer repeats), --no-gpu, --cpu-time (host rows measure
this process's CPU time instead of wall time, for a machine busy with other
work; GPU rows always use wall time).
"""
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time

# A fair single-thread BLAS baseline: one thread, and none of the core-type or
# cache-size overrides this machine may carry, all set before NumPy loads.
for var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
    os.environ.pop(var, None)
for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"
os.environ.setdefault("MESA_SHADER_CACHE_DISABLE", "true")

import numpy as np  # noqa: E402

try:
    import torch  # noqa: E402

    torch.set_num_threads(1)
except Exception:  # a missing peer is skipped
    torch = None

try:
    from threadpoolctl import threadpool_limits  # noqa: E402

    threadpool_limits(1)
except Exception:
    pass

import ozmir  # noqa: E402
from ozmir import Tensor  # noqa: E402

QUICK = "--quick" in sys.argv
USE_GPU = "--no-gpu" not in sys.argv and getattr(ozmir, "is_available", lambda: False)()
GPU = "vulkan:0"

CLOCK = time.process_time if "--cpu-time" in sys.argv else time.perf_counter

rows = []  # (section, op, ozmir seconds, peer name, peer seconds, share of the exact peak or None)


def sample(fn, inner):
    t0 = CLOCK()
    for _ in range(inner):
        fn()
    return (CLOCK() - t0) / inner


def calibrate(fn, target=0.02):
    """Calls per sample so that one sample takes about `target` seconds."""
    fn()
    t = sample(fn, 1)
    inner = 1
    while t * inner < target and inner < 1_000_000:
        inner *= 2
    return inner


def race(contenders, repeats=None):
    """Median seconds per call of each (name, fn), sampled interleaved."""
    repeats = repeats or (5 if QUICK else 15)
    ready = []
    for name, fn in contenders:
        if fn is None:
            continue
        try:
            ready.append((name, fn, calibrate(fn)))
        except Exception as exc:  # a feature that is not there
            print(f"  ({name}: {type(exc).__name__}: {exc})", file=sys.stderr)
    times = {name: [] for name, _, _ in ready}
    for _ in range(repeats):
        for name, fn, inner in ready:
            times[name].append(sample(fn, inner))
    return {name: float(np.median(ts)) for name, ts in times.items()}


def record(section, op, contenders, peers=("numpy", "torch"), flops=None, minus=None):
    """flops: floating-point operations of one ozmir call; its share of the
    exact peak is shown, the peak loop racing beside the contenders.
    minus: a contender whose time is subtracted from ozmir's (ozmir's row
    is then the difference of two calls)."""
    if flops and PEAK is not None:
        contenders = contenders + [("peak", lambda: PEAK.peak_loop(PEAK_ITERS, 1.0, 0.001))]
    try:
        med = race(contenders)
    except Exception as exc:
        print(f"  ({op}: {type(exc).__name__}: {exc})", file=sys.stderr)
        med = {}
    ours = med.get("ozmir")
    if ours is not None and minus is not None:
        ours = ours - med[minus] if minus in med and ours > med[minus] else None
    share = None
    if flops and ours and med.get("peak"):
        share = flops / ours / (PEAK.peak_flops_per_call(PEAK_ITERS) / med["peak"])
    shown = False
    for peer in peers:
        if any(name == peer for name, fn in contenders if fn is not None):
            rows.append((section, op, ours, peer, med.get(peer), share))
            shown = True
    if not shown:
        rows.append((section, op, ours, "-", None, share))


def tensor(arr, device=None):
    arr = np.ascontiguousarray(arr, dtype=np.float32)
    return Tensor(arr.ravel().tolist(), list(arr.shape), device=device)


def torch_or_none(make):
    if torch is None:
        return None
    try:
        return make()
    except Exception:
        return None


# ---------------------------------------------------------------- exact peak


def build_peak():
    """bench/peak.cpp as a ctypes library, compiled with the library's
    arithmetic flags; None (no share column) without a C++ compiler."""
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peak.cpp")
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not cxx:
        print("  (exact peak: no C++ compiler found)", file=sys.stderr)
        return None
    try:
        with tempfile.TemporaryDirectory() as tmp:
            lib = os.path.join(tmp, "peak.so")
            flags = ["-O3", "-ffp-contract=off", "-fno-math-errno", "-fPIC", "-shared"]
            subprocess.run([cxx, *flags, src, "-o", lib], check=True, capture_output=True)
            dll = ctypes.CDLL(lib)  # stays loaded after the file is gone
    except (OSError, subprocess.CalledProcessError) as exc:
        print(f"  (exact peak: {type(exc).__name__}: {exc})", file=sys.stderr)
        return None
    dll.peak_loop.argtypes = [ctypes.c_int64, ctypes.c_float, ctypes.c_float]
    dll.peak_loop.restype = ctypes.c_float
    dll.peak_flops_per_call.argtypes = [ctypes.c_int64]
    dll.peak_flops_per_call.restype = ctypes.c_double
    dll.peak_lanes.restype = ctypes.c_int
    return dll


PEAK = build_peak()
PEAK_ITERS = 20000  # about 0.1 ms a call
PEAK_RATE = None
if PEAK is not None:
    PEAK_RATE = PEAK.peak_flops_per_call(PEAK_ITERS) / race([("peak", lambda: PEAK.peak_loop(PEAK_ITERS, 1.0, 0.001))])["peak"]

rng = np.random.default_rng(0)

# ---------------------------------------------------------------- host matmul
for n in (64, 256, 512, 1024):
    a, b = rng.standard_normal((n, n), dtype=np.float32), rng.standard_normal((n, n), dtype=np.float32)
    oa, ob = tensor(a), tensor(b)
    ta, tb = (torch.from_numpy(a), torch.from_numpy(b)) if torch else (None, None)
    record(
        "host matmul",
        f"matmul {n}x{n}x{n}",
        [("ozmir", lambda: oa @ ob), ("numpy", lambda: a @ b), ("torch", torch_or_none(lambda: (lambda: ta @ tb)))],
        flops=2 * n**3,
    )

# The three products of a 784-256 layer's training step (batch 64): the
# forward x·Wᵀ (Linear keeps W as 256 x 784), the input gradient g·W as
# Linear's backward computes it and g·Vᵀ as a plain matmul's backward does,
# and the weight gradient gᵀ·x, which only a backward pass computes: its row
# is the time of value_and_grad(sum(g @ W)) minus that of the forward alone.
mx_np = rng.standard_normal((64, 784), dtype=np.float32)
mg_np = rng.standard_normal((64, 256), dtype=np.float32)
mw_np = rng.standard_normal((256, 784), dtype=np.float32)
mv_np = rng.standard_normal((784, 256), dtype=np.float32)
mlp_flops = 2 * 64 * 784 * 256
try:
    lin_fwd = ozmir.Linear(784, 256, bias=False)  # its own weight: only the shapes matter here
    lin_dxt = ozmir.Linear(256, 784, bias=False)
    omx, omg, omw = tensor(mx_np), tensor(mg_np), tensor(mw_np)
    dw_fwd = lambda: ozmir.sum(omg @ omw)  # noqa: E731
    dw_grad = ozmir.value_and_grad(lambda w: ozmir.sum(omg @ w))
    mlp_rows = {
        "fwd": lambda: lin_fwd.forward(omx),
        "dx": lambda: omg @ omw,
        "dxt": lambda: lin_dxt.forward(omg),
        "dw": lambda: dw_grad(omw),
    }
except Exception as exc:
    print(f"  (MLP products: {type(exc).__name__}: {exc})", file=sys.stderr)
    mlp_rows, dw_fwd = {}, None
tmx, tmg, tmw, tmv = (
    (torch.from_numpy(mx_np), torch.from_numpy(mg_np), torch.from_numpy(mw_np), torch.from_numpy(mv_np))
    if torch
    else (None,) * 4
)
for key, op, np_fn, torch_fn in (
    ("fwd", "MLP x·Wᵀ 64x784 · (256x784)ᵀ", lambda: mx_np @ mw_np.T, lambda: tmx @ tmw.T),
    ("dx", "MLP g·W 64x256 · 256x784", lambda: mg_np @ mw_np, lambda: tmg @ tmw),
    ("dxt", "MLP g·Vᵀ 64x256 · (784x256)ᵀ", lambda: mg_np @ mv_np.T, lambda: tmg @ tmv.T),
    ("dw", "MLP gᵀ·x (64x256)ᵀ · 64x784 (backward)", lambda: mg_np.T @ mx_np, lambda: tmg.T @ tmx),
):
    contenders = [("ozmir", mlp_rows.get(key)), ("numpy", np_fn), ("torch", torch_fn if torch else None)]
    if key == "dw":
        contenders.append(("ozmir-forward", dw_fwd))
    record("host matmul", op, contenders, flops=mlp_flops, minus="ozmir-forward" if key == "dw" else None)

# ---------------------------------------------------------------- conv2d, LeNet-like layer
x_np = rng.standard_normal((64, 16, 28, 28), dtype=np.float32)
w_np = (rng.standard_normal((32, 16, 3, 3), dtype=np.float32) * 0.1).astype(np.float32)
b_np = np.zeros(32, np.float32)
try:
    conv_seq = ozmir.Sequential(ozmir.Conv2d(16, 32, 3, padding=1))
    conv_seq.load_state_dict({"0.weight": tensor(w_np), "0.bias": tensor(b_np)})
    ox = tensor(x_np)
    ow_, ob_ = conv_seq.parameters()
    conv_fwd = lambda: conv_seq.forward(ox)  # noqa: E731
    conv_grad = ozmir.value_and_grad(lambda x, w, b: ozmir.sum(conv_seq.forward(x)))
    conv_fwd_bwd = lambda: conv_grad(ox, ow_, ob_)  # noqa: E731
except Exception as exc:
    print(f"  (conv2d: {type(exc).__name__}: {exc})", file=sys.stderr)
    conv_fwd = conv_fwd_bwd = None

if torch is not None:
    tx = torch.from_numpy(x_np)
    tw = torch.from_numpy(w_np).clone().requires_grad_(True)
    tbias = torch.from_numpy(b_np).clone().requires_grad_(True)
    tx_g = tx.clone().requires_grad_(True)

    def torch_conv_fwd():
        with torch.no_grad():
            return torch.nn.functional.conv2d(tx, tw, tbias, padding=1)

    def torch_conv_fwd_bwd():
        y = torch.nn.functional.conv2d(tx_g, tw, tbias, padding=1)
        return torch.autograd.grad(y.sum(), (tx_g, tw, tbias))

else:
    torch_conv_fwd = torch_conv_fwd_bwd = None

record("host conv2d", "conv2d 64x16x28x28, 3x3 -> 32, forward", [("ozmir", conv_fwd), ("torch", torch_conv_fwd)], ("torch",))
record(
    "host conv2d",
    "conv2d same layer, forward + both gradients",
    [("ozmir", conv_fwd_bwd), ("torch", torch_conv_fwd_bwd)],
    ("torch",),
)

# ---------------------------------------------------------------- small-op overhead (16 elements)
s_np, s2_np = rng.standard_normal(16, dtype=np.float32), rng.standard_normal(16, dtype=np.float32)
m_np, m2_np = s_np.reshape(4, 4), s2_np.reshape(4, 4)
os_, os2 = tensor(s_np), tensor(s2_np)
om, om2 = tensor(m_np), tensor(m2_np)
ts_, ts2, tm, tm2 = (
    (torch.from_numpy(s_np), torch.from_numpy(s2_np), torch.from_numpy(m_np), torch.from_numpy(m2_np))
    if torch
    else (None,) * 4
)
record("small-op overhead", "a + b (16 elements)", [("ozmir", lambda: os_ + os2), ("numpy", lambda: s_np + s2_np),
                                          ("torch", torch_or_none(lambda: (lambda: ts_ + ts2)))])
record("small-op overhead", "a @ b (4x4)", [("ozmir", lambda: om @ om2), ("numpy", lambda: m_np @ m2_np),
                                   ("torch", torch_or_none(lambda: (lambda: tm @ tm2)))])
record("small-op overhead", "relu() (16 elements)", [("ozmir", lambda: os_.relu()), ("numpy", lambda: np.maximum(s_np, 0)),
                                            ("torch", torch_or_none(lambda: (lambda: ts_.relu())))])

# ---------------------------------------------------------------- MLP training step
try:
    mlp = ozmir.Sequential(ozmir.Linear(784, 256), ozmir.ReLU(), ozmir.Linear(256, 10))
    mlp_params = mlp.parameters()
    mlp_opt = ozmir.Adam(mlp_params, lr=1e-3)
    mx = tensor(rng.standard_normal((64, 784), dtype=np.float32))
    my = tensor(rng.standard_normal((64, 10), dtype=np.float32))
    mlp_grad = ozmir.value_and_grad(lambda *ps: ozmir.mse_loss(mlp.forward(mx), my))

    def ozmir_step():
        loss, grads = mlp_grad(*mlp_params)
        mlp_opt.step(grads)
        return loss

except Exception as exc:
    print(f"  (MLP step: {type(exc).__name__}: {exc})", file=sys.stderr)
    ozmir_step = None

if torch is not None:
    tmlp = torch.nn.Sequential(torch.nn.Linear(784, 256), torch.nn.ReLU(), torch.nn.Linear(256, 10))
    topt = torch.optim.Adam(tmlp.parameters(), lr=1e-3)
    tmx, tmy = torch.randn(64, 784), torch.randn(64, 10)

    def torch_step():
        topt.zero_grad()
        loss = torch.nn.functional.mse_loss(tmlp(tmx), tmy)
        loss.backward()
        topt.step()
        return loss

else:
    torch_step = None
record("training step", "MLP 784-256-10 step (batch 64, Adam)", [("ozmir", ozmir_step), ("torch", torch_step)], ("torch",))

# ---------------------------------------------------------------- elementwise on 1M elements
N1M = 1 << 20
e1, e2 = rng.standard_normal(N1M, dtype=np.float32), rng.standard_normal(N1M, dtype=np.float32)
oe1, oe2 = tensor(e1), tensor(e2)
record("elementwise, 1M elements", "add (1M)", [("ozmir", lambda: oe1 + oe2), ("numpy", lambda: e1 + e2)], ("numpy",))
record("elementwise, 1M elements", "mul (1M)", [("ozmir", lambda: oe1 * oe2), ("numpy", lambda: e1 * e2)], ("numpy",))
record("elementwise, 1M elements", "relu (1M)", [("ozmir", lambda: oe1.relu()), ("numpy", lambda: np.maximum(e1, 0))], ("numpy",))
record("elementwise, 1M elements", "exp (1M)", [("ozmir", lambda: oe1.exp()), ("numpy", lambda: np.exp(e1))], ("numpy",))
# log on positive inputs; sigmoid against NumPy's spelling of the same formula
# (and torch.sigmoid); tanh against both.
e_pos = np.abs(e1) + np.float32(1e-3)
oe_pos = tensor(e_pos)
te1 = torch.from_numpy(e1) if torch else None
record("elementwise, 1M elements", "log (1M)", [("ozmir", lambda: oe_pos.log()), ("numpy", lambda: np.log(e_pos))],
       ("numpy",))
record("elementwise, 1M elements", "sigmoid (1M)",
       [("ozmir", lambda: oe1.sigmoid()), ("numpy", lambda: np.float32(1) / (np.exp(-e1) + np.float32(1))),
        ("torch", torch_or_none(lambda: (lambda: torch.sigmoid(te1))))])
record("elementwise, 1M elements", "tanh (1M)",
       [("ozmir", lambda: oe1.tanh()), ("numpy", lambda: np.tanh(e1)),
        ("torch", torch_or_none(lambda: (lambda: torch.tanh(te1))))])
np_gen = np.random.default_rng(1)
record("elementwise, 1M elements", "randn (1M)", [("ozmir", lambda: Tensor.randn([N1M])),
                              ("numpy", lambda: np_gen.standard_normal(N1M, dtype=np.float32))], ("numpy",))

# ---------------------------------------------------------------- NumPy conversion, 1M f32
# The peer is arr.copy(): moving the same bytes inside NumPy.
conv_in = rng.standard_normal(N1M, dtype=np.float32)
conv_t = Tensor(conv_in)
record("numpy conversion, 1M f32", "Tensor(ndarray)  [peer: arr.copy()]",
       [("ozmir", lambda: Tensor(conv_in)), ("numpy", lambda: conv_in.copy())], ("numpy",))
record("numpy conversion, 1M f32", "numpy.asarray(tensor)  [peer: arr.copy()]",
       [("ozmir", lambda: np.asarray(conv_t)), ("numpy", lambda: conv_in.copy())], ("numpy",))
conv_f64 = conv_in.astype(np.float64)
record("numpy conversion, 1M f32", "Tensor(float64 ndarray)  [peer: astype(f32)]",
       [("ozmir", lambda: Tensor(conv_f64)), ("numpy", lambda: conv_f64.astype(np.float32))], ("numpy",))

# ---------------------------------------------------------------- GPU (software adapter)
gpu_rows = []  # (op, first call seconds, repeated median seconds)


gpu_probe = None  # a one-float GPU tensor: reading it waits for all pending work


def gpu_sync():
    gpu_probe.item()


def gpu_latency(op, make, first_use=True, per=1):
    """first_use=False: the kernel was built by an earlier row, so only the
    repeated time means something. per: ops in one call (times are per op)."""
    try:
        fn = make()
        t0 = time.perf_counter()
        fn()
        gpu_sync()
        first = (time.perf_counter() - t0) / per
        ts = []
        for _ in range(7 if QUICK else 21):
            t0 = time.perf_counter()
            fn()
            gpu_sync()
            ts.append((time.perf_counter() - t0) / per)
        gpu_rows.append((op, first if first_use else None, float(np.median(ts))))
    except Exception as exc:
        print(f"  (GPU {op}: {type(exc).__name__}: {exc})", file=sys.stderr)
        gpu_rows.append((op, None, None))


gpu_step_ratio = None

if USE_GPU:
    gpu_probe = Tensor([0.0], device=GPU)

    def make_add():
        ga, gb = tensor(e1[:65536], GPU), tensor(e2[:65536], GPU)
        return lambda: ga + gb

    def make_matmul(n):
        def make():
            ga = tensor(rng.standard_normal((n, n), dtype=np.float32), GPU)
            gb = tensor(rng.standard_normal((n, n), dtype=np.float32), GPU)
            return lambda: ga @ gb

        return make

    def make_conv(batch):
        def make():
            seq = ozmir.Sequential(ozmir.Conv2d(16, 32, 3, padding=1, device=GPU))
            gx = tensor(x_np[:batch], GPU)
            return lambda: seq.forward(gx)

        return make

    def make_step():
        model = ozmir.Sequential(ozmir.Linear(784, 256, device=GPU), ozmir.ReLU(), ozmir.Linear(256, 10, device=GPU))
        params = model.parameters()
        opt = ozmir.Adam(params, lr=1e-3)
        gx = tensor(rng.standard_normal((64, 784), dtype=np.float32), GPU)
        gy = tensor(rng.standard_normal((64, 10), dtype=np.float32), GPU)
        vg = ozmir.value_and_grad(lambda *ps: ozmir.mse_loss(model.forward(gx), gy))

        def step():
            loss, grads = vg(*params)
            opt.step(grads)
            return loss.item()

        return step

    def make_chain():
        a = Tensor([1.0] * 16, device=GPU)
        b = Tensor([0.5] * 16, device=GPU)

        def chain():
            y = a
            for _ in range(100):
                y = y + b
            return y

        return chain

    # The first call of a kernel compiles it; a second size of the same
    # kernel only shows the repeated cost.
    gpu_latency("add (65536)", make_add)
    gpu_latency("matmul 256x256x256", make_matmul(256))
    gpu_latency("matmul 64x64x64 (kernel built above)", make_matmul(64), first_use=False)
    gpu_latency("conv2d 8x16x28x28, 3x3 -> 32", make_conv(8))
    gpu_latency("conv2d 1x16x28x28 (kernel built above)", make_conv(1), first_use=False)
    gpu_latency("MLP 784-256-10 step (batch 64, Adam)", make_step)
    gpu_latency("chain of 100 tiny GPU ops, per op", make_chain, per=100)
    # The GPU step against the host step, sample after sample.
    if ozmir_step is not None and gpu_rows[-2][2]:
        try:
            gstep = make_step()
            gstep()
            ratios = []
            for _ in range(5 if QUICK else 11):
                t0 = time.perf_counter()
                gstep()
                g = time.perf_counter() - t0
                t0 = time.perf_counter()
                ozmir_step().item()
                h = time.perf_counter() - t0
                ratios.append(g / h)
            gpu_step_ratio = float(np.median(ratios))
        except Exception as exc:
            print(f"  (GPU/host step: {type(exc).__name__}: {exc})", file=sys.stderr)

    def make_conv_grads(batch):
        def make():
            seq = ozmir.Sequential(ozmir.Conv2d(16, 32, 3, padding=1, device=GPU))
            seq.load_state_dict({"0.weight": tensor(w_np, GPU), "0.bias": tensor(b_np, GPU)})
            gx = tensor(x_np[:batch], GPU)
            grad = ozmir.value_and_grad(lambda x, w, b: ozmir.sum(seq.forward(x)))
            return lambda: grad(gx, *seq.parameters())

        return make

    gpu_latency("conv2d 8x16x28x28 forward + both gradients", make_conv_grads(8))
    gpu_latency("matmul 512x512x512", make_matmul(512), first_use=False)

# GPU matmul throughput against the host GEMM on the same machine, timed
# interleaved in this run (ratio = host time / GPU time).
throughput_rows = []  # (op, gpu seconds, host seconds, flops)
if USE_GPU:
    try:
        n = 512
        a, b = rng.standard_normal((n, n), dtype=np.float32), rng.standard_normal((n, n), dtype=np.float32)
        ga, gb, ha, hb = tensor(a, GPU), tensor(b, GPU), tensor(a), tensor(b)
        # The GPU call reads the probe, so its product has run when it returns.
        med = race([("gpu", lambda: (ga @ gb, gpu_sync())), ("host", lambda: ha @ hb)])
        throughput_rows.append((f"matmul {n}x{n}x{n}", med["gpu"], med["host"], 2.0 * n**3))
    except Exception as exc:
        print(f"  (GPU matmul throughput: {type(exc).__name__}: {exc})", file=sys.stderr)


# ---------------------------------------------------------------- table


def fmt_time(t):
    if t is None:
        return "n/a"
    if t < 1e-3:
        return f"{t * 1e6:.2f} us"
    if t < 1:
        return f"{t * 1e3:.3f} ms"
    return f"{t:.3f} s"


def main():
    print(f"ozmir {getattr(ozmir, 'version', lambda: '?')()}, numpy {np.__version__}, "
          f"torch {torch.__version__ if torch else 'n/a'}; one thread each; medians of interleaved samples")
    if PEAK_RATE:
        print(f"exact peak (vector multiply + add, no FMA, {PEAK.peak_lanes()} lanes): {PEAK_RATE / 1e9:.1f} GFLOP/s")
    header = f"{'op':44} {'ozmir':>12} {'peer':>6} {'peer time':>12} {'speed':>7} {'exact':>6}"
    print(header)
    print("-" * len(header))
    section = None
    for sec, op, ours, peer, theirs, share in rows:
        if sec != section:
            print(f"[{sec}]")
            section = sec
        speed = f"{theirs / ours:.2f}x" if ours and theirs else "n/a"
        exact = f"{share * 100:.0f}%" if share else ""
        print(f"{op:44} {fmt_time(ours):>12} {peer:>6} {fmt_time(theirs):>12} {speed:>7} {exact:>6}")
    if gpu_rows:
        print("[gpu, software adapter]")
        print(f"{'op':44} {'first call':>12} {'repeated':>12} {'first/rep':>9}")
        for op, first, rep in gpu_rows:
            ratio = f"{first / rep:.1f}x" if first and rep else "n/a"
            print(f"{op:44} {fmt_time(first):>12} {fmt_time(rep):>12} {ratio:>9}")
        if gpu_step_ratio:
            print(f"GPU MLP step / host MLP step: {gpu_step_ratio:.1f}x")
    if throughput_rows:
        print("[gpu vs host GEMM throughput]")
        print(f"{'op':44} {'gpu GFLOPS':>12} {'host GFLOPS':>12} {'gpu/host':>9}")
        for op, gpu_t, host_t, flops in throughput_rows:
            print(f"{op:44} {flops / gpu_t / 1e9:>12.2f} {flops / host_t / 1e9:>12.2f} {host_t / gpu_t:>8.1%}")
    print("speed = peer time / ozmir time (above 1: ozmir faster); exact = share of the exact peak")
    if CLOCK is not time.perf_counter:
        print("host rows: process CPU time (--cpu-time)")


main()
