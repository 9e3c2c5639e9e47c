// Placeholder: forwards to the plain operations without recording.
#include "ozmir-autograd/ops.h"

namespace ozmir::ag {
Result<Tensor> add(const Tensor& a, const Tensor& b) { return ops::add(a, b); }
Result<Tensor> sub(const Tensor& a, const Tensor& b) { return ops::sub(a, b); }
Result<Tensor> mul(const Tensor& a, const Tensor& b) { return ops::mul(a, b); }
Result<Tensor> div(const Tensor& a, const Tensor& b) { return ops::div(a, b); }
Result<Tensor> matmul(const Tensor& a, const Tensor& b) { return ops::matmul(a, b); }
Result<Tensor> neg(const Tensor& x) { return ops::neg(x); }
Result<Tensor> exp(const Tensor& x) { return ops::exp(x); }
Result<Tensor> log(const Tensor& x) { return ops::log(x); }
Result<Tensor> sqrt(const Tensor& x) { return ops::sqrt(x); }
Result<Tensor> abs(const Tensor& x) { return ops::abs(x); }
Result<Tensor> relu(const Tensor& x) { return ops::relu(x); }
Result<Tensor> sigmoid(const Tensor& x) { return ops::sigmoid(x); }
Result<Tensor> tanh(const Tensor& x) { return ops::tanh(x); }
Result<Tensor> softmax(const Tensor& x, std::int64_t dim) { return ops::softmax(x, dim); }
Result<Tensor> transpose(const Tensor& x) { return x.transpose(); }
Result<Tensor> broadcast_add(const Tensor& x, const Tensor& b) { return ops::broadcast_add(x, b); }
Result<Tensor> sum(const Tensor& x, std::optional<std::int64_t> d) { return ops::sum(x, d); }
Result<Tensor> mean(const Tensor& x, std::optional<std::int64_t> d) { return ops::mean(x, d); }
Result<Tensor> conv2d(const Tensor& i, const Tensor& w, const Tensor* b, const ops::Conv2dParams& p) { return ops::conv2d(i, w, b, p); }
Result<Tensor> reshape(const Tensor& x, std::span<const std::int64_t> r) { return x.reshape(r); }
void record_embedding(const Tensor&, const Tensor&, std::vector<std::uint64_t>) {}
void record_cross_entropy(const Tensor&, const Tensor&, const Tensor&) {}
}
