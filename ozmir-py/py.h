// The binding's shared layer: reference ownership, exception mapping, argument
// matching and conversion. Every entry point of the module goes through it, so
// the messages users see ("argument 'x': ...") are produced in one place.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "ozmir-core/serialization.h"
#include "ozmir-core/tensor.h"

namespace ozmir::py {

// ---------------------------------------------------------------- references

// Owns one strong reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* p) : p_(p) {}  // steals
  static Ref borrow(PyObject* p) { Py_XINCREF(p); return Ref(p); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept { std::swap(p_, o.p_); return *this; }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() { PyObject* p = p_; p_ = nullptr; return p; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------- Tensor objects

struct PyTensor {
  PyObject_HEAD
  Tensor value;
};
extern PyTypeObject* g_tensor_type;

inline bool is_tensor(PyObject* o) { return PyObject_TypeCheck(o, g_tensor_type); }
inline const Tensor& tensor_of(PyObject* o) { return reinterpret_cast<PyTensor*>(o)->value; }
// New Tensor object holding `t` (new reference), or nullptr with an exception set.
PyObject* wrap_tensor(Tensor t);

// ---------------------------------------------------------------- errors

// ValueError with the error's text. Returns nullptr for `return raise(e);`.
PyObject* raise(const TensorError& e);
// Internal failures: an exception class derived from BaseException.
PyObject* raise_internal(const std::string& message);
PyObject* internal_error_type();

// Result<Tensor> -> new Tensor object or raised ValueError.
inline PyObject* wrap_result(Result<Tensor>&& r) {
  if (!r) return raise(r.error());
  return wrap_tensor(std::move(*r));
}

// Wraps an entry point body: allocation failure becomes MemoryError, any other
// stray C++ exception an internal failure; nothing unwinds into the interpreter.
#define OZ_PY_GUARD_BEGIN try {
#define OZ_PY_GUARD_END(failret)                                  \
  }                                                               \
  catch (const std::bad_alloc&) {                                 \
    PyErr_NoMemory();                                             \
    return failret;                                               \
  }                                                               \
  catch (const std::exception& ex) {                              \
    ::ozmir::py::raise_internal(ex.what());                       \
    return failret;                                               \
  }                                                               \
  catch (...) {                                                   \
    ::ozmir::py::raise_internal("unknown native failure");        \
    return failret;                                               \
  }

// ---------------------------------------------------------------- argument matching

// Matches positional and keyword arguments of a vectorcall to `names`.
// `out` receives borrowed references (nullptr for omitted optional arguments).
// Raises TypeError with Python's usual wording and returns false on misuse.
bool parse_args(const char* fname, std::initializer_list<const char*> names, std::size_t nrequired,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// For calls that take positional arguments only (*args): refuses keywords with
// "<fname>() takes no keyword arguments".
bool no_keywords(const char* fname, PyObject* kwnames);

// ---------------------------------------------------------------- conversions
// Each returns false with a Python exception set. TypeErrors are prefixed with
// "argument '<arg>': "; other kinds (OverflowError, ValueError) pass unchanged.

bool to_f32_list(PyObject* o, const char* arg, std::vector<float>& out);
bool to_shape(PyObject* o, const char* arg, Shape& out);
bool to_i64_list(PyObject* o, const char* arg, std::vector<std::int64_t>& out);
bool to_u64(PyObject* o, const char* arg, std::uint64_t& out);
bool to_i64(PyObject* o, const char* arg, std::int64_t& out);
bool to_f32(PyObject* o, const char* arg, float& out);
bool to_bool(PyObject* o, const char* arg, bool& out);
bool to_str(PyObject* o, const char* arg, std::string& out);
// None (or omitted) -> nullopt; str -> its text; anything else TypeError.
bool to_device_text(PyObject* o, const char* arg, std::optional<std::string>& out);
// parse_device; a failure raises ValueError with its message.
bool resolve_device(const std::optional<std::string>& text, Device& out);
// Borrowed native tensor, or nullptr with TypeError "'int' object cannot be converted to 'Tensor'".
const Tensor* to_tensor(PyObject* o, const char* arg);
// Any sequence except str of Tensor objects, as clones.
bool to_tensor_list(PyObject* o, const char* arg, std::vector<Tensor>& out);

// Prefixes a pending TypeError with "argument '<arg>': ". Returns false.
bool arg_error(const char* arg);
// Sets TypeError "'<type>' object cannot be converted to '<target>'".
void set_conversion_error(PyObject* o, const char* target);

// A dict from str to Tensor, as a native state dictionary of clones.
bool to_state_dict(PyObject* o, const char* arg, StateDict& out);

// A filesystem path: a str, or an os.PathLike whose __fspath__ gives str or
// bytes. Anything else gets the str conversion error.
bool to_path(PyObject* o, const char* arg, std::string& out);

// ---------------------------------------------------------------- array-like data

// Numeric elements reached through the buffer protocol or
// __array_interface__ (NumPy arrays of any rank and layout, array.array,
// memoryview, bytes), read in place: nothing is copied until copy_to.
class ArrayData {
 public:
  enum class Kind { Bool, Signed, Unsigned, Float, LongDouble };

  ArrayData() = default;
  ArrayData(const ArrayData&) = delete;
  ArrayData& operator=(const ArrayData&) = delete;
  ~ArrayData();

  // The object's own shape, and its element count (already overflow-checked).
  const Shape& shape() const { return shape_; }
  std::size_t numel() const { return numel_; }
  // Converts every element by value to f32, in row-major order, into
  // out[0 .. numel()). One pass; no Python object is made.
  void copy_to(float* out) const;

 private:
  friend int to_array_data(PyObject* o, const char* arg, ArrayData& out);
  void copy_rows(std::size_t dim, const char* src, float*& out) const;

  Shape shape_;
  std::size_t numel_ = 0;
  std::vector<Py_ssize_t> strides_;  // bytes
  const char* base_ = nullptr;       // element (0, ..., 0)
  Kind kind_ = Kind::Float;
  std::size_t itemsize_ = 4;
  bool swap_ = false;  // stored big-endian
  Py_buffer view_{};
  bool has_view_ = false;
  Ref keep_;  // the object whose memory base_ points into
};

// 1: `o` exposes numeric data through the buffer protocol or
// __array_interface__ and `out` describes it; 0: it exposes neither (use the
// sequence conversion); -1: an error is set. Complex, object and other
// non-numeric elements raise TypeError naming `arg`.
int to_array_data(PyObject* o, const char* arg, ArrayData& out);

// ---------------------------------------------------------------- objects holding a native value

// Method table flags of every entry point that takes arguments.
inline constexpr int kFastCall = METH_FASTCALL | METH_KEYWORDS;

template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// tp_new for classes whose construction is a vectorcall: the tp_call path
// repacks its arguments into that form.
PyObject* new_through_vectorcall(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Obj is a struct { PyObject_HEAD ... value; } holding one native value.
// A new instance of `type` holding `value` (new reference).
template <class Obj, class T>
PyObject* new_value_object(PyTypeObject* type, T&& value) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  using V = decltype(Obj::value);
  new (&reinterpret_cast<Obj*>(o)->value) V(std::forward<T>(value));
  return o;
}

template <class Obj>
void dealloc_value_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  using V = decltype(Obj::value);
  reinterpret_cast<Obj*>(self)->value.~V();
  type->tp_free(self);
  Py_DECREF(type);
}

// ---------------------------------------------------------------- pickling and copying (py_pickle.cpp)

// Creates the helper type below; called once at import (it is not a module attribute).
bool init_pickle_support();
// An object that pickles as the call callable(*args), followed by
// __setstate__(state) when state is given: pickle nests such calls to
// rebuild values no single constructor call can. Steals nothing. New reference.
PyObject* reduce_call(PyObject* callable, PyObject* args, PyObject* state = nullptr);
// What pickle can store to find `type` again: the class itself when it is
// reachable as ozmir.<name>, else the call getattr(import_module("ozmir"), name)
// (the classes whose __module__ is ozmir.nn or ozmir.optim). New reference.
PyObject* class_ref(PyTypeObject* type);
// Tensor(data, shape, device) arguments that rebuild `t` bit for bit: the
// elements as an array.array('f') made from their bytes, the shape as a list,
// the device text. New reference.
PyObject* tensor_rebuild_args(const Tensor& t);
// A copy of `t` with storage of its own on the same device. Tensors that
// share storage within one deepcopy (its memo dict, which may be None) keep
// sharing it in the copy: a clone's copy is a clone, a reshape's a reshape.
Result<Tensor> deep_copy_tensor(const Tensor& t, PyObject* memo);
// Tensor objects standing for `t` inside one pickled value: tensors sharing
// storage come out as one object (or a reshape of it) so sharing survives.
// `memo` is a dict private to that value. New reference.
PyObject* pickled_tensor(const Tensor& t, PyObject* memo);
// __reduce__ of the optimisers: a TypeError saying why and what to do.
PyObject* refuse_pickle(PyObject* self, PyObject*);

// ---------------------------------------------------------------- results

PyObject* to_py_list(const std::vector<float>& v);
PyObject* shape_list(const Shape& s);
PyObject* tensor_list(std::vector<Tensor>&& v);

}  // namespace ozmir::py
