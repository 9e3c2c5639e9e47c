// Tensor: construction, static creators, properties, reading methods, text.
#include <cstring>

#include "ozmir-py/module.h"

namespace ozmir::py {

PyTypeObject* g_tensor_type = nullptr;

// Every Python Tensor handed out by this file, by the pickling code (deep_copy_tensor,
// pickled_tensor) and by wrap_result goes through here, so it needs g_tensor_type to be set, which
// happens only at the end of add_tensor_class.
PyObject* wrap_tensor(Tensor t) {
  return new_value_object<PyTensor>(g_tensor_type, std::move(t));
}

namespace {

// Tensor(data, shape=None, device=None). `data` is a flat sequence of
// numbers, or anything array-like (buffer protocol, __array_interface__),
// whose own shape is used when `shape` is None.
PyObject* tensor_vectorcall(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  OZ_PY_GUARD_BEGIN
  PyObject* a[3];
  if (!parse_args("Tensor", {"data", "shape", "device"}, 1, args, static_cast<Py_ssize_t>(nargsf), kwnames, a))
    return nullptr;
  std::vector<float> data;
  ArrayData array;
  int is_array = 0;
  // Exact lists and tuples skip the array-like probe and go straight to to_f32_list. Anything else
  // is tried as an array-like first: a negative result is an error, zero means it is not
  // array-like and falls back to the flat-number path, and a positive result means `array` was
  // filled.
  if (!PyList_CheckExact(a[0]) && !PyTuple_CheckExact(a[0])) {
    is_array = to_array_data(a[0], "data", array);
    if (is_array < 0) return nullptr;
  }
  if (!is_array && !to_f32_list(a[0], "data", data)) return nullptr;
  std::optional<Shape> shape;
  if (a[1] && a[1] != Py_None) {
    Shape s;
    if (!to_shape(a[1], "shape", s)) return nullptr;
    shape = std::move(s);
  }
  std::optional<std::string> dev_text;
  if (!to_device_text(a[2], "device", dev_text)) return nullptr;
  Device dev;
  if (!resolve_device(dev_text, dev)) return nullptr;
  if (!is_array) {
    // Flat data with no shape becomes one-dimensional, so Tensor([1, 2, 3]) has shape [3].
    if (!shape) shape = Shape{static_cast<std::uint64_t>(data.size())};
    return wrap_result(Tensor::from_slice(data, *shape, dev));
  }
  // Array-like: converted in one pass straight into the new storage (on a
  // GPU, into the host copy that is uploaded).
  if (!shape) shape = array.shape();
  // The requested shape must hold exactly as many elements as the array. For example, an array of
  // shape (2, 3) with shape=[3, 2] passes (6 == 6), while shape=[4] raises shape_mismatch with "4
  // elements" against "6 elements".
  auto n = checked_numel(*shape);
  if (!n) return raise(n.error());
  if (*n != array.numel())
    return raise(TensorError::shape_mismatch(std::to_string(*n) + " elements",
                                             std::to_string(array.numel()) + " elements"));
  // On CPU the array is written straight into uninitialised storage, with no intermediate vector.
  // Otherwise a host vector of n floats is filled and then handed to from_slice for the device.
  if (dev.is_cpu()) {
    auto t = Tensor::uninit(*shape);
    if (!t) return raise(t.error());
    array.copy_to(t->mutable_host_data());
    return wrap_tensor(std::move(*t));
  }
  std::vector<float> values(*n);
  array.copy_to(values.data());
  return wrap_result(Tensor::from_slice(values, *shape, dev));
  OZ_PY_GUARD_END(nullptr)
}

// Static creators: (shape, device=None)
template <Result<Tensor> (*Make)(const Shape&, Device)>
PyObject* creator(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Make is fixed at compile time, so zeros, ones, randn and rand share one argument parser and
  // differ only in the core creator and the name used in errors.
  OZ_PY_GUARD_BEGIN
  PyObject* a[2];
  if (!parse_args(name, {"shape", "device"}, 1, args, nargs, kwnames, a)) return nullptr;
  Shape shape;
  if (!to_shape(a[0], "shape", shape)) return nullptr;
  std::optional<std::string> dev_text;
  if (!to_device_text(a[1], "device", dev_text)) return nullptr;
  Device dev;
  if (!resolve_device(dev_text, dev)) return nullptr;
  return wrap_result(Make(shape, dev));
  OZ_PY_GUARD_END(nullptr)
}

PyObject* zeros(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) { return creator<&Tensor::zeros>("zeros", a, n, k); }
PyObject* ones(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) { return creator<&Tensor::ones>("ones", a, n, k); }
PyObject* randn(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) { return creator<&Tensor::randn>("randn", a, n, k); }
PyObject* rand(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) { return creator<&Tensor::rand>("rand", a, n, k); }

PyObject* to_list(PyObject* self, PyObject*) {
  OZ_PY_GUARD_BEGIN
  auto v = tensor_of(self).to_vec();
  if (!v) return raise(v.error());
  return to_py_list(*v);
  OZ_PY_GUARD_END(nullptr)
}

PyObject* item(PyObject* self, PyObject*) {
  OZ_PY_GUARD_BEGIN
  auto v = tensor_of(self).item();
  if (!v) return raise(v.error());
  // The float32 value is widened to double, which is exact, so item() returns the stored value
  // unchanged.
  return PyFloat_FromDouble(static_cast<double>(*v));
  OZ_PY_GUARD_END(nullptr)
}

PyObject* clone_tensor(PyObject* self, PyObject*) {
  OZ_PY_GUARD_BEGIN
  return wrap_tensor(tensor_of(self).clone());
  OZ_PY_GUARD_END(nullptr)
}

// ---------------------------------------------------------------- NumPy, pickling, copying

// __array__(dtype=None, copy=None): a new float32 ndarray of the tensor's
// shape. It never aliases the tensor's storage, which assign (and so every
// optimiser step) rewrites in place; so copy=False, which asks for no copy,
// is refused as NumPy 2 asks. A GPU tensor is read back once, straight into
// the array.
PyObject* tensor_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  OZ_PY_GUARD_BEGIN
  PyObject* a[2];
  if (!parse_args("__array__", {"dtype", "copy"}, 0, args, nargs, kwnames, a)) return nullptr;
  // Both copy=None and copy=True go ahead; only a falsy copy is refused, and a copy flag whose
  // truth test raises propagates that error.
  if (a[1] && a[1] != Py_None) {
    const int want_copy = PyObject_IsTrue(a[1]);
    if (want_copy < 0) return nullptr;
    if (!want_copy) {
      PyErr_SetString(PyExc_ValueError,
                      "Unable to avoid copy while creating an array from a Tensor: its storage is rewritten in "
                      "place by assign and optimiser steps, so arrays always hold a copy");
      return nullptr;
    }
  }
  const Tensor& t = tensor_of(self);
  // NumPy is the caller here, so it is loaded: take it from sys.modules
  // rather than through the import machinery.
  static PyObject* const numpy_name = PyUnicode_InternFromString("numpy");
  static PyObject* const empty_name = PyUnicode_InternFromString("empty");
  static PyObject* const f32_name = PyUnicode_InternFromString("float32");
  static PyObject* const astype_name = PyUnicode_InternFromString("astype");
  if (!numpy_name || !empty_name || !f32_name || !astype_name) return nullptr;
  Ref numpy(PyImport_GetModule(numpy_name));
  if (!numpy && !PyErr_Occurred()) numpy = Ref(PyImport_Import(numpy_name));
  if (!numpy) return nullptr;
  Ref empty(PyObject_GetAttr(numpy.get(), empty_name));
  Ref f32(PyObject_GetAttr(numpy.get(), f32_name));
  Ref dims(PyTuple_New(static_cast<Py_ssize_t>(t.ndim())));
  if (!empty || !f32 || !dims) return nullptr;
  for (std::size_t i = 0; i < t.ndim(); ++i) {
    PyObject* d = PyLong_FromUnsignedLongLong(t.shape()[i]);
    if (!d) return nullptr;
    PyTuple_SET_ITEM(dims.get(), static_cast<Py_ssize_t>(i), d);
  }
  // np.empty(dims, float32) leaves the contents uninitialised; every byte is overwritten below
  // unless the tensor has no elements.
  Ref arr(PyObject_CallFunctionObjArgs(empty.get(), dims.get(), f32.get(), nullptr));
  if (!arr) return nullptr;
  Py_buffer view;
  // A writable C-contiguous buffer lets the tensor's row-major values be copied into view.buf in a
  // single block.
  if (PyObject_GetBuffer(arr.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) return nullptr;
  const std::size_t n = static_cast<std::size_t>(t.numel());
  Status filled;
  // Both sides must hold exactly numel floats. For shape [2, 3], that means a 24-byte buffer and a
  // storage of 6 floats. A storage of any other size is refused rather than copied partly.
  if (static_cast<std::size_t>(view.len) != n * sizeof(float) || t.storage()->size() != n) {
    PyBuffer_Release(&view);
    return raise_internal("array and tensor sizes differ");
  }
  // With zero elements there is nothing to copy, and `filled` stays successful, so the empty array
  // of the right shape is returned.
  if (n == 0) {
  } else if (t.device().is_cpu()) {
    auto v = t.host_view();
    if (v) std::memcpy(view.buf, v->data(), n * sizeof(float));
    else filled = fail(v.error());
  } else if (auto r = t.gpu_buffer().read_floats(static_cast<float*>(view.buf)); !r) {
    filled = fail(TensorError::from_gpu(r.error()));
  }
  // The buffer is released before any error is raised, so the array never keeps an outstanding
  // export.
  PyBuffer_Release(&view);
  if (!filled) return raise(filled.error());
  if (!a[0] || a[0] == Py_None) return arr.release();
  // Another dtype: converted from the fresh array, without a second copy of it.
  Ref astype(PyObject_GetAttr(arr.get(), astype_name));
  Ref pos(PyTuple_Pack(1, a[0]));
  // copy=False lets astype hand back the array itself when no conversion is needed, for example
  // when dtype is float32 again.
  Ref kw(Py_BuildValue("{s:O}", "copy", Py_False));
  if (!astype || !pos || !kw) return nullptr;
  return PyObject_Call(astype.get(), pos.get(), kw.get());
  OZ_PY_GUARD_END(nullptr)
}

// copy.copy: what clone_tensor gives, the same storage and id.
PyObject* tensor_copy(PyObject* self, PyObject*) {
  // This gives the same result as clone_tensor, so a change to Tensor::clone changes copy.copy as
  // well.
  OZ_PY_GUARD_BEGIN
  return wrap_tensor(tensor_of(self).clone());
  OZ_PY_GUARD_END(nullptr)
}

// copy.deepcopy: storage of its own, same shape, values and device.
PyObject* tensor_deepcopy(PyObject* self, PyObject* memo) {
  // The memo ties tensors that share a storage to a single copy within one deepcopy call. Say a
  // has shape [6] and b is a.reshape([2, 3]) over the same storage: deep-copying [a, b] copies the
  // storage once for a, and b becomes that copy reshaped to [2, 3]. If memo is not a dict, each
  // tensor gets its own independent copy.
  OZ_PY_GUARD_BEGIN
  return wrap_result(deep_copy_tensor(tensor_of(self), memo));
  OZ_PY_GUARD_END(nullptr)
}

// pickle: Tensor(array('f', <bytes>), shape, device).
PyObject* tensor_reduce(PyObject* self, PyObject*) {
  // The callable is the type itself, which is reachable as ozmir.Tensor. The args (array, shape
  // list, device text) line up with tensor_vectorcall's (data, shape, device), so unpickling takes
  // the array-like path there.
  OZ_PY_GUARD_BEGIN
  Ref args(tensor_rebuild_args(tensor_of(self)));
  if (!args) return nullptr;
  return Py_BuildValue("(OO)", reinterpret_cast<PyObject*>(Py_TYPE(self)), args.get());
  OZ_PY_GUARD_END(nullptr)
}

// A fresh list is built on every access, so changing it does not reshape the tensor.
PyObject* get_shape(PyObject* self, void*) { return shape_list(tensor_of(self).shape()); }
PyObject* get_device(PyObject* self, void*) {
  OZ_PY_GUARD_BEGIN
  return PyUnicode_FromString(tensor_of(self).device().text().c_str());
  OZ_PY_GUARD_END(nullptr)
}
PyObject* get_ndim(PyObject* self, void*) { return PyLong_FromSize_t(tensor_of(self).ndim()); }
PyObject* get_numel(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(tensor_of(self).numel()); }

// Only shape and device are shown, never values: shape [2, 3] gives "Tensor(shape=[2, 3], device="
// followed by the device text and ")", and a tensor with no dimensions gives shape=[].
PyObject* tensor_repr(PyObject* self) {
  OZ_PY_GUARD_BEGIN
  const Tensor& t = tensor_of(self);
  std::string s = "Tensor(shape=[";
  for (std::size_t i = 0; i < t.ndim(); ++i) {
    if (i) s += ", ";
    s += std::to_string(t.shape()[i]);
  }
  s += "], device=" + t.device().text() + ")";
  return PyUnicode_FromString(s.c_str());
  OZ_PY_GUARD_END(nullptr)
}

PyObject* tensor_str(PyObject* self) {
  // Unlike repr, str shows the tensor's values through display().
  OZ_PY_GUARD_BEGIN
  return PyUnicode_FromString(tensor_of(self).display().c_str());
  OZ_PY_GUARD_END(nullptr)
}

// This array has no sentinel of its own; add_tensor_class joins it with the compute and protocol
// methods and ends the combined list with a single null entry.
PyMethodDef kReadMethods[] = {
    {"zeros", as_cfunction(zeros), kFastCall | METH_STATIC, "zeros(shape, device=None)\n--\n\n"},
    {"ones", as_cfunction(ones), kFastCall | METH_STATIC, "ones(shape, device=None)\n--\n\n"},
    {"randn", as_cfunction(randn), kFastCall | METH_STATIC, "randn(shape, device=None)\n--\n\n"},
    {"rand", as_cfunction(rand), kFastCall | METH_STATIC, "rand(shape, device=None)\n--\n\n"},
    {"to_list", to_list, METH_NOARGS, "to_list($self)\n--\n\n"},
    {"item", item, METH_NOARGS, "item($self)\n--\n\n"},
    {"clone_tensor", clone_tensor, METH_NOARGS, "clone_tensor($self)\n--\n\n"},
};

PyMethodDef kProtocolMethods[] = {
    {"__array__", as_cfunction(tensor_array), kFastCall, "__array__($self, /, dtype=None, copy=None)\n--\n\n"},
    {"__copy__", tensor_copy, METH_NOARGS, "__copy__($self, /)\n--\n\n"},
    {"__deepcopy__", tensor_deepcopy, METH_O, "__deepcopy__($self, memo, /)\n--\n\n"},
    {"__reduce__", tensor_reduce, METH_NOARGS, "__reduce__($self, /)\n--\n\n"},
};

PyGetSetDef kGetSet[] = {
    {"shape", get_shape, nullptr, nullptr, nullptr},
    {"device", get_device, nullptr, nullptr, nullptr},
    {"ndim", get_ndim, nullptr, nullptr, nullptr},
    {"numel", get_numel, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type's tp_methods points into this vector's storage, so it must not be resized or cleared
// while the Tensor type exists.
std::vector<PyMethodDef> g_methods;

}  // namespace

bool add_tensor_class(PyObject* module) {
  g_methods.assign(std::begin(kReadMethods), std::end(kReadMethods));
  // kTensorComputeMethods ends with a null sentinel; the loop stops there, so only the final push
  // adds one.
  for (PyMethodDef* m = kTensorComputeMethods; m->ml_name; ++m) g_methods.push_back(*m);
  g_methods.insert(g_methods.end(), std::begin(kProtocolMethods), std::end(kProtocolMethods));
  g_methods.push_back({nullptr, nullptr, 0, nullptr});
  std::vector<PyType_Slot> slots = {
      {Py_tp_new, reinterpret_cast<void*>(new_through_vectorcall)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_value_object<PyTensor>)},
      {Py_tp_methods, g_methods.data()},
      {Py_tp_getset, kGetSet},
      {Py_tp_repr, reinterpret_cast<void*>(tensor_repr)},
      {Py_tp_str, reinterpret_cast<void*>(tensor_str)},
  };
  // The number slots must be appended before the vector is moved into add_class, or the type would
  // be created without operators.
  add_tensor_number_slots(slots);
  PyTypeObject* t = add_class(module, "ozmir.Tensor", "Tensor(data, shape=None, device=None)\n--\n\n",
                              sizeof(PyTensor), std::move(slots));
  if (!t) return false;
  // Setting tp_vectorcall after creation makes Tensor(...) go straight to tensor_vectorcall. The
  // tp_new slot (new_through_vectorcall) serves the other ways of creating an instance.
  t->tp_vectorcall = tensor_vectorcall;
  // NumPy's binary operators and scalars defer to Tensor's own (reflected)
  // operators, so np.float32(2) * t stays a Tensor.
  Ref priority(PyFloat_FromDouble(1000.0));
  if (!priority || PyObject_SetAttrString(reinterpret_cast<PyObject*>(t), "__array_priority__", priority.get()) < 0)
    return false;
  // The type is published only after every step has succeeded, so a failed setup leaves
  // wrap_tensor with no type to build objects of.
  g_tensor_type = t;
  return true;
}

}  // namespace ozmir::py
