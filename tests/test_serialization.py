"""Model files: the exact bytes written, what the reader accepts and refuses,
conversion of foreign element types, interoperability with the safetensors
package, and saves that fail without destroying the previous file."""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from safetensors.numpy import load_file, save_file

import ozmir
from conftest import requires_gpu

PARSE = "Serialization error: Failed to parse safetensors: "
META = '"__metadata__":{"ozmir_version":"0.1.0","format_version":"0.1.0","shapes":'


def f32_bytes(values):
    return struct.pack(f"<{len(values)}f", *values)


def split(raw):
    """(header text without padding, padding length, data bytes) of a file image."""
    (h,) = struct.unpack("<Q", raw[:8])
    header = raw[8 : 8 + h].decode()
    text = header.rstrip(" ")
    return text, h, raw[8 + h :]


def write_raw(path, header, data=b"", pad=True):
    """A file image from a header (dict or text) and data bytes."""
    text = header if isinstance(header, (str, bytes)) else json.dumps(header, separators=(",", ":"))
    hb = text.encode() if isinstance(text, str) else text
    if pad:
        hb += b" " * (-len(hb) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(hb)) + hb + data)


def bits(t):
    """The stored bits of a tensor's elements, read through a saved file
    (Python floats would quiet signalling NaNs)."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "t.safetensors")
        ozmir.save({"t": t}, path)
        return np.frombuffer(split(open(path, "rb").read())[2], np.uint32)


# ---------------------------------------------------------------- exact bytes


def test_bytes_of_a_linear_model(tmp_path):
    model = ozmir.Sequential(ozmir.Linear(2, 1))
    state = model.state_dict()
    path = str(tmp_path / "m.safetensors")
    ozmir.save(state, path)
    text, h, data = split(open(path, "rb").read())
    assert text == (
        "{" + META + r'"{\"0.bias\":[1],\"0.weight\":[1,2]}"},'
        '"0.bias":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},'
        '"0.weight":{"dtype":"F32","shape":[1,2],"data_offsets":[4,12]}}'
    )
    assert h % 8 == 0 and h - len(text) < 8
    assert data == f32_bytes(state["0.bias"].to_list() + state["0.weight"].to_list())


@pytest.mark.parametrize(
    "state, header, data",
    [
        ({}, "{" + META + '"{}"}}', b""),
        (
            {"s": ([2.5], [])},
            "{" + META + r'"{\"s\":[]}"},"s":{"dtype":"F32","shape":[],"data_offsets":[0,4]}}',
            f32_bytes([2.5]),
        ),
        (
            # Names are sorted by their bytes: "B" < "a" < "z" < "é" (0xC3 ...).
            {"z": ([1.0], [1]), "é": ([], [0]), "a": ([2.0, 3.0], [2, 1]), "B": ([4.0], [1])},
            "{" + META + r'"{\"B\":[1],\"a\":[2,1],\"z\":[1],\"é\":[0]}"},'
            '"B":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},'
            '"a":{"dtype":"F32","shape":[2,1],"data_offsets":[4,12]},'
            '"z":{"dtype":"F32","shape":[1],"data_offsets":[12,16]},'
            '"é":{"dtype":"F32","shape":[0],"data_offsets":[16,16]}}',
            f32_bytes([4.0, 2.0, 3.0, 1.0]),
        ),
        (
            # Quotes, backslashes and control characters are escaped, and
            # escaped once more inside the shapes text.
            {'q"b\\c\n\x01\x7f': ([1.0], [1])},
            "{" + META + r'"{\"q\\\"b\\\\c\\n\\u0001' + "\x7f" + r'\":[1]}"},'
            r'"q\"b\\c\n\u0001' + "\x7f" + '":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}}',
            f32_bytes([1.0]),
        ),
    ],
    ids=["empty", "scalar", "order", "escapes"],
)
def test_exact_bytes(tmp_path, state, header, data):
    tensors = {k: ozmir.Tensor(v, shape=s) for k, (v, s) in state.items()}
    path = str(tmp_path / "m.safetensors")
    ozmir.save(tensors, path)
    raw = open(path, "rb").read()
    text, h, rest = split(raw)
    assert text == header
    assert h % 8 == 0 and raw[8 + len(text.encode()) : 8 + h] == b" " * (h - len(text.encode()))
    assert rest == data
    # The header is JSON whose shapes text names every tensor.
    meta = json.loads(text)["__metadata__"]
    assert json.loads(meta["shapes"]) == {k: s for k, (_, s) in state.items()}
    back = ozmir.load(path)
    assert {k: (t.shape, t.to_list()) for k, t in back.items()} == {k: (s, v) for k, (v, s) in state.items()}


# ---------------------------------------------------------------- round trips


SPECIAL = np.array([0x7FC00001, 0xFFC12345, 0x7F800001, 0x80000000, 0x00000001, 0x7F7FFFFF, 0xFF800000],
                   dtype=np.uint32)


def test_round_trip_is_bit_exact(tmp_path):
    # Written by another tool so that signalling NaNs reach us untouched.
    src, a, b = (str(tmp_path / n) for n in ("src", "a", "b"))
    save_file({"w": SPECIAL.view(np.float32).reshape(7, 1), "e": np.zeros((2, 0), np.float32)}, src)
    state = ozmir.load(src)
    assert state["w"].shape == [7, 1] and state["e"].shape == [2, 0]
    ozmir.save(state, a)
    ozmir.save(ozmir.load(a), b)
    assert split(open(a, "rb").read())[2] == SPECIAL.tobytes()
    assert open(a, "rb").read() == open(b, "rb").read()


def test_sequential_state_round_trip(tmp_path):
    model = ozmir.Sequential(ozmir.Linear(3, 4), ozmir.ReLU(), ozmir.Linear(4, 2))
    path = str(tmp_path / "m.safetensors")
    ozmir.save(model.state_dict(), path)
    other = ozmir.Sequential(ozmir.Linear(3, 4), ozmir.ReLU(), ozmir.Linear(4, 2))
    other.load_state_dict(ozmir.load(path, device="cpu"))
    want = {k: v.to_list() for k, v in model.state_dict().items()}
    assert {k: v.to_list() for k, v in other.state_dict().items()} == want


@requires_gpu
@pytest.mark.parametrize("save_on, load_on, want", [("cuda", "cpu", "cpu"), ("cpu", "cuda:0", "vulkan:0"),
                                                    ("cuda", None, "cpu")])
def test_round_trip_across_devices(tmp_path, save_on, load_on, want):
    vals = list(SPECIAL[:1].view(np.float32).astype(float)) + [-0.0, 1.5, -2.25]
    path = str(tmp_path / "m.safetensors")
    ozmir.save({"x": ozmir.Tensor(vals, shape=[2, 2], device=save_on)}, path)
    t = ozmir.load(path, device=load_on)["x"]
    assert t.device == want and t.shape == [2, 2]
    assert list(bits(t)) == list(np.array(vals, np.float32).view(np.uint32))


# ---------------------------------------------------------------- other tools


def test_safetensors_package_reads_our_files(tmp_path):
    path = str(tmp_path / "m.safetensors")
    vals = np.arange(24, dtype=np.float32).reshape(2, 3, 4) / 7
    ozmir.save({"x": ozmir.Tensor(vals.ravel().tolist(), shape=[2, 3, 4]), "s": ozmir.Tensor([-1.0], shape=[])}, path)
    back = load_file(path)
    assert back["x"].dtype == np.float32 and np.array_equal(back["x"], vals)
    assert back["s"].shape == () and back["s"] == -1.0


INT_CASES = {
    np.int8: [-128, -1, 0, 127],
    np.uint8: [0, 1, 200, 255],
    np.int16: [-32768, -7, 32767, 12345],
    np.uint16: [0, 65535, 40000, 3],
    np.int32: [-(2**31), 2**31 - 1, 16777217, -16777219],
    np.uint32: [0, 2**32 - 1, 16777217, 2**31 + 129],
    np.int64: [-(2**63), 2**63 - 1, 2**53 + 1, -(2**40) - 3],
    np.uint64: [0, 2**64 - 1, 2**63 + 2**39 + 1, 2**24 + 1],
}


@pytest.mark.parametrize(
    "array",
    [np.array(v, dtype=t) for t, v in INT_CASES.items()]
    + [
        np.array([True, False, True]),
        np.array([0.1, -1e300, 1e-50, -0.0, np.nan, 3.4028235677973366e38, 1 + 2**-24], dtype=np.float64),
        np.array([1.5, 65504, -6e-8, 1e-5, -0.0, np.inf, np.nan], dtype=np.float16),
        np.array([1.5, -0.0, np.nan], dtype=np.float32).reshape(3, 1),
    ],
    ids=lambda a: str(a.dtype),
)
@pytest.mark.filterwarnings("ignore:overflow encountered")
def test_foreign_dtypes_convert_by_value(tmp_path, array):
    path = str(tmp_path / "m.safetensors")
    save_file({"t": array.reshape(1, -1), "u": array.ravel()[:0]}, path)
    out = ozmir.load(path)
    assert out["t"].shape == [1, array.size] and out["u"].shape == [0]
    assert list(bits(out["t"])) == list(array.astype(np.float32).ravel().view(np.uint32))


def test_f16_bit_patterns_convert_exactly(tmp_path):
    every = np.arange(65536, dtype=np.uint32).astype(np.uint16)
    path = str(tmp_path / "h.safetensors")
    save_file({"h": every.view(np.float16)}, path)
    # numpy widens half floats exactly, NaN payloads included.
    assert np.array_equal(bits(ozmir.load(path)["h"]), every.view(np.float16).astype(np.float32).view(np.uint32))


def f8_reference(dtype):
    """Decoded values of all 256 bytes of an 8-bit float kind."""
    b = np.arange(256, dtype=np.uint32)
    if dtype == "F8_E5M2":  # the top byte of an IEEE half
        return (b << 8).astype(np.uint16).view(np.float16).astype(np.float32)
    e, m = (b >> 3) & 0xF, (b & 7).astype(np.float64)
    mag = np.where(e == 0, m * 2.0**-9, (1 + m / 8) * 2.0 ** (e.astype(np.float64) - 7))
    mag = np.where((e == 15) & (m == 7), np.nan, mag)
    return np.copysign(mag, np.where(b & 0x80, -1.0, 1.0)).astype(np.float32)


@pytest.mark.parametrize(
    "dtype, size, decode",
    [
        ("BF16", 2, lambda raw: (np.frombuffer(raw, np.uint16).astype(np.uint32) << 16).view(np.float32)),
        ("F8_E5M2", 1, lambda raw: f8_reference("F8_E5M2")),
        ("F8_E4M3", 1, lambda raw: f8_reference("F8_E4M3")),
    ],
)
def test_types_numpy_lacks(tmp_path, dtype, size, decode):
    n = 256 if size == 1 else 4096
    raw = np.random.default_rng(0).integers(0, 256, n * size, dtype=np.uint8).tobytes() if size > 1 else bytes(range(256))
    path = str(tmp_path / "m.safetensors")
    write_raw(path, {"t": {"dtype": dtype, "shape": [n], "data_offsets": [0, n * size]}}, raw)
    got = np.array(ozmir.load(path)["t"].to_list(), np.float32)
    want = decode(raw)
    assert np.array_equal(got, want, equal_nan=True)
    assert np.array_equal(np.signbit(got), np.signbit(want))
    if size == 1:  # spot values that do not depend on the reference above
        assert got[0x7E if dtype == "F8_E4M3" else 0x7B] == (448.0 if dtype == "F8_E4M3" else 57344.0)


def test_f8_agrees_with_torch(tmp_path):
    torch = pytest.importorskip("torch")
    path = str(tmp_path / "m.safetensors")
    for dtype, tt in (("F8_E5M2", torch.float8_e5m2), ("F8_E4M3", torch.float8_e4m3fn)):
        write_raw(path, {"t": {"dtype": dtype, "shape": [256], "data_offsets": [0, 256]}}, bytes(range(256)))
        want = torch.arange(256, dtype=torch.uint8).view(tt).float().numpy()
        got = bits(ozmir.load(path)["t"])
        nan = np.isnan(want)  # NaNs may differ in their quiet bit, not in sign
        assert np.array_equal(np.isnan(got.view(np.float32)), nan)
        assert np.array_equal(got[~nan], want.view(np.uint32)[~nan])
        assert np.array_equal(got[nan] >> 31, want.view(np.uint32)[nan] >> 31)


# ---------------------------------------------------------------- what the reader accepts


def tensor(dtype="F32", shape=(1,), offsets=(0, 4)):
    return {"dtype": dtype, "shape": list(shape), "data_offsets": list(offsets)}


@pytest.mark.parametrize(
    "header, data, want",
    [
        # No metadata, whitespace between tokens, no padding, other metadata.
        (' \n{ "a" : {"shape": [ 1 ], "data_offsets":[0,4], "dtype":"F32"} }\t', f32_bytes([1.0]), {"a": [1.0]}),
        ('{"__metadata__":{"k":"v","x":""},"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}}',
         f32_bytes([2.0]), {"a": [2.0]}),
        # Escapes in names, including a surrogate pair and an escaped slash.
        ('{"\\u00e9\\/\\ud83d\\ude00":{"dtype":"F32","shape":[],"data_offsets":[0,4]}}', f32_bytes([3.0]),
         {"é/😀": [3.0]}),
        # Members listed out of offset order; empty tensors anywhere.
        ({"b": tensor(offsets=(4, 8)), "a": tensor(), "e": tensor(shape=(0, 5), offsets=(8, 8)),
          "f": tensor(shape=(0,), offsets=(0, 0))}, f32_bytes([1.0, 2.0]),
         {"a": [1.0], "b": [2.0], "e": [], "f": []}),
        ("{}", b"", {}),
    ],
    ids=["whitespace", "metadata", "escapes", "offset-order", "empty"],
)
def test_reader_accepts(tmp_path, header, data, want):
    path = str(tmp_path / "m.safetensors")
    write_raw(path, header, data, pad=False)
    assert {k: t.to_list() for k, t in ozmir.load(path).items()} == want


BAD_HEADERS = [
    ("[]", b"", "not-object"),
    ('{"a":1}', b"", "tensor-not-object"),
    ("{", b"", "truncated"),
    ('{"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}} x', f32_bytes([1]), "trailing"),
    ('{"a":' + json.dumps(tensor()) + ',"a":' + json.dumps(tensor()) + "}", f32_bytes([1]), "duplicate"),
    ('{"__metadata__":{"k":1}}', b"", "metadata-value"),
    ('{"__metadata__":[]}', b"", "metadata-type"),
    ('{"__metadata__":{},"__metadata__":{}}', b"", "metadata-twice"),
    (json.dumps({"a": tensor(dtype="F4")}), f32_bytes([1]), "dtype"),
    (json.dumps({"a": tensor(dtype=1)}), f32_bytes([1]), "dtype-type"),
    (json.dumps({"a": {"dtype": "F32", "shape": [1]}}), f32_bytes([1]), "missing-offsets"),
    (json.dumps({"a": dict(tensor(), extra=1)}), f32_bytes([1]), "extra-field"),
    (json.dumps({"a": tensor(shape=[-1])}), f32_bytes([1]), "negative"),
    ('{"a":{"dtype":"F32","shape":[1.0],"data_offsets":[0,4]}}', f32_bytes([1]), "float-dim"),
    (json.dumps({"a": tensor(shape=["1"])}), f32_bytes([1]), "string-dim"),
    ('{"a":{"dtype":"F32","shape":[01],"data_offsets":[0,4]}}', f32_bytes([1]), "leading-zero"),
    (json.dumps({"a": tensor(shape=[2**64])}), f32_bytes([1]), "dim-too-big"),
    (json.dumps({"a": tensor(shape=[2**32, 2**32, 0], offsets=(0, 0))}), b"", "numel-overflow"),
    (json.dumps({"a": tensor(dtype="F64", shape=[2**61], offsets=(0, 0))}), b"", "bytes-overflow"),
    (json.dumps({"a": tensor(shape=[1] * 2000)}), f32_bytes([1]), "rank"),
    (json.dumps({"a": tensor(offsets=(0, 4, 8))}), f32_bytes([1]), "three-offsets"),
    (json.dumps({"a": tensor(offsets=(4, 0))}), f32_bytes([1]), "reversed"),
    (json.dumps({"a": tensor(offsets=(4, 8))}), f32_bytes([1, 2]), "gap-at-start"),
    (json.dumps({"a": tensor(), "b": tensor(offsets=(8, 12))}), f32_bytes([1, 2, 3]), "gap"),
    (json.dumps({"a": tensor(shape=[2], offsets=(0, 8)), "b": tensor(offsets=(4, 8))}), f32_bytes([1, 2]), "overlap"),
    (json.dumps({"a": tensor(dtype="F64")}), f32_bytes([1]), "size-mismatch"),
    (json.dumps({"a": tensor()}), f32_bytes([1, 2]), "data-after"),
    (json.dumps({"a": tensor(shape=[2], offsets=(0, 8))}), f32_bytes([1]), "data-short"),
    (json.dumps({"a": tensor(shape=[2**40], offsets=(0, 2**42))}), f32_bytes([1]), "claims-huge"),
    (b'{"\xff":' + json.dumps(tensor()).encode() + b"}", f32_bytes([1]), "invalid-utf8"),
    (b'{"\xed\xa0\x80":' + json.dumps(tensor()).encode() + b"}", f32_bytes([1]), "encoded-surrogate"),
    ('{"\\ud800":' + json.dumps(tensor()) + "}", f32_bytes([1]), "lone-surrogate"),
    ('{"a\x01":' + json.dumps(tensor()) + "}", f32_bytes([1]), "control-char"),
    ("[" * 100000, b"", "deep"),
]


@pytest.mark.parametrize("header, data", [c[:2] for c in BAD_HEADERS], ids=[c[2] for c in BAD_HEADERS])
def test_reader_refuses(tmp_path, header, data):
    path = str(tmp_path / "m.safetensors")
    write_raw(path, header, data)
    with pytest.raises(ValueError) as e:
        ozmir.load(path)
    assert str(e.value).startswith(PARSE) and len(str(e.value)) > len(PARSE)


@pytest.mark.parametrize(
    "raw",
    [b"", b"12345", struct.pack("<Q", 100_000_001) + b"{}", struct.pack("<Q", 16) + b"{}      ",
     struct.pack("<Q", 2**64 - 1) + b"{}"],
    ids=["empty", "five-bytes", "header-limit", "header-beyond-file", "header-huge"],
)
def test_reader_refuses_framing(tmp_path, raw):
    path = tmp_path / "m.safetensors"
    path.write_bytes(raw)
    with pytest.raises(ValueError, match="^" + PARSE):
        ozmir.load(str(path))


@pytest.mark.parametrize(
    "make_path, message",
    [(lambda d: str(d / "missing"), "No such file or directory"), (lambda d: str(d), "Is a directory"),
     (lambda d: str(d) + "/a\0b", None)],
    ids=["missing", "directory", "nul"],
)
def test_load_io_errors(tmp_path, make_path, message):
    with pytest.raises(ValueError) as e:
        ozmir.load(make_path(tmp_path))
    assert str(e.value).startswith("IO error: Failed to read file: ")
    if message:
        assert str(e.value) == "IO error: Failed to read file: " + message


# ---------------------------------------------------------------- fuzzing


def valid_image():
    hdr = {"__metadata__": {"k": "v"}, "a": tensor(dtype="F16", shape=[2, 1], offsets=(0, 4)),
           "b": tensor(dtype="I64", shape=[1], offsets=(4, 12)), "c": tensor(offsets=(12, 16))}
    hb = json.dumps(hdr, separators=(",", ":")).encode()
    hb += b" " * (-len(hb) % 8)
    return struct.pack("<Q", len(hb)) + hb + bytes(range(16))


VALID = valid_image()


@pytest.fixture(scope="module")
def fuzz_path(tmp_path_factory):
    return str(tmp_path_factory.mktemp("fuzz") / "f.safetensors")


def load_survives(path, raw):
    with open(path, "wb") as f:
        f.write(raw)
    try:
        out = ozmir.load(path)
    except ValueError as e:
        assert str(e).startswith((PARSE, "IO error: ")), str(e)
    else:
        assert all(isinstance(k, str) and isinstance(v, ozmir.Tensor) for k, v in out.items())


mutation = st.tuples(st.sampled_from(["set", "insert", "delete", "truncate"]),
                     st.integers(0, len(VALID) - 1), st.integers(0, 255))


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(mutation, min_size=1, max_size=6))
def test_fuzz_mutated_files(fuzz_path, ops):
    raw = bytearray(VALID)
    for op, pos, byte in ops:
        pos = min(pos, max(len(raw) - 1, 0))
        if op == "set" and raw:
            raw[pos] = byte
        elif op == "insert":
            raw.insert(pos, byte)
        elif op == "delete" and raw:
            del raw[pos]
        elif op == "truncate":
            del raw[pos:]
    load_survives(fuzz_path, bytes(raw))


json_values = st.recursive(
    st.none() | st.booleans() | st.integers(-(2**65), 2**65) | st.floats() | st.text(max_size=8),
    lambda kids: st.lists(kids, max_size=4) | st.dictionaries(st.text(max_size=6), kids, max_size=4),
    max_leaves=12,
)
tensorish = st.fixed_dictionaries(
    {"dtype": st.sampled_from(["F32", "F16", "U8", "BOOL", "F64", "X"]) | json_values,
     "shape": st.lists(st.integers(-1, 5), max_size=3) | json_values,
     "data_offsets": st.lists(st.integers(-1, 40), min_size=2, max_size=2) | json_values})


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.dictionaries(st.text(max_size=6), tensorish | json_values, max_size=4) | json_values,
       st.binary(max_size=48), st.booleans())
def test_fuzz_headers_and_random_bytes(fuzz_path, header, data, framed):
    if framed:
        hb = json.dumps(header, allow_nan=True).encode("utf-8", "surrogatepass")
        load_survives(fuzz_path, struct.pack("<Q", len(hb)) + hb + data)
    else:
        load_survives(fuzz_path, data)


# ---------------------------------------------------------------- failed saves


def run_child(code, drop_dac=False):
    """Runs `code` in a fresh interpreter that imports this ozmir build."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(ozmir.__file__))
    cmd = [sys.executable, "-c", "import ozmir\n" + code]
    if drop_dac:  # root ignores directory permissions unless these capabilities go
        cmd = ["setpriv", "--bounding-set=-dac_override,-dac_read_search",
               "--inh-caps=-dac_override,-dac_read_search"] + cmd
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=120)


