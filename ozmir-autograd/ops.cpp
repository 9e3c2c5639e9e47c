// Differentiable operations: the plain op, then (only while this thread's tape
// is recording) one node. Operands are looked up in argument order after the
// forward computation succeeded, so a failing op leaves the tape untouched.
// The matching backward rules are in grad.cpp, one case per kind.
#include "ozmir-autograd/ops.h"

#include <type_traits>
#include <utility>

#include "ozmir-autograd/tape.h"

namespace ozmir::ag {

namespace {

TapeOp op_of(OpKind kind) {
  TapeOp op;
  op.kind = kind;
  return op;
}

// `make_op` is an OpKind or a callable building the TapeOp, so that payloads
// (shapes, indices) are only built when something is recorded.
template <class MakeOp, class... Operands>
Result<Tensor> recorded(Result<Tensor> result, MakeOp&& make_op, const Operands&... operands) {
  if (!result || !is_recording()) return result;
  NodeInputs inputs;
  (inputs.push_back(node_for(operands.clone())), ...);  // left to right: argument order
  TapeOp op;
  if constexpr (std::is_same_v<std::decay_t<MakeOp>, OpKind>)
    op = op_of(make_op);
  else
    op = make_op();
  record(result->clone(), std::move(op), inputs);
  return result;
}

// Sum and mean keep the input's shape and, when reducing one dimension, that dimension.
auto reduction_op(OpKind kind, const Tensor& x, std::optional<std::int64_t> dim) {
  return [kind, &x, dim] {
    TapeOp op = op_of(kind);
    op.shape = x.shape();
    op.dim = dim;
    return op;
  };
}

}  // namespace

#define OZMIR_RECORD_UNARY(name, Kind, python) \
  Result<Tensor> name(const Tensor& x) { return recorded(ops::name(x), OpKind::Kind, x); }
#define OZMIR_RECORD_BINARY(name, Kind) \
  Result<Tensor> name(const Tensor& a, const Tensor& b) { return recorded(ops::name(a, b), OpKind::Kind, a, b); }
OZMIR_UNARY_OPS(OZMIR_RECORD_UNARY)
OZMIR_BINARY_OPS(OZMIR_RECORD_BINARY)
#undef OZMIR_RECORD_UNARY
#undef OZMIR_RECORD_BINARY

Result<Tensor> matmul_nt(const Tensor& a, const Tensor& b) {
  if (b.ndim() != 2) {
    OZ_TRY(Tensor bt, transpose(b));
    return matmul(a, bt);
  }
  return recorded(ops::matmul_nt(a, b), OpKind::MatMulNT, a, b);
}
Result<Tensor> transpose(const Tensor& x) { return recorded(ops::transpose(x), OpKind::Transpose, x); }

Result<Tensor> softmax(const Tensor& x, std::int64_t dim) {
  return recorded(ops::softmax(x, dim), [dim] {
    TapeOp op = op_of(OpKind::Softmax);
    op.dim = dim;  // unchanged: negative counts from the end
    return op;
  }, x);
}

Result<Tensor> broadcast_add(const Tensor& x, const Tensor& bias) {
  return recorded(ops::broadcast_add(x, bias), OpKind::BroadcastAdd, x, bias);
}

Result<Tensor> sum(const Tensor& x, std::optional<std::int64_t> dim) {
  return recorded(ops::sum(x, dim), reduction_op(OpKind::Sum, x, dim), x);
}

Result<Tensor> mean(const Tensor& x, std::optional<std::int64_t> dim) {
  return recorded(ops::mean(x, dim), reduction_op(OpKind::Mean, x, dim), x);
}

Result<Tensor> reshape(const Tensor& x, std::span<const std::int64_t> request) {
  Result<Tensor> result = x.reshape(request);
  if (!result || !is_recording()) return result;
  const NodeIndex in = node_for(x.clone());
  TapeOp op = op_of(OpKind::Reshape);
  op.shape = result->shape();
  record(result->clone(), std::move(op), {in});
  return result;
}

Result<Tensor> conv2d(const Tensor& input, const Tensor& weight, const Tensor* bias, const ops::Conv2dParams& p) {
  Result<Tensor> result = ops::conv2d(input, weight, bias, p);
  if (!result || !is_recording()) return result;
  NodeInputs inputs;
  inputs.push_back(node_for(input.clone()));
  inputs.push_back(node_for(weight.clone()));
  if (bias) inputs.push_back(node_for(bias->clone()));
  TapeOp op = op_of(OpKind::Conv2d);
  op.conv = p;
  record(result->clone(), std::move(op), inputs);
  return result;
}

void record_external(const Tensor& result, const ExternalRule& rule, std::initializer_list<const Tensor*> operands,
                     std::vector<std::uint64_t> indices) {
  if (!is_recording()) return;
  NodeInputs inputs;
  for (const Tensor* t : operands) inputs.push_back(node_for(t->clone()));  // argument order
  TapeOp op = op_of(OpKind::External);
  op.rule = &rule;
  op.indices = std::move(indices);
  record(result.clone(), std::move(op), inputs);
}

}  // namespace ozmir::ag
