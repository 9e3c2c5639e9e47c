/*
 * Builds a Linear layer with a He-normal weight and an optional zero bias. Its forward pass is a
 * recorded matmul against the transposed weight, followed by a broadcast bias add.
 */
#include "ozmir-nn/linear.h"

#include "ozmir-nn/init.h"

namespace ozmir::nn {

Result<Linear> Linear::create(std::uint64_t in_features, std::uint64_t out_features, bool bias, Device device) {
  Linear l;
  // The spread depends on in_features alone. An in_features of 0 makes it infinite, and
  // normal_tensor fails before drawing.
  OZ_TRY(l.weight_, normal_tensor(Shape{out_features, in_features}, he_std(in_features), device));
  if (bias) {
    OZ_TRY(l.bias_, Tensor::zeros(Shape{out_features}, device));
  }
  return l;
}

Result<Tensor> Linear::forward(const Tensor& x) const {
  // x (..., in), weight (out, in), y = x · weightᵀ (..., out)
  OZ_TRY(Tensor y, ag::matmul_nt(x, weight_));
  if (!bias_) return y;
  // The bias of shape (out_features) is broadcast over every leading dimension of y.
  return ag::broadcast_add(y, *bias_);
}

std::vector<Tensor> Linear::parameters() const {
  std::vector<Tensor> out{weight_.clone()};
  if (bias_) out.push_back(bias_->clone());
  return out;
}

std::vector<NamedTensor> Linear::named_parameters() const {
  std::vector<NamedTensor> out{{"weight", weight_.clone()}};
  if (bias_) out.emplace_back("bias", bias_->clone());
  return out;
}

std::string Linear::text() const {
  const Shape& s = weight_.shape();
  // Sizes come from the weight's shape, so a replaced weight of lower rank prints ? in their
  // place.
  return "Linear(in_features=" + size_text(s, 1) + ", out_features=" + size_text(s, 0) +
         ", bias=" + (bias_ ? "true" : "false") + ")";
}

}  // namespace ozmir::nn
