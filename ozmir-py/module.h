// What each binding file contributes to the module, in registration order.
#pragma once
#include <vector>

#include "ozmir-py/py.h"

namespace ozmir::py {

// Creates a class from its slots and adds it to the module under its short
// name. `name` is the full dotted name ("ozmir.nn.Linear"), which fixes
// __module__; `doc` is "<Name>(<signature>)\n--\n\n" so that __text_signature__
// is the signature and __doc__ is None. Returns the new type (borrowed from the
// module) or nullptr with an exception set.
PyTypeObject* add_class(PyObject* module, const char* name, const char* doc, std::size_t basicsize,
                        std::vector<PyType_Slot> slots, unsigned extra_flags = 0);

// Class 1: Tensor (py_tensor.cpp; its computing methods and operators come
// from py_tensor_ops.cpp).
bool add_tensor_class(PyObject* module);
extern PyMethodDef kTensorComputeMethods[];  // terminated by a null entry
void add_tensor_number_slots(std::vector<PyType_Slot>& slots);

// Classes 2-10: Linear, Conv2d, Embedding, ReLU, Sigmoid, Tanh, Softmax,
// Flatten, Sequential (py_nn.cpp).
bool add_layer_classes(PyObject* module);
// Classes 11-13: SGD, Adam, AdamW (py_optim.cpp).
bool add_optimizer_classes(PyObject* module);

// Functions 1-7: mse_loss, cross_entropy_loss, l1_loss, sum, softmax, save, load.
extern PyMethodDef kModelFunctions[];
// Function 9: value_and_grad (py_autograd.cpp).
extern PyMethodDef kAutogradFunctions[];
// Functions 10-14: cuda_is_available, is_available, device_count,
// set_default_device, get_default_device (py_device.cpp).
extern PyMethodDef kDeviceFunctions[];
// Installs the locator through which the GPU backend finds wgpu-native.
void install_gpu_library_locator();

}  // namespace ozmir::py
