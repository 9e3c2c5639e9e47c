// The numeric operations on host and GPU tensors. Each family lives in one
// file with its host loop, its WGSL text and its dispatch call side by side:
//   basic.cpp        add mul sub div broadcast_add neg recip exp log sqrt abs
//   activations.cpp  relu sigmoid tanh softmax
//   reduce.cpp       sum mean max min
//   linalg.cpp       matmul (batched over leading dimensions)
//   conv.cpp         conv2d and its input / weight gradients
//   layout.cpp       transpose
// Where each runs for GPU operands (kernel or host) is listed in seam.h.
// Every operation returns a new tensor; inputs are never modified. Nothing
// here records for differentiation (that is ozmir-autograd).
#pragma once
#include <cstdint>
#include <optional>

#include "ozmir-core/tensor.h"

// The differentiable elementwise operations, one entry each:
//   X(name, Kind, python)
// `name` is the function here and in ozmir::ag (which records it); `Kind` is
// its ag::OpKind, whose backward rule is the case of that name in
// autograd/grad.cpp; `python` says whether the Tensor class has a method of
// that name (`method`) or reaches it through an operator only (`operator`).
// Python methods are registered in this order. Everything else about an
// entry (host formula, WGSL kernel, where it runs) sits in its family's file.
#define OZMIR_UNARY_OPS(X)    \
  X(relu, Relu, method)       \
  X(sigmoid, Sigmoid, method) \
  X(tanh, Tanh, method)       \
  X(exp, Exp, method)         \
  X(log, Log, method)         \
  X(sqrt, Sqrt, method)       \
  X(abs, Abs, method)         \
  X(neg, Neg, operator)

// The same for two operands (operators +, -, *, / and @ in Python).
#define OZMIR_BINARY_OPS(X) \
  X(add, Add)               \
  X(sub, Sub)               \
  X(mul, Mul)               \
  X(div, Div)               \
  X(matmul, MatMul)

namespace ozmir::ops {

#define OZMIR_DECLARE_UNARY(name, Kind, python) Result<Tensor> name(const Tensor& x);
#define OZMIR_DECLARE_BINARY(name, Kind) Result<Tensor> name(const Tensor& a, const Tensor& b);
OZMIR_UNARY_OPS(OZMIR_DECLARE_UNARY)
OZMIR_BINARY_OPS(OZMIR_DECLARE_BINARY)

// ---- basic.cpp ----
// add, mul; sub = add(a, neg(b)), div = mul(a, recip(b)); the unary maths.
// a of rank >= 2 (rows = product of all but the last dim), b of rank 1.
Result<Tensor> broadcast_add(const Tensor& a, const Tensor& b);
Result<Tensor> recip(const Tensor& x);

// abs_sign_mul(g, x) = g * sign(x) elementwise (x and g of one shape and
// device): sign is 1 or -1 by the sign bit of a nonzero x, 0 for zeros and
// NaN. Abs's backward step.
Result<Tensor> abs_sign_mul(const Tensor& g, const Tensor& x);

// ---- activations.cpp ----
// relu, sigmoid, tanh (from the table above) and:
Result<Tensor> softmax(const Tensor& x, std::int64_t dim);
// relu_mask_mul(g, x) = g * (x > 0 ? 1 : 0) elementwise (x and g of one
// shape and device; NaN x gives 0). Relu's backward step.
Result<Tensor> relu_mask_mul(const Tensor& g, const Tensor& x);

// ---- reduce.cpp ----
Result<Tensor> sum(const Tensor& x, std::optional<std::int64_t> dim = std::nullopt);
Result<Tensor> mean(const Tensor& x, std::optional<std::int64_t> dim = std::nullopt);
Result<Tensor> max(const Tensor& x, std::optional<std::int64_t> dim = std::nullopt);
Result<Tensor> min(const Tensor& x, std::optional<std::int64_t> dim = std::nullopt);

// ---- linalg.cpp ----
// matmul: [..., M, K] x [..., K, N] -> [..., M, N]; leading dims broadcast.
// matmul(a, transpose(b)) and matmul(transpose(a), b): the same values, shapes
// and errors. On the host the transposed operand is read in place rather
// than copied (b of rank 2 for _nt; a and b both of rank 2 for _tn).
Result<Tensor> matmul_nt(const Tensor& a, const Tensor& b);
Result<Tensor> matmul_tn(const Tensor& a, const Tensor& b);

// ---- layout.cpp ----
// (d0, d1) -> (d1, d0), a copy (rank 0 and 1 unchanged).
Result<Tensor> transpose(const Tensor& x);

// ---- conv.cpp ----
struct Conv2dParams {
  std::uint64_t stride_h = 1, stride_w = 1, pad_h = 0, pad_w = 0;
};
Result<Tensor> conv2d(const Tensor& input, const Tensor& weight, const Tensor* bias, const Conv2dParams& p);
Result<Tensor> conv2d_input_grad(const Tensor& dy, const Tensor& input, const Tensor& weight, const Conv2dParams& p);
Result<Tensor> conv2d_weight_grad(const Tensor& dy, const Tensor& input, const Tensor& weight, const Conv2dParams& p);

}  // namespace ozmir::ops
