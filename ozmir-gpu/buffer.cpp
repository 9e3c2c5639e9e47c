// GpuBuffer: creation, upload, queued writes and the staging read-back.
//
// A buffer of logical size 0 (a tensor with no elements) owns no WebGPU
// buffer: reading or writing it does no GPU work, and a kernel that takes it
// as an input binds its context's shared 4-byte stand-in (dispatch.cpp).
// Other allocations are rounded up to 4 bytes, the copy alignment of WebGPU,
// and kernel outputs further up to a size class (quarter steps between powers
// of two, at least 64 bytes) so that a released buffer can serve a later
// output of a similar size (the context's pool). The logical size is what
// size() reports and what kernels bind. A buffer larger than the device's
// maxBufferSize is refused before the API is asked.
#include "ozmir-gpu/buffer.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "ozmir-gpu/wgpu_api.h"

namespace ozmir {

namespace {

struct Counters {
  std::atomic<std::uint64_t> uploads{0}, readbacks{0}, submits{0}, waits{0}, dispatches{0}, created{0}, reused{0};
};
Counters& counters() {
  static Counters* c = new Counters;
  return *c;
}

}  // namespace

void count_gpu_submit() { counters().submits.fetch_add(1, std::memory_order_relaxed); }
void count_gpu_wait() { counters().waits.fetch_add(1, std::memory_order_relaxed); }
void count_gpu_dispatch() { counters().dispatches.fetch_add(1, std::memory_order_relaxed); }

GpuCounters gpu_counters() {
  Counters& c = counters();
  GpuCounters out;
  out.uploads = c.uploads.load(std::memory_order_relaxed);
  out.readbacks = c.readbacks.load(std::memory_order_relaxed);
  out.submits = c.submits.load(std::memory_order_relaxed);
  out.waits = c.waits.load(std::memory_order_relaxed);
  out.dispatches = c.dispatches.load(std::memory_order_relaxed);
  out.buffers_created = c.created.load(std::memory_order_relaxed);
  out.buffers_reused = c.reused.load(std::memory_order_relaxed);
  return out;
}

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

// The pool's size class of an allocation of `n` bytes (n a multiple of 4):
// 64 bytes at least, then steps of a quarter of the power of two below.
std::uint64_t size_class(std::uint64_t n) {
  if (n <= 64) return 64;
  std::uint64_t p = std::uint64_t{1} << (63 - __builtin_clzll(n));
  std::uint64_t step = p / 4;
  return (n + step - 1) / step * step;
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
// staging buffer: the copy goes after every pending kernel in one submission,
// then one wait for the mapping, copy out, release.
GpuResult<void> read_into(const GpuContextPtr& ctx, WGPUBuffer source, std::size_t bytes, void* out) {
  if (auto r = gpu_usable(); !r) return r;
  if (bytes == 0) return {};
  const WgpuApi& w = api();
  GpuContext::Impl& c = ctx->impl();
  ErrorTrap trap;
  auto size = allocation_size(bytes);
  if (!size) return std::unexpected(size.error());
  Owned<WGPUBuffer> staging(make_buffer(ctx, *size, kStagingUsage, false), w.BufferRelease);
  if (auto r = trap.check(); !r) return r;
  if (!staging) return std::unexpected(GpuError::invalid_operation("buffer creation failed"));
  WGPUCommandEncoderDescriptor edesc = WGPU_COMMAND_ENCODER_DESCRIPTOR_INIT;
  Owned<WGPUCommandEncoder> encoder(w.DeviceCreateCommandEncoder(c.device.get(), &edesc), w.CommandEncoderRelease);
  w.CommandEncoderCopyBufferToBuffer(encoder.get(), source, 0, staging.get(), 0, *size);
  WGPUCommandBufferDescriptor cdesc = WGPU_COMMAND_BUFFER_DESCRIPTOR_INIT;
  Owned<WGPUCommandBuffer> copy(w.CommandEncoderFinish(encoder.get(), &cdesc), w.CommandBufferRelease);
  if (auto r = trap.check(); !r) return r;
  if (!copy) return std::unexpected(GpuError::invalid_operation("command encoding failed"));
  {
    std::lock_guard lock(c.pending_mu);
    auto submitted = c.submit_locked(copy.get());
    if (!submitted) return std::unexpected(submitted.error());
  }
  counters().readbacks.fetch_add(1, std::memory_order_relaxed);
  count_gpu_wait();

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

// Writes `bytes` at the start of `buffer` through the queue, pending_mu held.
// A queue write runs before every command buffer of the next submission: the
// kernels recorded so far (which may read the old contents) are submitted
// first, and none is recorded in between.
GpuResult<void> queue_write_locked(GpuContext::Impl& c, WGPUBuffer buffer, std::span<const std::byte> bytes) {
  const WgpuApi& w = api();
  ErrorTrap trap;
  if (c.encoder)
    if (auto r = c.submit_locked(nullptr); !r) return std::unexpected(r.error());
  if (bytes.size() % 4 == 0) {
    w.QueueWriteBuffer(c.queue.get(), buffer, 0, bytes.data(), bytes.size());
  } else {
    // Queue writes go in whole 4-byte words; pad the tail with zeros.
    std::vector<std::byte> padded(bytes.begin(), bytes.end());
    padded.resize((bytes.size() + 3) & ~std::size_t{3});
    w.QueueWriteBuffer(c.queue.get(), buffer, 0, padded.data(), padded.size());
  }
  if (auto r = trap.check(); !r) return r;
  counters().uploads.fetch_add(1, std::memory_order_relaxed);
  return c.note_queue_write_locked((bytes.size() + 3) & ~std::size_t{3});
}

}  // namespace

// ---------------------------------------------------------------- pool

namespace {
// At most this many bytes wait in a context's pool, and no single buffer
// larger than a quarter of it.
constexpr std::uint64_t kPoolCapBytes = std::uint64_t{64} << 20;
constexpr std::uint64_t kPoolMaxBuffer = kPoolCapBytes / 4;
}  // namespace

WGPUBuffer GpuContext::Impl::take_pooled(std::uint64_t allocation) {
  std::lock_guard lock(pool_mu);
  auto it = pool.find(allocation);
  if (it == pool.end() || it->second.empty()) return nullptr;
  WGPUBuffer b = it->second.back();
  it->second.pop_back();
  pooled_bytes -= allocation;
  return b;
}

void GpuContext::Impl::give_back(WGPUBuffer buffer, std::uint64_t allocation) {
  {
    std::lock_guard lock(pool_mu);
    if (allocation <= kPoolMaxBuffer && pooled_bytes + allocation <= kPoolCapBytes) {
      pool[allocation].push_back(buffer);
      pooled_bytes += allocation;
      return;
    }
  }
  // Released, not destroyed: work that still uses it keeps it alive. Its
  // handle may come back for a new buffer: no cached bind group may name it.
  forget_buffer(buffer);
  api().BufferRelease(buffer);
}

GpuContext::Impl::~Impl() {
  for (auto& [size, list] : pool)
    for (WGPUBuffer b : list) api().BufferRelease(b);
}

GpuResult<GpuBuffer> GpuBuffer::create(const GpuContextPtr& ctx, std::size_t bytes) {
  if (auto r = gpu_usable(); !r) return std::unexpected(r.error());
  if (!ctx) return std::unexpected(GpuError::no_adapter());
  GpuBuffer b;
  b.ctx_ = ctx;
  if (bytes == 0) return b;
  auto size = checked_allocation_size(ctx, bytes);
  if (!size) return std::unexpected(size.error());
  std::uint64_t allocation = size_class(*size);
  if (allocation > ctx->limits().max_buffer_size) allocation = *size;
  b.size_ = bytes;
  b.allocation_ = allocation;
  if (WGPUBuffer reused = ctx->impl().take_pooled(allocation)) {
    counters().reused.fetch_add(1, std::memory_order_relaxed);
    b.buffer_ = reused;
    return b;
  }
  ErrorTrap trap;
  b.buffer_ = make_buffer(ctx, allocation, kTensorUsage, false);
  if (auto r = trap.check(); !r) return std::unexpected(r.error());
  if (!b.buffer_) return std::unexpected(GpuError::invalid_operation("buffer creation failed"));
  counters().created.fetch_add(1, std::memory_order_relaxed);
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
  std::uint64_t allocation = size_class(*size);
  if (allocation > ctx->limits().max_buffer_size) allocation = *size;
  b.size_ = bytes.size();
  b.allocation_ = allocation;
  GpuContext::Impl& c = ctx->impl();
  if (WGPUBuffer reused = c.take_pooled(allocation)) {
    // A pooled buffer takes a queue write, after the pending work.
    counters().reused.fetch_add(1, std::memory_order_relaxed);
    b.buffer_ = reused;
    std::lock_guard lock(c.pending_mu);
    if (auto r = queue_write_locked(c, reused, bytes); !r) return std::unexpected(r.error());
    return b;
  }
  const WgpuApi& w = api();
  ErrorTrap trap;
  b.buffer_ = make_buffer(ctx, allocation, kTensorUsage, true);
  if (auto r = trap.check(); !r) return std::unexpected(r.error());
  if (!b.buffer_) return std::unexpected(GpuError::invalid_operation("buffer creation failed"));
  // Created mapped: fill it in place (padding zeroed), then hand it to the GPU.
  void* dst = w.BufferGetMappedRange(static_cast<WGPUBuffer>(b.buffer_), 0, static_cast<std::size_t>(allocation));
  if (!dst) {
    if (auto r = trap.check(); !r) return std::unexpected(r.error());
    return std::unexpected(GpuError::invalid_operation("mapped range unavailable"));
  }
  std::memcpy(dst, bytes.data(), bytes.size());
  if (allocation > bytes.size()) std::memset(static_cast<std::byte*>(dst) + bytes.size(), 0, allocation - bytes.size());
  // The unmap queues the copy from a staging buffer into this one. The
  // buffer is new, so no pending work uses it: nothing to submit first.
  w.BufferUnmap(static_cast<WGPUBuffer>(b.buffer_));
  if (auto r = trap.check(); !r) return std::unexpected(r.error());
  counters().created.fetch_add(1, std::memory_order_relaxed);
  counters().uploads.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(c.pending_mu);
  if (auto r = c.note_queue_write_locked(allocation); !r) return std::unexpected(r.error());
  return b;
}

GpuBuffer::GpuBuffer(GpuBuffer&& o) noexcept
    : ctx_(std::move(o.ctx_)),
      buffer_(std::exchange(o.buffer_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      allocation_(std::exchange(o.allocation_, 0)),
      fault_(std::move(o.fault_)) {}

GpuBuffer& GpuBuffer::operator=(GpuBuffer&& o) noexcept {
  std::swap(ctx_, o.ctx_);
  std::swap(buffer_, o.buffer_);
  std::swap(size_, o.size_);
  std::swap(allocation_, o.allocation_);
  std::swap(fault_, o.fault_);
  return *this;
}

// The buffer goes back to its context's pool (or to the driver). In a forked
// child it belongs to the parent's device: left alone.
GpuBuffer::~GpuBuffer() {
  if (buffer_ && gpu_usable()) ctx_->impl().give_back(static_cast<WGPUBuffer>(buffer_), allocation_);
}

const std::shared_ptr<GpuFault>& GpuBuffer::fault_record() {
  if (!fault_) fault_ = std::make_shared<GpuFault>();
  return fault_;
}

GpuResult<void> GpuBuffer::write(std::span<const std::byte> bytes) const {
  if (auto r = gpu_usable(); !r) return r;
  if (bytes.size() != size_) return std::unexpected(GpuError{GpuError::Kind::BufferSizeMismatch, {}, size_, bytes.size()});
  if (bytes.empty()) return {};
  GpuContext::Impl& c = ctx_->impl();
  std::lock_guard lock(c.pending_mu);
  return queue_write_locked(c, static_cast<WGPUBuffer>(buffer_), bytes);
}

GpuResult<void> GpuBuffer::read_floats(float* out) const {
  if (auto r = fault(); !r) return r;
  if (auto r = read_into(ctx_, static_cast<WGPUBuffer>(buffer_), size_ - size_ % sizeof(float), out); !r) return r;
  // The submission made for this read may be the one that failed.
  return fault();
}

}  // namespace ozmir
