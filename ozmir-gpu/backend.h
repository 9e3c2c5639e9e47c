// The process-wide GPU backend (wgpu-native, Vulkan only), loaded lazily.
//
// Nothing here runs at import: the first call that needs a GPU dlopens the
// wgpu-native library (found through a locator the Python binding installs),
// creates the instance, and every device index gets one GpuContext the first
// time it is used. Contexts live until the process ends.
//
// fork(): a child made from a process that had asked for a GPU device cannot
// use the GPU (the driver's threads and the device's state did not come
// along), so every GPU call there fails at once with GpuError::forked_child()
// and GPU objects inherited from the parent are left alone (leaked, never
// released). A child of a process that had at most enumerated adapters
// creates a backend of its own on first use.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ozmir-gpu/error.h"

namespace ozmir {

class GpuContext;
using GpuContextPtr = std::shared_ptr<GpuContext>;

// Returns the path of the wgpu-native shared library, or "" when it cannot be
// found. Installed once by the binding; called at most once, on first GPU use.
void set_gpu_library_locator(std::function<std::string()> locator);

class GpuBackend {
 public:
  // The context of device index `index` (created once, then shared).
  GpuResult<GpuContextPtr> context(std::size_t index);
  // Number of Vulkan adapters, enumerated anew on every call.
  std::size_t adapter_count();

  struct Impl;
  explicit GpuBackend(std::unique_ptr<Impl> impl);
  ~GpuBackend();
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Creates the backend on first use. Fails with NoAdapter when the library or
// a Vulkan driver cannot be loaded.
GpuResult<std::shared_ptr<GpuBackend>> backend();
// The backend if one exists, else NoAdapter; never creates one.
GpuResult<std::shared_ptr<GpuBackend>> current_backend();

bool gpu_is_available();
std::size_t gpu_device_count();

// Fails with GpuError::forked_child() in a child forked from a process that
// had asked for a GPU device (and in its descendants). Checked first by every
// GPU call.
GpuResult<void> gpu_usable();

// The limits a context's device was created with (the adapter's own), as far
// as buffers and dispatch depend on them. Names follow WebGPU's.
struct GpuLimits {
  std::uint64_t max_buffer_size = 0;                   // maxBufferSize
  std::uint64_t max_storage_buffer_binding_size = 0;   // maxStorageBufferBindingSize
  std::uint64_t max_uniform_buffer_binding_size = 0;   // maxUniformBufferBindingSize
  std::uint32_t max_storage_buffers_per_shader_stage = 0;   // maxStorageBuffersPerShaderStage
  std::uint32_t max_compute_workgroups_per_dimension = 0;   // maxComputeWorkgroupsPerDimension
};

// One WebGPU device and its queue, plus the compiled kernels of this device.
// Defined in backend.cpp; other components only pass it around.
class GpuContext {
 public:
  struct Impl;
  explicit GpuContext(std::unique_ptr<Impl> impl, std::size_t device_index);
  ~GpuContext();
  std::size_t device_index() const { return device_index_; }
  const GpuLimits& limits() const;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
  std::size_t device_index_;
};

}  // namespace ozmir
