// What SGD, Adam and AdamW share: the gradient-list checks and writing an
// updated host copy back into a parameter's storage.
#pragma once
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "ozmir-core/tensor.h"
#include "ozmir-ops/seam.h"

namespace ozmir::optim {

// Gradients pair with parameters by position. Fails, before anything changes,
// when the counts differ ("Expected 2 gradients, got 3") or when any gradient
// holds a different number of elements than its parameter.
Status check_gradients(std::span<const Tensor> params, std::span<const Tensor> grads);

// Runs f(P, np, G, ng) with P the parameter's np elements, updated in place
// so every clone sees them, and G the gradient's ng elements, which never
// overlap P (a gradient sharing the parameter's storage is copied first).
// A host parameter is updated under its storage's exclusive lock, with the
// gradient's shared lock taken in address order; a GPU parameter is read
// back, updated and written. Errors, in order: reading a GPU parameter,
// reading a GPU gradient, writing a GPU parameter; nothing is written before
// both reads succeeded.
template <class F>
Status update_in_place(const Tensor& param, const Tensor& grad, F&& f) {
  const std::shared_ptr<Storage>& ps = param.storage();
  const std::shared_ptr<Storage>& gs = grad.storage();
  if (!ps->is_host()) {
    return ops::route<ops::GpuOp::OptimizerStep>(true, [&]() -> Status {
      OZ_TRY(std::vector<float> p, param.to_vec());
      {
        OZ_TRY(HostView g, grad.host_view());
        f(p.data(), p.size(), g.data(), g.size());
      }  // the gradient's read lock goes before the write
      if (p.empty()) return {};
      auto w = ps->gpu_buffer().write(std::as_bytes(std::span<const float>(p)));
      if (!w) return fail(w.error());
      return {};
    });
  }
  if (!gs->is_host() || gs == ps) {
    std::vector<float> g;
    if (!gs->is_host()) {
      OZ_TRY(g, grad.to_vec());
    }
    std::unique_lock<std::shared_mutex> wl(ps->mutex());
    if (gs == ps) g.assign(ps->host_data(), ps->host_data() + ps->size());
    f(ps->host_data(), ps->size(), g.data(), g.size());
    return {};
  }
  WriteReadLock lock(*ps, *gs);
  f(ps->host_data(), ps->size(), static_cast<const float*>(gs->host_data()), gs->size());
  return {};
}

// Scales every element of a parameter in place: P = P * factor (host under
// the exclusive lock; a GPU parameter is read back and written).
Status scale_in_place(const Tensor& param, float factor);

}  // namespace ozmir::optim
