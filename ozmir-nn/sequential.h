// Sequential: an ordered list of layers run one after the other, which also
// names their parameters for saving ("<position>.<name>", e.g. 0.weight).
//
// The list is guarded by a reader-writer lock: add and load_state_dict take
// it exclusively, everything else shared. Layers are copies whose tensors
// share storage with the objects they came from; load_state_dict replaces
// tensors in these copies only.
#pragma once
#include <cstddef>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ozmir-core/serialization.h"
#include "ozmir-nn/layer.h"

namespace ozmir::nn {

class Sequential {
 public:
  Sequential() = default;
  explicit Sequential(std::vector<Layer> layers) : layers_(std::move(layers)) {}

  void add(Layer layer);
  Result<Tensor> forward(const Tensor& x) const;
  std::vector<Tensor> parameters() const;
  StateDict state_dict() const;
  // Entries with a malformed key, a position past the end or a parameterless
  // layer are skipped; an unknown name fails with Custom "Unknown parameter: <name>".
  Status load_state_dict(const StateDict& map);
  std::string describe() const;
  std::size_t size() const;
  // A copy of the layer list (tensors shared with this one), for copying and
  // pickling a whole model.
  std::vector<Layer> layers() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<Layer> layers_;
};

}  // namespace ozmir::nn
