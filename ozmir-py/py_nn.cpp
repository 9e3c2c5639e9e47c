// Layer classes: Linear, Conv2d, Embedding, ReLU, Sigmoid, Tanh, Softmax,
// Flatten and Sequential. Each object holds one native layer by value
// (Sequential: a shared native Sequential); the methods convert arguments,
// call the layer and wrap what comes back. Calling an instance is a
// vectorcall that goes straight to forward.
#include <cstddef>
#include <memory>
#include <string>

#include "ozmir-nn/sequential.h"
#include "ozmir-py/module.h"

#include <structmember.h>  // after Python.h, which module.h brings in

namespace ozmir::py {

namespace {

using nn::Layer;
using SequentialPtr = std::shared_ptr<nn::Sequential>;

// Each instance is laid out as the Python object header, then the per-instance call pointer, then
// the native value. The value is built by new_value_object and destroyed by
// dealloc_value_object<LayerObject<T>>, which add_layer installs as the dealloc slot. The offset
// of the vectorcall field is published through kMembers<T>, so the layout must stay in sync with
// that table.
template <class T>
struct LayerObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;  // instance call -> forward
  // The native layer itself, or a shared_ptr to it for Sequential. Every method below reaches it
  // through value_of<T>.
  T value;
};

// An unchecked cast. It is only correct when self's type is g_type<T>. Methods, getters and slots
// are registered on that one type, so self always matches there; to_layer runs PyObject_TypeCheck
// before it calls this.
template <class T>
T& value_of(PyObject* self) {
  return reinterpret_cast<LayerObject<T>*>(self)->value;
}

// One type object per layer class, filled in at registration.
template <class T>
PyTypeObject* g_type = nullptr;

// Names of the parameterless classes.
template <class T>
struct ClassName;
// ClassName<T>::v is used twice: as the repr text (for example "ReLU()") and as the function name
// that parse_args reports when a stateless constructor gets arguments.
template <> struct ClassName<nn::ReLU> { static constexpr const char* v = "ReLU"; };
template <> struct ClassName<nn::Sigmoid> { static constexpr const char* v = "Sigmoid"; };
template <> struct ClassName<nn::Tanh> { static constexpr const char* v = "Tanh"; };
template <> struct ClassName<nn::Softmax> { static constexpr const char* v = "Softmax"; };
template <> struct ClassName<nn::Flatten> { static constexpr const char* v = "Flatten"; };

// ---------------------------------------------------------------- native calls per kind

template <class T>
Result<Tensor> run_forward(const T& layer, const Tensor& x) {
  // Sequential is held through a shared_ptr and is reached with ->; every other layer kind is held
  // by value.
  if constexpr (std::is_same_v<T, SequentialPtr>) return layer->forward(x);
  else return layer.forward(x);
}

// Only Linear, Conv2d, Embedding and Sequential have tensors. ReLU, Sigmoid, Tanh, Softmax and
// Flatten fall to the last branch, so their parameters() returns an empty list.
template <class T>
std::vector<Tensor> run_parameters(const T& layer) {
  if constexpr (std::is_same_v<T, SequentialPtr>) return layer->parameters();
  else if constexpr (std::is_same_v<T, nn::Linear> || std::is_same_v<T, nn::Conv2d> ||
                     std::is_same_v<T, nn::Embedding>)
    return layer.parameters();
  else return {};
}

// repr(): a lone Conv2d prints its full form (inside a Sequential it prints
// the short one).
template <class T>
std::string text_of(const T& layer) {
  // The parameterless classes print their class name followed by "()"; the other kinds format
  // themselves through their own describe or text.
  if constexpr (std::is_same_v<T, SequentialPtr>) return layer->describe();
  else if constexpr (std::is_same_v<T, nn::Linear> || std::is_same_v<T, nn::Conv2d> ||
                     std::is_same_v<T, nn::Embedding>)
    return layer.text();
  else return std::string(ClassName<T>::v) + "()";
}

// ---------------------------------------------------------------- object lifecycle

// A new instance of T's class holding `value` (new reference).
// ---------------------------------------------------------------- forward, call, parameters, repr

template <class T>
PyObject* forward_on(PyObject* self, PyObject* x_obj) {
  // Shared by forward() and by calling the instance, so both give the same conversion error
  // (argument "x") and the same result.
  const Tensor* x = to_tensor(x_obj, "x");
  if (!x) return nullptr;
  // Whether forward succeeded or failed, its Result goes to wrap_result, which turns it into the
  // object that is returned.
  return wrap_result(run_forward(value_of<T>(self), *x));
}

// forward($self, x)
template <class T>
PyObject* forward_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  OZ_PY_GUARD_BEGIN
  PyObject* a[1];
  if (!parse_args("forward", {"x"}, 1, args, nargs, kwnames, a)) return nullptr;
  return forward_on<T>(self, a[0]);
  OZ_PY_GUARD_END(nullptr)
}

