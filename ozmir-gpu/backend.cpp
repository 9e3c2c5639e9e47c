// Placeholder until the wgpu-native loader lands: no adapter anywhere.
#include "ozmir-gpu/backend.h"

namespace ozmir {
struct GpuBackend::Impl {};
struct GpuContext::Impl {};
GpuBackend::GpuBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GpuBackend::~GpuBackend() = default;
GpuContext::GpuContext(std::unique_ptr<Impl> impl, std::size_t i) : impl_(std::move(impl)), device_index_(i) {}
GpuContext::~GpuContext() = default;
void set_gpu_library_locator(std::function<std::string()>) {}
GpuResult<GpuContextPtr> GpuBackend::context(std::size_t) { return std::unexpected(GpuError::no_adapter()); }
std::size_t GpuBackend::adapter_count() { return 0; }
GpuResult<std::shared_ptr<GpuBackend>> backend() { return std::unexpected(GpuError::no_adapter()); }
GpuResult<std::shared_ptr<GpuBackend>> current_backend() { return std::unexpected(GpuError::no_adapter()); }
bool gpu_is_available() { return false; }
std::size_t gpu_device_count() { return 0; }
}
