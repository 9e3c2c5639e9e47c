#include "ozmir-nn/embedding.h"

#include <cmath>
#include <cstring>

#include "ozmir-nn/init.h"
#include "ozmir-ops/seam.h"

namespace ozmir::nn {

namespace {

// Backward of the lookup: row k of g (g is (..., dim), one row per looked-up
// index) is added into row indices[k] of a zero gradient shaped like the
// weight W (num, dim); repeated indices add up, in lookup order.
Result<Tensor> scatter_rows_host(const Tensor& g, const Tensor& w, const std::vector<std::uint64_t>& rows) {
  if (w.ndim() == 0 || w.shape()[0] == 0) return fail(TensorError::invalid_argument("embedding weight has no rows"));
  const std::uint64_t num = w.shape()[0];
  const std::uint64_t width = w.numel() / num;
  if (g.numel() != rows.size() * width)
    return fail(TensorError::shape_mismatch(std::to_string(rows.size() * width) + " elements",
                                            std::to_string(g.numel()) + " elements"));
  OZ_TRY(HostView gv, g.host_view());
  std::vector<float> dw(w.numel(), 0.0f);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (rows[k] >= num) return fail(TensorError::invalid_argument("embedding index out of range"));
    float* dw_row = dw.data() + rows[k] * width;
    const float* g_row = gv.data() + k * width;
    for (std::uint64_t j = 0; j < width; ++j) dw_row[j] += g_row[j];
  }
  return Tensor::from_slice(dw, w.shape(), w.device());
}

Result<Tensor> scatter_rows(std::size_t, const Tensor& g, const ag::TapeNode& node,
                            std::span<const Tensor* const> operands) {
  const Tensor& w = *operands[0];
  return ops::route<ops::GpuOp::EmbeddingScatter>(w.device().is_gpu(),
                                                  [&] { return scatter_rows_host(g, w, node.op.indices); });
}

// One operand, the weight; the indices are kept on the node.
constexpr ag::ExternalRule kLookupRule{"embedding", 1, 0b1, scatter_rows};

}  // namespace

std::uint64_t to_index(float v) {
  if (!(v > 0.0f)) return 0;                   // NaN, negatives, -0.0 and 0.0
  if (v >= 18446744073709551616.0f) return UINT64_MAX;  // 2^64 and above, +inf
  return static_cast<std::uint64_t>(v);         // truncation toward zero
}

Result<Embedding> Embedding::create(std::uint64_t num_embeddings, std::uint64_t embedding_dim, Device device) {
  Embedding e;
  OZ_TRY(e.weight_, normal_tensor(Shape{num_embeddings, embedding_dim}, embedding_std(embedding_dim), device));
  e.num_ = num_embeddings;
  e.dim_ = embedding_dim;
  return e;
}

Embedding Embedding::from_table(Tensor weight, std::uint64_t num_embeddings, std::uint64_t embedding_dim) {
  Embedding e;
  e.weight_ = std::move(weight);
  e.num_ = num_embeddings;
  e.dim_ = embedding_dim;
  return e;
}

Result<Tensor> Embedding::forward(const Tensor& x) const {
  const std::size_t rank = x.ndim();
  if (rank != 1 && rank != 2) return fail(TensorError::invalid_argument("Embedding input must be 1D or 2D"));
  OZ_TRY(HostView in, x.host_view());
  const std::size_t n = static_cast<std::size_t>(x.numel());
  if (in.size() < n) return fail(TensorError::invalid_argument("Embedding input holds fewer elements than its shape"));
  std::vector<std::uint64_t> indices(n);
  for (std::size_t i = 0; i < n; ++i) indices[i] = to_index(in[i]);
  if (rank == 1) return lookup(indices);
  return gather(std::move(indices), Shape{x.shape()[0], x.shape()[1], dim_}, /*short_text=*/true);
}

Result<Tensor> Embedding::lookup(std::span<const std::uint64_t> indices) const {
  std::vector<std::uint64_t> copy(indices.begin(), indices.end());
  return gather(std::move(copy), Shape{static_cast<std::uint64_t>(indices.size()), dim_}, /*short_text=*/false);
}

Result<Tensor> Embedding::gather(std::vector<std::uint64_t>&& indices, const Shape& out_shape, bool short_text) const {
  return ops::route<ops::GpuOp::EmbeddingLookup>(
      weight_.device().is_gpu(), [&] { return gather_host(std::move(indices), out_shape, short_text); });
}

Result<Tensor> Embedding::gather_host(std::vector<std::uint64_t>&& indices, const Shape& out_shape,
                                      bool short_text) const {
  OZ_TRY(std::size_t out_n, checked_numel(out_shape));
  std::vector<float> out(out_n, 0.0f);
  {
    OZ_TRY(HostView w, weight_.host_view());
    // A weight replaced by load_state_dict may be smaller than the stored
    // sizes say; refuse it rather than read past its elements.
    const std::uint64_t need = num_ * dim_;
    const bool overflow = dim_ != 0 && need / dim_ != num_;
    if (overflow || w.size() < need)
      return fail(TensorError::invalid_argument("Embedding weight has " + std::to_string(w.size()) +
                                                " elements, fewer than num_embeddings x embedding_dim = " +
                                                std::to_string(num_) + " x " + std::to_string(dim_)));
    const std::size_t dim = static_cast<std::size_t>(dim_);
    for (std::size_t r = 0; r < indices.size(); ++r) {
      const std::uint64_t i = indices[r];
      if (i >= num_) {
        if (short_text) return fail(TensorError::invalid_argument("Index " + std::to_string(i) + " out of bounds"));
        return fail(TensorError::invalid_argument("Index " + std::to_string(i) +
                                                  " out of bounds for embedding with " + std::to_string(num_) +
                                                  " entries"));
      }
      const float* row = w.data() + i * dim;  // row i of the (num, dim) table
      if (dim) std::memcpy(out.data() + r * dim, row, dim * sizeof(float));
    }
  }
  OZ_TRY(Tensor result, Tensor::from_slice(out, out_shape, weight_.device()));
  // The gradient rule scatters rows of width embedding_dim into a tensor of
  // the weight's shape; a replaced weight of another shape is looked up flat
  // but not trained through.
  if (weight_.shape() == Shape{num_, dim_}) ag::record_external(result, kLookupRule, {&weight_}, std::move(indices));
  return result;
}

std::vector<Tensor> Embedding::parameters() const { return {weight_.clone()}; }

std::vector<NamedTensor> Embedding::named_parameters() const { return {{"weight", weight_.clone()}}; }

std::string Embedding::text() const {
  return "Embedding(" + std::to_string(num_) + ", " + std::to_string(dim_) + ")";
}

}  // namespace ozmir::nn
