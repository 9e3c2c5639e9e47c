// Tensor: computing methods and operators. A thin translation layer: the
// differentiable ones go to ozmir::ag (which records while a gradient
// computation runs), max and min straight to ozmir::ops.
//
// Operators take numbers or tensors. A number becomes a one-element tensor of
// shape (1) on the tensor's device, and broadcasting does the rest. For the
// reflected forms, + and * keep the tensor first; - and / put the number
// first, so 1 - x and 1 / x mean what they say.
#include "ozmir-autograd/ops.h"
#include "ozmir-py/module.h"

namespace ozmir::py {
namespace {

// ---------------------------------------------------------------- methods

template <Result<Tensor> (*Op)(const Tensor&)>
PyObject* unary_method(PyObject* self, PyObject*) {
  OZ_PY_GUARD_BEGIN
  return wrap_result(Op(tensor_of(self)));
  OZ_PY_GUARD_END(nullptr)
}

// Whole-tensor reductions (no dimension).
template <Result<Tensor> (*Op)(const Tensor&, std::optional<std::int64_t>)>
PyObject* reduce_method(PyObject* self, PyObject*) {
  OZ_PY_GUARD_BEGIN
  return wrap_result(Op(tensor_of(self), std::nullopt));
  OZ_PY_GUARD_END(nullptr)
}

Result<Tensor> softmax_last(const Tensor& x) { return ag::softmax(x, -1); }

// reshape(shape): a signed size list, at most one -1.
PyObject* reshape_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  OZ_PY_GUARD_BEGIN
  PyObject* a[1];
  if (!parse_args("reshape", {"shape"}, 1, args, nargs, kwnames, a)) return nullptr;
  std::vector<std::int64_t> request;
  if (!to_i64_list(a[0], "shape", request)) return nullptr;
  return wrap_result(ag::reshape(tensor_of(self), request));
  OZ_PY_GUARD_END(nullptr)
}

// ---------------------------------------------------------------- operand conversion

// The other operand of + - * /: a tensor (a clone), else a number as a
// (1)-shaped tensor on x's device. Anything else raises ValueError
// "Unsupported type for operation" (rejected, not declined).
bool operand(PyObject* o, const Tensor& x, Tensor& out) {
  if (is_tensor(o)) {
    out = tensor_of(o).clone();
    return true;
  }
  float v;
  double d = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;  // KeyboardInterrupt and kin pass
    PyErr_Clear();
    int overflow = 0;
    long i = PyLong_Check(o) ? PyLong_AsLongAndOverflow(o, &overflow) : -1;
    if (!PyLong_Check(o) || overflow || (i == -1 && PyErr_Occurred()) || i < INT32_MIN || i > INT32_MAX) {
      if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
        PyErr_Clear();
      }
      PyErr_SetString(PyExc_ValueError, "Unsupported type for operation");
      return false;
    }
    v = static_cast<float>(static_cast<std::int32_t>(i));
  } else {
    v = static_cast<float>(d);
  }
  auto t = Tensor::from_slice(std::span<const float>(&v, 1), Shape{1}, x.device());
  if (!t) {
    raise(t.error());
    return false;
  }
  out = std::move(*t);
  return true;
}

// x op y where Python called the Tensor's slot; TensorFirstWhenReflected says whether
// the tensor operand goes first to the native op when it was on the right.
template <Result<Tensor> (*Op)(const Tensor&, const Tensor&), bool TensorFirstWhenReflected>
PyObject* binary_slot(PyObject* left, PyObject* right) {
  OZ_PY_GUARD_BEGIN
  if (is_tensor(left)) {
    const Tensor& self = tensor_of(left);
    if (is_tensor(right)) return wrap_result(Op(self, tensor_of(right)));
    Tensor other;
    if (!operand(right, self, other)) return nullptr;
    return wrap_result(Op(self, other));
  }
  // Reflected: the right operand is the tensor.
  const Tensor& self = tensor_of(right);
  Tensor other;
  if (!operand(left, self, other)) return nullptr;
  return wrap_result(TensorFirstWhenReflected ? Op(self, other) : Op(other, self));
  OZ_PY_GUARD_END(nullptr)
}

