// run_kernel: the one path from a WGSL kernel to finished GPU work.
//
// Sequence per call: check the launch against the device's limits; look up
// (or build once) the kernel's shader module, bind group layout and pipeline;
// take the output buffer (from the context's pool when one of its size class
// is free) and create the uniform buffer; bind each storage buffer at its
// logical size (so arrayLength() sees the tensor, not its size class);
// record one compute pass into the context's pending encoder and return
// without waiting (see GpuContext::Impl in wgpu_api.h for when a batch is
// submitted). Compiled
// kernels live in their context until the process ends; the command buffer
// holds what it binds until the device is done with it.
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

// The kernel's parameter buffer, created holding `bytes` (padded with zeros to
// a 16-byte multiple, the granule of uniform structs).
GpuResult<Owned<WGPUBuffer>> uniform_buffer(const GpuContext::Impl& c, std::span<const std::byte> bytes,
                                            std::uint32_t usage) {
  const WgpuApi& w = api();
  std::size_t size = (bytes.size() + 15) & ~std::size_t{15};
  WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  desc.usage = usage;
  desc.size = size;
  desc.mappedAtCreation = 1;
  Owned<WGPUBuffer> buf(w.DeviceCreateBuffer(c.device.get(), &desc), w.BufferRelease);
  void* dst = buf ? w.BufferGetMappedRange(buf.get(), 0, size) : nullptr;
  if (!dst) return std::unexpected(GpuError::invalid_operation("uniform buffer could not be created"));
  std::memcpy(dst, bytes.data(), bytes.size());
  std::memset(static_cast<std::byte*>(dst) + bytes.size(), 0, size - bytes.size());
  w.BufferUnmap(buf.get());
  return buf;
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

GpuResult<GpuBuffer> run_kernel(const GpuContextPtr& ctx, const Kernel& kernel,
                                std::span<const GpuBuffer* const> inputs, std::size_t output_bytes,
                                std::span<const std::byte> uniform, std::uint32_t uniform_usage,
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
  const WgpuApi& w = api();
  GpuContext::Impl& c = ctx->impl();
  ErrorTrap trap;

  auto compiled = compiled_kernel(c, kernel, inputs.size(), !uniform.empty());
  if (!compiled) return std::unexpected(compiled.error());
  const CompiledKernel& k = **compiled;

  auto output = GpuBuffer::create(ctx, output_bytes);
  if (!output) return output;
  // Nothing to write: no dispatch (an output binding needs a real buffer).
  if (output_bytes == 0) return output;
  Owned<WGPUBuffer> params;
  if (!uniform.empty()) {
    auto u = uniform_buffer(c, uniform, uniform_usage);
    if (!u) return std::unexpected(u.error());
    params = std::move(*u);
  }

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
  if (params) bind(params.get(), WGPU_WHOLE_SIZE);
  WGPUBindGroupDescriptor bdesc = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
  bdesc.layout = k.layout.get();
  bdesc.entryCount = entries.size();
  bdesc.entries = entries.data();
  Owned<WGPUBindGroup> group(w.DeviceCreateBindGroup(c.device.get(), &bdesc), w.BindGroupRelease);

  if (auto r = trap.check(); !r) return std::unexpected(r.error());
  if (!group) return std::unexpected(GpuError::invalid_operation("kernel " + std::string(kernel.name) + ": bind group creation failed"));
  if (auto r = c.record(kernel.name, k.pipeline.get(), std::move(group), dispatch.workgroups,
                        output->fault_record(), output->binding_size());
      !r)
    return std::unexpected(r.error());
  return output;
}

}  // namespace ozmir