SAVE_BIG = """
try:
    ozmir.save({'w': ozmir.Tensor.zeros([4096])}, PATH)
except ValueError as e:
    print(e)
"""


def old_file(directory):
    path = os.path.join(directory, "model.safetensors")
    ozmir.save({"old": ozmir.Tensor([1.0, 2.0])}, path)
    return path, open(path, "rb").read()


def test_save_over_file_size_limit_keeps_old_file(tmp_path):
    path, before = old_file(str(tmp_path))
    code = ("import resource, signal\nsignal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
            "resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))\n" + SAVE_BIG.replace("PATH", repr(path)))
    r = run_child(code)
    assert r.stdout.strip() == "IO error: Failed to write file: File too large", r.stderr
    assert open(path, "rb").read() == before
    assert os.listdir(tmp_path) == ["model.safetensors"]


@pytest.mark.parametrize("read_only", ["directory", "file"])
def test_save_without_write_permission_keeps_old_file(read_only):
    root = os.geteuid() == 0
    if root and not shutil.which("setpriv"):
        pytest.skip("needs setpriv to drop root's permission override")
    top = tempfile.mkdtemp(prefix="ozmir-ro-")
    try:
        os.chmod(top, 0o755)
        path, before = old_file(top)
        os.chmod(top if read_only == "directory" else path, 0o555 if read_only == "directory" else 0o444)
        r = run_child(SAVE_BIG.replace("PATH", repr(path)), drop_dac=root)
        assert r.stdout.strip() == "IO error: Failed to write file: Permission denied", r.stderr
        assert open(path, "rb").read() == before
        assert os.listdir(top) == ["model.safetensors"]
    finally:
        os.chmod(top, 0o755)
        shutil.rmtree(top)


