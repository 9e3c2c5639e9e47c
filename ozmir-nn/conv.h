// Conv2d: 2-D convolution over (N, C, H, W) images.
//
// weight is (out_channels, in_channels, kh, kw), bias (out_channels); both are
// created with requires_grad set. Channel counts and kernel size are read back
// from the weight. forward is the single recorded convolution.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ozmir-nn/linear.h"

namespace ozmir::nn {

struct HeightWidth {
  std::uint64_t h = 0, w = 0;
};

class Conv2d {
 public:
  // A zero stride is refused here (InvalidArgument): the output size divides by it.
  static Result<Conv2d> create(std::uint64_t in_channels, std::uint64_t out_channels, HeightWidth kernel, HeightWidth stride,
                               HeightWidth padding, bool bias, Device device);

  // x (N, in_channels, H, W) -> (N, out_channels, (H + 2ph - kh) / sh + 1, (W + 2pw - kw) / sw + 1)
  Result<Tensor> forward(const Tensor& x) const;

  std::vector<Tensor> parameters() const;
  std::vector<NamedTensor> named_parameters() const;

  const Tensor& weight() const { return weight_; }
  const std::optional<Tensor>& bias() const { return bias_; }
  void set_weight(Tensor w) { weight_ = std::move(w); }
  void set_bias(Tensor b) { bias_ = std::move(b); }
  HeightWidth stride() const { return {params_.stride_h, params_.stride_w}; }
  HeightWidth padding() const { return {params_.pad_h, params_.pad_w}; }

  // Conv2d(in_channels=3, out_channels=16, kernel_size=(3, 3), stride=(1, 1), padding=(0, 0))
  std::string text() const;
  // Conv2d(3 -> 16), as shown inside a Sequential
  std::string short_text() const;

 private:
  Tensor weight_;
  std::optional<Tensor> bias_;
  ops::Conv2dParams params_;
};

}  // namespace ozmir::nn
