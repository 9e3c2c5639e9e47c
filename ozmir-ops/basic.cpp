#include "ozmir-ops/ops.h"
namespace ozmir::ops {
namespace { std::unexpected<TensorError> todo() { return fail(TensorError::unsupported("not implemented")); } }
Result<Tensor> add(const Tensor&, const Tensor&) { return todo(); }
Result<Tensor> mul(const Tensor&, const Tensor&) { return todo(); }
Result<Tensor> sub(const Tensor&, const Tensor&) { return todo(); }
Result<Tensor> div(const Tensor&, const Tensor&) { return todo(); }
Result<Tensor> broadcast_add(const Tensor&, const Tensor&) { return todo(); }
Result<Tensor> neg(const Tensor&) { return todo(); }
Result<Tensor> recip(const Tensor&) { return todo(); }
Result<Tensor> exp(const Tensor&) { return todo(); }
Result<Tensor> log(const Tensor&) { return todo(); }
Result<Tensor> sqrt(const Tensor&) { return todo(); }
Result<Tensor> abs(const Tensor&) { return todo(); }
}