// instance(x): the common one-positional case goes straight through.
template <class T>
PyObject* instance_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  OZ_PY_GUARD_BEGIN
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  // The fast path: exactly one positional argument and no keywords skips parse_args, as in
  // layer(t). Any other form goes through parse_args, and errors are reported under "__call__".
  // Examples are layer(x=t), layer() and layer(t, u).
  if (nargs == 1 && !kwnames) return forward_on<T>(self, args[0]);
  PyObject* a[1];
  if (!parse_args("__call__", {"x"}, 1, args, nargs, kwnames, a)) return nullptr;
  return forward_on<T>(self, a[0]);
  OZ_PY_GUARD_END(nullptr)
}

// parameters($self)
template <class T>
PyObject* parameters_method(PyObject* self, PyObject*) {
  OZ_PY_GUARD_BEGIN
  return tensor_list(run_parameters(value_of<T>(self)));
  OZ_PY_GUARD_END(nullptr)
}

template <class T>
PyObject* layer_repr(PyObject* self) {
  OZ_PY_GUARD_BEGIN
  return PyUnicode_FromString(text_of(value_of<T>(self)).c_str());
  OZ_PY_GUARD_END(nullptr)
}

// Sets up the instance call of a freshly made object.
template <class T>
PyObject* with_instance_call(PyObject* o) {
  // The type's own tp_vectorcall is the constructor, so each new instance must get its call
  // pointer here. Without it, calling the instance would find no forward. A null o, from a failed
  // allocation, passes straight through.
  if (o) reinterpret_cast<LayerObject<T>*>(o)->vectorcall = instance_call<T>;
  return o;
}

// A failed native create becomes a Python exception through raise. Otherwise the value is moved
// into a new object of g_type<T> and given its instance call.
template <class T>
PyObject* wrap_layer(Result<T>&& r) {
  if (!r) return raise(r.error());
  return with_instance_call<T>(new_value_object<LayerObject<T>>(g_type<T>, std::move(*r)));
}

// ---------------------------------------------------------------- constructors

bool device_arg(PyObject* o, Device& out) {
  // The device argument goes through two steps, both of which must succeed: conversion to optional
  // text, then resolution to a Device.
  std::optional<std::string> text;
  return to_device_text(o, "device", text) && resolve_device(text, out);
}

// Linear(in_features, out_features, bias=True, device=None)
PyObject* linear_new(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  OZ_PY_GUARD_BEGIN
  PyObject* a[4];
  // The first two arguments are required and the last two are optional. A slot that was not given
  // stays null, which is why bias is tested for null before it is converted.
  if (!parse_args("Linear", {"in_features", "out_features", "bias", "device"}, 2, args,
                  static_cast<Py_ssize_t>(nargsf), kwnames, a))
    return nullptr;
  // These defaults match the documented signature; bias stays true unless a value is given.
  std::uint64_t in = 0, out = 0;
  bool bias = true;
  Device dev;
  if (!to_u64(a[0], "in_features", in) || !to_u64(a[1], "out_features", out)) return nullptr;
  if (a[2] && !to_bool(a[2], "bias", bias)) return nullptr;
  if (!device_arg(a[3], dev)) return nullptr;
  // A failed create, for example from sizes the native layer refuses, is raised by wrap_layer.
  return wrap_layer(nn::Linear::create(in, out, bias, dev));
  OZ_PY_GUARD_END(nullptr)
}

