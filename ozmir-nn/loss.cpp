#include "ozmir-nn/loss.h"

#include "ozmir-ops/seam.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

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

namespace {

// Where softmax underflows to exactly 0 its log is -inf, although the logit
// is finite; such log-probabilities are rewritten in the log-sum-exp form
// (x_j - m) - log(s), with m and s the row maximum and exponential sum that
// softmax itself computes (NaN-ignoring maximum from -inf; s summed from -0.0
// left to right). Every other entry keeps log(softmax) bit for bit, so only
// losses that were inf or NaN change. `logp` holds log(softmax(input, -1)).
Result<Tensor> patch_underflowed_log_probs_host(const Tensor& input, Tensor logp);

Result<Tensor> patch_underflowed_log_probs(const Tensor& input, Tensor logp) {
  return ops::route<ops::GpuOp::CrossEntropyUnderflow>(
      logp.device().is_gpu(), [&] { return patch_underflowed_log_probs_host(input, std::move(logp)); });
}

Result<Tensor> patch_underflowed_log_probs_host(const Tensor& input, Tensor logp) {
  const std::size_t n = static_cast<std::size_t>(logp.numel());
  if (n == 0) return logp;
  OZ_TRY(HostView l, logp.host_view());
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  if (std::find(l.data(), l.data() + n, kNegInf) == l.data() + n) return logp;
  OZ_TRY(HostView x, input.host_view());
  std::vector<float> out(l.data(), l.data() + n);
  const std::size_t len = input.shape()[input.ndim() - 1];
  for (std::size_t r = 0; r < n / len; ++r) {
    const float* xr = x.data() + r * len;
    float* lr = out.data() + r * len;
    if (std::find(lr, lr + len, kNegInf) == lr + len) continue;
    float m = kNegInf;
    for (std::size_t j = 0; j < len; ++j) m = xr[j] > m ? xr[j] : m;
    float s = -0.0f;
    for (std::size_t j = 0; j < len; ++j) s += ::expf(xr[j] - m);
    const float log_s = ::logf(s);
    for (std::size_t j = 0; j < len; ++j)
      if (lr[j] == kNegInf) lr[j] = (xr[j] - m) - log_s;
  }
  return Tensor::from_slice(out, logp.shape(), logp.device());
}

// Backward of the loss with respect to the logits L (the targets T get
// nothing): (softmax(L) - T) * (1/N) * g, N = size 0 of L.
Result<Tensor> cross_entropy_logits_grad(std::size_t, const Tensor& g, const ag::TapeNode&,
                                         std::span<const Tensor* const> operands) {
  const Tensor& logits = *operands[0];
  const Tensor& targets = *operands[1];
  if (logits.ndim() == 0) return fail(TensorError::invalid_argument("cross-entropy logits have no dimensions"));
  const float inv_batch = 1.0f / static_cast<float>(logits.shape()[0]);
  OZ_TRY(Tensor p, ops::softmax(logits, -1));
  OZ_TRY(Tensor d, ops::sub(p, targets));
  OZ_TRY(Tensor k, Tensor::full(Shape{1}, inv_batch, logits.device()));
  OZ_TRY(Tensor scaled, ops::mul(d, k));
  return ops::mul(scaled, g);
}

// Operands logits then targets; only the logits are differentiated.
constexpr ag::ExternalRule kCrossEntropyRule{"cross_entropy", 2, 0b01, cross_entropy_logits_grad};

}  // namespace

Result<Tensor> cross_entropy_loss(const Tensor& input, const Tensor& target) {
  if (input.ndim() == 0)
    return fail(TensorError::invalid_argument("cross_entropy_loss requires an input with at least 1 dimension"));
  // input (N, ..., C) scores, target the same shape of class probabilities.
  OZ_TRY(Tensor p, ag::softmax(input, -1));
  OZ_TRY(Tensor log_p, ag::log(p));
  OZ_TRY(Tensor l, patch_underflowed_log_probs(input, std::move(log_p)));
  // From here on plain operations: the whole loss is one recorded node whose
  // rule (cross_entropy_logits_grad) is (softmax - target) / N times the
  // incoming gradient.
  OZ_TRY(Tensor m, ops::mul(target, l));
  OZ_TRY(Tensor s, ops::sum(m));
  OZ_TRY(Tensor n, ops::neg(s));
  const float k = 1.0f / static_cast<float>(input.shape()[0]);
  OZ_TRY(Tensor scale, Tensor::full(Shape{1}, k, input.device()));
  OZ_TRY(Tensor result, ops::mul(n, scale));  // shape (1)
  ag::record_external(result, kCrossEntropyRule, {&input, &target});
  return result;
}

}  // namespace ozmir::nn
