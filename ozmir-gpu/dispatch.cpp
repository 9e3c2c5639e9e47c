// run_kernel: the one path from a WGSL kernel to finished GPU work.
//
// Sequence per call: check the launch against the device's limits; look up
// (or build once) the kernel's shader module, bind group layout and pipeline;
// take the output buffer (from the context's pool when one of its size class
// is free) and a parameter buffer (from the context's free list), filled by a
// queue write; find or make the bind group; bind each storage buffer at its
// logical size (so arrayLength() sees the tensor, not its size class);
// record the dispatch into the context's pending compute pass and return
// without waiting (see GpuContext::Impl in wgpu_api.h for when a batch is
// submitted). Compiled kernels live in their context until the process ends;
// the recorded work holds what it binds until the device is done with it.
#include "ozmir-gpu/dispatch.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ozmir-gpu/wgpu_api.h"

namespace ozmir {

Dispatch grid_1d(std::size_t n) {
  std::size_t groups = (n + 255) / 256;
  if (groups == 0) groups = 1;
  std::size_t x = groups < kMaxWorkgroupsPerDim ? groups : kMaxWorkgroupsPerDim;
  std::size_t y = (groups + x - 1) / x;
  return Dispatch{{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 1}};
}

namespace {

// The binding shape is part of the key: a kernel name always comes with the
// same bindings, but a mismatch must not reuse an incompatible layout.
std::string kernel_key(const Kernel& k, std::size_t inputs, bool uniform) {
  std::string key(k.name);
  key += ":main/";
  key += std::to_string(inputs);
  if (uniform) key += "+u";
  return key;
}

// Builds the module, bind group layout and pipeline of a kernel. An API error
// while building (a WGSL error, say) is returned and nothing is cached.
GpuResult<std::shared_ptr<CompiledKernel>> compile(const GpuContext::Impl& c, const Kernel& k, std::size_t inputs,
                                                   bool uniform) {
  const WgpuApi& w = api();
  ErrorTrap trap;
  auto out = std::make_shared<CompiledKernel>();

  WGPUShaderSourceWGSL source = WGPU_SHADER_SOURCE_WGSL_INIT;
  source.code = sv(k.wgsl);
  WGPUShaderModuleDescriptor mdesc = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
  mdesc.nextInChain = &source.chain;
  mdesc.label = sv(k.name);
  out->module = Owned<WGPUShaderModule>(w.DeviceCreateShaderModule(c.device.get(), &mdesc), w.ShaderModuleRelease);

  // Inputs read-only storage, then the output read-write, then the uniform.
  std::size_t count = inputs + 1 + (uniform ? 1 : 0);
  std::vector<WGPUBindGroupLayoutEntry> entries(count);
  for (std::size_t i = 0; i < count; ++i) {
    WGPUBindGroupLayoutEntry e = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
    e.binding = static_cast<std::uint32_t>(i);
    e.visibility = WGPUShaderStage_Compute;
    e.buffer.type = i < inputs    ? WGPUBufferBindingType_ReadOnlyStorage
                    : i == inputs ? WGPUBufferBindingType_Storage
                                  : WGPUBufferBindingType_Uniform;
    e.buffer.hasDynamicOffset = 0;
    e.buffer.minBindingSize = 0;
    entries[i] = e;
  }
  std::string layout_label = std::string(k.label) + "_layout";
  WGPUBindGroupLayoutDescriptor ldesc = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
  ldesc.label = sv(layout_label);
  ldesc.entryCount = entries.size();
  ldesc.entries = entries.data();
  out->layout = Owned<WGPUBindGroupLayout>(w.DeviceCreateBindGroupLayout(c.device.get(), &ldesc),
                                           w.BindGroupLayoutRelease);

  std::string pipeline_layout_label = std::string(k.name) + "_layout";
  WGPUBindGroupLayout layouts[1] = {out->layout.get()};
  WGPUPipelineLayoutDescriptor pldesc = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
  pldesc.label = sv(pipeline_layout_label);
  pldesc.bindGroupLayoutCount = 1;
  pldesc.bindGroupLayouts = layouts;
  // The pipeline keeps what it needs of its layout.
  Owned<WGPUPipelineLayout> pipeline_layout(w.DeviceCreatePipelineLayout(c.device.get(), &pldesc),
                                            w.PipelineLayoutRelease);

  WGPUComputePipelineDescriptor pdesc = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
  pdesc.label = sv(k.name);
  pdesc.layout = pipeline_layout.get();
  pdesc.compute.module = out->module.get();
  pdesc.compute.entryPoint = sv("main");
  out->pipeline = Owned<WGPUComputePipeline>(w.DeviceCreateComputePipeline(c.device.get(), &pdesc),
                                             w.ComputePipelineRelease);

  if (auto r = trap.check(); !r) return std::unexpected(r.error());
  if (!out->module || !out->layout || !out->pipeline)
    return std::unexpected(GpuError::invalid_operation("kernel " + std::string(k.name) + " could not be built"));
  return out;
}

GpuResult<std::shared_ptr<CompiledKernel>> compiled_kernel(GpuContext::Impl& c, const Kernel& k, std::size_t inputs,
                                                           bool uniform) {
  std::string key = kernel_key(k, inputs, uniform);
  {
    std::shared_lock lock(c.kernels_mu);
    auto it = c.kernels.find(key);
    if (it != c.kernels.end()) return it->second;
  }
  auto built = compile(c, k, inputs, uniform);
  if (!built) return built;
  std::unique_lock lock(c.kernels_mu);
  // Two threads may build the same kernel at once; the first stored one wins.
  auto [it, inserted] = c.kernels.emplace(std::move(key), std::move(*built));
  return it->second;
}

// Refuses, before anything is made, a launch the device cannot take: more
// storage bindings than a shader stage may have, a binding larger than the
// device can bind, or more workgroups than one dimension allows. The API
// would otherwise answer with a validation text, or not at all.
GpuResult<void> check_limits(const GpuContext& ctx, const Kernel& kernel, std::span<const GpuBuffer* const> inputs,
                             std::size_t output_bytes, std::size_t uniform_bytes, const Dispatch& dispatch) {
  const GpuLimits& lim = ctx.limits();
  auto refuse = [&](const std::string& what) {
    return std::unexpected(GpuError::invalid_operation("kernel " + std::string(kernel.name) + ": " + what));
  };
  const std::uint64_t storage = inputs.size() + 1;
  if (storage > lim.max_storage_buffers_per_shader_stage)
    return refuse(std::to_string(storage) + " storage buffers exceed the device's maxStorageBuffersPerShaderStage (" +
                  std::to_string(lim.max_storage_buffers_per_shader_stage) + ")");
  auto bound = [&](std::uint64_t bytes, const std::string& what) -> GpuResult<void> {
    // What is bound is the whole allocation: the size rounded up to 4 bytes.
    const std::uint64_t allocated = bytes < 4 ? 4 : (bytes + 3) / 4 * 4;
    if (allocated <= lim.max_storage_buffer_binding_size) return {};
    return refuse(what + " of " + std::to_string(bytes) + " bytes exceeds the device's maxStorageBufferBindingSize (" +
                  std::to_string(lim.max_storage_buffer_binding_size) + " bytes)");
  };
  for (std::size_t i = 0; i < inputs.size(); ++i)
    if (auto r = bound(inputs[i]->size(), "input " + std::to_string(i)); !r) return r;
  if (auto r = bound(output_bytes, "output"); !r) return r;
  const std::uint64_t uniform = (std::uint64_t{uniform_bytes} + 15) / 16 * 16;
  if (uniform > lim.max_uniform_buffer_binding_size)
    return refuse("parameter block of " + std::to_string(uniform) +
                  " bytes exceeds the device's maxUniformBufferBindingSize (" +
                  std::to_string(lim.max_uniform_buffer_binding_size) + " bytes)");
  for (std::uint32_t n : dispatch.workgroups)
    if (n > lim.max_compute_workgroups_per_dimension)
      return refuse(std::to_string(n) + " workgroups exceed the device's maxComputeWorkgroupsPerDimension (" +
                    std::to_string(lim.max_compute_workgroups_per_dimension) + ")");
  return {};
}

}  // namespace

// ---------------------------------------------------------------- parameter buffers

namespace {
constexpr std::size_t kMaxFreeUniformsPerSize = 1024;
constexpr std::size_t kMaxCachedBindGroups = 4096;
}  // namespace

GpuResult<std::pair<WGPUBuffer, std::uint64_t>> GpuContext::Impl::take_uniform(std::span<const std::byte> bytes) {
  const WgpuApi& w = api();
  // Padded with zeros to a 16-byte multiple, the granule of uniform structs.
  const std::uint64_t size = (bytes.size() + 15) & ~std::size_t{15};
  WGPUBuffer buf = nullptr;
  {
    std::lock_guard lock(pending_mu);
    auto it = uniform_free.find(size);
    if (it != uniform_free.end() && !it->second.empty()) {
      buf = it->second.back();
      it->second.pop_back();
    }
  }
  ErrorTrap trap;
  if (!buf) {
    WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
    desc.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
    desc.size = size;
    buf = w.DeviceCreateBuffer(device.get(), &desc);
    if (auto r = trap.check(); !r) {
      if (buf) w.BufferRelease(buf);
      return std::unexpected(r.error());
    }
    if (!buf) return std::unexpected(GpuError::invalid_operation("uniform buffer could not be created"));
  }
  std::vector<std::byte> padded(bytes.begin(), bytes.end());
  padded.resize(size);
  // No pending launch uses this buffer (see uniform_free), so the write,
  // which runs at the start of the next submission, overtakes nothing.
  w.QueueWriteBuffer(queue.get(), buf, 0, padded.data(), padded.size());
  if (auto r = trap.check(); !r) {
    std::lock_guard lock(pending_mu);
    recycle_uniform_locked(buf, size);
    return std::unexpected(r.error());
  }
  return std::pair{buf, size};
}

void GpuContext::Impl::recycle_uniform_locked(WGPUBuffer buffer, std::uint64_t size) {
  auto& list = uniform_free[size];
  if (list.size() < kMaxFreeUniformsPerSize) {
    list.push_back(buffer);
    return;
  }
  forget_buffer(buffer);
  api().BufferRelease(buffer);
}

// ---------------------------------------------------------------- bind groups

namespace {
// The cache key: the layout, then each entry's buffer, offset and size.
std::string group_key(WGPUBindGroupLayout layout, const std::vector<WGPUBindGroupEntry>& entries) {
  std::string key(sizeof(void*) + entries.size() * (sizeof(void*) + 2 * sizeof(std::uint64_t)), '\0');
  char* p = key.data();
  std::memcpy(p, &layout, sizeof(void*));
  p += sizeof(void*);
  for (const WGPUBindGroupEntry& e : entries) {
    std::memcpy(p, &e.buffer, sizeof(void*));
    std::memcpy(p + sizeof(void*), &e.offset, sizeof(std::uint64_t));
    std::memcpy(p + sizeof(void*) + sizeof(std::uint64_t), &e.size, sizeof(std::uint64_t));
    p += sizeof(void*) + 2 * sizeof(std::uint64_t);
  }
  return key;
}

bool key_names(const std::string& key, WGPUBuffer buffer) {
  constexpr std::size_t stride = sizeof(void*) + 2 * sizeof(std::uint64_t);
  for (std::size_t at = sizeof(void*); at + stride <= key.size(); at += stride)
    if (std::memcmp(key.data() + at, &buffer, sizeof(void*)) == 0) return true;
  return false;
}
}  // namespace

GpuResult<Owned<WGPUBindGroup>> GpuContext::Impl::bind_group(WGPUBindGroupLayout layout,
                                                             const std::vector<WGPUBindGroupEntry>& entries) {
  const WgpuApi& w = api();
  std::string key = group_key(layout, entries);
  {
    std::lock_guard lock(groups_mu);
    auto it = groups.find(key);
    if (it != groups.end()) {
      w.BindGroupAddRef(it->second.get());
      return Owned<WGPUBindGroup>(it->second.get(), w.BindGroupRelease);
    }
  }
  ErrorTrap trap;
  WGPUBindGroupDescriptor bdesc = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
  bdesc.layout = layout;
  bdesc.entryCount = entries.size();
  bdesc.entries = entries.data();
  Owned<WGPUBindGroup> group(w.DeviceCreateBindGroup(device.get(), &bdesc), w.BindGroupRelease);
  if (auto r = trap.check(); !r) return std::unexpected(r.error());
  if (!group) return std::unexpected(GpuError::invalid_operation("bind group creation failed"));
  std::lock_guard lock(groups_mu);
  if (groups.size() >= kMaxCachedBindGroups) groups.clear();
  w.BindGroupAddRef(group.get());
  groups.insert_or_assign(std::move(key), Owned<WGPUBindGroup>(group.get(), w.BindGroupRelease));
  return group;
}

void GpuContext::Impl::forget_buffer(WGPUBuffer buffer) {
  std::lock_guard lock(groups_mu);
  for (auto it = groups.begin(); it != groups.end();) {
    if (key_names(it->first, buffer)) {
      it = groups.erase(it);
    } else {
      ++it;
    }
  }
}

GpuResult<GpuBuffer> run_kernel(const GpuContextPtr& ctx, const Kernel& kernel,
                                std::span<const GpuBuffer* const> inputs, std::size_t output_bytes,
                                std::span<const std::byte> uniform, std::uint32_t /*uniform_usage*/,
                                Dispatch dispatch) {
  if (auto r = gpu_usable(); !r) return std::unexpected(r.error());
  if (!ctx) return std::unexpected(GpuError::no_adapter());
  for (const GpuBuffer* in : inputs)
    if (!in || in->context().get() != ctx.get() || (!in->handle() && in->size() != 0))
      return std::unexpected(GpuError::invalid_operation("kernel " + std::string(kernel.name) +
                                                         ": input buffer is missing or on another device"));
  // An input written by a batch the device refused is no valid operand.
  for (const GpuBuffer* in : inputs)
    if (auto r = in->fault(); !r) return std::unexpected(r.error());
  if (auto r = check_limits(*ctx, kernel, inputs, output_bytes, uniform.size(), dispatch); !r)
    return std::unexpected(r.error());
  GpuContext::Impl& c = ctx->impl();

  auto compiled = compiled_kernel(c, kernel, inputs.size(), !uniform.empty());
  if (!compiled) return std::unexpected(compiled.error());
  const CompiledKernel& k = **compiled;

  auto output = GpuBuffer::create(ctx, output_bytes);
  if (!output) return output;
  // Nothing to write: no dispatch (an output binding needs a real buffer).
  if (output_bytes == 0) return output;
  // The parameter buffer belongs to this launch until it is recorded; on
  // any failure before that it goes back to the free list.
  WGPUBuffer params = nullptr;
  std::uint64_t params_size = 0;
  if (!uniform.empty()) {
    auto u = c.take_uniform(uniform);
    if (!u) return std::unexpected(u.error());
    params = u->first;
    params_size = u->second;
  }
  struct ParamsGuard {
    GpuContext::Impl& c;
    WGPUBuffer& b;
    std::uint64_t size;
    ~ParamsGuard() {
      if (!b) return;
      std::lock_guard lock(c.pending_mu);
      c.recycle_uniform_locked(b, size);
    }
  } params_guard{c, params, params_size};

  std::vector<WGPUBindGroupEntry> entries;
  entries.reserve(inputs.size() + 2);
  auto bind = [&](WGPUBuffer b, std::uint64_t size) {
    WGPUBindGroupEntry e = WGPU_BIND_GROUP_ENTRY_INIT;
    e.binding = static_cast<std::uint32_t>(entries.size());
    e.buffer = b;
    e.offset = 0;
    e.size = size;
    entries.push_back(e);
  };
  for (const GpuBuffer* in : inputs) {
    if (in->handle()) {
      bind(static_cast<WGPUBuffer>(in->handle()), in->binding_size());
    } else {
      auto stand_in = c.empty_input();
      if (!stand_in) return std::unexpected(stand_in.error());
      bind(*stand_in, 4);
    }
  }
  bind(static_cast<WGPUBuffer>(output->handle()), output->binding_size());
  if (params) bind(params, params_size);
  auto group = c.bind_group(k.layout.get(), entries);
  if (!group) return std::unexpected(group.error());
  // Recorded: the pending batch owns the parameter buffer from here on.
  WGPUBuffer recorded_params = std::exchange(params, nullptr);
  if (auto r = c.record(kernel.name, k.pipeline.get(), std::move(*group), dispatch.workgroups,
                        output->fault_record(), output->binding_size(), recorded_params, params_size);
      !r)
    return std::unexpected(r.error());
  return output;
}

}  // namespace ozmir
