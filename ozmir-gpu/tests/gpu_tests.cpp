// Native checks of deferred GPU work on the first Vulkan adapter: a chain of
// kernels followed by one read-back submits once and waits once; a queue
// write does not overtake a pending kernel that reads the old contents; a
// batch the device refuses fails its reads with an error naming the kernel,
// and its outputs stay failed. Exit status 0 when all pass (or when there is
// no adapter: then nothing is checked and "skipped" is printed).
//
//   run: <build>/ozmir-gpu/tests/ozmir-gpu-tests <path of libwgpu_native>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ozmir-gpu/dispatch.h"
#include "ozmir-gpu/wgpu_api.h"

using namespace ozmir;

namespace {

int g_failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("FAIL %s\n", what.c_str());
    ++g_failures;
  }
}

// out[i] = a[i] + b[i]
constexpr const char* kAddWgsl = R"(
@group(0) @binding(0) var<storage, read> a: array<f32>;
@group(0) @binding(1) var<storage, read> b: array<f32>;
@group(0) @binding(2) var<storage, read_write> out: array<f32>;
@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let i = gid.x;
  if (i < arrayLength(&out)) { out[i] = a[i] + b[i]; }
}
)";
const Kernel kAdd{"test_add_f32", kAddWgsl, "test_add"};

GpuResult<GpuBuffer> add(const GpuContextPtr& ctx, const GpuBuffer& a, const GpuBuffer& b) {
  const GpuBuffer* in[2] = {&a, &b};
  return run_kernel(ctx, kAdd, in, a.size(), {}, 0, grid_1d(a.size() / 4));
}

std::vector<float> read(const GpuBuffer& b, std::string* error = nullptr) {
  std::vector<float> v(b.size() / 4);
  auto r = b.read_floats(v.data());
  if (!r) {
    if (error) *error = r.error().message();
    return {};
  }
  return v;
}

void chain_waits_once(const GpuContextPtr& ctx) {
  std::vector<float> ones(1000, 1.0f);
  auto a = GpuBuffer::from_floats(ctx, ones);
  auto b = GpuBuffer::from_floats(ctx, ones);
  if (!a || !b) return check(false, "upload");
  GpuCounters before = gpu_counters();
  GpuBuffer y = std::move(*a);
  for (int i = 0; i < 40; ++i) {
    auto next = add(ctx, y, *b);
    if (!next) return check(false, "kernel: " + next.error().message());
    y = std::move(*next);
  }
  GpuCounters mid = gpu_counters();
  check(mid.waits == before.waits && mid.submits == before.submits && mid.readbacks == before.readbacks,
        "kernels alone neither submit nor wait");
  check(mid.dispatches - before.dispatches == 40, "40 dispatches recorded");
  auto v = read(y);
  GpuCounters after = gpu_counters();
  check(after.waits - before.waits == 1, "one wait for the chain and its read-back (got " +
                                             std::to_string(after.waits - before.waits) + ")");
  check(after.readbacks - before.readbacks == 1, "one read-back");
  check(after.submits - before.submits == 1, "one submission");
  check(after.uploads == before.uploads, "no upload");
  check(v.size() == 1000 && v[0] == 41.0f && v[999] == 41.0f, "chain result");
}

void write_does_not_overtake_kernel(const GpuContextPtr& ctx) {
  std::vector<float> x0(300, 2.0f), x1(300, 7.0f), one(300, 1.0f);
  auto x = GpuBuffer::from_floats(ctx, x0);
  auto b = GpuBuffer::from_floats(ctx, one);
  if (!x || !b) return check(false, "upload");
  auto y = add(ctx, *x, *b);  // pending: reads x
  if (!y) return check(false, "kernel");
  auto w = x->write(std::as_bytes(std::span<const float>(x1)));
  check(bool(w), "write");
  auto z = add(ctx, *x, *b);  // recorded after the write: reads the new x
  if (!z) return check(false, "kernel");
  auto vy = read(*y);
  auto vz = read(*z);
  check(!vy.empty() && vy[0] == 3.0f && vy[299] == 3.0f, "a kernel recorded before a write reads the old contents");
  check(!vz.empty() && vz[0] == 8.0f && vz[299] == 8.0f, "a kernel recorded after a write reads the new contents");
}

