// Tensor: construction, static creators, properties, reading methods, text.
#include <cstring>

#include "ozmir-py/module.h"

namespace ozmir::py {

PyTypeObject* g_tensor_type = nullptr;

PyObject* wrap_tensor(Tensor t) {
  return new_value_object<PyTensor>(g_tensor_type, std::move(t));
}

namespace {

// Tensor(data, shape=None, device=None)
PyObject* tensor_vectorcall(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  OZ_PY_GUARD_BEGIN
  PyObject* a[3];
  if (!parse_args("Tensor", {"data", "shape", "device"}, 1, args, static_cast<Py_ssize_t>(nargsf), kwnames, a))
    return nullptr;
  std::vector<float> data;
  if (!to_f32_list(a[0], "data", data)) return nullptr;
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
  if (!shape) shape = Shape{static_cast<std::uint64_t>(data.size())};
  return wrap_result(Tensor::from_slice(data, *shape, dev));
  OZ_PY_GUARD_END(nullptr)
}

// Static creators: (shape, device=None)
template <Result<Tensor> (*Make)(const Shape&, Device)>
PyObject* creator(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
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
  return PyFloat_FromDouble(static_cast<double>(*v));
  OZ_PY_GUARD_END(nullptr)
}

PyObject* clone_tensor(PyObject* self, PyObject*) {
  OZ_PY_GUARD_BEGIN
  return wrap_tensor(tensor_of(self).clone());
  OZ_PY_GUARD_END(nullptr)
}

PyObject* get_shape(PyObject* self, void*) { return shape_list(tensor_of(self).shape()); }
PyObject* get_device(PyObject* self, void*) {
  OZ_PY_GUARD_BEGIN
  return PyUnicode_FromString(tensor_of(self).device().text().c_str());
  OZ_PY_GUARD_END(nullptr)
}
PyObject* get_ndim(PyObject* self, void*) { return PyLong_FromSize_t(tensor_of(self).ndim()); }
PyObject* get_numel(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(tensor_of(self).numel()); }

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
  OZ_PY_GUARD_BEGIN
  return PyUnicode_FromString(tensor_of(self).display().c_str());
  OZ_PY_GUARD_END(nullptr)
}

PyMethodDef kReadMethods[] = {
    {"zeros", as_cfunction(zeros), kFastCall | METH_STATIC, "zeros(shape, device=None)\n--\n\n"},
    {"ones", as_cfunction(ones), kFastCall | METH_STATIC, "ones(shape, device=None)\n--\n\n"},
    {"randn", as_cfunction(randn), kFastCall | METH_STATIC, "randn(shape, device=None)\n--\n\n"},
    {"rand", as_cfunction(rand), kFastCall | METH_STATIC, "rand(shape, device=None)\n--\n\n"},
    {"to_list", to_list, METH_NOARGS, "to_list($self)\n--\n\n"},
    {"item", item, METH_NOARGS, "item($self)\n--\n\n"},
    {"clone_tensor", clone_tensor, METH_NOARGS, "clone_tensor($self)\n--\n\n"},
};

PyGetSetDef kGetSet[] = {
    {"shape", get_shape, nullptr, nullptr, nullptr},
    {"device", get_device, nullptr, nullptr, nullptr},
    {"ndim", get_ndim, nullptr, nullptr, nullptr},
    {"numel", get_numel, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

std::vector<PyMethodDef> g_methods;

}  // namespace

bool add_tensor_class(PyObject* module) {
  g_methods.assign(std::begin(kReadMethods), std::end(kReadMethods));
  for (PyMethodDef* m = kTensorComputeMethods; m->ml_name; ++m) g_methods.push_back(*m);
  g_methods.push_back({nullptr, nullptr, 0, nullptr});
  std::vector<PyType_Slot> slots = {
      {Py_tp_new, reinterpret_cast<void*>(new_through_vectorcall)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_value_object<PyTensor>)},
      {Py_tp_methods, g_methods.data()},
      {Py_tp_getset, kGetSet},
      {Py_tp_repr, reinterpret_cast<void*>(tensor_repr)},
      {Py_tp_str, reinterpret_cast<void*>(tensor_str)},
  };
  add_tensor_number_slots(slots);
  PyTypeObject* t = add_class(module, "ozmir.Tensor", "Tensor(data, shape=None, device=None)\n--\n\n",
                              sizeof(PyTensor), std::move(slots));
  if (!t) return false;
  t->tp_vectorcall = tensor_vectorcall;
  g_tensor_type = t;
  return true;
}

}  // namespace ozmir::py
