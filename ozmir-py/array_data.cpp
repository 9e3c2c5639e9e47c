// Array-like data in: the buffer protocol and __array_interface__.
//
// The element type is read from the buffer format ("f", "<d", "?", ...) or
// the interface's typestr ("<f4", "|b1", ...); the layout from the shape and
// byte strides, so C-ordered, F-ordered and strided views are all read in
// place. Every element is converted by value to f32 in one pass straight
// into the destination: no Python object per element.
#include <bit>
#include <cstring>

#include "ozmir-py/py.h"

namespace ozmir::py {

namespace {

using Kind = ArrayData::Kind;

// ---------------------------------------------------------------- element conversion

// IEEE half -> single: exact for every value, NaN payloads kept.
float half_to_float(std::uint16_t h) {
  // The sign bit moves from bit 15 to bit 31.
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1Fu;
  const std::uint32_t mant = h & 0x3FFu;
  // Exponent 31 is infinity or NaN: the float exponent is all ones and the 10 mantissa bits move
  // up 13 places, so NaN payloads survive.
  if (exp == 0x1F) return std::bit_cast<float>(sign | 0x7F800000u | (mant << 13));
  if (exp == 0) {
    // Exponent 0: the value is mant · 2^-24, so mant 1 gives 2^-24, the smallest half subnormal,
    // and mant 0 gives zero with its sign kept.
    const float mag = static_cast<float>(mant) * 0x1p-24f;  // zero or subnormal, exact
    return std::bit_cast<float>(sign | std::bit_cast<std::uint32_t>(mag));
  }
  // Normal numbers rebias the exponent from 15 to 127 by adding 112: half 1.0 (exponent 15,
  // mantissa 0) becomes exponent 127, float 1.0.
  return std::bit_cast<float>(sign | ((exp + 112) << 23) | (mant << 13));
}

// Reads through memcpy, so src needs no alignment.
template <class U>
U load(const char* p, bool swap) {
  U v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (sizeof(U) > 1) {
    // The value is swapped as 64 bits and shifted back down. A 16-bit 0x1234 becomes
    // 0x3412000000000000 and, after a shift of 48, 0x3412.
    if (swap) v = __builtin_bswap64(static_cast<std::uint64_t>(v)) >> (64 - 8 * sizeof(U));
  }
  return v;
}

// One run of n elements `stride` bytes apart, as raw type R read then
// converted with `conv`. Contig lets the compiler vectorise the common case.
template <class R, bool Swap, class Conv>
void run(const char* src, Py_ssize_t stride, std::size_t n, float* out, Conv conv) {
  // A stride equal to the element size is the packed case, written with a constant step.
  if (stride == static_cast<Py_ssize_t>(sizeof(R))) {
    for (std::size_t i = 0; i < n; ++i) out[i] = conv(load<R>(src + i * sizeof(R), Swap));
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = conv(load<R>(src + static_cast<Py_ssize_t>(i) * stride, Swap));
  }
}

template <bool Swap>
void convert_run(Kind kind, std::size_t size, const char* src, Py_ssize_t stride, std::size_t n, float* out) {
  switch (kind) {
    case Kind::Bool:
      // Any nonzero byte counts as true, giving 1.0.
      return run<std::uint8_t, false>(src, stride, n, out, [](std::uint8_t v) { return v ? 1.0f : 0.0f; });
    case Kind::Signed:
      switch (size) {
        // A single byte never needs swapping; it is read unsigned and reinterpreted as int8, so
        // 0xFF gives -1.0.
        case 1: return run<std::uint8_t, false>(src, stride, n, out, [](std::uint8_t v) { return static_cast<float>(static_cast<std::int8_t>(v)); });
        case 2: return run<std::uint16_t, Swap>(src, stride, n, out, [](std::uint16_t v) { return static_cast<float>(static_cast<std::int16_t>(v)); });
        case 4: return run<std::uint32_t, Swap>(src, stride, n, out, [](std::uint32_t v) { return static_cast<float>(static_cast<std::int32_t>(v)); });
        // Sizes other than 1, 2 and 4 reach here only as 8, since both element parsers refuse
        // other integer sizes.
        default: return run<std::uint64_t, Swap>(src, stride, n, out, [](std::uint64_t v) { return static_cast<float>(static_cast<std::int64_t>(v)); });
      }
    case Kind::Unsigned:
      switch (size) {
        case 1: return run<std::uint8_t, false>(src, stride, n, out, [](std::uint8_t v) { return static_cast<float>(v); });
        case 2: return run<std::uint16_t, Swap>(src, stride, n, out, [](std::uint16_t v) { return static_cast<float>(v); });
        case 4: return run<std::uint32_t, Swap>(src, stride, n, out, [](std::uint32_t v) { return static_cast<float>(v); });
        default: return run<std::uint64_t, Swap>(src, stride, n, out, [](std::uint64_t v) { return static_cast<float>(v); });
      }
    case Kind::Float:
      switch (size) {
        case 2: return run<std::uint16_t, Swap>(src, stride, n, out, half_to_float);
        case 4:
          // Native packed f32 is copied as raw bytes with no conversion.
          if (!Swap && stride == 4) {
            std::memcpy(out, src, n * 4);  // bit for bit, signalling NaNs included
            return;
          }
          return run<std::uint32_t, Swap>(src, stride, n, out, [](std::uint32_t v) { return std::bit_cast<float>(v); });
        // Doubles are rounded to f32 by the cast.
        default: return run<std::uint64_t, Swap>(src, stride, n, out, [](std::uint64_t v) { return static_cast<float>(std::bit_cast<double>(v)); });
      }
    case Kind::LongDouble:
      // Long doubles are only accepted unswapped, by both element_of_format and
      // element_of_typestr, so Swap is not consulted here.
      for (std::size_t i = 0; i < n; ++i) {
        long double v;
        std::memcpy(&v, src + static_cast<Py_ssize_t>(i) * stride, sizeof v);
        out[i] = static_cast<float>(v);
      }
      return;
  }
}

// ---------------------------------------------------------------- element types

struct ElementType {
  // The defaults describe native f32.
  Kind kind = Kind::Float;
  std::size_t size = 4;
  bool swap = false;
};

// "argument 'data': complex elements cannot be converted to f32" and friends.
bool refuse(const char* arg, const char* what) {
  // Sets a TypeError, lets arg_error prefix the argument name, and returns false for the caller to
  // pass up.
  PyErr_Format(PyExc_TypeError, "%s elements cannot be converted to f32", what);
  return arg_error(arg);
}

bool refuse_format(const char* arg, const char* origin, const char* text) {
  PyErr_Format(PyExc_TypeError, "elements of %s '%s' cannot be converted to f32", origin, text);
  return arg_error(arg);
}

// A struct-module format of one element: an optional byte-order character,
// then one type character. `itemsize` is the exporter's own element size.
bool element_of_format(const char* fmt, std::size_t itemsize, const char* arg, ElementType& out) {
  // A null format is read as "B", unsigned bytes, as the buffer protocol defines it.
  const char* f = fmt ? fmt : "B";
  bool swap = false;
  bool native = true;
  // '@' is native; '=' and '<' are standard-size and never swap; '>' and '!' swap.
  if (*f == '@') ++f;
  else if (*f == '=' || *f == '<') native = false, ++f;
  else if (*f == '>' || *f == '!') native = false, swap = true, ++f;
  // Complex and object are tested before the length check, so "Zf" still gets the complex message.
  if (f[0] == 'Z') return refuse(arg, "complex");
  if (f[0] == 'O') return refuse(arg, "object");
  // Exactly one type character must remain: repeat counts such as "2f" and multi-field formats
  // such as "ff" are refused.
  if (f[0] == '\0' || f[1] != '\0') return refuse_format(arg, "buffer format", fmt);
  Kind kind;
  switch (f[0]) {
    case '?': kind = Kind::Bool; break;
    case 'b': case 'h': case 'i': case 'l': case 'q': case 'n': kind = Kind::Signed; break;
    case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N': kind = Kind::Unsigned; break;
    case 'e': case 'f': case 'd': kind = Kind::Float; break;
    case 'g': kind = Kind::LongDouble; break;
    default: return refuse_format(arg, "buffer format", fmt);
  }
  // The size comes from the exporter's itemsize, not the letter, so an 'l' of 8 bytes is read as 8
  // bytes.
  const bool int_size = itemsize == 1 || itemsize == 2 || itemsize == 4 || itemsize == 8;
  // bool must be one byte; floats 2, 4 or 8; long double only in native mode at this build's
  // sizeof(long double).
  const bool ok = kind == Kind::Bool       ? itemsize == 1
                  : kind == Kind::Float    ? (itemsize == 2 || itemsize == 4 || itemsize == 8)
                  : kind == Kind::LongDouble ? (native && itemsize == sizeof(long double))
                                             : int_size;
  if (!ok) return refuse_format(arg, "buffer format", fmt);
  out = {kind, itemsize, swap};
  return true;
}

// An __array_interface__ typestr: byte order, kind letter, size in bytes.
bool element_of_typestr(const std::string& ts, const char* arg, ElementType& out) {
  // The shortest valid typestr is three characters, such as "|b1".
  if (ts.size() < 3) return refuse_format(arg, "typestr", ts.c_str());
  const char order = ts[0];
  const char letter = ts[1];
  if (letter == 'c') return refuse(arg, "complex");
  if (letter == 'O') return refuse(arg, "object");
  std::size_t size = 0;
  for (std::size_t i = 2; i < ts.size(); ++i) {
    // Digits only; once size passes 1000 the next digit is refused, so a long digit string cannot
    // overflow size.
    if (ts[i] < '0' || ts[i] > '9' || size > 1000) return refuse_format(arg, "typestr", ts.c_str());
    size = size * 10 + static_cast<std::size_t>(ts[i] - '0');
  }
  // Order is validated after the size so every malformed typestr gets the same message.
  if (order != '<' && order != '>' && order != '|' && order != '=') return refuse_format(arg, "typestr", ts.c_str());
  // Only '>' with more than one byte swaps, so "|b1" and ">i1" are read as they are.
  const bool swap = order == '>' && size > 1;
  Kind kind;
  bool ok;
  switch (letter) {
    case 'b': kind = Kind::Bool; ok = size == 1; break;
    case 'i': kind = Kind::Signed; ok = size == 1 || size == 2 || size == 4 || size == 8; break;
    case 'u': kind = Kind::Unsigned; ok = size == 1 || size == 2 || size == 4 || size == 8; break;
    case 'f':
      kind = Kind::Float;
      ok = size == 2 || size == 4 || size == 8;
      // An unswapped 'f' whose size equals sizeof(long double) is read as long double; this is how
      // a size such as 16, refused above, can be accepted.
      if (!swap && size == sizeof(long double)) kind = Kind::LongDouble, ok = true;
      break;
    // kind is set here only so it is initialised; ok stays false and the typestr is refused.
    default: ok = false; kind = Kind::Float;
  }
  if (!ok) return refuse_format(arg, "typestr", ts.c_str());
  out = {kind, size, swap};
  return true;
}

// Element count of `dims`, as the creators check it (the byte size must fit too).
bool count_elements(const Shape& shape, std::size_t& n) {
  // A shape whose count or byte size overflows becomes a ValueError through raise.
  auto r = checked_numel(shape);
  if (!r) {
    raise(r.error());
    return false;
  }
  n = *r;
  return true;
}

// A tuple of non-negative / signed ints from the interface dict.
template <class T>
bool int_tuple(PyObject* o, const char* arg, const char* what, std::vector<T>& out) {
  // PyTuple_Check also lets tuple subclasses through.
  if (!PyTuple_Check(o)) {
    PyErr_Format(PyExc_TypeError, "__array_interface__ %s must be a tuple", what);
    return arg_error(arg);
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) {
    PyObject* item = PyTuple_GET_ITEM(o, i);
    if constexpr (std::is_signed_v<T>) {
      // -1 with an error set is a failed conversion, not a real -1.
      long long v = PyLong_AsLongLong(item);
      if (v == -1 && PyErr_Occurred()) return arg_error(arg);
      out.push_back(static_cast<T>(v));
    } else {
      // A negative shape or stride entry sets OverflowError; arg_error only rewrites TypeError, so
      // it propagates unchanged.
      unsigned long long v = PyLong_AsUnsignedLongLong(item);
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return arg_error(arg);
      out.push_back(static_cast<T>(v));
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- ArrayData

ArrayData::~ArrayData() {
  // The view is released only if GetBuffer succeeded, which has_view_ records.
  if (has_view_) PyBuffer_Release(&view_);
}

// Walks dimensions outer to inner. The last dimension is one strided run, and out advances by its
// length so rows land in C order. An F-ordered [2, 3] f32 with strides [4, 8] gives two runs of
// three, stride 8, starting 4 bytes apart.
void ArrayData::copy_rows(std::size_t dim, const char* src, float*& out) const {
  const std::size_t n = static_cast<std::size_t>(shape_[dim]);
  if (dim + 1 == shape_.ndim()) {
    if (swap_) convert_run<true>(kind_, itemsize_, src, strides_[dim], n, out);
    else convert_run<false>(kind_, itemsize_, src, strides_[dim], n, out);
    out += n;
    return;
  }
  for (std::size_t i = 0; i < n; ++i) copy_rows(dim + 1, src + static_cast<Py_ssize_t>(i) * strides_[dim], out);
}

void ArrayData::copy_to(float* out) const {
  // An empty array writes nothing and never touches base_, which may be null then.
  if (numel_ == 0) return;
  // Rank 0, or C-contiguous of any rank: one run over everything.
  bool contiguous = true;
  // Going from the last dimension, each stride must equal the bytes of everything inside it. A [2,
  // 3] f32 expects [12, 4]. Size-1 dimensions may have any stride.
  Py_ssize_t expect = static_cast<Py_ssize_t>(itemsize_);
  for (std::size_t d = shape_.ndim(); d-- > 0;) {
    if (shape_[d] != 1 && strides_[d] != expect) contiguous = false;
    expect *= static_cast<Py_ssize_t>(shape_[d]);
  }
  if (contiguous) {
    const Py_ssize_t step = static_cast<Py_ssize_t>(itemsize_);
    // The runtime swap flag picks the template instance, so the per-element loop carries no branch
    // on it.
    if (swap_) convert_run<true>(kind_, itemsize_, base_, step, numel_, out);
    else convert_run<false>(kind_, itemsize_, base_, step, numel_, out);
    return;
  }
  float* p = out;
  copy_rows(0, base_, p);
}

// ---------------------------------------------------------------- detection

int to_array_data(PyObject* o, const char* arg, ArrayData& out) {
  // Returning 0 means "not array data"; the caller then tries its sequence conversion.
  if (PyUnicode_Check(o)) return 0;  // a str is refused by the sequence conversion, with its own message
  if (PyObject_CheckBuffer(o)) {
    // PyBUF_RECORDS_RO asks for shape, strides and format on a read-only view.
    if (PyObject_GetBuffer(o, &out.view_, PyBUF_RECORDS_RO) == 0) {
      // Set at once so the destructor releases the view even when a later check fails.
      out.has_view_ = true;
      const Py_buffer& v = out.view_;
      ElementType et;
      if (v.itemsize <= 0 || !element_of_format(v.format, static_cast<std::size_t>(v.itemsize), arg, et)) {
        // An itemsize of 0 or less sets no error of its own, so the format message is raised here.
        if (!PyErr_Occurred()) refuse_format(arg, "buffer format", v.format ? v.format : "");
        return -1;
      }
      out.kind_ = et.kind;
      out.itemsize_ = et.size;
      out.swap_ = et.swap;
      for (int d = 0; d < v.ndim; ++d) {
        out.shape_.push_back(static_cast<std::uint64_t>(v.shape[d]));
        out.strides_.push_back(v.strides[d]);
      }
      out.base_ = static_cast<const char*>(v.buf);
      // 1 means the data is ready to copy; -1 means a Python error is set.
      return count_elements(out.shape_, out.numel_) ? 1 : -1;
    }
    // An exporter that cannot describe itself this way (NumPy refuses
    // datetimes, for one) may still carry an __array_interface__ below.
    if (!PyErr_ExceptionMatches(PyExc_BufferError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
        !PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_NotImplementedError))
      return -1;
    // The buffer error is held aside so the attribute probe can run with no error pending.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref t(type), val(value), b(tb);
    int has = PyObject_HasAttrString(o, "__array_interface__");  // no exception escapes it
    if (!has) {
      PyErr_Restore(t.release(), val.release(), b.release());
      // Without an interface, the original buffer error comes back, prefixed with the argument
      // name if it is a TypeError.
      return (arg_error(arg), -1);
    }
  }

  // The name is interned once; if that fails it stays null and every call returns -1.
  static PyObject* const name = PyUnicode_InternFromString("__array_interface__");
  if (!name) return -1;
  Ref iface(PyObject_GetAttr(o, name));
  if (!iface) {
    // Only a missing attribute means "not array data"; any other error from the getter propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  if (!PyDict_Check(iface.get())) {
    PyErr_SetString(PyExc_TypeError, "__array_interface__ must be a dict");
    return (arg_error(arg), -1);
  }
  PyObject* d = iface.get();
  // These are borrowed from the dict, which iface keeps alive for the rest of the call.
  PyObject* shape = PyDict_GetItemString(d, "shape");
  PyObject* typestr = PyDict_GetItemString(d, "typestr");
  PyObject* data = PyDict_GetItemString(d, "data");
  PyObject* strides = PyDict_GetItemString(d, "strides");
  PyObject* mask = PyDict_GetItemString(d, "mask");
  PyObject* offset = PyDict_GetItemString(d, "offset");
  if (!shape || !typestr) {
    PyErr_SetString(PyExc_TypeError, "__array_interface__ needs 'shape' and 'typestr'");
    return (arg_error(arg), -1);
  }
  // A mask of None is allowed; any other mask is refused.
  if (mask && mask != Py_None) {
    PyErr_SetString(PyExc_TypeError, "masked arrays cannot be converted to f32");
    return (arg_error(arg), -1);
  }
  std::string ts;
  if (!to_str(typestr, arg, ts)) return -1;
  ElementType et;
  if (!element_of_typestr(ts, arg, et)) return -1;
  std::vector<std::uint64_t> dims;
  if (!int_tuple(shape, arg, "shape", dims)) return -1;
  // The element count is checked before strides, so an oversized shape is reported first.
  out.shape_ = Shape(dims);
  if (!count_elements(out.shape_, out.numel_)) return -1;
  out.kind_ = et.kind;
  out.itemsize_ = et.size;
  out.swap_ = et.swap;

  // Byte strides: given, or those of a C-ordered array.
  if (strides && strides != Py_None) {
    if (!int_tuple(strides, arg, "strides", out.strides_)) return -1;
    // There must be exactly one stride per dimension.
    if (out.strides_.size() != dims.size()) {
      PyErr_SetString(PyExc_TypeError, "__array_interface__ strides do not match its shape");
      return (arg_error(arg), -1);
    }
  } else {
    // Computed from the last dimension outward: [2, 3] f32 gets [12, 4].
    out.strides_.assign(dims.size(), 0);
    Py_ssize_t s = static_cast<Py_ssize_t>(et.size);
    for (std::size_t k = dims.size(); k-- > 0;) {
      out.strides_[k] = s;
      s *= static_cast<Py_ssize_t>(dims[k]);
    }
  }

  // The memory: an address (the object keeps it alive), or an object with a buffer.
  if (data && PyTuple_Check(data) && PyTuple_GET_SIZE(data) == 2) {
    // The first tuple item is the address; a zero address is allowed only when the array is empty.
    void* p = PyLong_AsVoidPtr(PyTuple_GET_ITEM(data, 0));
    if (!p && PyErr_Occurred()) return (arg_error(arg), -1);
    if (!p && out.numel_) {
      PyErr_SetString(PyExc_TypeError, "__array_interface__ has no data address");
      return (arg_error(arg), -1);
    }
    out.base_ = static_cast<const char*>(p);
    // The address belongs to the object, so keep_ holds a reference to it for as long as the data
    // is read.
    out.keep_ = Ref::borrow(o);
    return 1;
  }
  // With no data entry, or None, the object's own buffer is used; any other data object must
  // export a buffer.
  PyObject* holder = (data && data != Py_None) ? data : o;
  // A simple buffer is contiguous bytes, and its len is the whole range that bounds the check
  // below.
  if (PyObject_GetBuffer(holder, &out.view_, PyBUF_SIMPLE) != 0) return (arg_error(arg), -1);
  out.has_view_ = true;
  Py_ssize_t off = 0;
  if (offset && offset != Py_None) {
    off = PyLong_AsSsize_t(offset);
    if (off == -1 && PyErr_Occurred()) return (arg_error(arg), -1);
  }
  // Every element must lie inside the buffer.
  Py_ssize_t lo = off, hi = off;
  bool overflow = false;
  // lo and hi bound the bytes reached: hi starts one element past the offset, and each dimension
  // adds (dim - 1) · stride to hi if positive, to lo if negative. For offset 0, [2, 3], strides
  // [12, 4], size 4: hi = 4 + 12 + 8 = 24, lo = 0, so 24 bytes are needed.
  if (out.numel_) {
    overflow |= __builtin_add_overflow(hi, static_cast<Py_ssize_t>(et.size), &hi);
    for (std::size_t k = 0; k < dims.size(); ++k) {
      Py_ssize_t span;
      // numel is nonzero here, so every dims[k] is at least 1 and dims[k] - 1 cannot wrap.
      overflow |= __builtin_mul_overflow(static_cast<Py_ssize_t>(dims[k] - 1), out.strides_[k], &span);
      overflow |= span < 0 ? __builtin_add_overflow(lo, span, &lo) : __builtin_add_overflow(hi, span, &hi);
    }
  }
  // lo < 0 catches negative strides reaching before the buffer start; any overflow refuses
  // outright.
  if (overflow || lo < 0 || hi > out.view_.len) {
    PyErr_SetString(PyExc_TypeError, "__array_interface__ reaches outside its data buffer");
    return (arg_error(arg), -1);
  }
  // The element at index zero sits offset bytes into the buffer.
  out.base_ = static_cast<const char*>(out.view_.buf) + off;
  return 1;
}

}  // namespace ozmir::py
