#include "ozmir-ops/ops.h"
namespace ozmir::ops {
Result<Tensor> matmul(const Tensor&, const Tensor&) { return fail(TensorError::unsupported("not implemented")); }
}
