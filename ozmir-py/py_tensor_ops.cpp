// Tensor: computing methods and operators.
#include "ozmir-py/module.h"

namespace ozmir::py {
PyMethodDef kTensorComputeMethods[] = {{nullptr, nullptr, 0, nullptr}};
void add_tensor_number_slots(std::vector<PyType_Slot>&) {}
}  // namespace ozmir::py