PyObject* nb_add(PyObject* l, PyObject* r) { return binary_slot<&ag::add, true>(l, r); }
PyObject* nb_sub(PyObject* l, PyObject* r) { return binary_slot<&ag::sub, false>(l, r); }
PyObject* nb_mul(PyObject* l, PyObject* r) { return binary_slot<&ag::mul, true>(l, r); }
PyObject* nb_div(PyObject* l, PyObject* r) { return binary_slot<&ag::div, false>(l, r); }

// x @ y: tensors only, no reflected form.
PyObject* nb_matmul(PyObject* l, PyObject* r) {
  OZ_PY_GUARD_BEGIN
  if (!is_tensor(l) || !is_tensor(r)) Py_RETURN_NOTIMPLEMENTED;
  return wrap_result(ag::matmul(tensor_of(l), tensor_of(r)));
  OZ_PY_GUARD_END(nullptr)
}

// x ** e and pow(x, e, m): only e == 2, computed as x * x. An exponent that
// is not a number, a modulus that is neither None nor an int, or a tensor as
// exponent are declined (TypeError from Python).
PyObject* nb_power(PyObject* base, PyObject* exponent, PyObject* mod) {
  OZ_PY_GUARD_BEGIN
  if (!is_tensor(base)) Py_RETURN_NOTIMPLEMENTED;
  if (mod != Py_None && !PyLong_Check(mod)) Py_RETURN_NOTIMPLEMENTED;
  double d = PyFloat_CheckExact(exponent) ? PyFloat_AS_DOUBLE(exponent) : PyFloat_AsDouble(exponent);
  if (d == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    Py_RETURN_NOTIMPLEMENTED;
  }
  if (static_cast<float>(d) != 2.0f) {
    PyErr_SetString(PyExc_ValueError, "Only power of 2 supported for now");
    return nullptr;
  }
  const Tensor& x = tensor_of(base);
  return wrap_result(ag::mul(x, x));
  OZ_PY_GUARD_END(nullptr)
}

PyObject* nb_negative(PyObject* self) {
  OZ_PY_GUARD_BEGIN
  return wrap_result(ag::neg(tensor_of(self)));
  OZ_PY_GUARD_END(nullptr)
}

}  // namespace

// One method per `method` entry of the unary op table, in table order.
#define OZMIR_METHOD_method(name) {#name, unary_method<&ag::name>, METH_NOARGS, #name "($self)\n--\n\n"},
#define OZMIR_METHOD_operator(name)
#define OZMIR_UNARY_METHOD(name, Kind, python) OZMIR_METHOD_##python(name)

PyMethodDef kTensorComputeMethods[] = {
    OZMIR_UNARY_OPS(OZMIR_UNARY_METHOD)
    {"sum", reduce_method<&ag::sum>, METH_NOARGS, "sum($self)\n--\n\n"},
    {"mean", reduce_method<&ag::mean>, METH_NOARGS, "mean($self)\n--\n\n"},
    {"max", reduce_method<&ops::max>, METH_NOARGS, "max($self)\n--\n\n"},
    {"min", reduce_method<&ops::min>, METH_NOARGS, "min($self)\n--\n\n"},
    {"t", unary_method<&ag::transpose>, METH_NOARGS, "t($self)\n--\n\n"},
    {"softmax", unary_method<&softmax_last>, METH_NOARGS, "softmax($self)\n--\n\n"},
    {"reshape", as_cfunction(reshape_method), kFastCall, "reshape($self, shape)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

void add_tensor_number_slots(std::vector<PyType_Slot>& slots) {
  slots.push_back({Py_nb_add, reinterpret_cast<void*>(nb_add)});
  slots.push_back({Py_nb_subtract, reinterpret_cast<void*>(nb_sub)});
  slots.push_back({Py_nb_multiply, reinterpret_cast<void*>(nb_mul)});
  slots.push_back({Py_nb_true_divide, reinterpret_cast<void*>(nb_div)});
  slots.push_back({Py_nb_matrix_multiply, reinterpret_cast<void*>(nb_matmul)});
  slots.push_back({Py_nb_power, reinterpret_cast<void*>(nb_power)});
  slots.push_back({Py_nb_negative, reinterpret_cast<void*>(nb_negative)});
}

}  // namespace ozmir::py
