"""NumPy and buffers in and out, pickling and copying, paths as os.PathLike."""
import array
import copy
import os
import pathlib
import pickle

import numpy as np
import pytest

import ozmir
from ozmir import Tensor
from helpers import GPU, assert_bits_equal, requires_gpu

DEVICES = ["cpu", pytest.param(GPU, marks=requires_gpu)]
PROTOCOLS = list(range(2, pickle.HIGHEST_PROTOCOL + 1))


def f32_bits(t):
    return np.asarray(t).view(np.uint32)


def special_values():
    """Every f32 class, including a signalling NaN and NaN payloads."""
    bits = np.array([0x7F800001, 0xFFC00123, 0x7FC00000, 0x00000001, 0x80000000, 0x7F7FFFFF, 0xFF800000,
                     0x3F800000, 0x00800000, 0x807FFFFF], np.uint32)
    return bits.view(np.float32)


# ---------------------------------------------------------------- NumPy in and out


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("shape", [(), (0,), (3, 0), (5,), (2, 3), (2, 3, 4), (1, 2, 1, 3, 2)])
def test_round_trip_keeps_shape_and_bits(shape, device):
    rng = np.random.default_rng(len(shape))
    arr = rng.standard_normal(shape).astype(np.float32)
    if arr.size >= 10:
        arr.ravel()[:10] = special_values()
    t = Tensor(arr, device=device)
    assert t.shape == list(shape) and t.device == (device if device == "cpu" else GPU)
    out = np.asarray(t)
    assert out.dtype == np.float32 and out.shape == shape
    np.testing.assert_array_equal(out.view(np.uint32), arr.view(np.uint32))
    assert t.to_list() == pytest.approx(arr.ravel().tolist(), nan_ok=True)


DTYPES = ["?", "i1", "u1", "<i2", ">i2", "<u2", "<i4", ">i4", "<u4", "<i8", ">i8", "<u8", ">u8", "<f2", ">f2",
          "<f4", ">f4", "<f8", ">f8", np.longdouble]


