#include "ozmir-optim/sgd.h"

#include <algorithm>

#include "ozmir-optim/common.h"

namespace ozmir::optim {

Status SGD::step(std::span<const Tensor> grads) {
  OZ_CHECK(check_gradients(params_, grads));
  const float lr = lr_;
  const float momentum = momentum_;
  const float d = weight_decay_ * lr_;
  for (std::size_t i = 0; i < params_.size(); ++i) {
    OZ_TRY(std::vector<float> p, params_[i].to_vec());
    OZ_TRY(HostView g, grads[i].host_view());
    float* P = p.data();
    const float* G = g.data();
    const std::size_t k = std::min(p.size(), g.size());

    if (weight_decay_ != 0.0f)
      for (std::size_t j = 0; j < k; ++j) P[j] = P[j] - d * P[j];

    if (momentum != 0.0f) {
      std::vector<float>& v = velocities_[i];
      if (v.empty()) v.assign(p.size(), 0.0f);
      float* V = v.data();
      const std::size_t kv = std::min(g.size(), v.size());
      for (std::size_t j = 0; j < kv; ++j) V[j] = V[j] * momentum + G[j];
      const std::size_t kp = std::min(v.size(), p.size());
      for (std::size_t j = 0; j < kp; ++j) P[j] = P[j] - V[j] * lr;
    } else {
      for (std::size_t j = 0; j < k; ++j) P[j] = P[j] - G[j] * lr;
    }
    g = HostView();  // release the gradient's read lock before writing
    OZ_CHECK(write_back(params_[i], std::move(p)));
  }
  return {};
}

}  // namespace ozmir::optim
