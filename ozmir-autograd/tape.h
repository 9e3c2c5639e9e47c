// The tape: the per-thread record of one gradient computation.
//
// While a tape is installed and recording, every differentiable operation
// (ops.h) appends one node holding its result, its kind with what the
// backward rule needs, and the node indices of its operands. A tensor used
// without a recorded producer becomes a Leaf the first time it is seen.
// Tensors are identified by id(): copies share it, so a parameter reached
// through its layer and through an argument copy is one node.
//
// What this is not: a graph hanging off tensors. Tensors carry no gradient
// links; only value_and_grad installs (begin_recording) and removes
// (take_tape) a tape, one per thread, never nested.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "ozmir-ops/ops.h"

namespace ozmir::ag {

using NodeIndex = std::size_t;

#define OZMIR_OPKIND_ENTRY(name, Kind, ...) Kind,
enum class OpKind : std::uint8_t {
  Leaf,                                    // a tensor first seen as an operand
  OZMIR_BINARY_OPS(OZMIR_OPKIND_ENTRY)     // inputs [a, b]
  MatMulNT,                                // inputs [a, b]: a · bᵀ (Linear)
  OZMIR_UNARY_OPS(OZMIR_OPKIND_ENTRY)      // inputs [x]
  Softmax, Transpose, Reshape,             // inputs [x]
  BroadcastAdd,                            // inputs [x, bias]
  Sum, Mean,                               // inputs [x]
  Conv2d,                                  // inputs [input, weight] or [input, weight, bias]
  External,                                // inputs as its rule says (rule->arity of them)
};
#undef OZMIR_OPKIND_ENTRY

struct TapeNode;

// The backward rule of an operation defined above this component (the
// embedding lookup and the cross-entropy loss live in ozmir-nn, forward and
// backward side by side). `contribution(k, g, node, operands)` is operand k's
// share of the incoming gradient g; it is asked only for the operands whose
// bit is set in `differentiable` and whose gradient is needed.
struct ExternalRule {
  const char* name;
  std::size_t arity;
  std::uint32_t differentiable;  // bit k: operand k receives a gradient
  Result<Tensor> (*contribution)(std::size_t k, const Tensor& g, const TapeNode& node,
                                 std::span<const Tensor* const> operands);
};

// The kind and the attributes its rule needs. Operands are not repeated here:
// they are the node's `inputs`, in the order listed beside each kind above.
struct TapeOp {
  OpKind kind = OpKind::Leaf;
  std::optional<std::int64_t> dim;     // Softmax: as the caller gave it; Sum/Mean: when over one dimension
  Shape shape;                         // Sum/Mean: the input's shape; Reshape: the result's shape
  ops::Conv2dParams conv;              // Conv2d: strides and paddings
  const ExternalRule* rule = nullptr;  // External: its backward rule (static storage)
  std::vector<std::uint64_t> indices;  // External: integers its rule needs (the embedding's rows looked up)
};

// Operand node indices: at most three (a convolution with its bias), inline.
class NodeInputs {
 public:
  NodeInputs() = default;
  NodeInputs(std::initializer_list<NodeIndex> l) {
    for (NodeIndex i : l) push_back(i);
  }
  void push_back(NodeIndex i) { idx_[n_++] = i; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  NodeIndex operator[](std::size_t k) const { return idx_[k]; }
  const NodeIndex* begin() const { return idx_.data(); }
  const NodeIndex* end() const { return idx_.data() + n_; }

 private:
  std::array<NodeIndex, 3> idx_{};
  std::uint8_t n_ = 0;
};

struct TapeNode {
  Tensor tensor;  // the result (a copy: same storage, same id); for a Leaf the tensor as first seen
  TapeOp op;
  NodeInputs inputs;
};

struct Tape {
  std::vector<TapeNode> nodes;                      // index = position; append only
  std::unordered_map<std::uint64_t, NodeIndex> ids;  // tensor id -> the node standing for it
  bool recording = false;
};

// All five act on the calling thread's slot and never fail; without a tape
// they do nothing and return 0 / false / nullopt.

// Installs a fresh, empty, recording tape (an installed one is discarded).
void begin_recording();
// Removes the installed tape and hands it over.
std::optional<Tape> take_tape();
// True exactly while a tape is installed and recording.
bool is_recording();
// The node standing for `t`'s id, appending a Leaf if there is none yet.
NodeIndex node_for(Tensor t);
// Appends a node for the result `t` and maps its id to it.
NodeIndex record(Tensor t, TapeOp op, NodeInputs inputs);

}  // namespace ozmir::ag
