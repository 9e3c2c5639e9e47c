#include "ozmir-ops/ops.h"
namespace ozmir::ops {
namespace { std::unexpected<TensorError> todo() { return fail(TensorError::unsupported("not implemented")); } }
Result<Tensor> relu(const Tensor&) { return todo(); }
Result<Tensor> sigmoid(const Tensor&) { return todo(); }
Result<Tensor> tanh(const Tensor&) { return todo(); }
Result<Tensor> softmax(const Tensor&, std::int64_t) { return todo(); }
}
