// Differentiable operations: compute with the plain op, then, while a tape is
// recording on this thread, append a node. Outside a gradient computation
// they cost the plain op plus one is_recording() check. A failing op records
// nothing.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "ozmir-autograd/tape.h"
#include "ozmir-ops/ops.h"

namespace ozmir::ag {

// Every entry of the op tables in ozmir-ops/ops.h: the plain op, recorded.
OZMIR_UNARY_OPS(OZMIR_DECLARE_UNARY)
OZMIR_BINARY_OPS(OZMIR_DECLARE_BINARY)
// a · bᵀ for a 2-D b: the values, errors and gradients of
// matmul(a, transpose(b)) without the transposed copy. Other ranks of b
// record the two steps.
Result<Tensor> matmul_nt(const Tensor& a, const Tensor& b);
Result<Tensor> softmax(const Tensor& x, std::int64_t dim);
Result<Tensor> transpose(const Tensor& x);
Result<Tensor> broadcast_add(const Tensor& x, const Tensor& bias);
Result<Tensor> sum(const Tensor& x, std::optional<std::int64_t> dim = std::nullopt);
Result<Tensor> mean(const Tensor& x, std::optional<std::int64_t> dim = std::nullopt);
Result<Tensor> conv2d(const Tensor& input, const Tensor& weight, const Tensor* bias, const ops::Conv2dParams& p);
Result<Tensor> reshape(const Tensor& x, std::span<const std::int64_t> request);

// Records `result` as computed from `operands` (rule.arity of them, in the
// rule's order) by an operation whose backward rule is `rule`; `indices` is
// kept for the rule. Nothing happens unless this thread is recording.
void record_external(const Tensor& result, const ExternalRule& rule, std::initializer_list<const Tensor*> operands,
                     std::vector<std::uint64_t> indices = {});

}  // namespace ozmir::ag