// Conv2d(in_channels, out_channels, kernel_size, stride=1, padding=0, bias=True, device=None)
PyObject* conv2d_new(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  OZ_PY_GUARD_BEGIN
  PyObject* a[7];
  if (!parse_args("Conv2d", {"in_channels", "out_channels", "kernel_size", "stride", "padding", "bias", "device"}, 3,
                  args, static_cast<Py_ssize_t>(nargsf), kwnames, a))
    return nullptr;
  // stride and padding start at the signature's defaults of 1 and 0; kernel_size is required.
  std::uint64_t in = 0, out = 0, k = 0, stride = 1, padding = 0;
  bool bias = true;
  Device dev;
  if (!to_u64(a[0], "in_channels", in) || !to_u64(a[1], "out_channels", out) || !to_u64(a[2], "kernel_size", k))
    return nullptr;
  if (a[3] && !to_u64(a[3], "stride", stride)) return nullptr;
  if (a[4] && !to_u64(a[4], "padding", padding)) return nullptr;
  if (a[5] && !to_bool(a[5], "bias", bias)) return nullptr;
  if (!device_arg(a[6], dev)) return nullptr;
  // Kernel, stride and padding are square. kernel_size=3 and stride=2 become {3, 3} and {2, 2}.
  return wrap_layer(nn::Conv2d::create(in, out, {k, k}, {stride, stride}, {padding, padding}, bias, dev));
  OZ_PY_GUARD_END(nullptr)
}

// Embedding(num_embeddings, embedding_dim, device=None)
PyObject* embedding_new(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  OZ_PY_GUARD_BEGIN
  PyObject* a[3];
  if (!parse_args("Embedding", {"num_embeddings", "embedding_dim", "device"}, 2, args,
                  static_cast<Py_ssize_t>(nargsf), kwnames, a))
    return nullptr;
  // Both sizes are required unsigned integers, and there are no optional arguments apart from
  // device.
  std::uint64_t num = 0, dim = 0;
  Device dev;
  if (!to_u64(a[0], "num_embeddings", num) || !to_u64(a[1], "embedding_dim", dim)) return nullptr;
  if (!device_arg(a[2], dev)) return nullptr;
  return wrap_layer(nn::Embedding::create(num, dim, dev));
  OZ_PY_GUARD_END(nullptr)
}

// ReLU(), Sigmoid(), Tanh(), Softmax(), Flatten()
template <class T>
PyObject* stateless_new(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  OZ_PY_GUARD_BEGIN
  if (!parse_args(ClassName<T>::v, {}, 0, args, static_cast<Py_ssize_t>(nargsf), kwnames, nullptr)) return nullptr;
  // Stateless layers are default-constructed and cannot fail, so they skip wrap_layer but still
  // need their instance call.
  return with_instance_call<T>(new_value_object<LayerObject<T>>(g_type<T>, T{}));
  OZ_PY_GUARD_END(nullptr)
}

// ---------------------------------------------------------------- getters

PyObject* linear_weight(PyObject* self, void*) {
  // Returns a clone rather than the layer's own tensor object.
  OZ_PY_GUARD_BEGIN
  return wrap_tensor(value_of<nn::Linear>(self).weight().clone());
  OZ_PY_GUARD_END(nullptr)
}

// A Linear built with bias=False has no bias tensor, and the getter gives None.
PyObject* linear_bias(PyObject* self, void*) {
  OZ_PY_GUARD_BEGIN
  const auto& b = value_of<nn::Linear>(self).bias();
  // Py_RETURN_NONE returns from the function here, so the clone below runs only when a bias
  // exists.
  if (!b) Py_RETURN_NONE;
  return wrap_tensor(b->clone());
  OZ_PY_GUARD_END(nullptr)
}

PyObject* embedding_weight(PyObject* self, void*) {
  OZ_PY_GUARD_BEGIN
  return wrap_tensor(value_of<nn::Embedding>(self).weight().clone());
  OZ_PY_GUARD_END(nullptr)
}

// The sizes are returned as Python ints built from the native unsigned values.
PyObject* embedding_num(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(value_of<nn::Embedding>(self).num_embeddings());
}

PyObject* embedding_dim(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(value_of<nn::Embedding>(self).embedding_dim());
}

