// Private to ozmir-gpu: the wgpu-native function table, the context and
// backend internals, owned handles, and the trap that turns API errors into
// GpuError values.
//
// wgpu-native is never linked: backend.cpp dlopens it on first GPU use and
// resolves every function listed in OZ_WGPU_FUNCTIONS into one table. Only
// code that already holds a GpuContext (so the table is filled) may call api().
#pragma once
#include <wgpu.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ozmir-gpu/backend.h"
#include "ozmir-gpu/buffer.h"

namespace ozmir {

// Every wgpu-native entry point the backend uses, without the "wgpu" prefix.
#define OZ_WGPU_FUNCTIONS(X)                                                                           \
  X(CreateInstance) X(InstanceRelease) X(InstanceEnumerateAdapters) X(InstanceProcessEvents)          \
  X(AdapterRelease) X(AdapterRequestDevice) X(AdapterGetLimits)                                       \
  X(DeviceGetQueue) X(DeviceGetLimits) X(DeviceRelease) X(DevicePoll)                                 \
  X(DeviceCreateBuffer) X(DeviceCreateShaderModule)                                                   \
  X(DeviceCreateBindGroupLayout) X(DeviceCreatePipelineLayout) X(DeviceCreateComputePipeline)         \
  X(DeviceCreateBindGroup) X(DeviceCreateCommandEncoder)                                              \
  X(QueueRelease) X(QueueSubmitForIndex) X(QueueWriteBuffer)                                          \
  X(BufferRelease) X(BufferDestroy) X(BufferMapAsync) X(BufferGetConstMappedRange) X(BufferGetMappedRange)             \
  X(BufferUnmap)                                                                                      \
  X(ShaderModuleRelease) X(BindGroupLayoutRelease) X(PipelineLayoutRelease)                           \
  X(ComputePipelineRelease) X(BindGroupRelease) X(BindGroupAddRef)                                                       \
  X(CommandEncoderRelease) X(CommandEncoderFinish) X(CommandEncoderCopyBufferToBuffer)                \
  X(CommandEncoderBeginComputePass) X(CommandBufferRelease)                                           \
  X(ComputePassEncoderSetPipeline) X(ComputePassEncoderSetBindGroup)                                  \
  X(ComputePassEncoderDispatchWorkgroups) X(ComputePassEncoderEnd) X(ComputePassEncoderRelease)

struct WgpuApi {
#define OZ_WGPU_MEMBER(name) decltype(&::wgpu##name) name = nullptr;
  OZ_WGPU_FUNCTIONS(OZ_WGPU_MEMBER)
#undef OZ_WGPU_MEMBER
};

// The loaded table. Valid once a backend exists (every GpuContext implies one).
const WgpuApi& api();

inline WGPUStringView sv(std::string_view s) { return WGPUStringView{s.data(), s.size()}; }
inline std::string text_of(WGPUStringView s) {
  if (!s.data) return {};
  return s.length == WGPU_STRLEN ? std::string(s.data) : std::string(s.data, s.length);
}

// An owned WebGPU handle, released through the table when it goes away.
template <class T>
class Owned {
 public:
  using Release = void (*)(T);
  Owned() = default;
  Owned(T h, Release r) : h_(h), r_(r) {}
  Owned(Owned&& o) noexcept : h_(std::exchange(o.h_, nullptr)), r_(o.r_) {}
  Owned& operator=(Owned&& o) noexcept {
    std::swap(h_, o.h_);
    std::swap(r_, o.r_);
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (h_) r_(h_);
  }
  T get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  T h_ = nullptr;
  Release r_ = nullptr;
};

// Collects the API errors raised on this thread while it is alive; the
// innermost trap receives them. Errors raised where no trap is active (a
// buffer released from a destructor, say) are printed to stderr.
class ErrorTrap {
 public:
  ErrorTrap();
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // InvalidOperation with the first message seen so far, if any.
  GpuResult<void> check() const;
  bool failed() const { return !first_.empty(); }
  // Called from the device's uncaptured-error callback.
  static void report(WGPUErrorType type, std::string_view message);

 private:
  ErrorTrap* outer_;
  std::string first_;
};

// One compiled kernel of a context: its module, bind group layout and pipeline.
struct CompiledKernel {
  Owned<WGPUShaderModule> module;
  Owned<WGPUBindGroupLayout> layout;
  Owned<WGPUComputePipeline> pipeline;
};

// Counter updates (buffer.cpp).
void count_gpu_submit();
void count_gpu_wait();
void count_gpu_dispatch();

struct GpuContext::Impl {
  Impl() = default;
  ~Impl();  // returns the pooled buffers to the driver
  Owned<WGPUDevice> device;
  Owned<WGPUQueue> queue;
  GpuLimits limits;  // what the device was created with
  // Compiled kernels by key (kernel name, ":main", and its binding shape).
  std::shared_mutex kernels_mu;
  std::unordered_map<std::string, std::shared_ptr<CompiledKernel>> kernels;

