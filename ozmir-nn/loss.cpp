#include "ozmir-nn/loss.h"

namespace ozmir::nn {
Result<Tensor> mse_loss(const Tensor&, const Tensor&) { return fail(TensorError::unsupported("not implemented")); }
Result<Tensor> l1_loss(const Tensor&, const Tensor&) { return fail(TensorError::unsupported("not implemented")); }
Result<Tensor> cross_entropy_loss(const Tensor&, const Tensor&) { return fail(TensorError::unsupported("not implemented")); }
}
