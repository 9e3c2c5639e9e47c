// value_and_grad and PyValueAndGradFn.
#include "ozmir-py/module.h"

namespace ozmir::py {
PyMethodDef kAutogradFunctions[] = {{nullptr, nullptr, 0, nullptr}};
}  // namespace ozmir::py