  // ---- deferred work
  // Kernels do not submit: each one records its dispatch into the context's
  // pending compute pass, in call order, under pending_mu, and returns.
  // The batch is finished and submitted when the host needs data (a
  // read-back), before a queue write (a write executes before every command
  // buffer of its submission, so it must not overtake work recorded
  // earlier), or when it grows past a bound. Every thread records into the
  // same encoder, so a kernel or read on one thread always comes after the
  // work another thread recorded before it.
  std::mutex pending_mu;
  Owned<WGPUCommandEncoder> encoder;  // null when nothing is pending
  Owned<WGPUComputePassEncoder> pass;  // open while kernels are pending
  std::size_t pending_count = 0;      // kernels recorded in it
  struct PendingOutput {
    std::string kernel;
    std::shared_ptr<GpuFault> fault;
    // What the launch recorded, kept to find the faulty launch of a batch
    // the API refuses as a whole.
    WGPUComputePipeline pipeline = nullptr;  // owned by the kernel cache
    Owned<WGPUBindGroup> group;
    std::array<std::uint32_t, 3> workgroups{};
    // Its parameter buffer (owned here; back to uniform_free once submitted).
    WGPUBuffer uniform = nullptr;
    std::uint64_t uniform_size = 0;
  };
  std::vector<PendingOutput> pending_outputs;
  std::uint64_t pending_bytes = 0;  // bytes written by the pending kernels
  // The batch submitted when the bound was last reached; the next such
  // submission first waits for it, so the host runs at most two batches ahead.
  bool throttle_pending = false;
  WGPUSubmissionIndex throttle_index = 0;

  // Records one kernel launch into the pending encoder; submits the batch
  // (and may wait for the one before it) once it holds kMaxPendingDispatches
  // kernels or kMaxPendingBytes of outputs. An API error while recording
  // fails this kernel, and the batch (whose encoder is then unusable) is
  // dropped: its outputs fail with that error.
  GpuResult<void> record(std::string_view kernel, WGPUComputePipeline pipeline,
                         Owned<WGPUBindGroup> group, const std::array<std::uint32_t, 3>& workgroups,
                         std::shared_ptr<GpuFault> fault, std::uint64_t bytes, WGPUBuffer uniform = nullptr,
                         std::uint64_t uniform_size = 0);
  // With pending_mu held: submits the pending batch followed by `extra` (may
  // be null) and returns the submission's index. A batch the device refuses
  // marks every output of the batch faulty with an error naming the kernel,
  // and returns that error.
  GpuResult<WGPUSubmissionIndex> submit_locked(WGPUCommandBuffer extra);
  // With pending_mu held: fails every pending output with the API's `text`
  // about the batch, naming the launch at fault, and drops the batch.
  GpuError drop_batch_locked(const std::string& text);
  // Submits the pending batch without waiting.
  GpuResult<void> flush();
  // Blocks until submission `index` is done (a full wait).
  void wait_for(WGPUSubmissionIndex index);

  // Queue writes (uploads and buffer writes) keep their staging copy, and a
  // dropped destination its whole buffer, until the next submission. Each
  // one is noted here; past a count or a byte total since the last
  // submission, the pending batch is submitted and waited for, so that
  // memory is bounded however long a run of uploads goes without a kernel.
  // Called with pending_mu held. Fails only with an API error caught while
  // flushing.
  GpuResult<void> note_queue_write_locked(std::uint64_t bytes);
  std::uint64_t unsubmitted_writes = 0;
  std::uint64_t unsubmitted_bytes = 0;

  // ---- parameter buffers
  // A launch's uniform buffer is taken from uniform_free (by size, under
  // pending_mu) and filled by a queue write. It goes back only when the batch
  // that uses it has been submitted, so a write never lands before a pending
  // launch that reads the buffer's previous contents: the write executes at
  // the start of the next submission, after every earlier one.
  std::unordered_map<std::uint64_t, std::vector<WGPUBuffer>> uniform_free;
  GpuResult<std::pair<WGPUBuffer, std::uint64_t>> take_uniform(std::span<const std::byte> bytes);
  // With pending_mu held: a parameter buffer no pending launch uses.
  void recycle_uniform_locked(WGPUBuffer buffer, std::uint64_t size);

  // ---- bind groups
  // Bind groups by (layout, bound buffers and sizes), shared by launches
  // whose bindings repeat (pooled buffers make that the rule in a loop). An
  // entry goes when one of its buffers is released to the driver (its handle
  // could be reused), or all go when the cache is full.
  std::mutex groups_mu;
  std::unordered_map<std::string, Owned<WGPUBindGroup>> groups;
  GpuResult<Owned<WGPUBindGroup>> bind_group(WGPUBindGroupLayout layout, const std::vector<WGPUBindGroupEntry>& entries);
  void forget_buffer(WGPUBuffer buffer);

  // ---- storage buffer pool
  // Released tensor buffers wait here, by allocation size, for a new buffer
  // of the same size class. Reuse needs no wait: a kernel that writes a
  // reused buffer is recorded, and so runs, after every kernel that read it,
  // and queue writes submit the pending batch first. Past kPoolCapBytes
  // buffers go back to the driver.
  std::mutex pool_mu;
  std::unordered_map<std::uint64_t, std::vector<WGPUBuffer>> pool;
  std::uint64_t pooled_bytes = 0;
  WGPUBuffer take_pooled(std::uint64_t allocation);
  void give_back(WGPUBuffer buffer, std::uint64_t allocation);

  // A 4-byte buffer bound in place of an input with no elements (such a
  // buffer has no WebGPU buffer of its own); made on first need.
  GpuResult<WGPUBuffer> empty_input();
  std::mutex empty_input_mu;
  Owned<WGPUBuffer> empty_input_buffer;
};

struct GpuBackend::Impl {
  WGPUInstance instance = nullptr;  // released with the backend
  std::mutex create_mu;  // serialises the creation of contexts
  std::shared_mutex contexts_mu;
  std::vector<GpuContextPtr> contexts;  // by device index; empty slot until first use
};

}  // namespace ozmir
