// What SGD, Adam and AdamW share: the gradient-list checks and writing an
// updated host copy back into a parameter's storage.
#pragma once
#include <span>
#include <vector>

#include "ozmir-core/tensor.h"

namespace ozmir::optim {

// Gradients pair with parameters by position. Fails, before anything changes,
// when the counts differ ("Expected 2 gradients, got 3") or when any gradient
// holds a different number of elements than its parameter.
Status check_gradients(std::span<const Tensor> params, std::span<const Tensor> grads);

// Builds a tensor of the parameter's shape on its device from `values` and
// assigns it, so every clone of the parameter sees the new values.
Status write_back(const Tensor& param, std::vector<float>&& values);

}  // namespace ozmir::optim
