#include "ozmir-gpu/dispatch.h"

namespace ozmir {
Dispatch grid_1d(std::size_t n) {
  std::size_t groups = (n + 255) / 256;
  if (groups == 0) groups = 1;
  std::size_t x = groups < kMaxWorkgroupsPerDim ? groups : kMaxWorkgroupsPerDim;
  std::size_t y = (groups + x - 1) / x;
  return Dispatch{{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 1}};
}
GpuResult<GpuBuffer> run_kernel(const GpuContextPtr&, const Kernel&, std::span<const GpuBuffer* const>, std::size_t,
                                std::span<const std::byte>, std::uint32_t, Dispatch) {
  return std::unexpected(GpuError::no_adapter());
}
}