@pytest.mark.parametrize(
    "state, target, message",
    [
        ({"__metadata__": [1.0]}, "file", "Serialization error: Failed to serialize: "),
        ({"a": [1.0]}, "dir", "IO error: Failed to write file: Is a directory"),
        ({"a": [1.0]}, "nodir", "IO error: Failed to write file: No such file or directory"),
    ],
)
def test_save_errors(tmp_path, state, target, message):
    path, before = old_file(str(tmp_path))
    dest = {"file": path, "dir": str(tmp_path), "nodir": str(tmp_path / "no" / "m.safetensors")}[target]
    with pytest.raises(ValueError) as e:
        ozmir.save({k: ozmir.Tensor(v) for k, v in state.items()}, dest)
    assert str(e.value).startswith(message)
    assert open(path, "rb").read() == before
    assert os.listdir(tmp_path) == ["model.safetensors"]


def test_save_replaces_through_a_link_and_keeps_permissions(tmp_path):
    path, _ = old_file(str(tmp_path))
    os.chmod(path, 0o640)
    link = tmp_path / "link.safetensors"
    link.symlink_to("model.safetensors")
    ozmir.save({"new": ozmir.Tensor([3.0])}, str(link))
    assert link.is_symlink() and list(load_file(path)) == ["new"]
    assert os.stat(path).st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == ["link.safetensors", "model.safetensors"]


