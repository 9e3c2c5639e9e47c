// Private helpers shared by the op files: device checks, the one way an op
// launches a kernel on its input's GPU, and the hand-back of host-computed
// results to the input's device. Not part of the ops interface.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <span>

#include "ozmir-core/tensor.h"
#include "ozmir-gpu/dispatch.h"

namespace ozmir::ops::detail {

inline Status same_device(const Tensor& a, const Tensor& b) {
  if (!(a.device() == b.device())) return fail(TensorError::device_mismatch());
  return {};
}

// Kernels index elements with u32; every launch checks that the index of every
// invocation of its grid (up to one row of 65535 spare groups past n) fits.
inline Status fits_u32(std::uint64_t n) {
  constexpr std::uint64_t kSlack = std::uint64_t{kMaxWorkgroupsPerDim} * 256;
  if (n > std::numeric_limits<std::uint32_t>::max() - kSlack)
    return fail(TensorError::unsupported("tensor too large for a GPU kernel"));
  return {};
}

// Workgroups numbered 0 ... groups-1 spread over x, then y, then z of a
// dispatch; the kernel rebuilds the number as wid.x + nwg.x * (wid.y +
// nwg.y * wid.z) and returns for numbers >= groups.
inline Result<Dispatch> grid_linear(std::uint64_t groups) {
  constexpr std::uint64_t kMax = kMaxWorkgroupsPerDim;
  if (groups == 0) groups = 1;
  const std::uint64_t x = groups < kMax ? groups : kMax;
  const std::uint64_t yz = (groups + x - 1) / x;
  const std::uint64_t y = yz < kMax ? yz : kMax;
  const std::uint64_t z = (groups + x * y - 1) / (x * y);
  if (z > kMax) return fail(TensorError::unsupported("tensor too large for a GPU kernel"));
  Dispatch d;
  d.workgroups = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(z)};
  return d;
}

// Longest stretch of one sum that a single dispatch runs; longer sums take
// several dispatches, each continuing from the running totals the previous
// one stored (loaded back exactly, so every output still adds its terms one
// at a time, in order, from +0.0).
//
// Why: the software Vulkan driver (Mesa llvmpipe) bounds loops. Each group of
// 8 invocations that it runs side by side (one 256-bit SIMD batch) has one
// counter that starts at 65535 when the entry point starts and is shared by
// every loop in it, nested or one after another. Each arrival at the end of
// a loop body costs 1: every iteration (one that takes `continue` too), and
// the pass that leaves through a `break` (the test at the top of a `for` or
// `while` included; a `break if` in `continuing` costs nothing extra). So a
// `for` over n costs n + 1, and one over n around one over m costs
// n * (m + 2) + 1. Loops with a constant count that the compiler unrolls
// cost nothing. When the counter reaches 0 the loop being ended exits as if
// it had finished, without any error, and every later loop runs one pass:
// a 65535-term sum behind one pass of a short loop gets 65534 terms. Work
// per pass is not counted, so unrolling only moves the limit. Real GPUs have no such
// counter; a chunk this size keeps each dispatch short there as well. Every
// kernel here keeps its loop passes per dispatch far below 65535.
inline constexpr std::uint64_t kSumChunk = 16384;

