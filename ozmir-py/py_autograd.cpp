// value_and_grad(f) and the PyValueAndGradFn objects it returns.
//
// Calling a PyValueAndGradFn with tensors runs f on them under a fresh tape on
// this thread and returns (value, [one gradient per argument]). The tape is
// removed when the call ends, however it ends. Nested calls on one thread are
// not supported: the inner call replaces and removes the tape, and the outer
// one then fails with an internal failure ("Tape should exist").
//
// PyValueAndGradFn is a heap type made on first use; it is not an attribute
// of the module and has no __module__. Calls go through vectorcall.
#include "ozmir-py/module.h"  // Python.h first

#include <structmember.h>

#include <cstddef>
#include <string>
#include <vector>

#include "ozmir-autograd/grad.h"

namespace ozmir::py {

namespace {

struct PyValueAndGradFn {
  PyObject_HEAD
  PyObject* f;  // strong; null only after the GC has cleared it
  vectorcallfunc vectorcall;
};

PyTypeObject* g_fn_type = nullptr;  // made on first use, kept for the process

// Removes this thread's tape on every way out of a call after it was
// installed. (After a nested call it is already gone; nothing happens then.)
struct TapeRemover {
  bool armed = true;
  ~TapeRemover() {
    if (armed) (void)ag::take_tape();
  }
};

// The pending exception rendered as "<type name>: <str(exc)>"; clears it and
// returns its value (new reference, may be null) through `value_out`.
std::string render_pending(Ref& value_out) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t(type), v(value), b(tb);
  if (v && b) PyException_SetTraceback(v.get(), b.get());
  std::string text;
  PyTypeObject* tp = v ? Py_TYPE(v.get()) : reinterpret_cast<PyTypeObject*>(t.get());
  Ref name(tp ? PyType_GetQualName(tp) : nullptr);
  const char* n = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (!n) {
    PyErr_Clear();
    n = tp ? tp->tp_name : "<unknown>";
  }
  text = n;
  Ref s(v ? PyObject_Str(v.get()) : nullptr);
  const char* msg = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
  if (!msg) PyErr_Clear();
  text += ": ";
  text += msg ? msg : "<exception str() failed>";
  value_out = std::move(v);
  return text;
}

// f raised (or returned a non-Tensor, whose TypeError is pending): the Custom
// error with the exception's rendering, raised as ValueError whose __cause__
// is the original. Interrupts and other non-Exception BaseExceptions (among
// them our own internal failures) pass through unchanged.
PyObject* raise_custom_from_pending() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
  Ref original;
  std::string text = render_pending(original);
  raise(TensorError::custom(std::move(text)));
  if (original) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value) PyException_SetCause(value, original.release());  // steals
    PyErr_Restore(type, value, tb);
  }
  return nullptr;
}

