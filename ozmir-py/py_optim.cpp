// Optimiser classes.
#include "ozmir-py/module.h"

namespace ozmir::py {
bool add_optimizer_classes(PyObject*) { return true; }
}  // namespace ozmir::py