@pytest.mark.parametrize(
    "link_at, points_to, target",
    [
        ("latest.st", "runs/model.st", "runs/model.st"),
        ("sub/latest.st", "../runs/model.st", "runs/model.st"),  # relative to the link's own directory
        ("latest.st", "{root}/runs/model.st", "runs/model.st"),
        ("latest.st", "mid.st", "runs/model.st"),  # a chain: mid.st -> runs/model.st
    ],
    ids=["relative", "relative-from-subdir", "absolute", "chain"],
)
def test_save_through_a_dangling_link_creates_its_target(tmp_path, link_at, points_to, target):
    (tmp_path / "runs").mkdir()
    (tmp_path / "sub").mkdir()
    (tmp_path / "mid.st").symlink_to("runs/model.st")
    link = tmp_path / link_at
    link.symlink_to(points_to.format(root=tmp_path))
    ozmir.save({"w": ozmir.Tensor([1.0, 2.0])}, str(link))
    assert link.is_symlink() and os.readlink(link) == points_to.format(root=tmp_path)
    assert (tmp_path / target).is_file() and not (tmp_path / target).is_symlink()
    assert list(load_file(str(tmp_path / target))) == ["w"]
    assert os.listdir(tmp_path / "runs") == ["model.st"]
    assert ozmir.load(str(link))["w"].to_list() == [1.0, 2.0]


