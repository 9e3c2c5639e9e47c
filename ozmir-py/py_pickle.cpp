// Pickling and copying support shared by Tensor, the layers and Sequential.
//
// Pickle rebuilds an object by calling something it can name. Tensor, Conv2d
// and Embedding are reachable as ozmir.<name>; the classes whose __module__
// is ozmir.nn are not (there is no such module), so their pickles name
// getattr(importlib.import_module("ozmir"), "<name>") instead, written as
// nested calls through the small ReduceCall type below. The elements of a
// tensor travel as array.array('f', <bytes>), which keeps every bit (NaN
// payloads and signalling NaNs included) under every protocol from 2 up.
#include <cstring>

#include "ozmir-py/module.h"

namespace ozmir::py {

namespace {

struct CallObject {
  PyObject_HEAD
  PyObject* rv;  // (callable, args) or (callable, args, state)
};

PyTypeObject* g_call_type = nullptr;

void call_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<CallObject*>(self)->rv);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* call_reduce(PyObject* self, PyObject*) {
  PyObject* rv = reinterpret_cast<CallObject*>(self)->rv;
  return Py_NewRef(rv);
}

// The value the call stands for: callable(*args) with nested calls
// evaluated first, then __setstate__(state) when there is one.
PyObject* evaluate(PyObject* o) {
  if (Py_TYPE(o) != g_call_type) return Py_NewRef(o);
  PyObject* rv = reinterpret_cast<CallObject*>(o)->rv;
  Ref fn(evaluate(PyTuple_GET_ITEM(rv, 0)));
  if (!fn) return nullptr;
  PyObject* given = PyTuple_GET_ITEM(rv, 1);
  Ref args(PyTuple_New(PyTuple_GET_SIZE(given)));
  if (!args) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(given); ++i) {
    PyObject* v = evaluate(PyTuple_GET_ITEM(given, i));
    if (!v) return nullptr;
    PyTuple_SET_ITEM(args.get(), i, v);
  }
  Ref out(PyObject_Call(fn.get(), args.get(), nullptr));
  if (!out) return nullptr;
  if (PyTuple_GET_SIZE(rv) == 3) {
    Ref r(PyObject_CallMethod(out.get(), "__setstate__", "(O)", PyTuple_GET_ITEM(rv, 2)));
    if (!r) return nullptr;
  }
  return out.release();
}

// Pickle wants the first item of a reduce value to be callable: calling a
// ReduceCall calls the value it stands for.
PyObject* call_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  Ref fn(evaluate(self));
  if (!fn) return nullptr;
  return PyObject_Call(fn.get(), args, kwargs);
}

PyMethodDef kCallMethods[] = {
    {"__reduce__", call_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// module.attr, new reference. A loaded module comes from sys.modules, not
// through the import machinery (which runs Python code on every call).
PyObject* import_attr(const char* module, const char* attr) {
  Ref name(PyUnicode_InternFromString(module));
  if (!name) return nullptr;
  Ref m(PyImport_GetModule(name.get()));
  if (!m && !PyErr_Occurred()) m = Ref(PyImport_Import(name.get()));
  if (!m) return nullptr;
  Ref attr_name(PyUnicode_InternFromString(attr));
  if (!attr_name) return nullptr;
  return PyObject_GetAttr(m.get(), attr_name.get());
}

// Key of a storage inside a memo dict: a tuple, so it never meets the int
// keys (object ids) that copy.deepcopy itself puts there.
PyObject* storage_key(const Tensor& t) {
  return Py_BuildValue("(sK)", "ozmir.storage", static_cast<unsigned long long>(
                                                     reinterpret_cast<std::uintptr_t>(t.storage().get())));
}

Result<Tensor> copy_storage(const Tensor& t) {
  Tensor out;
  if (t.device().is_cpu()) {
    OZ_TRY(out, Tensor::uninit(t.shape()));
    OZ_TRY(auto v, t.host_view());
    if (v.size()) std::memcpy(out.mutable_host_data(), v.data(), v.size() * sizeof(float));
  } else {
    OZ_TRY(auto values, t.to_vec());
    OZ_TRY(out, Tensor::from_slice(values, t.shape(), t.device()));
  }
  out.set_requires_grad(t.requires_grad());
  return out;
}

}  // namespace

bool init_pickle_support() {
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(call_dealloc)},
      {Py_tp_methods, kCallMethods},
      {Py_tp_call, reinterpret_cast<void*>(call_call)},
      {0, nullptr},
  };
  PyType_Spec type_desc{"ozmir.ReduceCall", sizeof(CallObject), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  g_call_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_desc));
  return g_call_type != nullptr;
}

PyObject* reduce_call(PyObject* callable, PyObject* args, PyObject* state) {
  if (!callable || !args) return nullptr;
  Ref rv(state ? PyTuple_Pack(3, callable, args, state) : PyTuple_Pack(2, callable, args));
  if (!rv) return nullptr;
  PyObject* o = g_call_type->tp_alloc(g_call_type, 0);
  if (!o) return nullptr;
  reinterpret_cast<CallObject*>(o)->rv = rv.release();
  return o;
}

