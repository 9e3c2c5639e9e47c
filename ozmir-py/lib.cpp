// The module `ozmir`: creation and registration of its thirteen classes and
// fourteen functions, in their fixed order.
#include <cstring>

#include "ozmir-py/module.h"

namespace ozmir::py {

PyTypeObject* add_class(PyObject* module, const char* name, const char* doc, std::size_t basicsize,
                        std::vector<PyType_Slot> slots, unsigned extra_flags) {
  // Appended after the caller's slots, so the doc slot is always present and carries the text
  // signature for the class.
  slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
  // The zero entry must come last because PyType_FromSpec reads slots until it finds it.
  slots.push_back({0, nullptr});
  PyType_Spec type_spec{name, static_cast<int>(basicsize), 0,
                   static_cast<unsigned>(Py_TPFLAGS_DEFAULT) | extra_flags, slots.data()};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (!type) return nullptr;
  // No class has a docstring: __doc__ is None (the doc slot only carries the signature).
  if (PyObject_SetAttrString(type, "__doc__", Py_None) < 0) {
    Py_DECREF(type);
    return nullptr;
  }
  // For "ozmir.nn.Linear" the last dot gives "Linear"; a name with no dot is used whole.
  const char* short_name = std::strrchr(name, '.');
  short_name = short_name ? short_name + 1 : name;
  // PyModule_AddObject takes the reference only on success, so a failure releases it here and a
  // success leaves the returned type borrowed from the module.
  if (PyModule_AddObject(module, short_name, type) < 0) {
    Py_DECREF(type);
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

namespace {

PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString("0.2.0"); }

PyMethodDef kVersionFunction[] = {
    {"version", version, METH_NOARGS, "version()\n--\n\nGet ozmir version"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "ozmir", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace ozmir::py

extern "C" PyMODINIT_FUNC PyInit_ozmir() {
  using namespace ozmir::py;
  Ref m(PyModule_Create(&kModule));
  // On any failure below, nullptr returns with an exception set and m's destructor frees the
  // partly built module.
  if (!m) return nullptr;
  if (!internal_error_type()) return nullptr;
  install_gpu_library_locator();
  if (!init_pickle_support()) return nullptr;
  if (!add_tensor_class(m.get())) return nullptr;
  if (!add_layer_classes(m.get())) return nullptr;
  if (!add_optimizer_classes(m.get())) return nullptr;
  // This order makes version function 8, between the model and autograd tables.
  for (PyMethodDef* table : {kModelFunctions, kVersionFunction, kAutogradFunctions, kDeviceFunctions})
    if (PyModule_AddFunctions(m.get(), table) < 0) return nullptr;
  // Releasing hands the module reference to the interpreter instead of letting Ref drop it.
  return m.release();
}
