// Layout: the 2-D transpose as an operation. The copy itself is
// Tensor::transpose (ozmir-core); a GPU operand takes the path seam.h gives.
#include "ozmir-ops/ops.h"
#include "ozmir-ops/seam.h"

namespace ozmir::ops {

Result<Tensor> transpose(const Tensor& x) {
  return route<GpuOp::Transpose>(x.device().is_gpu(), [&] { return x.transpose(); });
}

}  // namespace ozmir::ops
