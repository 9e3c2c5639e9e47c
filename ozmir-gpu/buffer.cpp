// GpuBuffer: creation, upload, queued writes and the staging read-back.
//
// A buffer of logical size 0 (a tensor with no elements) owns no WebGPU
// buffer: reading or writing it does no GPU work, and a kernel that takes it
// as an input binds its context's shared 4-byte stand-in (dispatch.cpp).
// Other allocations are rounded up to 4 bytes, the copy alignment of WebGPU;
// the logical size is what size() reports. A buffer larger than the device's
// maxBufferSize is refused before the API is asked.
#include "ozmir-gpu/buffer.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "ozmir-gpu/wgpu_api.h"

namespace ozmir {

namespace {

constexpr WGPUBufferUsage kTensorUsage = WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst;
constexpr WGPUBufferUsage kStagingUsage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;

// Bytes actually allocated for a logical size: at least 4, a multiple of 4.
GpuResult<std::uint64_t> allocation_size(std::size_t bytes) {
  if (bytes > SIZE_MAX - 3)
    return std::unexpected(GpuError::invalid_operation("buffer of " + std::to_string(bytes) + " bytes is too large"));
  std::size_t n = (bytes + 3) & ~std::size_t{3};
  return n < 4 ? 4 : n;
}

// The allocation size of a new buffer on `ctx`, refused past maxBufferSize.
GpuResult<std::uint64_t> checked_allocation_size(const GpuContextPtr& ctx, std::size_t bytes) {
  auto size = allocation_size(bytes);
  if (!size) return size;
  const std::uint64_t limit = ctx->limits().max_buffer_size;
  if (*size > limit)
    return std::unexpected(GpuError::invalid_operation("buffer of " + std::to_string(bytes) +
                                                       " bytes exceeds the device's maxBufferSize (" +
                                                       std::to_string(limit) + " bytes)"));
  return size;
}

WGPUBuffer make_buffer(const GpuContextPtr& ctx, std::uint64_t size, WGPUBufferUsage usage, bool mapped) {
  WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  desc.usage = usage;
  desc.size = size;
  desc.mappedAtCreation = mapped ? 1 : 0;
  return api().DeviceCreateBuffer(ctx->impl().device.get(), &desc);
}

struct MapReply {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  WGPUMapAsyncStatus status = WGPUMapAsyncStatus_Error;
  std::string message;
};

void on_mapped(WGPUMapAsyncStatus status, WGPUStringView message, void* ud, void*) {
  auto* r = static_cast<MapReply*>(ud);
  std::lock_guard lock(r->mu);
  r->status = status;
  r->message = text_of(message);
  r->done = true;
  r->cv.notify_all();
}

// Copies the first `bytes` bytes of `source` into `out` through a fresh
// staging buffer: copy, wait, map, wait, copy out, release.
GpuResult<void> read_into(const GpuContextPtr& ctx, WGPUBuffer source, std::size_t bytes, void* out) {
  if (auto r = gpu_usable(); !r) return r;
  if (bytes == 0) return {};
  const WgpuApi& w = api();
  GpuContext::Impl& c = ctx->impl();
  ErrorTrap trap;
  auto size = allocation_size(bytes);
  if (!size) return std::unexpected(size.error());
  Owned<WGPUBuffer> staging(make_buffer(ctx, *size, kStagingUsage, false), w.BufferRelease);
  WGPUCommandEncoderDescriptor edesc = WGPU_COMMAND_ENCODER_DESCRIPTOR_INIT;
  Owned<WGPUCommandEncoder> encoder(w.DeviceCreateCommandEncoder(c.device.get(), &edesc), w.CommandEncoderRelease);
  w.CommandEncoderCopyBufferToBuffer(encoder.get(), source, 0, staging.get(), 0, *size);
  if (auto r = c.submit_and_wait(encoder.get(), trap); !r) return r;

  // The callback may run on whichever thread polls; the reply outlives it
  // because we do not return before it has fired.
  MapReply reply;
  WGPUBufferMapCallbackInfo info = WGPU_BUFFER_MAP_CALLBACK_INFO_INIT;
  info.mode = WGPUCallbackMode_AllowSpontaneous;
  info.callback = on_mapped;
  info.userdata1 = &reply;
  w.BufferMapAsync(staging.get(), WGPUMapMode_Read, 0, static_cast<std::size_t>(*size), info);
  {
    std::unique_lock lock(reply.mu);
    while (!reply.done) {
      lock.unlock();
      w.DevicePoll(c.device.get(), /*wait=*/1, nullptr);
      lock.lock();
      if (!reply.done) reply.cv.wait_for(lock, std::chrono::milliseconds(1));
    }
  }
  if (reply.status != WGPUMapAsyncStatus_Success)
    return std::unexpected(GpuError::buffer_mapping(reply.message.empty() ? "mapping failed" : reply.message));
  const void* view = w.BufferGetConstMappedRange(staging.get(), 0, static_cast<std::size_t>(*size));
  if (!view) {
    if (auto r = trap.check(); !r) return r;
    return std::unexpected(GpuError::buffer_mapping("mapped range unavailable"));
  }
  std::memcpy(out, view, bytes);
  w.BufferUnmap(staging.get());
  return trap.check();
}

}  // namespace

GpuResult<GpuBuffer> GpuBuffer::create(const GpuContextPtr& ctx, std::size_t bytes) {
  if (auto r = gpu_usable(); !r) return std::unexpected(r.error());
  if (!ctx) return std::unexpected(GpuError::no_adapter());
  GpuBuffer b;
  b.ctx_ = ctx;
  if (bytes == 0) return b;
  auto size = checked_allocation_size(ctx, bytes);
  if (!size) return std::unexpected(size.error());
  ErrorTrap trap;
  b.buffer_ = make_buffer(ctx, *size, kTensorUsage, false);
  b.size_ = bytes;
  if (auto r = trap.check(); !r) return std::unexpected(r.error());
  if (!b.buffer_) return std::unexpected(GpuError::invalid_operation("buffer creation failed"));
  return b;
}

GpuResult<GpuBuffer> GpuBuffer::from_bytes(const GpuContextPtr& ctx, std::span<const std::byte> bytes) {
  if (auto r = gpu_usable(); !r) return std::unexpected(r.error());
  if (!ctx) return std::unexpected(GpuError::no_adapter());
  GpuBuffer b;
  b.ctx_ = ctx;
  if (bytes.empty()) return b;
  auto size = checked_allocation_size(ctx, bytes.size());
  if (!size) return std::unexpected(size.error());
  const WgpuApi& w = api();
  ErrorTrap trap;
  b.buffer_ = make_buffer(ctx, *size, kTensorUsage, true);
  b.size_ = bytes.size();
  if (auto r = trap.check(); !r) return std::unexpected(r.error());
  if (!b.buffer_) return std::unexpected(GpuError::invalid_operation("buffer creation failed"));
  // Created mapped: fill it in place (padding zeroed), then hand it to the GPU.
  void* dst = w.BufferGetMappedRange(static_cast<WGPUBuffer>(b.buffer_), 0, static_cast<std::size_t>(*size));
  if (!dst) {
    if (auto r = trap.check(); !r) return std::unexpected(r.error());
    return std::unexpected(GpuError::invalid_operation("mapped range unavailable"));
  }
  std::memcpy(dst, bytes.data(), bytes.size());
  if (*size > bytes.size()) std::memset(static_cast<std::byte*>(dst) + bytes.size(), 0, *size - bytes.size());
  // The unmap queues the copy from a staging buffer into this one.
  w.BufferUnmap(static_cast<WGPUBuffer>(b.buffer_));
  if (auto r = trap.check(); !r) return std::unexpected(r.error());
  if (auto r = ctx->impl().note_queue_write(*size); !r) return std::unexpected(r.error());
  return b;
}

GpuBuffer::GpuBuffer(GpuBuffer&& o) noexcept
    : ctx_(std::move(o.ctx_)), buffer_(std::exchange(o.buffer_, nullptr)), size_(std::exchange(o.size_, 0)) {}

GpuBuffer& GpuBuffer::operator=(GpuBuffer&& o) noexcept {
  std::swap(ctx_, o.ctx_);
  std::swap(buffer_, o.buffer_);
  std::swap(size_, o.size_);
  return *this;
}

// In a forked child the buffer belongs to the parent's device: left alone.
GpuBuffer::~GpuBuffer() {
  if (buffer_ && gpu_usable()) api().BufferRelease(static_cast<WGPUBuffer>(buffer_));
}

GpuResult<void> GpuBuffer::write(std::span<const std::byte> bytes) const {
  if (auto r = gpu_usable(); !r) return r;
  if (bytes.size() != size_) return std::unexpected(GpuError{GpuError::Kind::BufferSizeMismatch, {}, size_, bytes.size()});
  if (bytes.empty()) return {};
  const WgpuApi& w = api();
  ErrorTrap trap;
  if (bytes.size() % 4 == 0) {
    w.QueueWriteBuffer(ctx_->impl().queue.get(), static_cast<WGPUBuffer>(buffer_), 0, bytes.data(), bytes.size());
  } else {
    // Queue writes go in whole 4-byte words; pad the tail with zeros.
    std::vector<std::byte> padded(bytes.begin(), bytes.end());
    padded.resize((bytes.size() + 3) & ~std::size_t{3});
    w.QueueWriteBuffer(ctx_->impl().queue.get(), static_cast<WGPUBuffer>(buffer_), 0, padded.data(), padded.size());
  }
  if (auto r = trap.check(); !r) return r;
  return ctx_->impl().note_queue_write((bytes.size() + 3) & ~std::size_t{3});
}

GpuResult<std::vector<std::byte>> GpuBuffer::read() const {
  std::vector<std::byte> out(size_);
  if (auto r = read_into(ctx_, static_cast<WGPUBuffer>(buffer_), size_, out.data()); !r) return std::unexpected(r.error());
  return out;
}

GpuResult<void> GpuBuffer::read_floats(float* out) const {
  return read_into(ctx_, static_cast<WGPUBuffer>(buffer_), size_ - size_ % sizeof(float), out);
}

}  // namespace ozmir
