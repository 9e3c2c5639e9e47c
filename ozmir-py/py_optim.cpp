// Optimiser classes: SGD, Adam, AdamW. Each object holds one native optimiser;
// step takes the gradient list of value_and_grad unchanged.
#include <string>

#include "ozmir-optim/adam.h"
#include "ozmir-optim/sgd.h"
#include "ozmir-py/module.h"

namespace ozmir::py {

namespace {

// Unlike the layer objects, these have no per-instance call pointer, so an optimiser instance
// cannot be called.
template <class T>
struct OptimObject {
  PyObject_HEAD
  T value;
};

// An unchecked cast. Methods are only registered on g_type<T>, so self always has the matching
// layout.
template <class T>
T& value_of(PyObject* self) {
  return reinterpret_cast<OptimObject<T>*>(self)->value;
}

template <class T>
PyTypeObject* g_type = nullptr;

// Each name serves as the function name in parse_args errors and as the prefix of the repr.
template <class T> struct ClassName;
template <> struct ClassName<optim::SGD> { static constexpr const char* v = "SGD"; };
template <> struct ClassName<optim::Adam> { static constexpr const char* v = "Adam"; };
template <> struct ClassName<optim::AdamW> { static constexpr const char* v = "AdamW"; };

// betas: a tuple of exactly two numbers.
bool to_betas(PyObject* o, float& b1, float& b2) {
  // Only a real tuple is accepted: betas=[0.9, 0.999] fails the check and is reported as an error
  // for argument "betas".
  if (!PyTuple_Check(o)) {
    set_conversion_error(o, "PyTuple");
    return arg_error("betas");
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(o);
  // A tuple of the wrong length, such as (0.9,), raises ValueError and reports the length it got,
  // here 1.
  if (n != 2) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", n);
    return false;
  }
  // Both items are converted as float32; the first one that fails stops, and b2 is then left
  // unchanged.
  return to_f32(PyTuple_GET_ITEM(o, 0), "betas", b1) && to_f32(PyTuple_GET_ITEM(o, 1), "betas", b2);
}

// SGD(params, lr=0.01, momentum=0.0, weight_decay=0.0)
PyObject* sgd_new(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  OZ_PY_GUARD_BEGIN
  PyObject* a[4];
  if (!parse_args("SGD", {"params", "lr", "momentum", "weight_decay"}, 1, args, static_cast<Py_ssize_t>(nargsf),
                  kwnames, a))
    return nullptr;
  std::vector<Tensor> params;
  // These defaults match the documented signature and apply when an argument is absent.
  float lr = 0.01f, momentum = 0.0f, wd = 0.0f;
  if (!to_tensor_list(a[0], "params", params)) return nullptr;
  if (a[1] && !to_f32(a[1], "lr", lr)) return nullptr;
  if (a[2] && !to_f32(a[2], "momentum", momentum)) return nullptr;
  if (a[3] && !to_f32(a[3], "weight_decay", wd)) return nullptr;
  // Only lr goes to the constructor. Momentum and decay are set only when they are positive, so
  // 0.0 leaves the native defaults untouched.
  optim::SGD opt(std::move(params), lr);
  if (momentum > 0.0f) opt.set_momentum(momentum);  // negative or NaN: no momentum
  if (wd > 0.0f) opt.set_weight_decay(wd);
  // decltype(opt) is optim::SGD, which selects its object layout and registered type.
  return new_value_object<OptimObject<decltype(opt)>>(g_type<decltype(opt)>, std::move(opt));
  OZ_PY_GUARD_END(nullptr)
}

// Adam(params, lr=0.001, betas=(0.9, 0.999), weight_decay=0.0)
// AdamW(params, lr=0.001, betas=(0.9, 0.999), weight_decay=0.01)
template <class T>
PyObject* adam_new(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  OZ_PY_GUARD_BEGIN
  constexpr bool decoupled = std::is_same_v<T, optim::AdamW>;
  PyObject* a[4];
  if (!parse_args(ClassName<T>::v, {"params", "lr", "betas", "weight_decay"}, 1, args,
                  static_cast<Py_ssize_t>(nargsf), kwnames, a))
    return nullptr;
  std::vector<Tensor> params;
  // AdamW's decay defaults to 0.01 and Adam's to 0.0; all other defaults are shared.
  float lr = 0.001f, b1 = 0.9f, b2 = 0.999f, wd = decoupled ? 0.01f : 0.0f;
  if (!to_tensor_list(a[0], "params", params)) return nullptr;
  if (a[1] && !to_f32(a[1], "lr", lr)) return nullptr;
  if (a[2] && !to_betas(a[2], b1, b2)) return nullptr;
  if (a[3] && !to_f32(a[3], "weight_decay", wd)) return nullptr;
  T opt(std::move(params), lr);
  // The betas are always set, even when they are the defaults.
  opt.set_betas(b1, b2);
  // AdamW stores its decay whatever the sign; Adam only a positive one.
  if (decoupled || wd > 0.0f) opt.set_weight_decay(wd);
  return new_value_object<OptimObject<decltype(opt)>>(g_type<decltype(opt)>, std::move(opt));
  OZ_PY_GUARD_END(nullptr)
}

// step($self, gradients)
template <class T>
PyObject* step_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  OZ_PY_GUARD_BEGIN
  PyObject* a[1];
  if (!parse_args("step", {"gradients"}, 1, args, nargs, kwnames, a)) return nullptr;
  std::vector<Tensor> grads;
  if (!to_tensor_list(a[0], "gradients", grads)) return nullptr;
  // The converted list is passed whole to the native step, and a failed Status becomes a Python
  // exception.
  Status st = value_of<T>(self).step(grads);
  if (!st) return raise(st.error());
  Py_RETURN_NONE;
  OZ_PY_GUARD_END(nullptr)
}

// zero_grad($self): gradients are never stored, so there is nothing to clear.
PyObject* zero_grad_method(PyObject*, PyObject*) { Py_RETURN_NONE; }

// SGD(lr=0.01)
template <class T>
PyObject* optim_repr(PyObject* self) {
  OZ_PY_GUARD_BEGIN
  std::string s = std::string(ClassName<T>::v) + "(lr=" + format_f32_plain(value_of<T>(self).lr()) + ")";
  return PyUnicode_FromString(s.c_str());
  OZ_PY_GUARD_END(nullptr)
}

// __reduce__ goes to refuse_pickle, so optimisers do not get the copy and pickle support that the
// layers have.
template <class T>
PyMethodDef kMethods[] = {
    {"step", as_cfunction(step_method<T>), kFastCall, "step($self, gradients)\n--\n\n"},
    {"zero_grad", zero_grad_method, METH_NOARGS, "zero_grad($self)\n--\n\n"},
    {"__reduce__", refuse_pickle, METH_NOARGS, "__reduce__($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The type has no call slot; its tp_vectorcall is the constructor, so calling the class runs ctor
// directly.
template <class T>
bool add_optimizer(PyObject* module, const char* name, const char* doc, vectorcallfunc ctor) {
  std::vector<PyType_Slot> slots = {
      {Py_tp_new, reinterpret_cast<void*>(new_through_vectorcall)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_value_object<OptimObject<T>>)},
      {Py_tp_methods, kMethods<T>},
      {Py_tp_repr, reinterpret_cast<void*>(optim_repr<T>)},
  };
  PyTypeObject* t = add_class(module, name, doc, sizeof(OptimObject<T>), std::move(slots));
  if (!t) return false;
  t->tp_vectorcall = ctor;
  g_type<T> = t;
  return true;
}

}  // namespace

// The three classes are registered in order, and the first failure stops the rest.
bool add_optimizer_classes(PyObject* m) {
  return add_optimizer<optim::SGD>(m, "ozmir.optim.SGD", "SGD(params, lr=0.01, momentum=0.0, weight_decay=0.0)\n--\n\n",
                                   sgd_new) &&
         add_optimizer<optim::Adam>(m, "ozmir.optim.Adam",
                                    "Adam(params, lr=0.001, betas=..., weight_decay=0.0)\n--\n\n", adam_new<optim::Adam>) &&
         add_optimizer<optim::AdamW>(m, "ozmir.optim.AdamW",
                                     "AdamW(params, lr=0.001, betas=..., weight_decay=0.01)\n--\n\n",
                                     adam_new<optim::AdamW>);
}

}  // namespace ozmir::py
