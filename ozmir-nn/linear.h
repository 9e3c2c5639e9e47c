// Linear: y = x · weightᵀ + bias over inputs of shape (..., in_features).
//
// weight is (out_features, in_features), bias (out_features). The sizes are
// not stored: they are read back from the weight, which load_state_dict may
// replace. Every step of forward is a recorded operation, so gradients reach
// x, weight and bias.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ozmir-autograd/ops.h"

namespace ozmir::nn {

using NamedTensor = std::pair<std::string_view, Tensor>;

class Linear {
 public:
  static Result<Linear> create(std::uint64_t in_features, std::uint64_t out_features, bool bias, Device device);

  // x (..., in_features) -> (..., out_features)
  Result<Tensor> forward(const Tensor& x) const;

  std::vector<Tensor> parameters() const;            // weight, then bias
  std::vector<NamedTensor> named_parameters() const;  // ("weight", ..), ("bias", ..)

  const Tensor& weight() const { return weight_; }
  const std::optional<Tensor>& bias() const { return bias_; }
  void set_weight(Tensor w) { weight_ = std::move(w); }
  void set_bias(Tensor b) { bias_ = std::move(b); }

  // Linear(in_features=4, out_features=3, bias=true)
  std::string text() const;

 private:
  Tensor weight_;
  std::optional<Tensor> bias_;
};

}  // namespace ozmir::nn
