// SGD with optional momentum and weight decay.
//
// Holds clones of the parameters (shared storage), pairs gradients with them
// by position, computes on the host in f32 and assigns the result back:
//   P -= (weight_decay * lr) * P                       when weight_decay != 0
//   V = V * momentum + G;  P -= V * lr                  when momentum != 0
//   P -= G * lr                                         otherwise
#pragma once
#include <span>
#include <vector>

#include "ozmir-core/tensor.h"

namespace ozmir::optim {

class SGD {
 public:
  SGD(std::vector<Tensor> params, float lr) : params_(std::move(params)), velocities_(params_.size()), lr_(lr) {}

  void set_momentum(float m) { momentum_ = m; }
  void set_weight_decay(float wd) { weight_decay_ = wd; }
  float lr() const { return lr_; }

  Status step(std::span<const Tensor> grads);

 private:
  std::vector<Tensor> params_;
  std::vector<std::vector<float>> velocities_;  // empty until the first step with momentum
  float lr_;
  float momentum_ = 0.0f;
  float weight_decay_ = 0.0f;
};

}  // namespace ozmir::optim
