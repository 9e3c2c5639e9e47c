// The parameterless layers and Layer, the sum type a Sequential holds.
//
//   ReLU     relu(x)             Sigmoid  sigmoid(x)
//   Tanh     tanh(x)             Softmax  softmax(x, -1)
//   Flatten  x (N, ...) -> (N, -1); a 0-D input has no N and is refused
//
// Every forward is a recorded operation.
#pragma once
#include <string>
#include <variant>
#include <vector>

#include "ozmir-nn/conv.h"
#include "ozmir-nn/embedding.h"
#include "ozmir-nn/linear.h"

namespace ozmir::nn {

struct ReLU {
  Result<Tensor> forward(const Tensor& x) const { return ag::relu(x); }
};
struct Sigmoid {
  Result<Tensor> forward(const Tensor& x) const { return ag::sigmoid(x); }
};
struct Tanh {
  Result<Tensor> forward(const Tensor& x) const { return ag::tanh(x); }
};
struct Softmax {
  Result<Tensor> forward(const Tensor& x) const { return ag::softmax(x, -1); }
};
struct Flatten {
  Result<Tensor> forward(const Tensor& x) const;
};

// Variant order is fixed: Linear, Conv2d, Embedding, ReLU, Sigmoid, Tanh, Softmax, Flatten.
using Layer = std::variant<Linear, Conv2d, Embedding, ReLU, Sigmoid, Tanh, Softmax, Flatten>;

Result<Tensor> forward(const Layer& layer, const Tensor& x);
std::vector<Tensor> parameters(const Layer& layer);
std::vector<NamedTensor> named_parameters(const Layer& layer);
// The layer's line inside a Sequential text.
std::string describe(const Layer& layer);

}  // namespace ozmir::nn
