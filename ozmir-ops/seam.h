// The device seam: where each operation runs when its operands live on a GPU.
//
// Every operation family routes its GPU operands through `route` below, and
// `gpu_path` is the one list that says which operations have a kernel on the
// device and which still go through the host (the GPU operands are read back,
// the host loop computes, and the result is uploaded to the same device).
// Adding a kernel for an operation means: pass its GPU branch to `route` and
// move its entry to the kernel side here; the two must agree or the build
// fails.
#pragma once
#include <cstdint>
#include <type_traits>
#include <utility>

#include "ozmir-core/tensor.h"

namespace ozmir::ops {

enum class GpuOp : std::uint8_t {
  // elementwise (basic.cpp, activations.cpp)
  Add, Mul, BroadcastAdd, Unary, Relu,
  AddMulHighRank,  // add/mul whose broadcast needs more than 8 collapsed dims
  Sigmoid, Tanh, Softmax,
  // reductions (reduce.cpp)
  SumAll,  // kernel for the per-workgroup partials; the host adds the partials
  SumDim, MaxMin,
  // products (linalg.cpp, conv.cpp)
  MatMul, Conv2d, Conv2dInputGrad, Conv2dWeightGrad,
  Conv2dWideGeometry,  // conv2d and its gradients when an empty operand, mixed devices
                       // or positions past the kernels' i32 range leave nothing to bind
  // layout
  Transpose,
  // backward-pass steps (ozmir-autograd) and layers (ozmir-nn)
  ReluAbsMask, EmbeddingLookup, EmbeddingScatter, CrossEntropyUnderflow,
  // parameter updates (ozmir-optim)
  OptimizerStep,
};

enum class GpuPath : std::uint8_t { Kernel, Host };

constexpr GpuPath gpu_path(GpuOp op) {
  switch (op) {
    // ---- host fallbacks ----
    case GpuOp::AddMulHighRank:
    case GpuOp::Conv2dWideGeometry:
    case GpuOp::EmbeddingLookup:
    case GpuOp::EmbeddingScatter:
    case GpuOp::CrossEntropyUnderflow:
    case GpuOp::OptimizerStep:
      return GpuPath::Host;
    // ---- kernels on the device ----
    case GpuOp::Add:
    case GpuOp::Mul:
    case GpuOp::BroadcastAdd:
    case GpuOp::Unary:
    case GpuOp::Relu:
    case GpuOp::Sigmoid:
    case GpuOp::Tanh:
    case GpuOp::Softmax:
    case GpuOp::SumAll:
    case GpuOp::SumDim:
    case GpuOp::MaxMin:
    case GpuOp::MatMul:
    case GpuOp::Conv2d:
    case GpuOp::Conv2dInputGrad:
    case GpuOp::Conv2dWeightGrad:
    case GpuOp::Transpose:
    case GpuOp::ReluAbsMask:
      return GpuPath::Kernel;
  }
  return GpuPath::Host;
}
// Also on the host, below this layer: Tensor::assign between GPU tensors
// (ozmir-core) reads the source back and writes it into the destination.

// Marks an operation without a GPU branch.
struct NoKernel {};

// Runs `gpu()` when `on_gpu` and the operation has a kernel, else `host()`.
// A host branch given GPU operands reads them back itself (HostView) and puts
// its result on their device, so the fallback needs nothing more here.
template <GpuOp Op, class Host, class Gpu = NoKernel>
auto route(bool on_gpu, Host&& host, Gpu&& gpu = {}) {
  constexpr bool kernel = gpu_path(Op) == GpuPath::Kernel;
  static_assert(kernel != std::is_same_v<std::decay_t<Gpu>, NoKernel>,
                "the device seam and the operation disagree on whether it has a GPU kernel");
  if constexpr (kernel) {
    if (on_gpu) return std::forward<Gpu>(gpu)();
  }
  return std::forward<Host>(host)();
}

}  // namespace ozmir::ops
