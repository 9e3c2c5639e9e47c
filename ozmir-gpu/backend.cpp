// The process-wide GPU backend: loading wgpu-native, the instance, adapters,
// one device per index, and the wait for submitted work.
//
// Loading is lazy and happens once per process: the first backend() call asks
// the installed locator for the library path, dlopens it and resolves the
// function table. If anything is missing (no locator, no library, a missing
// symbol) the process simply has no GPU: every request answers NoAdapter.
#include "ozmir-gpu/wgpu_api.h"

#include <dlfcn.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace ozmir {

// ---------------------------------------------------------------- loading

namespace {

enum class LoadState { NotTried, Loaded, Failed };

struct Loader {
  std::mutex mu;
  std::function<std::string()> locator;
  LoadState state = LoadState::NotTried;
  WgpuApi table;
};

// Never destroyed: GPU objects may still be released while the process exits.
Loader& loader() {
  static Loader* l = new Loader;
  return *l;
}

bool resolve_all(void* lib, WgpuApi& t) {
#define OZ_WGPU_RESOLVE(name)                                                         \
  t.name = reinterpret_cast<decltype(t.name)>(dlsym(lib, "wgpu" #name));              \
  if (!t.name) return false;
  OZ_WGPU_FUNCTIONS(OZ_WGPU_RESOLVE)
#undef OZ_WGPU_RESOLVE
  return true;
}

// The function table, or nullptr when wgpu-native cannot be loaded. The
// locator may run Python code (and so let other threads in), so it is called
// without holding any lock; a second thread arriving meanwhile may call it
// too, and the first finished load wins.
const WgpuApi* load_api() {
  Loader& l = loader();
  std::function<std::string()> locate;
  {
    std::lock_guard lock(l.mu);
    if (l.state != LoadState::NotTried) return l.state == LoadState::Loaded ? &l.table : nullptr;
    locate = l.locator;
  }
  std::string path = locate ? locate() : std::string();
  std::lock_guard lock(l.mu);
  if (l.state != LoadState::NotTried) return l.state == LoadState::Loaded ? &l.table : nullptr;
  l.state = LoadState::Failed;
  if (path.empty()) return nullptr;
  // The library stays loaded for the life of the process (never dlclosed).
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  WgpuApi t;
  if (!resolve_all(lib, t)) return nullptr;
  l.table = t;
  l.state = LoadState::Loaded;
  return &l.table;
}

}  // namespace

// ---------------------------------------------------------------- fork

namespace {

// The process-wide slot. Never destroyed, like the backend in it. A plain
// mutex, not a reader-writer lock: the fork handlers below hold it across
// fork(), and only a plain mutex may be unlocked again in the child.
struct Slot {
  std::mutex mu;
  std::shared_ptr<GpuBackend> backend;
};
Slot& slot() {
  static Slot* s = new Slot;
  return *s;
}

// Set once this process has asked an adapter for a device.
std::atomic<bool> g_device_requested{false};

// Set in a child forked from a process that had asked for a device (or was
// itself such a child); never cleared. The child is single-threaded when the
// handler sets it, so every later read sees it.
std::atomic<bool> g_forked_with_gpu{false};

// Around fork(): the loader's and the slot's locks are taken first, so the
// child inherits neither held by a thread that no longer exists there, and
// the child sees a settled backend slot. The locks of a backend (context
// list, kernel cache) need no such care: a child either never touches the
// backend it inherits or never sees it.
//
// In the child: after a device request the GPU is unusable. A backend that
// has only enumerated adapters (is_available, device_count) is set aside
// untouched, never released, and the child makes its own on first use, as
// if the parent had never had one.
void before_fork() {
  loader().mu.lock();
  slot().mu.lock();
}
void after_fork_in_parent() {
  slot().mu.unlock();
  loader().mu.unlock();
}
void after_fork_in_child() {
  Slot& s = slot();
  if (g_device_requested.load(std::memory_order_relaxed)) {
    g_forked_with_gpu.store(true, std::memory_order_relaxed);
  } else if (s.backend) {
    new std::shared_ptr<GpuBackend>(std::move(s.backend));  // deliberately leaked: the parent's instance
  }
  s.mu.unlock();
  loader().mu.unlock();
}

// Installs the fork handlers once, before any of the locks they take can be
// held: every path that takes them calls this first.
void watch_fork() {
  static const bool installed = [] {
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return true;
  }();
  (void)installed;
}

}  // namespace

GpuResult<void> gpu_usable() {
  if (g_forked_with_gpu.load(std::memory_order_relaxed)) return std::unexpected(GpuError::forked_child());
  return {};
}

void set_gpu_library_locator(std::function<std::string()> locator) {
  watch_fork();
  std::lock_guard lock(loader().mu);
  loader().locator = std::move(locator);
}

const WgpuApi& api() { return loader().table; }

// ---------------------------------------------------------------- error trap

namespace {
thread_local ErrorTrap* t_innermost_trap = nullptr;

const char* error_type_text(WGPUErrorType type) {
  switch (type) {
    case WGPUErrorType_Validation: return "validation";
    case WGPUErrorType_OutOfMemory: return "out of memory";
    case WGPUErrorType_Internal: return "internal";
    default: return "unknown";
  }
}

void on_uncaptured_error(WGPUDevice const*, WGPUErrorType type, WGPUStringView message, void*, void*) {
  ErrorTrap::report(type, std::string_view(text_of(message)));
}
}  // namespace

ErrorTrap::ErrorTrap() : outer_(t_innermost_trap) { t_innermost_trap = this; }
ErrorTrap::~ErrorTrap() { t_innermost_trap = outer_; }

GpuResult<void> ErrorTrap::check() const {
  if (first_.empty()) return {};
  return std::unexpected(GpuError::invalid_operation(first_));
}

void ErrorTrap::report(WGPUErrorType type, std::string_view message) {
  ErrorTrap* trap = t_innermost_trap;
  if (trap) {
    if (trap->first_.empty()) trap->first_ = message.empty() ? std::string(error_type_text(type)) : std::string(message);
    return;
  }
  std::fprintf(stderr, "ozmir: GPU %s error: %.*s\n", error_type_text(type), static_cast<int>(message.size()),
               message.data());
}

// ---------------------------------------------------------------- context

GpuContext::GpuContext(std::unique_ptr<Impl> impl, std::size_t device_index)
    : impl_(std::move(impl)), device_index_(device_index) {}
GpuContext::~GpuContext() = default;

const GpuLimits& GpuContext::limits() const { return impl_->limits; }

namespace {
// The bound of a pending batch: past either, it is submitted without waiting.
// Small enough that the device starts on a long chain of kernels early and
// the command buffers held stay few; large enough that submission costs
// little per kernel (see bench/run.py, chain of tiny ops).
constexpr std::size_t kMaxPendingDispatches = 64;
constexpr std::uint64_t kMaxPendingBytes = std::uint64_t{64} << 20;
// Past either bound since the last submission, queued writes are flushed.
constexpr std::uint64_t kMaxUnsubmittedWrites = 256;
constexpr std::uint64_t kMaxUnsubmittedBytes = std::uint64_t{32} << 20;
}  // namespace

GpuError GpuContext::Impl::drop_batch_locked(const std::string& text) {
  // The API names no launch: each one is recorded again alone (and never
  // submitted) until one fails; that one is at fault.
  const WgpuApi& w = api();
  pass = Owned<WGPUComputePassEncoder>();
  encoder = Owned<WGPUCommandEncoder>();
  std::string culprit = pending_outputs.empty() ? std::string() : pending_outputs.front().kernel;
  for (const PendingOutput& o : pending_outputs) {
    ErrorTrap trap;
    WGPUCommandEncoderDescriptor edesc = WGPU_COMMAND_ENCODER_DESCRIPTOR_INIT;
    Owned<WGPUCommandEncoder> e(w.DeviceCreateCommandEncoder(device.get(), &edesc), w.CommandEncoderRelease);
    WGPUComputePassDescriptor pdesc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
    {
      Owned<WGPUComputePassEncoder> p(w.CommandEncoderBeginComputePass(e.get(), &pdesc), w.ComputePassEncoderRelease);
      w.ComputePassEncoderSetPipeline(p.get(), o.pipeline);
      w.ComputePassEncoderSetBindGroup(p.get(), 0, o.group.get(), 0, nullptr);
      w.ComputePassEncoderDispatchWorkgroups(p.get(), o.workgroups[0], o.workgroups[1], o.workgroups[2]);
      w.ComputePassEncoderEnd(p.get());
    }
    WGPUCommandBufferDescriptor cdesc = WGPU_COMMAND_BUFFER_DESCRIPTOR_INIT;
    Owned<WGPUCommandBuffer> cb(w.CommandEncoderFinish(e.get(), &cdesc), w.CommandBufferRelease);
    if (trap.failed() || !cb) {
      culprit = o.kernel;
      break;
    }
  }
  GpuError error = culprit.empty() ? GpuError::invalid_operation(text)
                                   : GpuError::invalid_operation("kernel " + culprit + ": " + text);
  for (const PendingOutput& o : pending_outputs) {
    o.fault->set(error);
    if (o.uniform) recycle_uniform_locked(o.uniform, o.uniform_size);
  }
  pending_outputs.clear();
  pending_count = 0;
  pending_bytes = 0;
  return error;
}

GpuResult<WGPUSubmissionIndex> GpuContext::Impl::submit_locked(WGPUCommandBuffer extra) {
  const WgpuApi& w = api();
  ErrorTrap trap;
  Owned<WGPUCommandBuffer> batch;
  if (pass) {
    w.ComputePassEncoderEnd(pass.get());
    pass = Owned<WGPUComputePassEncoder>();
  }
  if (encoder) {
    WGPUCommandBufferDescriptor desc = WGPU_COMMAND_BUFFER_DESCRIPTOR_INIT;
    batch = Owned<WGPUCommandBuffer>(w.CommandEncoderFinish(encoder.get(), &desc), w.CommandBufferRelease);
    // wgpu-native aborts the process when an invalid command buffer is
    // submitted: a batch that failed to finish is dropped, not submitted.
    if (auto r = trap.check(); !r || !batch)
      return std::unexpected(drop_batch_locked(r ? std::string("command encoding failed") : r.error().text));
  }
  WGPUCommandBuffer list[2] = {nullptr, nullptr};
  std::size_t n = 0;
  if (batch) list[n++] = batch.get();
  if (extra) list[n++] = extra;
  // This submission carries every queue write made so far.
  unsubmitted_writes = 0;
  unsubmitted_bytes = 0;
  WGPUSubmissionIndex index = w.QueueSubmitForIndex(queue.get(), n, list);
  count_gpu_submit();
  if (auto r = trap.check(); !r) return std::unexpected(drop_batch_locked(r.error().text));
  for (const PendingOutput& o : pending_outputs)
    if (o.uniform) recycle_uniform_locked(o.uniform, o.uniform_size);
  pending_outputs.clear();
  encoder = Owned<WGPUCommandEncoder>();
  pending_count = 0;
  pending_bytes = 0;
  return index;
}

GpuResult<void> GpuContext::Impl::flush() {
  std::lock_guard lock(pending_mu);
  if (!encoder) return {};
  auto r = submit_locked(nullptr);
  if (!r) return std::unexpected(r.error());
  return {};
}

void GpuContext::Impl::wait_for(WGPUSubmissionIndex index) {
  count_gpu_wait();
  api().DevicePoll(device.get(), /*wait=*/1, &index);  // its answer (queue empty or not) does not matter
}

GpuResult<void> GpuContext::Impl::record(std::string_view kernel, WGPUComputePipeline pipeline,
                                         Owned<WGPUBindGroup> group, const std::array<std::uint32_t, 3>& workgroups,
                                         std::shared_ptr<GpuFault> fault, std::uint64_t bytes, WGPUBuffer uniform,
                                         std::uint64_t uniform_size) {
  const WgpuApi& w = api();
  std::lock_guard lock(pending_mu);
  ErrorTrap trap;
  if (!encoder) {
    WGPUCommandEncoderDescriptor edesc = WGPU_COMMAND_ENCODER_DESCRIPTOR_INIT;
    edesc.label = sv("ozmir_batch_encoder");
    encoder = Owned<WGPUCommandEncoder>(w.DeviceCreateCommandEncoder(device.get(), &edesc), w.CommandEncoderRelease);
    if (auto r = trap.check(); !r || !encoder) {
      encoder = Owned<WGPUCommandEncoder>();
      if (uniform) recycle_uniform_locked(uniform, uniform_size);
      return r ? GpuResult<void>(std::unexpected(GpuError::invalid_operation("command encoder creation failed"))) : r;
    }
  }
  if (!pass) {
    // One compute pass for the whole batch: the API orders its dispatches
    // (a barrier wherever one reads or rewrites what an earlier one wrote),
    // and a software adapter pays per pass far more than per dispatch.
    WGPUComputePassDescriptor pdesc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
    pdesc.label = sv("ozmir_batch_pass");
    pass = Owned<WGPUComputePassEncoder>(w.CommandEncoderBeginComputePass(encoder.get(), &pdesc),
                                         w.ComputePassEncoderRelease);
  }
  {
    w.ComputePassEncoderSetPipeline(pass.get(), pipeline);
    w.ComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
    w.ComputePassEncoderDispatchWorkgroups(pass.get(), workgroups[0], workgroups[1], workgroups[2]);
  }
  pending_outputs.push_back(
      PendingOutput{std::string(kernel), std::move(fault), pipeline, std::move(group), workgroups, uniform, uniform_size});
  if (auto r = trap.check(); !r) return std::unexpected(drop_batch_locked(r.error().text));
  ++pending_count;
  pending_bytes += bytes;
  count_gpu_dispatch();
  if (pending_count < kMaxPendingDispatches && pending_bytes < kMaxPendingBytes) return {};
  auto index = submit_locked(nullptr);
  if (!index) return std::unexpected(index.error());
  // At most two batches in flight: wait for the one before this.
  if (throttle_pending) w.DevicePoll(device.get(), /*wait=*/1, &throttle_index);
  throttle_pending = true;
  throttle_index = *index;
  return {};
}

GpuResult<void> GpuContext::Impl::note_queue_write_locked(std::uint64_t bytes) {
  unsubmitted_writes += 1;
  unsubmitted_bytes += bytes;
  if (unsubmitted_writes < kMaxUnsubmittedWrites && unsubmitted_bytes < kMaxUnsubmittedBytes) return {};
  // A submission (of the pending batch, or an empty one): the queue's pending
  // writes go with it, and once it has completed their staging copies and
  // dropped buffers are freed.
  auto index = submit_locked(nullptr);
  if (!index) return std::unexpected(index.error());
  wait_for(*index);
  return {};
}

GpuResult<WGPUBuffer> GpuContext::Impl::empty_input() {
  std::lock_guard lock(empty_input_mu);
  if (empty_input_buffer) return empty_input_buffer.get();
  const WgpuApi& w = api();
  ErrorTrap trap;
  WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  desc.usage = WGPUBufferUsage_Storage;
  desc.size = 4;
  Owned<WGPUBuffer> b(w.DeviceCreateBuffer(device.get(), &desc), w.BufferRelease);
  if (auto r = trap.check(); !r) return std::unexpected(r.error());
  if (!b) return std::unexpected(GpuError::invalid_operation("buffer creation failed"));
  empty_input_buffer = std::move(b);
  return empty_input_buffer.get();
}

// ---------------------------------------------------------------- backend

GpuBackend::GpuBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GpuBackend::~GpuBackend() {
  if (impl_ && impl_->instance) api().InstanceRelease(impl_->instance);
}

namespace {

// The adapters of the Vulkan backend in the API's enumeration order; they are
// released when the list goes away.
std::vector<Owned<WGPUAdapter>> enumerate_adapters(WGPUInstance instance) {
  const WgpuApi& w = api();
  WGPUInstanceEnumerateAdapterOptions options{nullptr, WGPUInstanceBackend_Vulkan};
  std::size_t n = w.InstanceEnumerateAdapters(instance, &options, nullptr);
  std::vector<WGPUAdapter> raw(n, nullptr);
  if (n) n = w.InstanceEnumerateAdapters(instance, &options, raw.data());
  std::vector<Owned<WGPUAdapter>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n && i < raw.size(); ++i) out.emplace_back(raw[i], w.AdapterRelease);
  return out;
}

struct DeviceReply {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  WGPURequestDeviceStatus status = WGPURequestDeviceStatus_Error;
  WGPUDevice device = nullptr;
  std::string message;
};

void on_device(WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message, void* ud, void*) {
  auto* r = static_cast<DeviceReply*>(ud);
  std::lock_guard lock(r->mu);
  r->status = status;
  r->device = device;
  r->message = text_of(message);
  r->done = true;
  r->cv.notify_all();
}

// The WebGPU defaults, for a device whose limits cannot be read back.
GpuLimits default_limits() {
  GpuLimits l;
  l.max_buffer_size = 268435456;
  l.max_storage_buffer_binding_size = 134217728;
  l.max_uniform_buffer_binding_size = 65536;
  l.max_storage_buffers_per_shader_stage = 8;
  l.max_compute_workgroups_per_dimension = 65535;
  return l;
}

GpuLimits limits_of(const WGPULimits& w) {
  GpuLimits l;
  l.max_buffer_size = w.maxBufferSize;
  l.max_storage_buffer_binding_size = w.maxStorageBufferBindingSize;
  l.max_uniform_buffer_binding_size = w.maxUniformBufferBindingSize;
  l.max_storage_buffers_per_shader_stage = w.maxStorageBuffersPerShaderStage;
  l.max_compute_workgroups_per_dimension = w.maxComputeWorkgroupsPerDimension;
  return l;
}

GpuResult<std::unique_ptr<GpuContext::Impl>> request_device(WGPUInstance instance, WGPUAdapter adapter) {
  const WgpuApi& w = api();
  WGPUDeviceDescriptor desc = WGPU_DEVICE_DESCRIPTOR_INIT;
  desc.label = sv("ozmir-device");
  desc.requiredFeatureCount = 0;
  // The adapter's own limits: the WebGPU defaults would cap a storage
  // binding at 128 MiB and a buffer at 256 MiB whatever the hardware holds.
  WGPULimits adapter_limits = WGPU_LIMITS_INIT;
  desc.requiredLimits = w.AdapterGetLimits(adapter, &adapter_limits) == WGPUStatus_Success ? &adapter_limits : nullptr;
  // wgpu-native has no memory-hint option here: its default hint already
  // favours performance. API tracing is off (no WGPUDeviceExtras).
  desc.uncapturedErrorCallbackInfo.callback = on_uncaptured_error;

  DeviceReply reply;
  WGPURequestDeviceCallbackInfo info = WGPU_REQUEST_DEVICE_CALLBACK_INFO_INIT;
  info.mode = WGPUCallbackMode_AllowSpontaneous;
  info.callback = on_device;
  info.userdata1 = &reply;
  w.AdapterRequestDevice(adapter, &desc, info);
  {
    // Drive the request: process events, park until the callback fires.
    std::unique_lock lock(reply.mu);
    while (!reply.done) {
      lock.unlock();
      w.InstanceProcessEvents(instance);
      lock.lock();
      if (!reply.done) reply.cv.wait_for(lock, std::chrono::milliseconds(1));
    }
  }
  if (reply.status != WGPURequestDeviceStatus_Success || !reply.device)
    return std::unexpected(GpuError::device_request(reply.message.empty() ? "device request refused" : reply.message));
  auto impl = std::make_unique<GpuContext::Impl>();
  impl->device = Owned<WGPUDevice>(reply.device, w.DeviceRelease);
  impl->queue = Owned<WGPUQueue>(w.DeviceGetQueue(reply.device), w.QueueRelease);
  WGPULimits got = WGPU_LIMITS_INIT;
  impl->limits = w.DeviceGetLimits(reply.device, &got) == WGPUStatus_Success ? limits_of(got) : default_limits();
  return impl;
}

}  // namespace

GpuResult<GpuContextPtr> GpuBackend::context(std::size_t index) {
  if (auto r = gpu_usable(); !r) return std::unexpected(r.error());
  {
    std::shared_lock lock(impl_->contexts_mu);
    if (index < impl_->contexts.size() && impl_->contexts[index]) return impl_->contexts[index];
  }
  // One device per index: creators queue here (no Python runs under this
  // lock, so waiting on it while holding the interpreter lock is safe), and
  // whoever comes second finds the first one's context.
  std::lock_guard create_lock(impl_->create_mu);
  {
    std::shared_lock lock(impl_->contexts_mu);
    if (index < impl_->contexts.size() && impl_->contexts[index]) return impl_->contexts[index];
  }
  auto adapters = enumerate_adapters(impl_->instance);
  if (index >= adapters.size()) return std::unexpected(GpuError::no_adapter());
  g_device_requested.store(true, std::memory_order_relaxed);
  auto impl = request_device(impl_->instance, adapters[index].get());
  if (!impl) return std::unexpected(impl.error());
  auto ctx = std::make_shared<GpuContext>(std::move(*impl), index);
  std::unique_lock lock(impl_->contexts_mu);
  if (impl_->contexts.size() <= index) impl_->contexts.resize(index + 1);
  impl_->contexts[index] = ctx;
  return ctx;
}

std::size_t GpuBackend::adapter_count() {
  if (!gpu_usable()) return 0;
  return enumerate_adapters(impl_->instance).size();
}

GpuResult<std::shared_ptr<GpuBackend>> backend() {
  watch_fork();
  if (auto r = gpu_usable(); !r) return std::unexpected(r.error());
  Slot& s = slot();
  {
    std::lock_guard lock(s.mu);
    if (s.backend) return s.backend;
  }
  // Loading may call into Python, so it happens before the slot is locked.
  const WgpuApi* w = load_api();
  if (!w) return std::unexpected(GpuError::no_adapter());
  std::lock_guard lock(s.mu);
  if (s.backend) return s.backend;
  WGPUInstanceExtras extras{};
  extras.chain.next = nullptr;
  extras.chain.sType = static_cast<WGPUSType>(WGPUSType_InstanceExtras);
  extras.backends = WGPUInstanceBackend_Vulkan;
  extras.flags = WGPUInstanceFlag_Empty;
  WGPUInstanceDescriptor desc = WGPU_INSTANCE_DESCRIPTOR_INIT;
  desc.nextInChain = &extras.chain;
  WGPUInstance instance = w->CreateInstance(&desc);
  if (!instance) return std::unexpected(GpuError::no_adapter());
  auto impl = std::make_unique<GpuBackend::Impl>();
  impl->instance = instance;
  s.backend = std::make_shared<GpuBackend>(std::move(impl));
  return s.backend;
}

GpuResult<std::shared_ptr<GpuBackend>> current_backend() {
  watch_fork();
  if (auto r = gpu_usable(); !r) return std::unexpected(r.error());
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  if (!s.backend) return std::unexpected(GpuError::no_adapter());
  return s.backend;
}

bool gpu_is_available() {
  auto b = backend();
  return b && (*b)->adapter_count() > 0;
}

std::size_t gpu_device_count() {
  auto b = backend();
  return b ? (*b)->adapter_count() : 0;
}

}  // namespace ozmir