// WGSL functions for kernels that need exp and log close to the C
// library's: the device's own exp loses accuracy as |x| grows (it scales x by
// log2(e) first), and its log misreads subnormal inputs and cancels near 1.
// oz_exp reduces x by a multiple n of ln 2 split in two parts (n * LN2_HI is
// exact), takes the device's exp of the small rest and scales by 2^n. oz_log
// scales subnormal inputs into the normal range first, and near 1 uses
// 2 atanh(u / (2 + u)) for u = x - 1 (exact there) as a short odd series.
// The bounds measured are in README (GPU accuracy).
#define OZ_WGSL_EXP_LOG                                                                  \
  "fn oz_exp(x: f32) -> f32 {\n"                                                        \
  "  let n = round(x * 1.44269504);\n"                                                  \
  "  let r = (x - n * 0.693145751953125) - n * 1.42860677e-6;\n"                         \
  "  let y = ldexp(exp(r), i32(clamp(n, -160.0, 160.0)));\n"                             \
  "  return select(select(y, 0.0, x < -104.0), bitcast<f32>(0x7f800000u), x > 89.0);\n" \
  "}\n"                                                                                  \
  "\n"                                                                                   \
  "fn oz_log(x: f32) -> f32 {\n"                                                        \
  "  let sub = x > 0.0 && x < 1.17549435e-38;\n"                                        \
  "  let l = log(select(x, x * 8388608.0, sub));\n"                                     \
  "  let u = x - 1.0;\n"                                                                \
  "  let s = u / (2.0 + u);\n"                                                          \
  "  let s2 = s * s;\n"                                                                 \
  "  let near = 2.0 * s + 2.0 * s * s2 * (0.333333333 + s2 * (0.2 + s2 * 0.142857143));\n" \
  "  return select(select(l, l - 15.9423851528787, sub), near, abs(u) < 0.25);\n"      \
  "}\n"                                                                                  \
  "\n"

// A tensor of `shape` with no elements on `device` (the answer of every op on
// empty GPU inputs; no kernel is dispatched for them).
inline Result<Tensor> empty_on(const Shape& shape, Device device) {
  return Tensor::from_slice(std::span<const float>(), shape, device);
}

// Runs `kernel` over the buffers of `inputs` (all on first's GPU) into a new
// output of out_shape; the result lives on first's device.
inline Result<Tensor> launch(const Tensor& first, const Kernel& kernel, std::initializer_list<const Tensor*> inputs,
                             const Shape& out_shape, std::span<const std::byte> uniform, std::uint32_t uniform_usage,
                             Dispatch dispatch) {
  OZ_TRY(GpuContextPtr ctx, first.gpu_context());
  const GpuBuffer* bufs[5];
  if (inputs.size() > std::size(bufs)) return fail(TensorError::unsupported("kernel with more than 5 inputs"));
  std::size_t nb = 0;
  for (const Tensor* t : inputs) bufs[nb++] = &t->gpu_buffer();
  const std::size_t out_bytes = static_cast<std::size_t>(out_shape.numel()) * sizeof(float);
  auto out = run_kernel(ctx, kernel, std::span<const GpuBuffer* const>(bufs, nb), out_bytes, uniform, uniform_usage,
                        dispatch);
  if (!out) return fail(out.error());
  return Tensor::from_gpu_buffer(std::move(*out), out_shape, first.device());
}

// A host-computed result (fresh from Tensor::uninit) handed to `device`:
// returned as is for the host, uploaded for a GPU.
inline Result<Tensor> to_device(Tensor host_result, Device device) {
  if (device.is_cpu()) return host_result;
  return Tensor::from_slice(std::span<const float>(host_result.mutable_host_data(), host_result.numel()),
                            host_result.shape(), device);
}

// The parameters of a product kernel (gpu_product.h) as a small GPU tensor
// on `device`, bound as a read-only storage buffer of u32 words: `words`,
// then the rows of its block.
inline Result<Tensor> params_tensor(std::span<const std::uint32_t> words, std::uint32_t block_rows, Device device) {
  float bits[32];
  if (words.size() + 1 > std::size(bits)) return fail(TensorError::unsupported("kernel with more than 32 parameters"));
  std::memcpy(bits, words.data(), words.size() * sizeof(std::uint32_t));
  std::memcpy(bits + words.size(), &block_rows, sizeof(block_rows));
  return Tensor::from_slice(std::span<const float>(bits, words.size() + 1), Shape{words.size() + 1}, device);
}

// u32 words of a uniform parameter block, as bytes.
template <std::size_t N>
std::span<const std::byte> uniform_bytes(const std::uint32_t (&words)[N]) {
  return std::as_bytes(std::span<const std::uint32_t>(words, N));
}

}  // namespace ozmir::ops::detail
