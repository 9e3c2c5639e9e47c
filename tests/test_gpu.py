"""GPU tensors on the real (software) Vulkan adapter, the device functions, and
the module's behaviour where no GPU can be used at all.

These tests are not skipped without an adapter: CI installs Mesa's llvmpipe,
so a missing GPU here is a failure to report, not a condition to hide."""
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import ozmir
from ozmir import Tensor

from helpers import GPU, bits

NO_ADAPTER = "GPU error: No suitable GPU adapter found"


def from_bits(words):
    return np.array(words, dtype=np.uint32).view(np.float32).tolist()


@pytest.fixture
def restore_default():
    yield
    ozmir.set_default_device("cpu")


def test_adapter_present():
    assert ozmir.is_available() is True
    assert ozmir.cuda_is_available() is True
    assert ozmir.device_count() >= 1 and isinstance(ozmir.device_count(), int)


@pytest.mark.parametrize(
    "name,signature",
    [
        ("cuda_is_available", "()"),
        ("is_available", "()"),
        ("device_count", "()"),
        ("set_default_device", "(device)"),
        ("get_default_device", "()"),
    ],
)
def test_device_function_signatures(name, signature):
    fn = getattr(ozmir, name)
    assert fn.__text_signature__ == signature
    assert not fn.__doc__


# ---------------------------------------------------------------- transfers

def test_upload_readback_is_bit_exact():
    words = [
        0x7FC00000, 0x7FC12345, 0xFFC00001, 0x7FFFFFFF,  # quiet NaNs with payloads, both signs
        0x80000000, 0x00000000,  # -0.0, +0.0
        0x00000001, 0x807FFFFF,  # subnormals
        0x7F800000, 0xFF800000, 0x7F7FFFFF, 0x3F800001,  # inf, -inf, max, 1 + ulp
    ]
    t = Tensor(from_bits(words), device=GPU)
    assert t.device == GPU
    assert bits(t.to_list()) == words


@pytest.mark.parametrize("n", [1, 3, 257, 100_003])
def test_upload_readback_sizes(n):
    values = np.random.default_rng(n).standard_normal(n).astype(np.float32)
    t = Tensor(values.tolist(), shape=[n], device=GPU)
    assert np.array_equal(np.array(t.to_list(), dtype=np.float32), values)


@pytest.mark.parametrize("device", ["vulkan", "gpu", "cuda", "cuda:0", "vulkan:0"])
def test_device_text(device):
    assert Tensor([1.0, 2.0, 3.0], device=device).device == GPU


def test_creators_on_gpu():
    assert Tensor.zeros([2, 3], device=GPU).to_list() == [0.0] * 6
    assert Tensor.ones([4], device=GPU).to_list() == [1.0] * 4
    r = Tensor.rand([1000], device=GPU)
    assert r.device == GPU and all(0.0 <= v < 1.0 for v in r.to_list())


def test_index_beyond_adapters_fails():
    missing = f"vulkan:{ozmir.device_count()}"
    with pytest.raises(ValueError) as e:
        Tensor([1.0], device=missing)
    assert str(e.value) == NO_ADAPTER
    with pytest.raises(ValueError, match="^GPU error: No suitable GPU adapter found$"):
        Tensor.zeros([2], device=missing)


@pytest.mark.parametrize("shape", [[0], [0, 3], [2, 0, 5]])
def test_zero_element_gpu_tensors(shape):
    for t in (Tensor([], shape=shape, device=GPU), Tensor.zeros(shape, device=GPU)):
        assert (t.shape, t.device, t.numel, t.to_list()) == (shape, GPU, 0, [])
        assert t.reshape([0]).to_list() == []


def test_reshape_shares_and_transpose_copies():
    t = Tensor([1, 2, 3, 4, 5, 6], shape=[2, 3], device=GPU)
    r = t.reshape([3, 2])
    assert (r.device, r.shape, r.to_list()) == (GPU, [3, 2], [1, 2, 3, 4, 5, 6])
    tt = t.t()
    assert (tt.device, tt.shape, tt.to_list()) == (GPU, [3, 2], [1, 4, 2, 5, 3, 6])


def test_write_into_gpu_storage_matches_host():
    # An optimiser step reads parameter and gradient back, computes on the host
    # and writes the result into the parameter's GPU storage in place.
    p0 = [1.0, -2.0, 0.5, 3.0]
    g = [0.25, 1.0, -4.0, 0.0]
    host, gpu = Tensor(p0), Tensor(p0, device=GPU)
    view = gpu.clone_tensor()  # shares storage: must see the write
    ozmir.SGD([host], lr=0.1).step([Tensor(g)])
    ozmir.SGD([gpu], lr=0.1).step([Tensor(g, device=GPU)])
    assert bits(gpu.to_list()) == bits(host.to_list())
    assert bits(view.to_list()) == bits(host.to_list())
    assert host.to_list() != p0


# ---------------------------------------------------------------- dispatch

def test_dispatch_257_elements():
    values = np.linspace(-3, 3, 257, dtype=np.float32)
    t = Tensor(values.tolist(), device=GPU)
    first, second = (-t).to_list(), (-t).to_list()
    assert bits(first) == bits((-values).tolist())
    assert first == second


