#include "ozmir-optim/adam.h"

#include <algorithm>
#include <cmath>

#include "ozmir-optim/common.h"

namespace ozmir::optim {

float powi(float x, std::int32_t n) {
  const bool recip = n < 0;
  std::uint32_t e = recip ? 0u - static_cast<std::uint32_t>(n) : static_cast<std::uint32_t>(n);
  float r = 1.0f;
  for (;;) {
    if (e & 1u) r *= x;
    e >>= 1;
    if (e == 0) break;
    x *= x;
  }
  return recip ? 1.0f / r : r;
}

Status Adam::step_with(std::span<const Tensor> grads, float l2) {
  OZ_CHECK(check_gradients(params_, grads));
  ++step_count_;
  const auto t = static_cast<std::int32_t>(static_cast<std::uint32_t>(step_count_));
  const float b1 = beta1_, b2 = beta2_, eps = eps_;
  const float b1t = powi(b1, t);
  const float b2t = powi(b2, t);
  const float s = std::sqrt(1.0f - b2t) / (1.0f - b1t) * lr_;
  const float one_minus_b1 = 1.0f - b1;
  const float one_minus_b2 = 1.0f - b2;

  for (std::size_t i = 0; i < params_.size(); ++i) {
    OZ_TRY(std::vector<float> p, params_[i].to_vec());
    OZ_TRY(HostView g, grads[i].host_view());
    std::vector<float>& m = first_[i];
    std::vector<float>& v = second_[i];
    if (m.empty()) {
      m.assign(p.size(), 0.0f);
      v.assign(p.size(), 0.0f);
    }

    // G' = G, plus the L2 term when there is one (NaN counts as one).
    std::vector<float> gd(g.data(), g.data() + g.size());
    float* P = p.data();
    float* Gd = gd.data();
    if (l2 != 0.0f) {
      const std::size_t k = std::min(p.size(), gd.size());
      for (std::size_t j = 0; j < k; ++j) Gd[j] = P[j] * l2 + Gd[j];
    }
    g = HostView();  // release the gradient's read lock before writing

    float* M = m.data();
    float* V = v.data();
    const std::size_t km = std::min(gd.size(), m.size());
    for (std::size_t j = 0; j < km; ++j) M[j] = M[j] * b1 + Gd[j] * one_minus_b1;
    const std::size_t kv = std::min(gd.size(), v.size());
    for (std::size_t j = 0; j < kv; ++j) V[j] = V[j] * b2 + one_minus_b2 * Gd[j] * Gd[j];
    const std::size_t kp = std::min({m.size(), v.size(), p.size()});
    for (std::size_t j = 0; j < kp; ++j) P[j] = P[j] - (M[j] * s) / (std::sqrt(V[j]) + eps);

    OZ_CHECK(write_back(params_[i], std::move(p)));
  }
  return {};
}

Status AdamW::step(std::span<const Tensor> grads) {
  const float wd = adam_.weight_decay();
  if (wd != 0.0f) {
    const float factor = 1.0f - wd * adam_.lr();
    for (const Tensor& param : adam_.params()) {
      OZ_TRY(std::vector<float> p, param.to_vec());
      for (float& x : p) x = x * factor;
      OZ_CHECK(write_back(param, std::move(p)));
    }
  }
  return adam_.step_with(grads, 0.0f);
}

}  // namespace ozmir::optim
