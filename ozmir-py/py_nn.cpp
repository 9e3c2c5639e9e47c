// Layer classes.
#include "ozmir-py/module.h"

namespace ozmir::py {
bool add_layer_classes(PyObject*) { return true; }
}  // namespace ozmir::py
