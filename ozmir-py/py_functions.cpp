// Module functions: losses, sum, softmax, save, load.
#include "ozmir-py/module.h"

namespace ozmir::py {
PyMethodDef kModelFunctions[] = {{nullptr, nullptr, 0, nullptr}};
}  // namespace ozmir::py
