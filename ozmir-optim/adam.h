// Adam (Kingma and Ba, with the bias correction folded into the step size)
// and AdamW (the same with decoupled weight decay).
//
// Per step, with t the step number:
//   s  = sqrt(1 - β2^t) / (1 - β1^t) · lr
//   G' = G + P · weight_decay             (Adam only, when weight_decay != 0)
//   M  = M · β1 + G' · (1 - β1)
//   V  = V · β2 + (1 - β2) · G' · G'
//   P  = P - (M · s) / (sqrt(V) + eps)
// AdamW first multiplies every parameter by (1 - weight_decay · lr), then runs
// the Adam step without the L2 term. All arithmetic is f32 on the host.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "ozmir-core/tensor.h"

namespace ozmir::optim {

class Adam {
 public:
  Adam(std::vector<Tensor> params, float lr)
      : params_(std::move(params)), first_(params_.size()), second_(params_.size()), lr_(lr) {}

  void set_betas(float beta1, float beta2) {
    beta1_ = beta1;
    beta2_ = beta2;
  }
  void set_weight_decay(float wd) { weight_decay_ = wd; }
  float lr() const { return lr_; }
  float weight_decay() const { return weight_decay_; }
  const std::vector<Tensor>& params() const { return params_; }

  Status step(std::span<const Tensor> grads) { return step_with(grads, weight_decay_); }
  // The step with `l2` as the weight-decay term added to the gradient.
  Status step_with(std::span<const Tensor> grads, float l2);

 private:
  std::vector<Tensor> params_;
  std::vector<std::vector<float>> first_;   // M, one list per parameter, empty until its first step
  std::vector<std::vector<float>> second_;  // V
  std::uint64_t step_count_ = 0;
  float lr_;
  float beta1_ = 0.9f;
  float beta2_ = 0.999f;
  float eps_ = 1e-8f;
  float weight_decay_ = 0.0f;
};

class AdamW {
 public:
  AdamW(std::vector<Tensor> params, float lr) : adam_(std::move(params), lr) {}

  void set_betas(float beta1, float beta2) { adam_.set_betas(beta1, beta2); }
  void set_weight_decay(float wd) { adam_.set_weight_decay(wd); }
  float lr() const { return adam_.lr(); }

  // Decays every parameter first, also when the gradient count is then refused.
  Status step(std::span<const Tensor> grads);

 private:
  Adam adam_;
};

// x^n for a 32-bit n by repeated squaring, in f32 (1 / x^-n for negative n).
float powi(float x, std::int32_t n);

}  // namespace ozmir::optim
