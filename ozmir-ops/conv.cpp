#include "ozmir-ops/ops.h"
namespace ozmir::ops {
namespace { std::unexpected<TensorError> todo() { return fail(TensorError::unsupported("not implemented")); } }
Result<Tensor> conv2d(const Tensor&, const Tensor&, const Tensor*, const Conv2dParams&) { return todo(); }
Result<Tensor> conv2d_input_grad(const Tensor&, const Tensor&, const Tensor&, const Conv2dParams&) { return todo(); }
Result<Tensor> conv2d_weight_grad(const Tensor&, const Tensor&, const Tensor&, const Conv2dParams&) { return todo(); }
}