// One kernel's launch in a batch is invalid in a way only the device sees
// when the batch is closed (its bind group uses one buffer both read-only and
// read-write). The kernels are recorded without error; the read that closes
// the batch fails, naming that kernel, and every output of the batch stays
// failed. (wgpu-native aborts the process on a submission it refuses, so
// such a batch is dropped, never submitted.)
void refused_batch_fails_its_outputs(const GpuContextPtr& ctx) {
  const WgpuApi& w = api();
  GpuContext::Impl& c = ctx->impl();
  std::vector<float> ones(64, 1.0f);
  auto a = GpuBuffer::from_floats(ctx, ones);
  auto b = GpuBuffer::from_floats(ctx, ones);
  if (!a || !b) return check(false, "upload");
  auto good = add(ctx, *a, *b);  // a valid kernel in the same batch
  if (!good) return check(false, "kernel");

  static constexpr const char* kCopy = R"(
@group(0) @binding(0) var<storage, read> src: array<f32>;
@group(0) @binding(1) var<storage, read_write> dst: array<f32>;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) { dst[gid.x] = src[gid.x]; }
)";
  WGPUShaderSourceWGSL source = WGPU_SHADER_SOURCE_WGSL_INIT;
  source.code = sv(kCopy);
  WGPUShaderModuleDescriptor mdesc = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
  mdesc.nextInChain = &source.chain;
  Owned<WGPUShaderModule> module(w.DeviceCreateShaderModule(c.device.get(), &mdesc), w.ShaderModuleRelease);
  WGPUBindGroupLayoutEntry entries[2];
  for (int i = 0; i < 2; ++i) {
    entries[i] = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
    entries[i].binding = i;
    entries[i].visibility = WGPUShaderStage_Compute;
    entries[i].buffer.type = i == 0 ? WGPUBufferBindingType_ReadOnlyStorage : WGPUBufferBindingType_Storage;
  }
  WGPUBindGroupLayoutDescriptor ldesc = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
  ldesc.entryCount = 2;
  ldesc.entries = entries;
  Owned<WGPUBindGroupLayout> layout(w.DeviceCreateBindGroupLayout(c.device.get(), &ldesc), w.BindGroupLayoutRelease);
  WGPUBindGroupLayout layouts[1] = {layout.get()};
  WGPUPipelineLayoutDescriptor pldesc = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
  pldesc.bindGroupLayoutCount = 1;
  pldesc.bindGroupLayouts = layouts;
  Owned<WGPUPipelineLayout> playout(w.DeviceCreatePipelineLayout(c.device.get(), &pldesc), w.PipelineLayoutRelease);
  WGPUComputePipelineDescriptor pdesc = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
  pdesc.layout = playout.get();
  pdesc.compute.module = module.get();
  pdesc.compute.entryPoint = sv("main");
  Owned<WGPUComputePipeline> pipeline(w.DeviceCreateComputePipeline(c.device.get(), &pdesc), w.ComputePipelineRelease);
  WGPUBindGroupEntry be[2];
  for (int i = 0; i < 2; ++i) {
    be[i] = WGPU_BIND_GROUP_ENTRY_INIT;
    be[i].binding = i;
    be[i].buffer = static_cast<WGPUBuffer>(a->handle());
    be[i].size = 256;
  }
  WGPUBindGroupDescriptor bdesc = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
  bdesc.layout = layout.get();
  bdesc.entryCount = 2;
  bdesc.entries = be;
  Owned<WGPUBindGroup> group(w.DeviceCreateBindGroup(c.device.get(), &bdesc), w.BindGroupRelease);
  if (!module || !pipeline || !group) return check(false, "test kernel built");
  GpuBuffer bad_out;  // stands for the output of the invalid launch
  auto bad_fault = std::make_shared<GpuFault>();
  auto recorded = c.record("test_conflict_f32", pipeline.get(), std::move(group), {1, 1, 1}, bad_fault, 256);
  if (!recorded) {
    // This adapter reports the conflict at once: then it fails the launch.
    check(recorded.error().message().find("test_conflict_f32") != std::string::npos,
          "a recording error names the kernel: " + recorded.error().message());
  } else {
    std::string error;
    auto v = read(*good, &error);
    check(v.empty(), "the read that closes a refused batch fails");
    check(error.find("test_conflict_f32") != std::string::npos, "the error names the faulty kernel: " + error);
    check(!bad_fault->check(), "the faulty kernel's output is marked failed");
  }
  std::string again;
  read(*good, &again);
  check(!again.empty(), "an output of the refused batch stays failed");
  auto z = add(ctx, *good, *b);
  check(!z, "a kernel that takes a failed output fails");
  // The context goes on working.
  auto d = add(ctx, *b, *b);
  auto vd = d ? read(*d) : std::vector<float>{};
  check(!vd.empty() && vd[0] == 2.0f, "later work runs");
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : "";
  set_gpu_library_locator([path] { return path; });
  auto be = backend();
  if (!be || (*be)->adapter_count() == 0) {
    std::printf("skipped: no GPU adapter\n");
    return 0;
  }
  auto ctx = (*be)->context(0);
  if (!ctx) {
    std::printf("FAIL context: %s\n", ctx.error().message().c_str());
    return 1;
  }
  chain_waits_once(*ctx);
  write_does_not_overtake_kernel(*ctx);
  refused_batch_fails_its_outputs(*ctx);
  if (g_failures) {
    std::printf("%d failure(s)\n", g_failures);
    return 1;
  }
  std::printf("ozmir-gpu-tests: all passed\n");
  return 0;
}
