#include "ozmir-core/serialization.h"

namespace ozmir {
Status save_safetensors(const StateDict&, const std::string&) { return fail(TensorError::unsupported("not implemented")); }
Result<StateDict> load_safetensors(const std::string&, Device) { return fail(TensorError::unsupported("not implemented")); }
}
