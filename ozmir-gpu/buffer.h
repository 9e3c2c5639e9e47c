// GpuBuffer: one storage buffer of f32 data (usage STORAGE | COPY_SRC | COPY_DST)
// with the context that owns it. Move-only: it belongs to exactly one storage.
//
// Kernel outputs are written by deferred work (dispatch.h): a buffer may be
// handed out before the kernel that fills it has been submitted. Reading it
// submits that work and waits for it; if the device refused the batch it
// belonged to, the read fails with that error, and so does every later read
// or kernel that uses it.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "ozmir-gpu/backend.h"

namespace ozmir {

// The device's verdict on the work that wrote a buffer, set once if the
// batch holding that work failed.
class GpuFault {
 public:
  void set(const GpuError& e) {
    std::lock_guard lock(mu_);
    if (!error_) error_ = e;
    failed_.store(true, std::memory_order_release);
  }
  GpuResult<void> check() const {
    if (!failed_.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(mu_);
    return std::unexpected(*error_);
  }

 private:
  mutable std::mutex mu_;
  std::optional<GpuError> error_;
  std::atomic<bool> failed_{false};
};

// Process-wide counts of GPU traffic, for tests and measurements: host to
// device transfers (uploads and queue writes), device to host read-backs,
// submissions, and full waits (the host blocking until submitted work is
// done). Never reset; take differences.
struct GpuCounters {
  std::uint64_t uploads = 0;
  std::uint64_t readbacks = 0;
  std::uint64_t submits = 0;
  std::uint64_t waits = 0;
  std::uint64_t dispatches = 0;
  std::uint64_t buffers_created = 0;
  std::uint64_t buffers_reused = 0;
};
GpuCounters gpu_counters();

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

  // Queues a write of `bytes` at offset 0 (no wait). Kernels recorded before
  // it see the old contents, later ones the new: pending kernels are
  // submitted first.
  GpuResult<void> write(std::span<const std::byte> bytes) const;
  // Reads the whole buffer back as f32 values into `out` (size() / 4 floats).
  GpuResult<void> read_floats(float* out) const;

  std::size_t size() const { return size_; }  // logical size in bytes
  const GpuContextPtr& context() const { return ctx_; }
  void* handle() const { return buffer_; }  // the WGPUBuffer
  // Bytes bound for kernels: the logical size rounded up to 4 (at least 4),
  // whatever size class the allocation came from.
  std::uint64_t binding_size() const { return size_ < 4 ? 4 : (std::uint64_t{size_} + 3) / 4 * 4; }
  // Fails with the device's error if the work that wrote this buffer failed.
  GpuResult<void> fault() const { return fault_ ? fault_->check() : GpuResult<void>{}; }
  // The fault record of a kernel output (made on first use).
  const std::shared_ptr<GpuFault>& fault_record();

 private:
  GpuContextPtr ctx_;
  void* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::uint64_t allocation_ = 0;  // bytes allocated (its pool size class)
  std::shared_ptr<GpuFault> fault_;
};

}  // namespace ozmir
