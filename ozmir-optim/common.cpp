/*
 * Checks that a gradient list pairs with a parameter list, and scales a parameter's elements in
 * place. Both are helpers for the optimizer steps. check_gradients only reads, so it changes
 * nothing even when it fails. scale_in_place splits host and GPU storage the same way
 * update_in_place does.
 */
#include "ozmir-optim/common.h"

#include <string>

namespace ozmir::optim {

// The count is checked before any element count, and only numel is compared, so a [2, 3] gradient
// for a [6] parameter passes.
Status check_gradients(std::span<const Tensor> params, std::span<const Tensor> grads) {
  if (grads.size() != params.size())
    return fail(TensorError::invalid_argument("Expected " + std::to_string(params.size()) + " gradients, got " +
                                              std::to_string(grads.size())));
  for (std::size_t i = 0; i < params.size(); ++i)
    if (grads[i].numel() != params[i].numel())
      return fail(TensorError::invalid_argument(
          "Gradient " + std::to_string(i) + " has shape " + grads[i].shape().text() + " (" +
          std::to_string(grads[i].numel()) + " elements) but parameter " + std::to_string(i) + " has shape " +
          params[i].shape().text() + " (" + std::to_string(params[i].numel()) + " elements)"));
  return {};
}

Status scale_in_place(const Tensor& param, float factor) {
  const std::shared_ptr<Storage>& ps = param.storage();
  if (!ps->is_host()) {
    // A GPU parameter is read back whole, scaled on the host and written back in one buffer write.
    return ops::route<ops::GpuOp::OptimizerStep>(true, [&]() -> Status {
      OZ_TRY(std::vector<float> p, param.to_vec());
      for (float& x : p) x = x * factor;
      // An empty parameter issues no write at all.
      if (p.empty()) return {};
      auto w = ps->gpu_buffer().write(std::as_bytes(std::span<const float>(p)));
      if (!w) return fail(w.error());
      return {};
    });
  }
  // The exclusive lock keeps readers holding the shared lock from seeing a half-scaled parameter.
  std::unique_lock<std::shared_mutex> wl(ps->mutex());
  float* p = ps->host_data();
  const std::size_t n = ps->size();
  for (std::size_t i = 0; i < n; ++i) p[i] = p[i] * factor;
  return {};
}

}  // namespace ozmir::optim
