// Loss functions. Which steps are recorded for differentiation is part of
// each loss's definition.
#pragma once
#include "ozmir-autograd/ops.h"

namespace ozmir::nn {

// mean((pred - target)^2), shape ().
Result<Tensor> mse_loss(const Tensor& pred, const Tensor& target);
// sum(|pred - target|), shape ().
Result<Tensor> l1_loss(const Tensor& pred, const Tensor& target);
// -(1/N) * sum(target * log(softmax(input, -1))), N = size 0 of input, shape (1).
Result<Tensor> cross_entropy_loss(const Tensor& input, const Tensor& target);

}  // namespace ozmir::nn
