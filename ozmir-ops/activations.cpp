// Activations: relu, sigmoid, tanh and softmax: host loops, and the GPU
// kernels that exist (seam.h says which; the others read a GPU input back
// and upload the result to the same device).
#include <cmath>
#include <limits>

#include "ozmir-ops/detail.h"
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

// NaN and -0.0 give +0.0.
void relu_loop(const float* __restrict in, float* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = in[i] > 0.0f ? in[i] : 0.0f;
}

void sigmoid_loop(const float* __restrict in, float* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = 1.0f / (::expf(-in[i]) + 1.0f);
}

void tanh_loop(const float* __restrict in, float* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = ::tanhf(in[i]);
}

// rows x len, one row at a time: the NaN-ignoring maximum m (from -inf), the
// sum s of exp(x - m) from -0.0 left to right, then exp(x - m) / s again.
void softmax_rows(const float* __restrict in, float* __restrict out, std::size_t rows, std::size_t len) {
  for (std::size_t r = 0; r < rows; ++r) {
    const float* x = in + r * len;
    float* y = out + r * len;
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < len; ++j) m = x[j] > m ? x[j] : m;
    float s = -0.0f;
    for (std::size_t j = 0; j < len; ++j) s += ::expf(x[j] - m);
    for (std::size_t j = 0; j < len; ++j) y[j] = ::expf(x[j] - m) / s;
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
  return route<GpuOp::Sigmoid>(x.device().is_gpu(), [&] { return host_map(x, sigmoid_loop); });
}

Result<Tensor> tanh(const Tensor& x) {
  return route<GpuOp::Tanh>(x.device().is_gpu(), [&] { return host_map(x, tanh_loop); });
}

// Only the last dim; a last dim of size 0 gives an empty result of x's shape.
Result<Tensor> softmax(const Tensor& x, std::int64_t dim) {
  const auto n = static_cast<std::int64_t>(x.ndim());
  const std::int64_t axis = dim < 0 ? dim + n : dim;
  if (axis < 0 || axis >= n) return fail(TensorError::invalid_axis(axis, x.ndim()));
  if (axis != n - 1) return fail(TensorError::unsupported("softmax currently only supports last dimension"));
  const std::size_t len = x.shape()[x.ndim() - 1];
  return route<GpuOp::Softmax>(x.device().is_gpu(), [&] {
    return host_map(x, [len](const float* in, float* out, std::size_t count) {
      softmax_rows(in, out, count / len, len);
    });
  });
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
