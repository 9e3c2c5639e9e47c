// Argument matching and conversion shared by every entry point.
#include <cstring>
#include <string>

#include "ozmir-py/py.h"

namespace ozmir::py {

// ---------------------------------------------------------------- errors

namespace {
// The exception type is created lazily once and kept for the process.
PyObject* g_internal_error = nullptr;
}

PyObject* internal_error_type() {
  // Derived from BaseException, so `except Exception` does not catch it. If creation fails the
  // pointer stays null and the next call tries again.
  if (!g_internal_error)
    g_internal_error = PyErr_NewExceptionWithDoc("ozmir.InternalError",
                                                 "A broken invariant inside ozmir (not an Exception subclass).",
                                                 PyExc_BaseException, nullptr);
  return g_internal_error;
}

PyObject* raise(const TensorError& e) {
  // Every TensorError becomes a ValueError carrying its message; returning nullptr lets callers
  // write `return raise(e)`.
  PyErr_SetString(PyExc_ValueError, e.message().c_str());
  return nullptr;
}

PyObject* raise_internal(const std::string& message) {
  PyObject* t = internal_error_type();
  // SystemError stands in when the internal error type cannot be created.
  PyErr_SetString(t ? t : PyExc_SystemError, message.c_str());
  return nullptr;
}

bool arg_error(const char* arg) {
  // Only a TypeError is rewritten, as "argument 'data': ..."; any other error is left as it is,
  // and false is returned either way.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // Normalising makes value an exception instance, so str() gives its message.
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t(type), v(value), b(tb);
  Ref s(v ? PyObject_Str(v.get()) : nullptr);
  const char* msg = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
  // If the message cannot be read, the prefix is kept with an empty message.
  if (!msg) {
    PyErr_Clear();
    msg = "";
  }
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", arg, msg);
  return false;
}

void set_conversion_error(PyObject* o, const char* target) {
  // Produces messages such as "'int' object cannot be converted to 'Tensor'".
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", Py_TYPE(o)->tp_name, target);
}

// ---------------------------------------------------------------- argument matching

bool parse_args(const char* fname, std::initializer_list<const char*> names, std::size_t nrequired,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  // out must have room for one slot per name; unfilled optional slots stay nullptr.
  const std::size_t n = names.size();
  const char* const* nm = names.begin();
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
  // PyVectorcall_NARGS strips the offset flag bit from the count.
  std::size_t npos = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
  if (npos > n) {
    // The wording follows Python's: "f() takes 2 positional arguments but 3 were given" when every
    // argument is required, a "from 1 to 2" range otherwise.
    if (nrequired == n)
      PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zu %s given", fname, n,
                   n == 1 ? "" : "s", npos, npos == 1 ? "was" : "were");
    else
      PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zu %s given", fname,
                   nrequired, n, npos, npos == 1 ? "was" : "were");
    return false;
  }
  // Keyword values follow the positional ones in args, at index npos + k.
  for (std::size_t i = 0; i < npos; ++i) out[i] = args[i];
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      const char* ks = PyUnicode_AsUTF8(key);
      // A key that cannot be encoded leaves its encoding error set.
      if (!ks) return false;
      std::size_t idx = n;
      for (std::size_t i = 0; i < n; ++i)
        if (std::strcmp(nm[i], ks) == 0) {
          idx = i;
          break;
        }
      if (idx == n) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", fname, ks);
        return false;
      }
      // A keyword naming a slot already filled positionally is refused.
      if (out[idx]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, ks);
        return false;
      }
      out[idx] = args[npos + static_cast<std::size_t>(k)];
    }
  }
  std::vector<const char*> missing;
  // Only the first nrequired names are required.
  for (std::size_t i = 0; i < nrequired; ++i)
    if (!out[i]) missing.push_back(nm[i]);
  if (!missing.empty()) {
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      // Joined as Python does it: 'a' and 'b'; 'a', 'b', and 'c'.
      if (i) list += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
      list += "'" + std::string(missing[i]) + "'";
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", fname, missing.size(),
                 missing.size() == 1 ? "" : "s", list.c_str());
    return false;
  }
  return true;
}

