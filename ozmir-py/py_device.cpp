// Device functions and the locator of the wgpu-native library.
#include "ozmir-py/module.h"

namespace ozmir::py {
PyMethodDef kDeviceFunctions[] = {{nullptr, nullptr, 0, nullptr}};
void install_gpu_library_locator() {}
}  // namespace ozmir::py
