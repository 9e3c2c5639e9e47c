// Module functions: losses, sum, softmax, save, load.
//
// Each converts its arguments through the shared conversion layer, calls one
// native routine and wraps what comes back; no logic lives here.
#include "ozmir-core/serialization.h"
#include "ozmir-nn/loss.h"
#include "ozmir-py/module.h"

namespace ozmir::py {
namespace {

using Loss = Result<Tensor> (*)(const Tensor&, const Tensor&);

// name(a, b) for the three losses.
template <Loss F>
PyObject* loss(const char* fname, const char* a_name, const char* b_name, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
  OZ_PY_GUARD_BEGIN
  PyObject* a[2];
  if (!parse_args(fname, {a_name, b_name}, 2, args, nargs, kwnames, a)) return nullptr;
  const Tensor* x = to_tensor(a[0], a_name);
  if (!x) return nullptr;
  const Tensor* y = to_tensor(a[1], b_name);
  if (!y) return nullptr;
  return wrap_result(F(*x, *y));
  OZ_PY_GUARD_END(nullptr)
}

PyObject* mse_loss(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return loss<nn::mse_loss>("mse_loss", "pred", "target", args, nargs, kwnames);
}
PyObject* cross_entropy_loss(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return loss<nn::cross_entropy_loss>("cross_entropy_loss", "input", "target", args, nargs, kwnames);
}
PyObject* l1_loss(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return loss<nn::l1_loss>("l1_loss", "pred", "target", args, nargs, kwnames);
}

// sum(input, dim=None): over all elements, or along dim.
PyObject* sum(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  OZ_PY_GUARD_BEGIN
  PyObject* a[2];
  if (!parse_args("sum", {"input", "dim"}, 1, args, nargs, kwnames, a)) return nullptr;
  const Tensor* x = to_tensor(a[0], "input");
  if (!x) return nullptr;
  std::optional<std::int64_t> dim;
  if (a[1] && a[1] != Py_None) {
    std::int64_t d;
    if (!to_i64(a[1], "dim", d)) return nullptr;
    dim = d;
  }
  return wrap_result(ag::sum(*x, dim));
  OZ_PY_GUARD_END(nullptr)
}

// softmax(input, dim=-1); None is not a dimension.
PyObject* softmax(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  OZ_PY_GUARD_BEGIN
  PyObject* a[2];
  if (!parse_args("softmax", {"input", "dim"}, 1, args, nargs, kwnames, a)) return nullptr;
  const Tensor* x = to_tensor(a[0], "input");
  if (!x) return nullptr;
  std::int64_t dim = -1;
  if (a[1] && !to_i64(a[1], "dim", dim)) return nullptr;
  return wrap_result(ag::softmax(*x, dim));
  OZ_PY_GUARD_END(nullptr)
}

// Runs Python's signal handlers when a file call is interrupted: a handler
// that raises (Ctrl-C's KeyboardInterrupt) stops the save or load, and that
// exception is what the caller sees.
bool python_interrupted() { return PyErr_CheckSignals() != 0; }

// The error of a failed save or load: the pending exception of a signal
// handler, else ValueError with the error's text.
PyObject* raise_file_error(const TensorError& e) {
  if (PyErr_Occurred()) return nullptr;
  return raise(e);
}

// save(state_dict, path)
PyObject* save(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  OZ_PY_GUARD_BEGIN
  PyObject* a[2];
  if (!parse_args("save", {"state_dict", "path"}, 2, args, nargs, kwnames, a)) return nullptr;
  StateDict map;
  if (!to_state_dict(a[0], "state_dict", map)) return nullptr;
  std::string path;
  if (!to_path(a[1], "path", path)) return nullptr;
  if (auto r = save_safetensors(map, path, python_interrupted); !r) return raise_file_error(r.error());
  Py_RETURN_NONE;
  OZ_PY_GUARD_END(nullptr)
}

// load(path, device=None) -> dict
PyObject* load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  OZ_PY_GUARD_BEGIN
  PyObject* a[2];
  if (!parse_args("load", {"path", "device"}, 1, args, nargs, kwnames, a)) return nullptr;
  std::string path;
  if (!to_path(a[0], "path", path)) return nullptr;
  std::optional<std::string> dev_text;
  if (!to_device_text(a[1], "device", dev_text)) return nullptr;
  Device dev;
  if (!resolve_device(dev_text, dev)) return nullptr;
  auto map = load_safetensors(path, dev, python_interrupted);
  if (!map) return raise_file_error(map.error());
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (auto& [name, tensor] : *map) {
    Ref key(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict"));
    if (!key) return nullptr;
    Ref value(wrap_tensor(std::move(tensor)));
    if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
  OZ_PY_GUARD_END(nullptr)
}

}  // namespace

PyMethodDef kModelFunctions[] = {
    {"mse_loss", as_cfunction(mse_loss), kFastCall, "mse_loss(pred, target)\n--\n\n"},
    {"cross_entropy_loss", as_cfunction(cross_entropy_loss), kFastCall, "cross_entropy_loss(input, target)\n--\n\n"},
    {"l1_loss", as_cfunction(l1_loss), kFastCall, "l1_loss(pred, target)\n--\n\n"},
    {"sum", as_cfunction(sum), kFastCall, "sum(input, dim=None)\n--\n\n"},
    {"softmax", as_cfunction(softmax), kFastCall, "softmax(input, dim=...)\n--\n\n"},
    {"save", as_cfunction(save), kFastCall, "save(state_dict, path)\n--\n\nSave model weights to safetensors file"},
    {"load", as_cfunction(load), kFastCall, "load(path, device=None)\n--\n\nLoad model weights from safetensors file"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ozmir::py