PyObject* class_ref(PyTypeObject* type) {
  const char* full = type->tp_name;  // "ozmir.Tensor", "ozmir.nn.Linear"
  const char* dot = std::strrchr(full, '.');
  const char* name = dot ? dot + 1 : full;
  if (dot && static_cast<std::size_t>(dot - full) == 5 && std::strncmp(full, "ozmir", 5) == 0)
    return Py_NewRef(reinterpret_cast<PyObject*>(type));
  Ref import_module(import_attr("importlib", "import_module"));
  Ref getattr_fn(import_attr("builtins", "getattr"));
  if (!import_module || !getattr_fn) return nullptr;
  Ref module_args(Py_BuildValue("(s)", "ozmir"));
  Ref module(reduce_call(import_module.get(), module_args.get()));
  if (!module) return nullptr;
  Ref args(Py_BuildValue("(Os)", module.get(), name));
  return reduce_call(getattr_fn.get(), args.get());
}

PyObject* tensor_rebuild_args(const Tensor& t) {
  Ref bytes;
  if (t.device().is_cpu()) {
    auto v = t.host_view();
    if (!v) return raise(v.error());
    bytes = Ref(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v->data()),
                                          static_cast<Py_ssize_t>(v->size() * sizeof(float))));
  } else {
    auto v = t.to_vec();
    if (!v) return raise(v.error());
    bytes = Ref(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v->data()),
                                          static_cast<Py_ssize_t>(v->size() * sizeof(float))));
  }
  if (!bytes) return nullptr;
  Ref array_type(import_attr("array", "array"));
  if (!array_type) return nullptr;
  Ref array_args(Py_BuildValue("(sO)", "f", bytes.get()));
  Ref data(reduce_call(array_type.get(), array_args.get()));
  Ref shape(shape_list(t.shape()));
  if (!data || !shape) return nullptr;
  return Py_BuildValue("(OOs)", data.get(), shape.get(), t.device().text().c_str());
}

Result<Tensor> deep_copy_tensor(const Tensor& t, PyObject* memo) {
  if (!memo || !PyDict_Check(memo)) return copy_storage(t);
  Ref key(storage_key(t));
  if (!key) throw std::bad_alloc();
  // memo[key] = (copy, id of the tensor it was copied from)
  PyObject* seen = PyDict_GetItemWithError(memo, key.get());
  if (seen && PyTuple_Check(seen) && PyTuple_GET_SIZE(seen) == 2 && is_tensor(PyTuple_GET_ITEM(seen, 0))) {
    const Tensor& first = tensor_of(PyTuple_GET_ITEM(seen, 0));
    const unsigned long long first_id = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(seen, 1));
    Tensor out;
    if (first_id == t.id() && first.shape() == t.shape()) {
      out = first.clone();
    } else {
      OZ_TRY(out, first.reshape_to(t.shape()));
    }
    out.set_requires_grad(t.requires_grad());
    return out;
  }
  // A dict of tuples keyed by tuples of a str and an int fails only when
  // memory runs out; the binding's guard reports that as MemoryError.
  if (PyErr_Occurred()) throw std::bad_alloc();
  OZ_TRY(Tensor copy, copy_storage(t));
  Ref obj(wrap_tensor(copy.clone()));
  Ref entry(obj ? Py_BuildValue("(OK)", obj.get(), static_cast<unsigned long long>(t.id())) : nullptr);
  if (!entry || PyDict_SetItem(memo, key.get(), entry.get()) < 0) throw std::bad_alloc();
  return copy;
}

PyObject* pickled_tensor(const Tensor& t, PyObject* memo) {
  Ref key(storage_key(t));
  if (!key) return nullptr;
  PyObject* seen = PyDict_GetItemWithError(memo, key.get());
  if (!seen && PyErr_Occurred()) return nullptr;
  if (seen) {
    PyObject* first = PyTuple_GET_ITEM(seen, 0);
    const Tensor& f = tensor_of(first);
    if (f.id() == t.id() && f.shape() == t.shape()) return Py_NewRef(first);
    // The same storage seen through another shape: a reshape of the first.
    Ref method(import_attr("operator", "methodcaller"));
    Ref shape(shape_list(t.shape()));
    if (!method || !shape) return nullptr;
    Ref caller(PyObject_CallFunction(method.get(), "sO", "reshape", shape.get()));
    Ref args(PyTuple_Pack(1, first));
    if (!caller || !args) return nullptr;
    return reduce_call(caller.get(), args.get());
  }
  Ref obj(wrap_tensor(t.clone()));
  if (!obj) return nullptr;
  Ref entry(PyTuple_Pack(1, obj.get()));
  if (!entry || PyDict_SetItem(memo, key.get(), entry.get()) < 0) return nullptr;
  return obj.release();
}

PyObject* refuse_pickle(PyObject* self, PyObject*) {
  const char* name = std::strrchr(Py_TYPE(self)->tp_name, '.');
  PyErr_Format(PyExc_TypeError,
               "cannot pickle or copy '%s' object: an optimiser's state is not saved; save the model "
               "(pickle it, or save its state_dict()) and build a new optimiser over its parameters() after loading",
               name ? name + 1 : Py_TYPE(self)->tp_name);
  return nullptr;
}

}  // namespace ozmir::py
