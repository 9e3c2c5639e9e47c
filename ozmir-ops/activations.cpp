// Activations: relu, sigmoid, tanh and softmax: host loops, and the GPU
// kernels that exist (seam.h says which; the others read a GPU input back
// and upload the result to the same device).
#include <cmath>
#include <limits>

#include "ozmir-ops/detail.h"
#include "ozmir-ops/kernels/vmath.h"
#include "ozmir-ops/ops.h"
#include "ozmir-ops/seam.h"

namespace ozmir::ops {
namespace {

constexpr char kReluWgsl[] =
    "@group(0) @binding(0) var<storage, read> input: array<f32>;\n"
    "@group(0) @binding(1) var<storage, read_write> out: array<f32>;\n"
    "\n"
    "@compute @workgroup_size(256)\n"
    "fn main(@builtin(global_invocation_id) gid: vec3<u32>,\n"
    "        @builtin(num_workgroups) nwg: vec3<u32>) {\n"
    "  let idx = gid.x + gid.y * (nwg.x * 256u);\n"
    "  if (idx < arrayLength(&out)) {\n"
    "    out[idx] = max(input[idx], 0.0);\n"
    "  }\n"
    "}\n";

constexpr Kernel kRelu{"relu_f32", kReluWgsl, "relu"};

// out = g * (x > 0 ? 1 : 0): the rounded product, as the host forms it.
constexpr char kReluMaskMulWgsl[] =
    "@group(0) @binding(0) var<storage, read> g: array<f32>;\n"
    "@group(0) @binding(1) var<storage, read> x: array<f32>;\n"
    "@group(0) @binding(2) var<storage, read_write> out: array<f32>;\n"
    "\n"
    "@compute @workgroup_size(256)\n"
    "fn main(@builtin(global_invocation_id) gid: vec3<u32>,\n"
    "        @builtin(num_workgroups) nwg: vec3<u32>) {\n"
    "  let idx = gid.x + gid.y * (nwg.x * 256u);\n"
    "  if (idx < arrayLength(&out)) {\n"
    "    out[idx] = g[idx] * select(0.0, 1.0, x[idx] > 0.0);\n"
    "  }\n"
    "}\n";

constexpr Kernel kReluMaskMul{"relu_mask_mul_f32", kReluMaskMulWgsl, "relu_mask_mul"};

#define OZ_WGSL_MAP(EXPR)                                               \
  "@group(0) @binding(0) var<storage, read> input: array<f32>;\n"       \
  "@group(0) @binding(1) var<storage, read_write> out: array<f32>;\n"   \
  "\n"                                                                  \
  "@compute @workgroup_size(256)\n"                                     \
  "fn main(@builtin(global_invocation_id) gid: vec3<u32>,\n"            \
  "        @builtin(num_workgroups) nwg: vec3<u32>) {\n"                \
  "  let idx = gid.x + gid.y * (nwg.x * 256u);\n"                       \
  "  if (idx < arrayLength(&out)) {\n"                                  \
  "    let x = input[idx];\n"                                           \
  "    out[idx] = " EXPR ";\n"                                          \
  "  }\n"                                                               \
  "}\n"

// The host's formula with oz_exp.
constexpr char kSigmoidWgsl[] = OZ_WGSL_EXP_LOG OZ_WGSL_MAP("1.0 / (oz_exp(-x) + 1.0)");
// tanh |x| = (1 - t) / (1 + t) with t = exp(-2|x|), or its odd series below
// 0.25 (where 1 - t cancels), or |x| itself below 2^-12 (as tanhf: subnormals
// and zeros kept); then x's sign. NaN stays NaN, +-inf gives +-1.
constexpr char kTanhWgsl[] = OZ_WGSL_EXP_LOG
    "fn oz_tanh(x: f32) -> f32 {\n"
    "  let a = abs(x);\n"
    "  let t = oz_exp(-2.0 * a);\n"
    "  let a2 = a * a;\n"
    "  let series = a + a * (a2 * (-0.333333333 + a2 * (0.133333333 + a2 * (-0.0539682540 + a2 * 0.0218694885))));\n"
    "  var r = select((1.0 - t) / (1.0 + t), series, a < 0.25);\n"
    "  r = select(r, a, a < 0.000244140625);\n"
    "  r = select(r, 1.0, a > 9.1);\n"
    "  return bitcast<f32>(bitcast<u32>(r) | (bitcast<u32>(x) & 0x80000000u));\n"
    "}\n"
    "\n" OZ_WGSL_MAP("oz_tanh(x)");

constexpr Kernel kSigmoid{"sigmoid_f32", kSigmoidWgsl, "sigmoid"};
constexpr Kernel kTanh{"tanh_f32", kTanhWgsl, "tanh"};

// Softmax of rows of len, in three steps: m = max along the row (ops::max:
// from -inf, NaN ignored), then one invocation per row adds exp(x - m) for
// j = k_begin ... k_end - 1 to its total (from -0.0 at j = 0, else from its
// value in `prev`; chunked like the folds), then one invocation per element
// writes exp(x - m) / s.
constexpr char kSoftmaxSumWgsl[] = OZ_WGSL_EXP_LOG
    "struct Params {\n"
    "  rows: u32,\n"
    "  len: u32,\n"
    "  k_begin: u32,\n"
    "  k_end: u32,\n"
    "}\n"
    "\n"
    "@group(0) @binding(0) var<storage, read> x: array<f32>;\n"
    "@group(0) @binding(1) var<storage, read> m: array<f32>;\n"
    "@group(0) @binding(2) var<storage, read> prev: array<f32>;\n"
    "@group(0) @binding(3) var<storage, read_write> out: array<f32>;\n"
    "@group(0) @binding(4) var<uniform> p: Params;\n"
    "\n"
    "@compute @workgroup_size(256)\n"
    "fn main(@builtin(global_invocation_id) gid: vec3<u32>,\n"
    "        @builtin(num_workgroups) nwg: vec3<u32>) {\n"
    "  let row = gid.x + gid.y * (nwg.x * 256u);\n"
    "  if (row >= p.rows) {\n"
    "    return;\n"
    "  }\n"
    "  let mr = m[row];\n"
    "  var s = -0.0;\n"
    "  if (p.k_begin != 0u) {\n"
    "    s = prev[row];\n"
    "  }\n"
    "  var i = row * p.len + p.k_begin;\n"
    "  for (var k = p.k_begin; k < p.k_end; k = k + 1u) {\n"
    "    s = s + oz_exp(x[i] - mr);\n"
    "    i = i + 1u;\n"
    "  }\n"
    "  out[row] = s;\n"
    "}\n";

constexpr char kSoftmaxOutWgsl[] = OZ_WGSL_EXP_LOG
    "struct Params {\n"
    "  len: u32,\n"
    "}\n"
    "\n"
    "@group(0) @binding(0) var<storage, read> x: array<f32>;\n"
    "@group(0) @binding(1) var<storage, read> m: array<f32>;\n"
    "@group(0) @binding(2) var<storage, read> s: array<f32>;\n"
    "@group(0) @binding(3) var<storage, read_write> out: array<f32>;\n"
    "@group(0) @binding(4) var<uniform> p: Params;\n"
    "\n"
    "@compute @workgroup_size(256)\n"
    "fn main(@builtin(global_invocation_id) gid: vec3<u32>,\n"
    "        @builtin(num_workgroups) nwg: vec3<u32>) {\n"
    "  let idx = gid.x + gid.y * (nwg.x * 256u);\n"
    "  if (idx < arrayLength(&out)) {\n"
    "    let row = idx / p.len;\n"
    "    out[idx] = oz_exp(x[idx] - m[row]) / s[row];\n"
    "  }\n"
    "}\n";

constexpr Kernel kSoftmaxSum{"softmax_sum_f32", kSoftmaxSumWgsl, "softmax_sum"};
constexpr Kernel kSoftmaxOut{"softmax_out_f32", kSoftmaxOutWgsl, "softmax_out"};

// One elementwise kernel over a GPU tensor.
Result<Tensor> map_gpu(const Tensor& x, const Kernel& kernel) {
  const std::uint64_t n = x.numel();
  if (n == 0) return detail::empty_on(x.shape(), x.device());
  OZ_CHECK(detail::fits_u32(n));
  return detail::launch(x, kernel, {&x}, x.shape(), {}, 0, grid_1d(n));
}

// Softmax along the last dim (of len) of a GPU tensor.
Result<Tensor> softmax_gpu(const Tensor& x, std::uint64_t len) {
  const std::uint64_t n = x.numel();
  if (n == 0) return detail::empty_on(x.shape(), x.device());
  OZ_CHECK(detail::fits_u32(n));
  const std::uint64_t rows = n / len;
  OZ_TRY(Tensor m, ops::max(x, -1));
  std::uint32_t u[4] = {static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(len), 0, 0};
  const Shape row_shape = m.shape();
  Tensor s = x;  // the first dispatch reads no totals; x stands in for them
  for (std::uint64_t k0 = 0; k0 < len; k0 += detail::kSumChunk) {
    u[2] = static_cast<std::uint32_t>(k0);
    u[3] = static_cast<std::uint32_t>(len - k0 < detail::kSumChunk ? len : k0 + detail::kSumChunk);
    OZ_TRY(s, detail::launch(x, kSoftmaxSum, {&x, &m, &s}, row_shape, detail::uniform_bytes(u), kUniformCopyDstUsage,
                             grid_1d(rows)));
  }
  const std::uint32_t w[1] = {static_cast<std::uint32_t>(len)};
  return detail::launch(x, kSoftmaxOut, {&x, &m, &s}, x.shape(), detail::uniform_bytes(w), kUniformCopyDstUsage,
                        grid_1d(n));
}

// NaN and -0.0 give +0.0.
void relu_loop(const float* __restrict in, float* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = in[i] > 0.0f ? in[i] : 0.0f;
}

// 1.0f / (expf(-x) + 1.0f) and tanhf, with the C library's expf and tanhf
// many elements at a time (kernels/vmath.h).
void sigmoid_loop(const float* __restrict in, float* __restrict out, std::size_t n) { kern::vsigmoid(in, out, n); }

void tanh_loop(const float* __restrict in, float* __restrict out, std::size_t n) { kern::vtanh(in, out, n); }

// rows x len, one row at a time: the NaN-ignoring maximum m (from -inf), each
// e = expf(x - m) stored in the output, their sum s from -0.0 left to right,
// then e / s in place.
void softmax_rows(const float* __restrict in, float* __restrict out, std::size_t rows, std::size_t len) {
  for (std::size_t r = 0; r < rows; ++r) {
    const float* x = in + r * len;
    float* y = out + r * len;
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < len; ++j) m = x[j] > m ? x[j] : m;
    kern::vexp_sub(x, m, y, len);
    float s = -0.0f;
    for (std::size_t j = 0; j < len; ++j) s += y[j];
    for (std::size_t j = 0; j < len; ++j) y[j] = y[j] / s;
  }
}

// Runs `loop` over x's elements on the host; the result goes to x's device.
template <class Loop>
Result<Tensor> host_map(const Tensor& x, Loop loop) {
  OZ_TRY(Tensor out, Tensor::uninit(x.shape()));
  if (x.numel() != 0) {
    OZ_TRY(HostView v, x.host_view());
    loop(v.data(), out.mutable_host_data(), static_cast<std::size_t>(x.numel()));
  }
  return detail::to_device(std::move(out), x.device());
}

}  // namespace

