// The backward pass: from a finished tape and one output node to a gradient
// for every node, the gradient of the sum of the output's elements.
//
// Built from the plain operations (ozmir-ops, Tensor::transpose/reshape),
// never the recording ones, so it records nothing. Every contribution is
// summed down to its operand's shape before it is accumulated, so a gradient
// always has the shape of the tensor it belongs to, broadcast or not.
#pragma once
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ozmir-autograd/tape.h"

namespace ozmir::ag {

// One entry per tape node, index for index; empty where no gradient arrived.
using Gradients = std::vector<std::optional<Tensor>>;

// Why the pass stopped. Either an operation inside a rule failed (computing a
// contribution, reducing it to its operand's shape or adding it to what the
// operand already had): `error` holds that operation's error and the caller
// reports it as is, since a gradient missing a contribution would be wrong.
// Or the pass itself could not go on (the seed or a constant of a rule could
// not be created, or the tape is malformed): no `error`, and the caller
// reports `message` as an internal failure.
struct BackwardFailure {
  std::string message;
  std::optional<TensorError> error;
};

// With `wanted` given, only the gradients of those nodes are computed (the
// others stay empty unless they lie on a path from a wanted node to the output).
std::expected<Gradients, BackwardFailure> backward(const Tape& tape, NodeIndex output,
                                                   std::span<const NodeIndex> wanted = {});

// `c` summed over the dimensions along which `target` was broadcast to reach
// c's shape (leading extra dimensions, and dimensions where target has size
// 1), then reshaped to `target`. c itself when the shapes already agree.
Result<Tensor> reduce_to_shape(Tensor c, const Shape& target);

}  // namespace ozmir::ag
