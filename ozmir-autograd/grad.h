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

// The pass itself could not go on: the seed or a constant of a rule could not
// be created, or the tape is malformed. The caller reports it as an internal
// failure. (A failing operation inside a rule is not one of these: it only
// drops that contribution.)
struct BackwardFailure {
  std::string message;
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