bool no_keywords(const char* fname, PyObject* kwnames) {
  if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments", fname);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- scalars

bool to_f32(PyObject* o, const char* arg, float& out) {
  // Exact floats are read directly; other objects go through __float__ or __index__, and the
  // double is rounded to f32.
  double d = PyFloat_Check(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
  // -1.0 is a valid value, so only a set error marks a failure.
  if (d == -1.0 && PyErr_Occurred()) return arg_error(arg);
  out = static_cast<float>(d);
  return true;
}

bool to_u64(PyObject* o, const char* arg, std::uint64_t& out) {
  // __index__ is required, so floats are refused. A negative value raises OverflowError, which
  // arg_error leaves as it is.
  Ref idx(PyNumber_Index(o));
  if (!idx) return arg_error(arg);
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return arg_error(arg);
  out = v;
  return true;
}

bool to_i64(PyObject* o, const char* arg, std::int64_t& out) {
  long long v;
  // Exact ints skip the __index__ call.
  if (PyLong_CheckExact(o)) {
    v = PyLong_AsLongLong(o);
  } else {
    Ref idx(PyNumber_Index(o));
    if (!idx) return arg_error(arg);
    v = PyLong_AsLongLong(idx.get());
  }
  if (v == -1 && PyErr_Occurred()) return arg_error(arg);
  out = v;
  return true;
}

bool to_bool(PyObject* o, const char* arg, bool& out) {
  // Only True and False are accepted; 1 and 0 are refused.
  if (!PyBool_Check(o)) {
    set_conversion_error(o, "PyBool");
    return arg_error(arg);
  }
  out = o == Py_True;
  return true;
}

bool to_str(PyObject* o, const char* arg, std::string& out) {
  if (!PyUnicode_Check(o)) {
    set_conversion_error(o, "PyString");
    return arg_error(arg);
  }
  Py_ssize_t len;
  // The explicit length keeps embedded NUL characters in out.
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (!s) return arg_error(arg);
  out.assign(s, static_cast<std::size_t>(len));
  return true;
}

bool to_path(PyObject* o, const char* arg, std::string& out) {
  if (PyUnicode_Check(o)) return to_str(o, arg, out);
  // os.PathLike: the type defines __fspath__ (looked up on the type, as os.fspath does).
  if (!PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__")) return to_str(o, arg, out);
  Ref p(PyOS_FSPath(o));
  if (!p) return arg_error(arg);
  // A bytes path is taken as raw bytes with no decoding.
  if (PyBytes_Check(p.get())) {
    out.assign(PyBytes_AS_STRING(p.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(p.get())));
    return true;
  }
  // A str from __fspath__ is copied; any other result is refused by to_str.
  return to_str(p.get(), arg, out);
}

// ---------------------------------------------------------------- sequences

namespace {

// Visits the items of any sequence except str. `f(item)` returns false on failure.
template <class F>
bool for_each_item(PyObject* o, const char* arg, F&& f, std::size_t* count = nullptr) {
  // A str is refused explicitly, since it would otherwise pass as a sequence of characters.
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return arg_error(arg);
  }
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    // Items are fetched one by one: a list mutated by a conversion callback
    // (__float__ / __index__) is re-checked on every step.
    for (Py_ssize_t i = 0;; ++i) {
      // The size is reread on every step, and each item is held by a new reference, so a callback
      // that shrinks the list ends the loop instead of reading freed items.
      Py_ssize_t n = PyList_CheckExact(o) ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
      if (i >= n) break;
      // The count is recorded before the first item is converted, so the callback can reserve; an
      // empty list leaves it unset.
      if (i == 0 && count) *count = static_cast<std::size_t>(n);
      Ref item = Ref::borrow(PyList_CheckExact(o) ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i));
      if (!f(item.get())) return arg_error(arg);
    }
    return true;
  }
  if (!PySequence_Check(o)) {
    set_conversion_error(o, "Sequence");
    return arg_error(arg);
  }
  // Other sequences are sized once, and every item is fetched as a new reference.
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return arg_error(arg);
  if (count) *count = static_cast<std::size_t>(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(o, i));
    // A failed fetch or conversion is rewritten with the argument name when it is a TypeError.
    if (!item || !f(item.get())) return arg_error(arg);
  }
  return true;
}

}  // namespace

