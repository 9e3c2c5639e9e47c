#include "ozmir-nn/loss.h"

namespace ozmir::nn {

Result<Tensor> mse_loss(const Tensor& pred, const Tensor& target) {
  OZ_TRY(Tensor d, ag::sub(pred, target));
  OZ_TRY(Tensor q, ag::mul(d, d));
  return ag::mean(q);
}

Result<Tensor> l1_loss(const Tensor& pred, const Tensor& target) {
  OZ_TRY(Tensor d, ag::sub(pred, target));
  OZ_TRY(Tensor a, ag::abs(d));
  return ag::sum(a);  // a sum, not a mean
}

Result<Tensor> cross_entropy_loss(const Tensor& input, const Tensor& target) {
  if (input.ndim() == 0)
    return fail(TensorError::invalid_argument("cross_entropy_loss requires an input with at least 1 dimension"));
  // input (N, ..., C) scores, target the same shape of class probabilities.
  OZ_TRY(Tensor p, ag::softmax(input, -1));
  OZ_TRY(Tensor l, ag::log(p));
  // From here on plain operations: the whole loss is one recorded node whose
  // rule is (softmax - target) / N times the incoming gradient.
  OZ_TRY(Tensor m, ops::mul(target, l));
  OZ_TRY(Tensor s, ops::sum(m));
  OZ_TRY(Tensor n, ops::neg(s));
  const float k = 1.0f / static_cast<float>(input.shape()[0]);
  OZ_TRY(Tensor scale, Tensor::full(Shape{1}, k, input.device()));
  OZ_TRY(Tensor result, ops::mul(n, scale));  // shape (1)
  ag::record_cross_entropy(result, input, target);
  return result;
}

}  // namespace ozmir::nn