// No setter is given, so Python treats these attributes as read-only and raises AttributeError
// when one is assigned.
PyGetSetDef kLinearGetSet[] = {
    {"weight", linear_weight, nullptr, nullptr, nullptr},
    {"bias", linear_bias, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Embedding exposes its table and both of its sizes, all read-only.
PyGetSetDef kEmbeddingGetSet[] = {
    {"weight", embedding_weight, nullptr, nullptr, nullptr},
    {"num_embeddings", embedding_num, nullptr, nullptr, nullptr},
    {"embedding_dim", embedding_dim, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------- Sequential

// A layer object -> a Layer holding a copy of its native value (tensors are
// clones sharing storage). Raises ValueError "Unknown layer type" otherwise.
bool to_layer(PyObject* o, Layer& out) {
  // Layer is a variant over the native kinds. The checks run in this order and the first match
  // wins, and each match copies the native value, so the Sequential keeps its own layer objects. A
  // Sequential object matches none of these types and gets the ValueError.
  if (PyObject_TypeCheck(o, g_type<nn::Linear>)) out = value_of<nn::Linear>(o);
  else if (PyObject_TypeCheck(o, g_type<nn::ReLU>)) out = nn::ReLU{};
  else if (PyObject_TypeCheck(o, g_type<nn::Sigmoid>)) out = nn::Sigmoid{};
  else if (PyObject_TypeCheck(o, g_type<nn::Tanh>)) out = nn::Tanh{};
  else if (PyObject_TypeCheck(o, g_type<nn::Softmax>)) out = nn::Softmax{};
  else if (PyObject_TypeCheck(o, g_type<nn::Conv2d>)) out = value_of<nn::Conv2d>(o);
  else if (PyObject_TypeCheck(o, g_type<nn::Embedding>)) out = value_of<nn::Embedding>(o);
  else if (PyObject_TypeCheck(o, g_type<nn::Flatten>)) out = nn::Flatten{};
  else {
    PyErr_SetString(PyExc_ValueError, "Unknown layer type");
    return false;
  }
  return true;
}

// Sequential(*args)
PyObject* sequential_new(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  // Sequential accepts positional layers only; any keyword is refused before a layer is converted.
  OZ_PY_GUARD_BEGIN
  if (!no_keywords("Sequential", kwnames)) return nullptr;
  const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  std::vector<Layer> layers;
  // n comes from PyVectorcall_NARGS, so the offset flag is masked out of nargsf before it is used
  // as a count.
  layers.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Layer l;
    // The first argument that is not a layer stops construction. The layers converted so far are
    // discarded, and no object is made.
    if (!to_layer(args[i], l)) return nullptr;
    layers.push_back(std::move(l));
  }
  // A fresh native Sequential is made for each call, so two Sequential objects share layers only
  // through storage their tensors may share.
  return with_instance_call<SequentialPtr>(new_value_object<LayerObject<SequentialPtr>>(g_type<SequentialPtr>, std::make_shared<nn::Sequential>(std::move(layers))));
  OZ_PY_GUARD_END(nullptr)
}

// add($self, layer)
PyObject* sequential_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  OZ_PY_GUARD_BEGIN
  PyObject* a[1];
  if (!parse_args("add", {"layer"}, 1, args, nargs, kwnames, a)) return nullptr;
  Layer l;
  if (!to_layer(a[0], l)) return nullptr;
  // The layer is appended in place to this object's native Sequential, so later forward,
  // parameters and state_dict calls include it.
  value_of<SequentialPtr>(self)->add(std::move(l));
  Py_RETURN_NONE;
  OZ_PY_GUARD_END(nullptr)
}

// state_dict($self) -> {str: Tensor}
PyObject* sequential_state_dict(PyObject* self, PyObject*) {
  OZ_PY_GUARD_BEGIN
  StateDict map = value_of<SequentialPtr>(self)->state_dict();
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (auto& [key, tensor] : map) {
    // The key bytes are decoded as UTF-8. A name that is not valid UTF-8 fails here, and the
    // partly filled dict is released by its Ref.
    Ref k(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
    if (!k) return nullptr;
    Ref v(wrap_tensor(std::move(tensor)));
    if (!v) return nullptr;
    // PyDict_SetItem takes its own references, so k and v are released by their Refs at the end of
    // each loop step.
    if (PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
  }
  // Ownership of the finished dict passes to the caller; on every earlier return, dict's Ref frees
  // it.
  return dict.release();
  OZ_PY_GUARD_END(nullptr)
}

// load_state_dict($self, state_dict)
PyObject* sequential_load_state_dict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  OZ_PY_GUARD_BEGIN
  PyObject* a[1];
  if (!parse_args("load_state_dict", {"state_dict"}, 1, args, nargs, kwnames, a)) return nullptr;
  StateDict map;
  if (!to_state_dict(a[0], "state_dict", map)) return nullptr;
  // Any error that the native load_state_dict reports becomes a Python exception.
  Status st = value_of<SequentialPtr>(self)->load_state_dict(map);
  if (!st) return raise(st.error());
  Py_RETURN_NONE;
  OZ_PY_GUARD_END(nullptr)
}

Py_ssize_t sequential_len(PyObject* self) {
  // Gives len(seq) through the sequence length slot that add_layer installs only for Sequential.
  return static_cast<Py_ssize_t>(value_of<SequentialPtr>(self)->size());
}

// ---------------------------------------------------------------- copying and pickling

// A copy of a layer value whose tensors have storage of their own (tensors
// that share storage keep sharing it, through the deepcopy memo).
template <class T>
Result<T> deep_copy_value(const T& layer, PyObject* memo) {
  // Copying the whole value first keeps every non-tensor setting, such as stride, padding and the
  // embedding sizes. After that, only the tensors are swapped for deep copies.
  T out = layer;
  if constexpr (std::is_same_v<T, nn::Linear> || std::is_same_v<T, nn::Conv2d>) {
    OZ_TRY(Tensor w, deep_copy_tensor(layer.weight(), memo));
    out.set_weight(std::move(w));
    if (layer.bias()) {
      OZ_TRY(Tensor b, deep_copy_tensor(*layer.bias(), memo));
      out.set_bias(std::move(b));
    }
  } else if constexpr (std::is_same_v<T, nn::Embedding>) {
    OZ_TRY(Tensor w, deep_copy_tensor(layer.weight(), memo));
    out.set_weight(std::move(w));
  } else if constexpr (std::is_same_v<T, SequentialPtr>) {
    // The layer list is copied, and each element is then deep-copied in place by a recursive call,
    // with the same memo for every element.
    std::vector<Layer> layers = layer->layers();
    for (Layer& l : layers) {
      Status st = std::visit(
          [&](auto& v) -> Status {
            // OZ_TRY assigns the copied value back into the variant's current alternative, or
            // returns the error from the lambda.
            OZ_TRY(v, deep_copy_value(v, memo));
            return {};
          },
          l);
      // The first layer that fails to copy stops the whole deep copy, and no new object is made.
      if (!st) return fail(st.error());
    }
    // out still holds the source's shared_ptr at this point and is pointed at a new Sequential
    // here, so the copy never shares the source's native object.
    out = std::make_shared<nn::Sequential>(std::move(layers));
  }
  return out;
}

// copy.copy: a new object whose tensors share storage with this one's (for
// Sequential, a new layer list of such layers).
template <class T>
PyObject* copy_method(PyObject* self, PyObject*) {
  // The new object gets its own native value and its own instance call, so changes to one object's
  // layer list do not reach the other.
  OZ_PY_GUARD_BEGIN
  const T& v = value_of<T>(self);
  if constexpr (std::is_same_v<T, SequentialPtr>)
    return with_instance_call<T>(new_value_object<LayerObject<T>>(g_type<T>, std::make_shared<nn::Sequential>(v->layers())));
  else return with_instance_call<T>(new_value_object<LayerObject<T>>(g_type<T>, T(v)));
  OZ_PY_GUARD_END(nullptr)
}

// copy.deepcopy(layer, memo)
template <class T>
PyObject* deepcopy_method(PyObject* self, PyObject* memo) {
  // memo is the dict that copy.deepcopy passes in; it is handed down to every tensor copy.
  OZ_PY_GUARD_BEGIN
  return wrap_layer(deep_copy_value(value_of<T>(self), memo));
  OZ_PY_GUARD_END(nullptr)
}

// Gives a new reference in both cases, so callers can hold it in a Ref.
PyObject* bias_or_none(const std::optional<Tensor>& b, PyObject* memo) {
  return b ? pickled_tensor(*b, memo) : Py_NewRef(Py_None);
}

// What pickle stores for one layer: (class, constructor arguments[, state]).
// A layer with parameters is rebuilt as the cheapest layer of its kind on
// the host (no element drawn where the sizes allow), then __setstate__ puts
// in its tensors. `memo` keeps tensors that share storage shared.
template <class T>
PyObject* layer_reduce_value(const T& layer, PyObject* memo) {
  // Each reduce tuple begins with the class, so unpickling calls the class with the arguments that
  // follow.
  Ref cls(class_ref(g_type<T>));
  if (!cls) return nullptr;
  if constexpr (std::is_same_v<T, nn::Linear>) {
    Ref w(pickled_tensor(layer.weight(), memo));
    Ref b(bias_or_none(layer.bias(), memo));
    if (!w || !b) return nullptr;
    // For example, Linear(784, 10) is stored as the call Linear(1, 0, True, "cpu"), which creates
    // zero elements, with the state (weight, bias). __setstate__ then puts in the stored 10x784
    // weight. The original sizes are not stored apart from the tensors.
    return Py_BuildValue("(O(iiOs)(OO))", cls.get(), 1, 0, layer.bias() ? Py_True : Py_False, "cpu", w.get(),
                         b.get());
  } else if constexpr (std::is_same_v<T, nn::Conv2d>) {
    Ref w(pickled_tensor(layer.weight(), memo));
    Ref b(bias_or_none(layer.bias(), memo));
    if (!w || !b) return nullptr;
    // Conv2d is rebuilt with 1 in-channel, 0 out-channels and kernel 1. Only the height of stride
    // and padding is stored, because the constructor makes both square; the kernel comes back with
    // the weight.
    return Py_BuildValue("(O(iiiKKOs)(OO))", cls.get(), 1, 0, 1, static_cast<unsigned long long>(layer.stride().h),
                         static_cast<unsigned long long>(layer.padding().h), layer.bias() ? Py_True : Py_False, "cpu",
                         w.get(), b.get());
  } else if constexpr (std::is_same_v<T, nn::Embedding>) {
    // The sizes are stored apart from the table, so they travel with it.
    Ref w(pickled_tensor(layer.weight(), memo));
    if (!w) return nullptr;
    // Embedding(1, 1, "cpu") draws a single element, and the real sizes travel in the state next
    // to the table.
    return Py_BuildValue("(O(iis)(OKK))", cls.get(), 1, 1, "cpu", w.get(),
                         static_cast<unsigned long long>(layer.num_embeddings()),
                         static_cast<unsigned long long>(layer.embedding_dim()));
  } else if constexpr (std::is_same_v<T, SequentialPtr>) {
    // Each layer is reduced through the same memo, so tensors that share storage across layers
    // stay shared when pickled.
    std::vector<Layer> layers = layer->layers();
    Ref items(PyTuple_New(static_cast<Py_ssize_t>(layers.size())));
    if (!items) return nullptr;
    for (std::size_t i = 0; i < layers.size(); ++i) {
      Ref parts(std::visit([&](const auto& v) { return layer_reduce_value(v, memo); }, layers[i]));
      if (!parts) return nullptr;
      // Only layers with parameters give a third element, the state; the stateless layers give a
      // 2-tuple, and reduce_call gets a null state for them.
      PyObject* state = PyTuple_GET_SIZE(parts.get()) == 3 ? PyTuple_GET_ITEM(parts.get(), 2) : nullptr;
      PyObject* call = reduce_call(PyTuple_GET_ITEM(parts.get(), 0), PyTuple_GET_ITEM(parts.get(), 1), state);
      if (!call) return nullptr;
      // PyTuple_SET_ITEM takes over call's reference, so call is not released here.
      PyTuple_SET_ITEM(items.get(), static_cast<Py_ssize_t>(i), call);
    }
    // The list of layer calls becomes the constructor arguments, so unpickling calls
    // Sequential(*items).
    return Py_BuildValue("(OO)", cls.get(), items.get());
  } else {
    // Stateless layers are rebuilt by calling the class with no arguments.
    return Py_BuildValue("(O())", cls.get());
  }
}

template <class T>
PyObject* reduce_method(PyObject* self, PyObject*) {
  OZ_PY_GUARD_BEGIN
  Ref memo(PyDict_New());
  if (!memo) return nullptr;
  return layer_reduce_value(value_of<T>(self), memo.get());
  OZ_PY_GUARD_END(nullptr)
}

// __setstate__((weight, bias)) for Linear and Conv2d, ((weight,
// num_embeddings, embedding_dim)) for Embedding: the tensors (and sizes)
// pickle stored, put into the layer the constructor call made. A bias is
// given exactly when the layer has one.
template <class T>
PyObject* setstate_method(PyObject* self, PyObject* state) {
  OZ_PY_GUARD_BEGIN
  constexpr bool embedding = std::is_same_v<T, nn::Embedding>;
  // Embedding's state has three items, (weight, num_embeddings, embedding_dim); Linear and Conv2d
  // have two, (weight, bias).
  const Py_ssize_t want = embedding ? 3 : 2;
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != want) {
    PyErr_Format(PyExc_TypeError, "__setstate__ expects a tuple of %zd items", want);
    return nullptr;
  }
  T& layer = value_of<T>(self);
  const Tensor* w = to_tensor(PyTuple_GET_ITEM(state, 0), "weight");
  if (!w) return nullptr;
  // The layer gets a clone rather than the unpickled tensor object itself.
  Tensor weight = w->clone();
  if constexpr (embedding) {
    std::uint64_t num = 0, dim = 0;
    if (!to_u64(PyTuple_GET_ITEM(state, 1), "num_embeddings", num) ||
        !to_u64(PyTuple_GET_ITEM(state, 2), "embedding_dim", dim))
      return nullptr;
    // The whole Embedding is replaced with one built from the table and the stored sizes, so the
    // 1x1 layer that the constructor call made does not survive.
    layer = nn::Embedding::from_table(std::move(weight), num, dim);
  } else {
    std::optional<Tensor> bias;
    PyObject* b = PyTuple_GET_ITEM(state, 1);
    // Whether the state carries a bias must match what the constructor made from the pickled bias
    // flag. For example, a Linear pickled with bias=False is rebuilt without a bias and gets (w,
    // None), which passes.
    if ((b == Py_None) != !layer.bias()) {
      PyErr_SetString(PyExc_TypeError, layer.bias() ? "__setstate__: this layer has a bias; got None"
                                                    : "__setstate__: this layer has no bias; got a tensor");
      return nullptr;
    }
    if (b != Py_None) {
      const Tensor* bt = to_tensor(b, "bias");
      if (!bt) return nullptr;
      bias = bt->clone();
    }
    // Only Conv2d marks its restored tensors as requiring gradients here; Linear takes them as
    // they are.
    if constexpr (std::is_same_v<T, nn::Conv2d>) {
      weight.set_requires_grad(true);
      if (bias) bias->set_requires_grad(true);
    }
    layer.set_weight(std::move(weight));
    if (bias) layer.set_bias(std::move(*bias));
  }
  Py_RETURN_NONE;
  OZ_PY_GUARD_END(nullptr)
}

// These three entries are shared by all method tables, so every layer class supports copy.copy,
// copy.deepcopy and pickle.
#define OZ_COPY_METHODS(T)                                                                      \
  {"__copy__", copy_method<T>, METH_NOARGS, "__copy__($self, /)\n--\n\n"},                         \
      {"__deepcopy__", deepcopy_method<T>, METH_O, "__deepcopy__($self, memo, /)\n--\n\n"},        \
      {"__reduce__", reduce_method<T>, METH_NOARGS, "__reduce__($self, /)\n--\n\n"}

// The table for the stateless layers; it has no __setstate__, because their reduce tuple carries
// no state.
template <class T>
PyMethodDef kCommonMethods[] = {
    {"forward", as_cfunction(forward_method<T>), kFastCall, "forward($self, x)\n--\n\n"},
    {"parameters", parameters_method<T>, METH_NOARGS, "parameters($self)\n--\n\n"},
    OZ_COPY_METHODS(T),
    {nullptr, nullptr, 0, nullptr},
};

// Layers with parameters also take their tensors back from pickle.
template <class T>
PyMethodDef kParamMethods[] = {
    {"forward", as_cfunction(forward_method<T>), kFastCall, "forward($self, x)\n--\n\n"},
    {"parameters", parameters_method<T>, METH_NOARGS, "parameters($self)\n--\n\n"},
    OZ_COPY_METHODS(T),
    {"__setstate__", setstate_method<T>, METH_O, "__setstate__($self, state, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Sequential has no __setstate__ either: its reduce tuple passes the layers as constructor
// arguments.
PyMethodDef kSequentialMethods[] = {
    {"forward", as_cfunction(forward_method<SequentialPtr>), kFastCall, "forward($self, x)\n--\n\n"},
    {"parameters", parameters_method<SequentialPtr>, METH_NOARGS, "parameters($self)\n--\n\n"},
    {"add", as_cfunction(sequential_add), kFastCall, "add($self, layer)\n--\n\n"},
    {"state_dict", sequential_state_dict, METH_NOARGS, "state_dict($self)\n--\n\n"},
    {"load_state_dict", as_cfunction(sequential_load_state_dict), kFastCall, "load_state_dict($self, state_dict)\n--\n\n"},
    OZ_COPY_METHODS(SequentialPtr),
    {nullptr, nullptr, 0, nullptr},
};

// This member tells CPython, at type creation, where each instance keeps its call pointer.
// Together with Py_TPFLAGS_HAVE_VECTORCALL, it makes calling an instance go straight to
// instance_call.
template <class T>
PyMemberDef kMembers[] = {
    {"__vectorcalloffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(LayerObject<T>, vectorcall)), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Builds and registers one layer class. The class call runs ctor, an instance call runs the
// per-instance pointer, and g_type<T> is recorded so that constructors and to_layer can find the
// type.
template <class T>
bool add_layer(PyObject* module, const char* name, const char* doc, vectorcallfunc ctor, PyMethodDef* methods,
               PyGetSetDef* getset = nullptr) {
  // tp_new goes through new_through_vectorcall, and tp_call is PyVectorcall_Call, which dispatches
  // to the pointer stored at the published offset.
  std::vector<PyType_Slot> slots = {
      {Py_tp_new, reinterpret_cast<void*>(new_through_vectorcall)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_value_object<LayerObject<T>>)},
      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
      {Py_tp_methods, methods},
      {Py_tp_members, kMembers<T>},
      {Py_tp_repr, reinterpret_cast<void*>(layer_repr<T>)},
  };
  // Only Linear and Embedding pass getters.
  if (getset) slots.push_back({Py_tp_getset, getset});
  // Only Sequential gets len().
  if constexpr (std::is_same_v<T, SequentialPtr>) slots.push_back({Py_sq_length, reinterpret_cast<void*>(sequential_len)});
  PyTypeObject* t = add_class(module, name, doc, sizeof(LayerObject<T>), std::move(slots), Py_TPFLAGS_HAVE_VECTORCALL);
  if (!t) return false;
  // The offset member only tells CPython where the instance call lives; it
  // is not an attribute of the class.
  if (PyObject_DelAttrString(reinterpret_cast<PyObject*>(t), "__vectorcalloffset__") < 0) return false;
  // Setting tp_vectorcall on the type makes calling the class run the constructor function
  // directly.
  t->tp_vectorcall = ctor;
  // The type is recorded only after it is fully set up. Constructors, copies and to_layer all read
  // g_type<T>, so a class that was not registered leaves it null.
  g_type<T> = t;
  return true;
}

}  // namespace

// The classes are registered in this order, and && stops at the first failure, leaving the later
// g_type entries null.
bool add_layer_classes(PyObject* m) {
  return add_layer<nn::Linear>(m, "ozmir.nn.Linear", "Linear(in_features, out_features, bias=True, device=None)\n--\n\n",
                               linear_new, kParamMethods<nn::Linear>, kLinearGetSet) &&
         add_layer<nn::Conv2d>(m, "ozmir.Conv2d",
                               "Conv2d(in_channels, out_channels, kernel_size, stride=1, padding=0, bias=True, "
                               "device=None)\n--\n\n",
                               conv2d_new, kParamMethods<nn::Conv2d>) &&
         add_layer<nn::Embedding>(m, "ozmir.Embedding", "Embedding(num_embeddings, embedding_dim, device=None)\n--\n\n",
                                  embedding_new, kParamMethods<nn::Embedding>, kEmbeddingGetSet) &&
         add_layer<nn::ReLU>(m, "ozmir.nn.ReLU", "ReLU()\n--\n\n", stateless_new<nn::ReLU>, kCommonMethods<nn::ReLU>) &&
         add_layer<nn::Sigmoid>(m, "ozmir.nn.Sigmoid", "Sigmoid()\n--\n\n", stateless_new<nn::Sigmoid>,
                                kCommonMethods<nn::Sigmoid>) &&
         add_layer<nn::Tanh>(m, "ozmir.nn.Tanh", "Tanh()\n--\n\n", stateless_new<nn::Tanh>, kCommonMethods<nn::Tanh>) &&
         add_layer<nn::Softmax>(m, "ozmir.nn.Softmax", "Softmax()\n--\n\n", stateless_new<nn::Softmax>,
                                kCommonMethods<nn::Softmax>) &&
         add_layer<nn::Flatten>(m, "ozmir.nn.Flatten", "Flatten()\n--\n\n", stateless_new<nn::Flatten>,
                                kCommonMethods<nn::Flatten>) &&
         add_layer<SequentialPtr>(m, "ozmir.nn.Sequential", "Sequential(*args)\n--\n\n", sequential_new,
                                  kSequentialMethods);
}

}  // namespace ozmir::py