bool to_f32_list(PyObject* o, const char* arg, std::vector<float>& out) {
  out.clear();
  std::size_t hint = 0;
  return for_each_item(
      o, arg,
      [&](PyObject* item) {
        // Reserves once, at the first item, from the count for_each_item recorded.
        if (out.empty() && hint) out.reserve(hint);
        // Exact floats skip PyFloat_AsDouble; each value is rounded to f32.
        double d = PyFloat_CheckExact(item) ? PyFloat_AS_DOUBLE(item) : PyFloat_AsDouble(item);
        if (d == -1.0 && PyErr_Occurred()) return false;
        out.push_back(static_cast<float>(d));
        return true;
      },
      &hint);
}

bool to_shape(PyObject* o, const char* arg, Shape& out) {
  out = Shape();
  return for_each_item(o, arg, [&](PyObject* item) {
    // Negative entries raise OverflowError from the unsigned conversion.
    Ref idx(PyNumber_Index(item));
    if (!idx) return false;
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out.push_back(v);
    return true;
  });
}

bool to_i64_list(PyObject* o, const char* arg, std::vector<std::int64_t>& out) {
  out.clear();
  return for_each_item(o, arg, [&](PyObject* item) {
    Ref idx(PyNumber_Index(item));
    if (!idx) return false;
    long long v = PyLong_AsLongLong(idx.get());
    if (v == -1 && PyErr_Occurred()) return false;
    out.push_back(v);
    return true;
  });
}

bool to_tensor_list(PyObject* o, const char* arg, std::vector<Tensor>& out) {
  out.clear();
  return for_each_item(o, arg, [&](PyObject* item) {
    if (!is_tensor(item)) {
      set_conversion_error(item, "Tensor");
      return false;
    }
    // The list holds clones, so it does not depend on the Python tensor objects.
    out.push_back(tensor_of(item).clone());
    return true;
  });
}

// ---------------------------------------------------------------- devices and tensors

bool to_device_text(PyObject* o, const char* arg, std::optional<std::string>& out) {
  out.reset();
  // A missing or None argument leaves out empty, and resolve_device then asks parse_device for its
  // default.
  if (!o || o == Py_None) return true;
  std::string s;
  if (!to_str(o, arg, s)) return false;
  out = std::move(s);
  return true;
}

bool resolve_device(const std::optional<std::string>& text, Device& out) {
  // An error text from parse_device becomes a ValueError.
  auto d = text ? parse_device(std::string_view(*text)) : parse_device(std::nullopt);
  if (!d) {
    PyErr_SetString(PyExc_ValueError, d.error().c_str());
    return false;
  }
  out = *d;
  return true;
}

const Tensor* to_tensor(PyObject* o, const char* arg) {
  if (!is_tensor(o)) {
    set_conversion_error(o, "Tensor");
    arg_error(arg);
    return nullptr;
  }
  // The pointer points into the Python object and is valid only while o is alive.
  return &tensor_of(o);
}

bool to_state_dict(PyObject* o, const char* arg, StateDict& out) {
  if (!PyDict_Check(o)) {
    set_conversion_error(o, "PyDict");
    return arg_error(arg);
  }
  // Neither the key conversion nor the type check runs Python code, so the
  // dict cannot change under the iteration.
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(o)));
  while (PyDict_Next(o, &pos, &key, &value)) {
    std::string name;
    // On failure, out keeps the entries already inserted.
    if (!to_str(key, arg, name)) return false;
    const Tensor* t = to_tensor(value, arg);
    if (!t) return false;
    out.insert_or_assign(std::move(name), t->clone());
  }
  return true;
}

PyObject* new_through_vectorcall(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Constructs through the type's vectorcall with tuple and dict arguments.
  return PyVectorcall_Call(reinterpret_cast<PyObject*>(type), args, kwargs);
}

// ---------------------------------------------------------------- results

PyObject* to_py_list(const std::vector<float>& v) {
  // A new list starts with empty slots; if an item fails, the Ref drops the partly filled list.
  Ref list(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(static_cast<double>(v[i]));
    if (!f) return nullptr;
    // PyList_SET_ITEM takes over the reference, so f is not released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f);
  }
  return list.release();
}

PyObject* shape_list(const Shape& s) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(s.ndim())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < s.ndim(); ++i) {
    PyObject* v = PyLong_FromUnsignedLongLong(s[i]);
    if (!v) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list.release();
}

PyObject* tensor_list(std::vector<Tensor>&& v) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Each tensor is moved out of v; after a failure the earlier ones are left moved-from.
    PyObject* t = wrap_tensor(std::move(v[i]));
    if (!t) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
  }
  return list.release();
}

}  // namespace ozmir::py
