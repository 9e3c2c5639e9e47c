#include "ozmir-ops/ops.h"
namespace ozmir::ops {
namespace { std::unexpected<TensorError> todo() { return fail(TensorError::unsupported("not implemented")); } }
Result<Tensor> sum(const Tensor&, std::optional<std::int64_t>) { return todo(); }
Result<Tensor> mean(const Tensor&, std::optional<std::int64_t>) { return todo(); }
Result<Tensor> max(const Tensor&, std::optional<std::int64_t>) { return todo(); }
Result<Tensor> min(const Tensor&, std::optional<std::int64_t>) { return todo(); }
}
