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

namespace {
// One copy per instruction set, picked at load time: the same IEEE
// operations in the same order, more lanes at once.
__attribute__((target_clones("avx512f", "avx", "default")))
void adam_pass(float* __restrict P, const float* __restrict G, float* __restrict M, float* __restrict V, std::size_t n,
               float b1, float one_minus_b1, float b2, float one_minus_b2, float s, float eps) {
  for (std::size_t j = 0; j < n; ++j) {
    const float g = G[j];
    const float mj = M[j] * b1 + g * one_minus_b1;
    const float vj = V[j] * b2 + one_minus_b2 * g * g;
    M[j] = mj;
    V[j] = vj;
    P[j] = P[j] - (mj * s) / (std::sqrt(vj) + eps);
  }
}
}  // namespace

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
    std::vector<float>& m = first_[i];
    std::vector<float>& v = second_[i];
    OZ_CHECK(update_in_place(params_[i], grads[i], [&](float* P, std::size_t np, const float* G, std::size_t ng) {
      if (m.empty()) {
        m.assign(np, 0.0f);
        v.assign(np, 0.0f);
      }
      // G' = G, plus the L2 term when there is one (NaN counts as one),
      // computed from P before any element of P changes.
      std::vector<float> gd;
      if (l2 != 0.0f) {
        gd.assign(G, G + ng);
        const std::size_t k = std::min(np, ng);
        for (std::size_t j = 0; j < k; ++j) gd[j] = P[j] * l2 + gd[j];
        G = gd.data();
      }
      // Every element is independent, so one pass does M, V and P in turn.
      const std::size_t n = std::min({np, ng, m.size(), v.size()});
      adam_pass(P, G, m.data(), v.data(), n, b1, one_minus_b1, b2, one_minus_b2, s, eps);
    }));
  }
  return {};
}

Status AdamW::step(std::span<const Tensor> grads) {
  const float wd = adam_.weight_decay();
  if (wd != 0.0f) {
    const float factor = 1.0f - wd * adam_.lr();
    for (const Tensor& param : adam_.params()) OZ_CHECK(scale_in_place(param, factor));
  }
  return adam_.step_with(grads, 0.0f);
}

}  // namespace ozmir::optim