def values_of(dtype):
    dt = np.dtype(dtype)
    if dt.kind == "b":
        return np.array([True, False, True], dt)
    if dt.kind in "iu":
        info = np.iinfo(dt)
        return np.array([info.min, info.max, 0, 1, info.max // 3, info.min // 7], dt)
    info = np.finfo(dt)
    return np.array([info.max, info.tiny, -info.smallest_subnormal, 0.1, -0.0, np.inf, np.nan, 1 / 3], dt)


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_every_accepted_dtype_converts_by_value(dtype):
    arr = values_of(dtype)
    with np.errstate(over="ignore"):
        want = arr.astype(np.float32)
    assert_bits_equal(np.asarray(Tensor(arr)), want)


def views():
    base = np.arange(2 * 3 * 4, dtype=np.float64).reshape(2, 3, 4) - 7.5
    return {
        "f-order": np.asfortranarray(base),
        "transposed": base.transpose(2, 0, 1),
        "sliced": base[:, ::2, 1::2],
        "reversed": base[::-1, :, ::-1],
        "broadcast": np.broadcast_to(base[:1, :1, :], (2, 3, 4)),
        "int-strided": np.arange(40, dtype=np.int16)[::3].reshape(-1)[:12].reshape(3, 4)[:, ::-2],
    }


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("name", list(views()))
def test_non_contiguous_input_reads_in_row_major_order(name, device):
    arr = views()[name]
    t = Tensor(arr, device=device)
    assert t.shape == list(arr.shape)
    assert_bits_equal(np.asarray(t), np.ascontiguousarray(arr).astype(np.float32))


@pytest.mark.parametrize(
    "data, want",
    [
        (array.array("d", [1.5, -2.0]), [1.5, -2.0]),
        (array.array("i", [3, -4]), [3.0, -4.0]),
        (array.array("Q", [2**64 - 1]), [float(np.float32(2**64))]),
        (memoryview(np.arange(6, dtype=np.float32)).cast("B").cast("f", [2, 3]), [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]),
        (b"\x01\xff", [1.0, 255.0]),  # bytes are a sequence of ints, as before
        (bytearray(b"\x02"), [2.0]),
    ],
    ids=["array-d", "array-i", "array-Q", "memoryview-2d", "bytes", "bytearray"],
)
def test_buffer_objects(data, want):
    assert Tensor(data).to_list() == want


def test_memoryview_shape_is_used():
    mv = memoryview(np.zeros((2, 3), np.float32))
    assert Tensor(mv).shape == [2, 3]


class Interface:
    """An object that offers only __array_interface__ (no buffer, no sequence)."""

    def __init__(self, arr, as_buffer=False):
        self.arr = arr
        self.as_buffer = as_buffer

    @property
    def __array_interface__(self):
        d = dict(self.arr.__array_interface__)
        if self.as_buffer:  # the memory as an object with a buffer, plus an offset
            base = np.ascontiguousarray(self.arr).ravel()
            padded = np.concatenate([np.zeros(2, base.dtype), base])
            d.update(data=memoryview(padded).cast("B"), offset=2 * base.itemsize, strides=None)
        return d


@pytest.mark.parametrize("as_buffer", [False, True])
def test_array_interface_only(as_buffer):
    arr = np.arange(12, dtype=">i4").reshape(3, 4)[:, 1:] if not as_buffer else np.arange(6, dtype="<f8").reshape(2, 3)
    t = Tensor(Interface(arr, as_buffer))
    assert t.shape == list(arr.shape)
    assert_bits_equal(np.asarray(t), arr.astype(np.float32))


def test_given_shape_must_hold_the_same_count():
    arr = np.arange(6, dtype=np.float32).reshape(2, 3)
    assert Tensor(arr, [3, 2]).shape == [3, 2]
    assert Tensor(arr, shape=[6], device="cpu").to_list() == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
    with pytest.raises(ValueError, match=r"^Shape mismatch: expected 4 elements, got 6 elements$"):
        Tensor(arr, [4])


@pytest.mark.parametrize(
    "data, what",
    [
        (np.array([1j], np.complex64), "complex"),
        (np.array([1j]), "complex"),
        (np.array([1, None], dtype=object), "object"),
        (np.array(["ab"]), "elements of"),
        (np.array([b"ab"]), "elements of"),
        (np.array(["2020-01-01"], dtype="datetime64[D]"), "elements of"),
        (np.zeros(2, dtype=[("a", "f4"), ("b", "i4")]), "elements of"),
        (array.array("u", "ab"), "elements of"),
        (Interface(np.array([1j])), "complex"),
    ],
    ids=["complex64", "complex128", "object", "str", "bytes", "datetime", "structured", "array-u", "interface"],
)
def test_refused_element_types_name_data(data, what):
    with pytest.raises(TypeError, match=rf"^argument 'data': {what}"):
        Tensor(data)


def test_nested_lists_are_still_refused():
    with pytest.raises(TypeError, match="^argument 'data': "):
        Tensor([[1.0, 2.0]])


@pytest.mark.parametrize("device", DEVICES)
def test_array_out_options(device):
    t = Tensor(np.arange(6, dtype=np.float32).reshape(2, 3), device=device)
    assert np.asarray(t, dtype=np.float64).dtype == np.float64
    assert np.array(t, dtype=np.int32).tolist() == [[0, 1, 2], [3, 4, 5]]
    a, b = np.array(t, copy=True), np.asarray(t)
    assert a.flags.owndata and b.flags.writeable and not np.shares_memory(a, b)
    with pytest.raises(ValueError, match="Unable to avoid copy"):
        np.asarray(t, copy=False)


@pytest.mark.parametrize("device", DEVICES)
def test_array_never_sees_later_updates(device):
    """The array is a copy: an optimiser step (assign) after it leaves it alone."""
    w = Tensor(np.ones((2, 2), np.float32), device=device)
    seen = np.asarray(w)
    ozmir.SGD([w], lr=1.0).step([Tensor.ones([2, 2], device=device)])
    assert w.to_list() == [0.0] * 4
    assert seen.tolist() == [[1.0, 1.0], [1.0, 1.0]]


def test_numpy_scalars_and_arrays_defer_to_tensor_operators():
    t = Tensor([1.0, 2.0])
    assert isinstance(np.float32(2.0) * t, Tensor) and (np.float32(2.0) * t).to_list() == [2.0, 4.0]
    assert isinstance(np.float64(1.0) - t, Tensor) and (np.float64(1.0) - t).to_list() == [0.0, -1.0]
    assert np.exp(t).dtype == np.float32  # a ufunc itself converts through __array__


# ---------------------------------------------------------------- pickling and copying


def tensors_equal(a, b):
    assert a.shape == b.shape and a.device == b.device
    np.testing.assert_array_equal(f32_bits(a), f32_bits(b))


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_tensor_pickle_is_bit_exact(protocol, device):
    for t in (Tensor(special_values(), [2, 5], device=device), Tensor([3.0], [], device=device),
              Tensor.zeros([0, 4], device=device)):
        tensors_equal(pickle.loads(pickle.dumps(t, protocol=protocol)), t)


@pytest.mark.parametrize("device", DEVICES)
def test_tensor_copy_shares_and_deepcopy_owns(device):
    t = Tensor(special_values(), device=device)
    shallow, deep = copy.copy(t), copy.deepcopy(t)
    tensors_equal(shallow, t)
    tensors_equal(deep, t)
    ozmir.SGD([t], lr=1.0).step([Tensor.ones([10], device=device)])
    tensors_equal(shallow, t)  # same storage, as clone_tensor
    np.testing.assert_array_equal(f32_bits(deep), special_values().view(np.uint32))


def test_deepcopy_keeps_sharing_between_tensors():
    t = Tensor(np.arange(6, dtype=np.float32))
    a, b, r = copy.deepcopy([t, t.clone_tensor(), t.reshape([2, 3])])
    ozmir.SGD([a], lr=1.0).step([Tensor.ones([6])])
    assert b.to_list() == a.to_list() and r.to_list() == a.to_list() and r.shape == [2, 3]
    assert t.to_list() == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]


def layers(device):
    lin = ozmir.Linear(3, 4, device=device)
    return {
        "Linear": lin,
        "Linear-nobias": ozmir.Linear(4, 2, bias=False, device=device),
        "Conv2d": ozmir.Conv2d(2, 3, 3, stride=2, padding=1, device=device),
        "Conv2d-nobias": ozmir.Conv2d(1, 2, 1, bias=False, device=device),
        "Embedding": ozmir.Embedding(7, 3, device=device),
        "ReLU": ozmir.ReLU(), "Sigmoid": ozmir.Sigmoid(), "Tanh": ozmir.Tanh(), "Softmax": ozmir.Softmax(),
        "Flatten": ozmir.Flatten(),
        "Sequential": ozmir.Sequential(ozmir.Conv2d(1, 2, 3, padding=1, device=device), ozmir.Tanh(), ozmir.Flatten(),
                                       ozmir.Linear(32, 3, device=device), ozmir.Softmax()),
        "Sequential-tied": ozmir.Sequential(ozmir.Linear(3, 3, device=device), ozmir.ReLU(),
                                            ozmir.Linear(3, 3, device=device)),
        "Sequential-empty": ozmir.Sequential(),
    }


def sample_input(name, device):
    if "Conv2d" in name:
        return Tensor.randn([2, 2 if name == "Conv2d" else 1, 5, 5], device=device)
    if name == "Sequential":
        return Tensor.randn([2, 1, 4, 4], device=device)
    if name == "Embedding":
        return Tensor([0.0, 6.0, 3.0], device=device)
    if name == "Linear-nobias":
        return Tensor.randn([2, 4], device=device)
    return Tensor.randn([2, 3], device=device)


def same_model(a, b, name, device):
    assert type(a) is type(b) and repr(a) == repr(b)
    pa, pb = a.parameters(), b.parameters()
    assert len(pa) == len(pb)
    for x, y in zip(pa, pb):
        tensors_equal(x, y)
    # (the GPU convolution has no bias-free form)
    if name != "Sequential-empty" and not (name == "Conv2d-nobias" and device != "cpu"):
        x = sample_input(name, device)
        np.testing.assert_array_equal(f32_bits(a(x)), f32_bits(b(x)))


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("name", list(layers("cpu")))
def test_layers_pickle_and_copy(name, device):
    layer = layers(device)[name]
    for protocol in PROTOCOLS:
        same_model(pickle.loads(pickle.dumps(layer, protocol=protocol)), layer, name, device)
    deep, shallow = copy.deepcopy(layer), copy.copy(layer)
    same_model(deep, layer, name, device)
    same_model(shallow, layer, name, device)
    params = layer.parameters()
    if params:  # a step on the original moves the shallow copy only
        ozmir.SGD(params, lr=0.5).step([Tensor.ones(p.shape, device=device) for p in params])
        same_model(shallow, layer, name, device)
        assert any(np.any(np.asarray(p) != np.asarray(q)) for p, q in zip(params, deep.parameters()))


def test_embedding_sizes_survive_a_replaced_table():
    seq = ozmir.Sequential(ozmir.Embedding(4, 2))
    seq.load_state_dict({"0.weight": Tensor.ones([6, 2])})
    back = pickle.loads(pickle.dumps(seq))
    assert repr(back) == repr(seq)
    tensors_equal(back.parameters()[0], seq.parameters()[0])


@pytest.mark.parametrize("how", ["pickle", "deepcopy"])
def test_tied_layers_stay_tied(how):
    lin = ozmir.Linear(2, 2)
    seq = ozmir.Sequential(lin, ozmir.ReLU(), lin)
    back = pickle.loads(pickle.dumps(seq)) if how == "pickle" else copy.deepcopy(seq)
    w0, b0, w2, b2 = back.parameters()
    ozmir.SGD([w0], lr=1.0).step([Tensor.ones([2, 2])])
    tensors_equal(w2, w0)
    assert np.any(np.asarray(w0) != np.asarray(lin.weight))


@pytest.mark.parametrize("cls", ["SGD", "Adam", "AdamW"])
@pytest.mark.parametrize("how", [pickle.dumps, copy.copy, copy.deepcopy], ids=["pickle", "copy", "deepcopy"])
def test_optimisers_refuse_pickling_clearly(cls, how):
    opt = getattr(ozmir, cls)([Tensor([1.0])])
    with pytest.raises(TypeError, match=rf"^cannot pickle or copy '{cls}' object: an optimiser's state is not saved"):
        how(opt)


# ---------------------------------------------------------------- paths


class BytesPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return os.fsencode(self.path)


@pytest.mark.parametrize("make", [str, pathlib.Path, pathlib.PurePosixPath, BytesPath], ids=lambda f: f.__name__)
def test_save_and_load_take_path_like(tmp_path, make):
    path = make(str(tmp_path / "m.safetensors"))
    ozmir.save({"w": Tensor([1.0, 2.0])}, path)
    assert ozmir.load(path)["w"].to_list() == [1.0, 2.0]


@pytest.mark.parametrize("bad, name", [(b"m.safetensors", "bytes"), (3, "int"), (None, "NoneType")])
def test_other_path_types_keep_their_error(bad, name):
    msg = rf"^argument 'path': '{name}' object cannot be converted to 'PyString'$"
    with pytest.raises(TypeError, match=msg):
        ozmir.save({}, bad)
    with pytest.raises(TypeError, match=msg):
        ozmir.load(bad)
