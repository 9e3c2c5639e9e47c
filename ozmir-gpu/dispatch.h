// The one routine that runs a WGSL compute kernel. Every GPU operation calls
// run_kernel with its kernel record, its input buffers, the size of its output,
// optional uniform bytes and its workgroup counts; ops never touch WebGPU.
//
// Shader modules and pipelines are compiled once per (context, kernel name)
// and reused for the life of the context.
//
// run_kernel records the launch and returns without waiting: the device runs
// it when the context's pending batch is submitted (a read-back, a queue
// write, or a full batch). Whatever the host can check fails the call itself;
// a fault only the API reports when the batch is closed fails the read (or
// kernel) that next uses any output of that batch, naming the kernel.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ozmir-gpu/buffer.h"

namespace ozmir {

// A kernel: its name ("add_f32"), its WGSL text (entry point "main") and the
// operation label that prefixes "_layout", "_encoder" and "_pass" ("add").
struct Kernel {
  std::string_view name;
  std::string_view wgsl;
  std::string_view label;
};

inline constexpr std::uint32_t kUniformUsage = 64;        // UNIFORM
inline constexpr std::uint32_t kUniformCopyDstUsage = 72; // UNIFORM | COPY_DST
// Workgroups per dispatch dimension that every device allows (the WebGPU
// default of maxComputeWorkgroupsPerDimension); grids are spread by it.
// run_kernel checks each launch against its device's own limits.
inline constexpr std::uint32_t kMaxWorkgroupsPerDim = 65535;

struct Dispatch {
  std::array<std::uint32_t, 3> workgroups{1, 1, 1};
};

// Workgroups for a 1-D kernel of workgroup size 256 over n items. Up to
// 65535 groups go in x; beyond that the grid grows in y, and the kernel
// rebuilds its index as gid.x + gid.y * (num_workgroups.x * 256).
Dispatch grid_1d(std::size_t n);

// Bindings, in order: every buffer of `inputs` (storage, read), the new output
// buffer of `output_bytes` bytes (storage, read_write), then the uniform buffer
// holding `uniform` (when non-empty; `uniform_usage` is kept for callers: the
// buffer is always UNIFORM | COPY_DST, taken from the context's free list). A launch past the
// device's limits (storage bindings per stage, binding sizes, workgroups per
// dimension) fails with InvalidOperation naming the limit, before any GPU
// work; so does an input whose producing batch failed (with that error). An
// output of 0 bytes is returned without a dispatch.
GpuResult<GpuBuffer> run_kernel(const GpuContextPtr& ctx, const Kernel& kernel,
                                std::span<const GpuBuffer* const> inputs, std::size_t output_bytes,
                                std::span<const std::byte> uniform, std::uint32_t uniform_usage,
                                Dispatch dispatch);

}  // namespace ozmir
