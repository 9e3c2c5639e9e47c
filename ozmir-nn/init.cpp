/*
 * Computes the initial spreads of layer weights and fills tensors with normal draws once the
 * spread has passed its check.
 */
#include "ozmir-nn/init.h"

#include <cmath>
#include <string>

namespace ozmir::nn {

// A fan_in of 0 gives 2/0 = +inf, which check_std then refuses.
float he_std(std::uint64_t fan_in) { return std::sqrt(2.0f / static_cast<float>(fan_in)); }

float embedding_std(std::uint64_t width) { return 1.0f / std::sqrt(static_cast<float>(width)); }

Status check_std(float std_dev) {
  // normal_values owns the distribution error; asking it for no draws reuses it.
  OZ_CHECK(normal_values(0, 0.0f, std_dev));
  return {};
}

Result<Tensor> normal_tensor(const Shape& shape, float std_dev, Device device) {
  // The spread is checked before the element count, so a bad spread fails even for an empty shape.
  OZ_CHECK(check_std(std_dev));
  OZ_TRY(std::size_t n, checked_numel(shape));
  OZ_TRY(std::vector<float> values, normal_values(n, 0.0f, std_dev));
  return Tensor::from_slice(values, shape, device);
}

std::string size_text(const Shape& shape, std::size_t i) {
  return i < shape.ndim() ? std::to_string(shape[i]) : std::string("?");
}

}  // namespace ozmir::nn
