/*
 * Builds a Conv2d layer and serves its forward pass, parameter lists and printed texts. create
 * derives the He-normal spread from in_channels*kh*kw and checks it and the stride before making
 * the weight and the optional zero bias, both marked for gradients. forward hands weight, bias and
 * params_ to the recorded ag::conv2d. text and short_text read the channel and kernel sizes back
 * from the weight's shape.
 */
#include "ozmir-nn/conv.h"

#include "ozmir-nn/init.h"

namespace ozmir::nn {

namespace {
std::string pair_text(HeightWidth p) { return "(" + std::to_string(p.h) + ", " + std::to_string(p.w) + ")"; }
}  // namespace

Result<Conv2d> Conv2d::create(std::uint64_t in_channels, std::uint64_t out_channels, HeightWidth kernel, HeightWidth stride,
                              HeightWidth padding, bool bias, Device device) {
  // fan_in wraps on overflow, as an unsigned product does.
  const float std_dev = he_std(in_channels * kernel.h * kernel.w);
  // The spread is checked before the stride, so with in_channels 0 and stride (0, 0) the fan_in of
  // 0 gives an infinite spread and the distribution error is reported, not the stride error.
  OZ_CHECK(check_std(std_dev));
  if (stride.h == 0 || stride.w == 0)
    return fail(TensorError::invalid_argument("Conv2d stride must be at least 1, got " + pair_text(stride)));
  Conv2d c;
  OZ_TRY(c.weight_, normal_tensor(Shape{out_channels, in_channels, kernel.h, kernel.w}, std_dev, device));
  c.weight_.set_requires_grad(true);
  if (bias) {
    OZ_TRY(Tensor b, Tensor::zeros(Shape{out_channels}, device));
    b.set_requires_grad(true);
    c.bias_ = std::move(b);
  }
  c.params_ = {stride.h, stride.w, padding.h, padding.w};
  return c;
}

Result<Tensor> Conv2d::forward(const Tensor& x) const {
  // A layer without a bias passes a null pointer in its place.
  return ag::conv2d(x, weight_, bias_ ? &*bias_ : nullptr, params_);
}

std::vector<Tensor> Conv2d::parameters() const {
  std::vector<Tensor> out{weight_.clone()};
  if (bias_) out.push_back(bias_->clone());
  return out;
}

std::vector<NamedTensor> Conv2d::named_parameters() const {
  std::vector<NamedTensor> out{{"weight", weight_.clone()}};
  if (bias_) out.emplace_back("bias", bias_->clone());
  return out;
}

std::string Conv2d::text() const {
  const Shape& s = weight_.shape();
  return "Conv2d(in_channels=" + size_text(s, 1) + ", out_channels=" + size_text(s, 0) + ", kernel_size=(" +
         size_text(s, 2) + ", " + size_text(s, 3) + "), stride=" + pair_text(stride()) +
         ", padding=" + pair_text(padding()) + ")";
}

std::string Conv2d::short_text() const {
  const Shape& s = weight_.shape();
  return "Conv2d(" + size_text(s, 1) + " -> " + size_text(s, 0) + ")";
}

}  // namespace ozmir::nn