@pytest.mark.parametrize(
    "links, message",
    [({"a.st": "b.st", "b.st": "a.st"}, "Too many levels of symbolic links"),
     ({"a.st": "a.st"}, "Too many levels of symbolic links"),
     ({"a.st": "missing/model.st"}, "No such file or directory")],
    ids=["loop", "self", "missing-directory"],
)
def test_save_through_a_broken_link_fails_and_keeps_it(tmp_path, links, message):
    for name, to in links.items():
        (tmp_path / name).symlink_to(to)
    with pytest.raises(ValueError, match="^IO error: Failed to write file: " + message + "$"):
        ozmir.save({"w": ozmir.Tensor([1.0])}, str(tmp_path / "a.st"))
    assert sorted(os.listdir(tmp_path)) == sorted(links)
    assert all((tmp_path / name).is_symlink() for name in links)


STALLED_LOAD = """
try:
    ozmir.load(PATH)
    print("returned")
except KeyboardInterrupt:
    print("interrupted")
"""


def test_ctrl_c_stops_a_load_from_a_stalled_pipe(tmp_path):
    """The writer sends a header length, then nothing: the reader blocks in
    read(). SIGINT must raise KeyboardInterrupt there, not be retried away."""
    import signal
    import time

    fifo = str(tmp_path / "pipe")
    os.mkfifo(fifo)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(ozmir.__file__))
    child = subprocess.Popen([sys.executable, "-c", "import ozmir\n" + STALLED_LOAD.replace("PATH", repr(fifo))],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        with open(fifo, "wb", buffering=0) as writer:  # returns once the child has opened the pipe
            writer.write(struct.pack("<Q", 64))
            give_up = time.monotonic() + 60
            while child.poll() is None and time.monotonic() < give_up:
                child.send_signal(signal.SIGINT)
                time.sleep(0.05)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert out.strip() == "interrupted", (out, err)
