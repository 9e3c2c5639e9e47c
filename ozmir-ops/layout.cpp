// Layout: the transpose of the last two dims as an operation. The host copy
// is Tensor::transpose (ozmir-core); a GPU operand is copied by a kernel on
// its device, one invocation per output element.
#include "ozmir-ops/detail.h"
#include "ozmir-ops/ops.h"
#include "ozmir-ops/seam.h"

namespace ozmir::ops {
namespace {

// input: matrices of rows x cols; out: the same matrices as cols x rows.
// Output element idx = (matrix, c, r) takes input element (matrix, r, c).
constexpr char kTransposeWgsl[] =
    "struct Dims {\n"
    "  rows: u32,\n"
    "  cols: u32,\n"
    "}\n"
    "\n"
    "@group(0) @binding(0) var<storage, read> input: array<f32>;\n"
    "@group(0) @binding(1) var<storage, read_write> out: array<f32>;\n"
    "@group(0) @binding(2) var<uniform> dims: Dims;\n"
    "\n"
    "@compute @workgroup_size(256)\n"
    "fn main(@builtin(global_invocation_id) gid: vec3<u32>,\n"
    "        @builtin(num_workgroups) nwg: vec3<u32>) {\n"
    "  let idx = gid.x + gid.y * (nwg.x * 256u);\n"
    "  if (idx >= arrayLength(&out)) {\n"
    "    return;\n"
    "  }\n"
    "  let mat = dims.rows * dims.cols;\n"
    "  let rem = idx % mat;\n"
    "  let c = rem / dims.rows;\n"
    "  let r = rem % dims.rows;\n"
    "  out[idx] = input[idx - rem + r * dims.cols + c];\n"
    "}\n";

constexpr Kernel kTranspose{"transpose_f32", kTransposeWgsl, "transpose"};

Result<Tensor> transpose_gpu(const Tensor& x) {
  if (x.ndim() < 2) return x.transpose();  // its error
  const Shape out_shape = x.shape().transposed();
  const std::uint64_t n = x.numel();
  Tensor out;
  if (n == 0) {
    OZ_TRY(out, detail::empty_on(out_shape, x.device()));
  } else {
    OZ_CHECK(detail::fits_u32(n));
    OZ_TRY(GpuContextPtr ctx, x.gpu_context());
    const std::uint32_t dims[2] = {static_cast<std::uint32_t>(x.shape()[x.ndim() - 2]),
                                   static_cast<std::uint32_t>(x.shape()[x.ndim() - 1])};
    const GpuBuffer* in[1] = {&x.gpu_buffer()};
    auto buf = run_kernel(ctx, kTranspose, in, static_cast<std::size_t>(n) * sizeof(float),
                          detail::uniform_bytes(dims), kUniformCopyDstUsage, grid_1d(n));
    if (!buf) return fail(buf.error());
    out = Tensor::from_gpu_buffer(std::move(*buf), out_shape, x.device(), x.dtype());
  }
  // As Tensor::transpose: the copy keeps the flag.
  out.set_requires_grad(x.requires_grad());
  return out;
}

}  // namespace

Result<Tensor> transpose(const Tensor& x) {
  return route<GpuOp::Transpose>(
      x.device().is_gpu(), [&] { return x.transpose(); }, [&] { return transpose_gpu(x); });
}

}  // namespace ozmir::ops
