// Parameter initialisation: He-normal weights for Linear and Conv2d, a
// 1/sqrt(width) normal table for Embedding, zero biases.
//
// The spread is computed in f32 from the layer's size; a size of 0 makes it
// infinite, and normal_values refuses it with the distribution error before
// any draw is made.
#pragma once
#include <cstdint>

#include "ozmir-core/tensor.h"

namespace ozmir::nn {

// sqrt(2 / fan_in) in f32 (fan_in converted to the nearest f32 first).
float he_std(std::uint64_t fan_in);
// 1 / sqrt(width) in f32.
float embedding_std(std::uint64_t width);

// The distribution error when `std_dev` is not finite; nothing is drawn.
Status check_std(float std_dev);

// A tensor of `shape` on `device` whose elements are mean-0 normal draws with
// spread `std_dev`, drawn in row-major order on the host.
Result<Tensor> normal_tensor(const Shape& shape, float std_dev, Device device);

// Size i of a shape in decimal, or "?" when the shape has no such size (a
// weight replaced by one of lower rank): the texts print what they have.
std::string size_text(const Shape& shape, std::size_t i);

}  // namespace ozmir::nn