Result<Tensor> relu(const Tensor& x) {
  return route<GpuOp::Relu>(
      x.device().is_gpu(), [&] { return host_map(x, relu_loop); },
      [&]() -> Result<Tensor> {
        const std::uint64_t n = x.numel();
        if (n == 0) return detail::empty_on(x.shape(), x.device());
        OZ_CHECK(detail::fits_u32(n));
        return detail::launch(x, kRelu, {&x}, x.shape(), {}, 0, grid_1d(n));
      });
}

Result<Tensor> sigmoid(const Tensor& x) {
  return route<GpuOp::Sigmoid>(
      x.device().is_gpu(), [&] { return host_map(x, sigmoid_loop); }, [&] { return map_gpu(x, kSigmoid); });
}

Result<Tensor> tanh(const Tensor& x) {
  return route<GpuOp::Tanh>(
      x.device().is_gpu(), [&] { return host_map(x, tanh_loop); }, [&] { return map_gpu(x, kTanh); });
}

// Only the last dim; a last dim of size 0 gives an empty result of x's shape.
Result<Tensor> softmax(const Tensor& x, std::int64_t dim) {
  const auto n = static_cast<std::int64_t>(x.ndim());
  const std::int64_t axis = dim < 0 ? dim + n : dim;
  if (axis < 0 || axis >= n) return fail(TensorError::invalid_axis(axis, x.ndim()));
  if (axis != n - 1) return fail(TensorError::unsupported("softmax currently only supports last dimension"));
  const std::size_t len = x.shape()[x.ndim() - 1];
  return route<GpuOp::Softmax>(
      x.device().is_gpu(),
      [&] {
        return host_map(x, [len](const float* in, float* out, std::size_t count) {
          softmax_rows(in, out, count / len, len);
        });
      },
      [&] { return softmax_gpu(x, len); });
}

Result<Tensor> relu_mask_mul(const Tensor& g, const Tensor& x) {
  OZ_CHECK(detail::same_device(g, x));
  if (!(g.shape() == x.shape())) return fail(TensorError::incompatible(g.shape().text(), x.shape().text()));
  const std::uint64_t n = x.numel();
  return route<GpuOp::ReluAbsMask>(
      x.device().is_gpu(),
      [&]() -> Result<Tensor> {
        OZ_TRY(Tensor out, Tensor::uninit(x.shape()));
        if (n == 0) return out;
        OZ_TRY(std::vector<float> gv, g.to_vec());
        OZ_TRY(std::vector<float> xv, x.to_vec());
        float* o = out.mutable_host_data();
        for (std::size_t i = 0; i < n; ++i) o[i] = gv[i] * (xv[i] > 0.0f ? 1.0f : 0.0f);
        return out;
      },
      [&]() -> Result<Tensor> {
        if (n == 0) return detail::empty_on(x.shape(), x.device());
        OZ_CHECK(detail::fits_u32(n));
        return detail::launch(x, kReluMaskMul, {&g, &x}, x.shape(), {}, 0, grid_1d(n));
      });
}

}  // namespace ozmir::ops
