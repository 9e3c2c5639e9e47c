// The numeric operations on host and GPU tensors. Each family lives in one
// file with its host loop, its WGSL text and its dispatch call side by side:
//   basic.cpp        add mul sub div broadcast_add neg recip exp log sqrt abs
//   activations.cpp  relu sigmoid tanh softmax
//   reduce.cpp       sum mean max min
//   linalg.cpp       matmul (batched over leading dimensions)
//   conv.cpp         conv2d and its input / weight gradients
// Every operation returns a new tensor; inputs are never modified. Nothing
// here records for differentiation (that is ozmir-autograd).
#pragma once
#include <cstdint>
#include <optional>

#include "ozmir-core/tensor.h"

namespace ozmir::ops {

// ---- basic.cpp ----
Result<Tensor> add(const Tensor& a, const Tensor& b);
Result<Tensor> mul(const Tensor& a, const Tensor& b);
Result<Tensor> sub(const Tensor& a, const Tensor& b);  // add(a, neg(b))
Result<Tensor> div(const Tensor& a, const Tensor& b);  // mul(a, recip(b))
// a of rank >= 2 (rows = product of all but the last dim), b of rank 1.
Result<Tensor> broadcast_add(const Tensor& a, const Tensor& b);
Result<Tensor> neg(const Tensor& x);
Result<Tensor> recip(const Tensor& x);
Result<Tensor> exp(const Tensor& x);
Result<Tensor> log(const Tensor& x);
Result<Tensor> sqrt(const Tensor& x);
Result<Tensor> abs(const Tensor& x);

// ---- activations.cpp ----
Result<Tensor> relu(const Tensor& x);
Result<Tensor> sigmoid(const Tensor& x);
Result<Tensor> tanh(const Tensor& x);
Result<Tensor> softmax(const Tensor& x, std::int64_t dim);

// ---- reduce.cpp ----
Result<Tensor> sum(const Tensor& x, std::optional<std::int64_t> dim = std::nullopt);
Result<Tensor> mean(const Tensor& x, std::optional<std::int64_t> dim = std::nullopt);
Result<Tensor> max(const Tensor& x, std::optional<std::int64_t> dim = std::nullopt);
Result<Tensor> min(const Tensor& x, std::optional<std::int64_t> dim = std::nullopt);

// ---- linalg.cpp ----
// [..., M, K] x [..., K, N] -> [..., M, N]; leading dims broadcast.
Result<Tensor> matmul(const Tensor& a, const Tensor& b);
// matmul(a, transpose(b)) and matmul(transpose(a), b): the same values, shapes
// and errors. On the host the transposed operand is read in place rather
// than copied (b of rank 2 for _nt; a and b both of rank 2 for _tn).
Result<Tensor> matmul_nt(const Tensor& a, const Tensor& b);
Result<Tensor> matmul_tn(const Tensor& a, const Tensor& b);

// ---- conv.cpp ----
struct Conv2dParams {
  std::uint64_t stride_h = 1, stride_w = 1, pad_h = 0, pad_w = 0;
};
Result<Tensor> conv2d(const Tensor& input, const Tensor& weight, const Tensor* bias, const Conv2dParams& p);
Result<Tensor> conv2d_input_grad(const Tensor& dy, const Tensor& input, const Tensor& weight, const Conv2dParams& p);
Result<Tensor> conv2d_weight_grad(const Tensor& dy, const Tensor& input, const Tensor& weight, const Conv2dParams& p);

}  // namespace ozmir::ops
