/*
 * Applies one SGD step to every parameter, pairing gradients with parameters by position once
 * check_gradients has passed. It keeps one velocity list per parameter across calls. Each
 * parameter goes through update_in_place, whose callback runs the decay pass and then either the
 * momentum step or the plain step.
 */
#include "ozmir-optim/sgd.h"

#include <algorithm>

#include "ozmir-optim/common.h"

namespace ozmir::optim {

Status SGD::step(std::span<const Tensor> grads) {
  OZ_CHECK(check_gradients(params_, grads));
  const float lr = lr_;
  const float momentum = momentum_;
  // d folds the decay into one factor: wd 0.01 and lr 0.1 give d = 0.001, so P = 2 becomes 1.998.
  const float d = weight_decay_ * lr_;
  const bool decay = weight_decay_ != 0.0f;
  for (std::size_t i = 0; i < params_.size(); ++i) {
    std::vector<float>& vel = velocities_[i];
    OZ_CHECK(update_in_place(params_[i], grads[i], [&](float* P, std::size_t np, const float* G, std::size_t ng) {
      // Every element is independent: the decay pass, then velocity and step in one.
      const std::size_t k = std::min(np, ng);
      if (momentum != 0.0f) {
        // A velocity list is created, at zero, the first time a step runs with nonzero momentum,
        // even if earlier steps ran without momentum.
        if (vel.empty()) vel.assign(np, 0.0f);
        float* V = vel.data();
        // Bounding by the velocity size as well keeps the loop inside a list built for a different
        // parameter length.
        const std::size_t n = std::min(k, vel.size());
        if (decay)
          for (std::size_t j = 0; j < n; ++j) P[j] = P[j] - d * P[j];
        for (std::size_t j = 0; j < n; ++j) {
          V[j] = V[j] * momentum + G[j];
          P[j] = P[j] - V[j] * lr;
        }
      } else {
        if (decay)
          for (std::size_t j = 0; j < k; ++j) P[j] = P[j] - d * P[j];
        for (std::size_t j = 0; j < k; ++j) P[j] = P[j] - G[j] * lr;
      }
    }));
  }
  return {};
}

}  // namespace ozmir::optim
