// Embedding: index i selects row i of a (num_embeddings, embedding_dim) table.
//
// Indices arrive as a float tensor of shape (n) or (B, S) and are converted to
// unsigned integers (NaN and negatives -> 0, truncation toward zero, values at
// or above 2^64 -> the largest index). The lookup is computed on the host and
// recorded as a node of its own, so the table trains: its gradient
// scatter-adds the output gradient's rows into the selected rows.
#pragma once
#include <span>
#include <string>
#include <vector>

#include "ozmir-nn/linear.h"

namespace ozmir::nn {

class Embedding {
 public:
  static Result<Embedding> create(std::uint64_t num_embeddings, std::uint64_t embedding_dim, Device device);
  // A layer from a table and its stored sizes, as a copy or a pickle kept
  // them (the table may have been replaced by load_state_dict since).
  static Embedding from_table(Tensor weight, std::uint64_t num_embeddings, std::uint64_t embedding_dim);

  // x (n) -> (n, embedding_dim);  x (B, S) -> (B, S, embedding_dim)
  Result<Tensor> forward(const Tensor& x) const;
  // indices (n) -> (n, embedding_dim)
  Result<Tensor> lookup(std::span<const std::uint64_t> indices) const;

  std::vector<Tensor> parameters() const;
  std::vector<NamedTensor> named_parameters() const;

  const Tensor& weight() const { return weight_; }
  void set_weight(Tensor w) { weight_ = std::move(w); }
  std::uint64_t num_embeddings() const { return num_; }
  std::uint64_t embedding_dim() const { return dim_; }

  // Embedding(100, 8)
  std::string text() const;

 private:
  // Gathers rows `indices` into an (count, dim) list; `short_text` selects the
  // out-of-range message of the 2-D input, which names only the index.
  Result<Tensor> gather(std::vector<std::uint64_t>&& indices, const Shape& out_shape, bool short_text) const;
  Result<Tensor> gather_host(std::vector<std::uint64_t>&& indices, const Shape& out_shape, bool short_text) const;

  Tensor weight_;
  std::uint64_t num_ = 0;
  std::uint64_t dim_ = 0;
};

// The float -> index conversion of Embedding inputs.
std::uint64_t to_index(float v);

}  // namespace ozmir::nn