def test_dispatch_beyond_one_grid_row():
    # 70000 * 256 + 3 elements need more than 65535 workgroups of 256: the grid
    # grows in y. If any row's elements were skipped they would read 0, not -1.
    n = 70000 * 256 + 3
    neg = -Tensor.ones([n], device=GPU)
    assert neg.shape == [n]
    assert neg.max().item() == -1.0 and neg.min().item() == -1.0


# ---------------------------------------------------------------- default device

def test_set_default_device_auto(restore_default):
    ozmir.set_default_device("auto")
    assert ozmir.get_default_device() == GPU
    assert Tensor([1.0]).device == GPU
    ozmir.set_default_device("cuda:0")
    assert ozmir.get_default_device() == GPU
    ozmir.set_default_device("cpu")
    assert ozmir.get_default_device() == "cpu"


@pytest.mark.parametrize(
    "arg,exc,message",
    [
        (0, TypeError, "argument 'device'"),
        (None, TypeError, "argument 'device'"),
        ("cuda:x", ValueError, "^Invalid device index$"),
        ("vulkan:-1", ValueError, "^Invalid device index$"),
        ("tpu", ValueError, "^Unknown device$"),
        ("CPU", ValueError, "^Unknown device$"),
    ],
)
def test_set_default_device_errors(restore_default, arg, exc, message):
    ozmir.set_default_device("vulkan:0")
    with pytest.raises(exc, match=message):
        ozmir.set_default_device(arg)
    assert ozmir.get_default_device() == GPU


def test_auto_is_not_a_device_argument():
    with pytest.raises(ValueError, match="^Unknown device. Use"):
        Tensor([1.0], device="auto")


def test_default_device_is_per_thread(restore_default):
    seen = {}

    def worker():
        seen["before"] = ozmir.get_default_device()
        ozmir.set_default_device("vulkan")
        seen["after"] = ozmir.get_default_device()
        seen["tensor"] = Tensor([1.0, 2.0]).device

    ozmir.set_default_device("cpu")
    th = threading.Thread(target=worker)
    th.start()
    th.join()
    assert seen == {"before": "cpu", "after": GPU, "tensor": GPU}
    assert ozmir.get_default_device() == "cpu"
    assert Tensor([1.0]).device == "cpu"


def test_gpu_tensors_from_many_threads_share_one_device():
    results, errors = [], []

    def worker(k):
        try:
            t = Tensor([float(k)] * 64, device=GPU)
            results.append((k, (-t).to_list()))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors
    assert sorted(results) == [(k, [-float(k)] * 64) for k in range(8)]


# ---------------------------------------------------------------- no usable GPU

_NO_GPU_SCRIPT = """
import ozmir
from ozmir import Tensor
assert ozmir.is_available() is False and ozmir.cuda_is_available() is False
assert ozmir.device_count() == 0
t = Tensor([1.0, 2.0], shape=[2])
assert (t.device, t.to_list()) == ("cpu", [1.0, 2.0])
ozmir.set_default_device("auto")
assert ozmir.get_default_device() == "cpu"
try:
    Tensor([1.0], device="vulkan:0")
except ValueError as e:
    assert str(e) == "GPU error: No suitable GPU adapter found", str(e)
else:
    raise AssertionError("GPU tensor created without a GPU")
print("ok")
"""


@pytest.mark.parametrize("setting", ["no_vulkan_driver", "no_wgpu_library"])
def test_module_works_without_gpu(setting, tmp_path):
    module_dir = os.path.dirname(os.path.abspath(ozmir.__file__))
    env = dict(os.environ)
    path = [module_dir]
    if setting == "no_vulkan_driver":
        env["VK_ICD_FILENAMES"] = "/nonexistent"
        env["VK_DRIVER_FILES"] = "/nonexistent"
    else:
        # A `wgpu` package without its library shadows the real one.
        (tmp_path / "wgpu").mkdir()
        (tmp_path / "wgpu" / "__init__.py").write_text("raise ImportError('must not be imported')\n")
        path.insert(0, str(tmp_path))
    env["PYTHONPATH"] = os.pathsep.join(path + [env.get("PYTHONPATH", "")])
    env.pop("OZMIR_BUILD_DIR", None)
    out = subprocess.run([sys.executable, "-c", _NO_GPU_SCRIPT], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


_LAZY_SCRIPT = """
import sys
import ozmir

def library_mapped():
    with open("/proc/self/maps") as f:
        return "libwgpu_native" in f.read()

ozmir.Tensor([1.0, 2.0]).to_list()
ozmir.set_default_device("cpu")
assert not library_mapped(), "wgpu-native loaded by import or host work"
assert ozmir.is_available()
assert library_mapped()
assert "wgpu" not in sys.modules, "the wgpu package was imported"
print("ok")
"""


def test_library_loads_on_first_gpu_use_only():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(ozmir.__file__)), env.get("PYTHONPATH", "")])
    env.pop("OZMIR_BUILD_DIR", None)
    out = subprocess.run([sys.executable, "-c", _LAZY_SCRIPT], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
