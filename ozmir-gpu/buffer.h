// GpuBuffer: one storage buffer of f32 data (usage STORAGE | COPY_SRC | COPY_DST)
// with the context that owns it. Move-only: it belongs to exactly one storage.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ozmir-gpu/backend.h"

namespace ozmir {

class GpuBuffer {
 public:
  // Uninitialised buffer of `bytes` bytes (kernel outputs).
  static GpuResult<GpuBuffer> create(const GpuContextPtr& ctx, std::size_t bytes);
  // Buffer holding exactly these bytes.
  static GpuResult<GpuBuffer> from_bytes(const GpuContextPtr& ctx, std::span<const std::byte> bytes);
  static GpuResult<GpuBuffer> from_floats(const GpuContextPtr& ctx, std::span<const float> values) {
    return from_bytes(ctx, std::as_bytes(values));
  }

  GpuBuffer() = default;
  GpuBuffer(GpuBuffer&& o) noexcept;
  GpuBuffer& operator=(GpuBuffer&& o) noexcept;
  GpuBuffer(const GpuBuffer&) = delete;
  GpuBuffer& operator=(const GpuBuffer&) = delete;
  ~GpuBuffer();

  // Queues a write of `bytes` at offset 0 (no wait; ordered before later work).
  GpuResult<void> write(std::span<const std::byte> bytes) const;
  // Reads the whole buffer back through a staging buffer; blocks.
  GpuResult<std::vector<std::byte>> read() const;
  // Reads the whole buffer back as f32 values into `out` (size() / 4 floats).
  GpuResult<void> read_floats(float* out) const;

  std::size_t size() const { return size_; }  // logical size in bytes
  const GpuContextPtr& context() const { return ctx_; }
  void* handle() const { return buffer_; }  // the WGPUBuffer

 private:
  GpuContextPtr ctx_;
  void* buffer_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace ozmir