PyObject* fn_call(PyObject* self_obj, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  OZ_PY_GUARD_BEGIN
  auto* self = reinterpret_cast<PyValueAndGradFn*>(self_obj);
  if (!no_keywords("PyValueAndGradFn", kwnames)) return nullptr;
  const Py_ssize_t n = PyVectorcall_NARGS(nargsf);

  // 1. The arguments as tensors (copies: same storage, same id).
  std::vector<Tensor> inputs;
  inputs.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    if (!is_tensor(args[k])) {
      set_conversion_error(args[k], "Tensor");
      return nullptr;
    }
    inputs.push_back(tensor_of(args[k]).clone());
  }

  // 2. A fresh tape; 3. the arguments as its first nodes.
  ag::begin_recording();
  TapeRemover remover;
  std::vector<ag::NodeIndex> input_nodes;
  input_nodes.reserve(inputs.size());
  for (const Tensor& t : inputs) input_nodes.push_back(ag::node_for(t.clone()));

  // 4. f called with new Tensor objects sharing the arguments' storage and ids.
  std::vector<Ref> call_args;
  call_args.reserve(inputs.size());
  std::vector<PyObject*> argv(inputs.size() + 1, nullptr);  // argv[0]: room for PY_VECTORCALL_ARGUMENTS_OFFSET
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    call_args.emplace_back(wrap_tensor(inputs[k].clone()));
    if (!call_args.back()) {
      Ref ignored;
      return raise_internal("Failed to create the arguments of f: " + render_pending(ignored));
    }
    argv[k + 1] = call_args.back().get();
  }
  Ref f = Ref::borrow(self->f ? self->f : Py_None);
  Ref result(PyObject_Vectorcall(f.get(), argv.data() + 1,
                                 static_cast<std::size_t>(n) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));

  // 5./6. The value must be a Tensor; anything else is f's failure.
  if (!result) return raise_custom_from_pending();
  if (!is_tensor(result.get())) {
    set_conversion_error(result.get(), "Tensor");
    return raise_custom_from_pending();
  }
  Tensor value = tensor_of(result.get()).clone();

  // 7. The output node; 8. the tape, which must still be ours.
  const ag::NodeIndex output = ag::node_for(value.clone());
  std::optional<ag::Tape> tape = ag::take_tape();
  remover.armed = false;
  if (!tape) return raise_internal("Tape should exist");

  // 9. Backward, and one gradient per argument.
  std::vector<Tensor> grads;
  {
    auto all = ag::backward(*tape, output, input_nodes);
    if (!all) return all.error().error ? raise(*all.error().error) : raise_internal(all.error().message);
    grads.reserve(input_nodes.size());
    for (ag::NodeIndex node : input_nodes) {
      if (!(*all)[node]) return raise(TensorError::invalid_argument("No gradient computed"));
      grads.push_back((*all)[node]->clone());
    }
    tape.reset();  // every recorded intermediate goes now
  }

  // 10. (value, gradients)
  Ref value_obj(wrap_tensor(std::move(value)));
  if (!value_obj) return nullptr;
  Ref grad_list(tensor_list(std::move(grads)));
  if (!grad_list) return nullptr;
  return PyTuple_Pack(2, value_obj.get(), grad_list.get());
  OZ_PY_GUARD_END(nullptr)
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<PyValueAndGradFn*>(self)->f);
  return 0;
}

int fn_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<PyValueAndGradFn*>(self)->f);
  return 0;
}

void fn_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  fn_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMemberDef kFnMembers[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(PyValueAndGradFn, vectorcall), READONLY, nullptr},
    // Placeholder, removed right after creation: a type made by PyType_FromSpec
    // without a dotted name warns (DeprecationWarning) unless its dict already
    // holds __module__, and this type has no module by design.
    {"__module__", T_OBJECT, offsetof(PyValueAndGradFn, f), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* fn_type() {
  if (g_fn_type) return g_fn_type;
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
      {Py_tp_members, kFnMembers},
      {0, nullptr},
  };
  PyType_Spec type_spec{"PyValueAndGradFn", static_cast<int>(sizeof(PyValueAndGradFn)), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                       Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                   slots};
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
  if (!type) return nullptr;
  if (PyDict_DelItemString(type->tp_dict, "__module__") < 0) {
    Py_DECREF(type);
    return nullptr;
  }
  PyType_Modified(type);
  g_fn_type = type;
  return g_fn_type;
}

// value_and_grad(f): f is kept, not inspected.
PyObject* value_and_grad(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  OZ_PY_GUARD_BEGIN
  PyObject* a[1];
  if (!parse_args("value_and_grad", {"f"}, 1, args, nargs, kwnames, a)) return nullptr;
  PyTypeObject* type = fn_type();
  if (!type) return nullptr;
  auto* o = reinterpret_cast<PyValueAndGradFn*>(type->tp_alloc(type, 0));
  if (!o) return nullptr;
  o->f = Py_NewRef(a[0]);
  o->vectorcall = fn_call;
  return reinterpret_cast<PyObject*>(o);
  OZ_PY_GUARD_END(nullptr)
}

}  // namespace

PyMethodDef kAutogradFunctions[] = {
    {"value_and_grad", as_cfunction(value_and_grad), kFastCall, "value_and_grad(f)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ozmir::py
