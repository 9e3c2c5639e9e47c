// Reductions: sum, mean, max, min over the whole tensor or along one dim.
//
// The whole-tensor sum of a GPU tensor runs a kernel: each workgroup
// tree-sums 256 elements, and the host adds the partials left to right from
// -0.0. Folds along a dim run one invocation per output, in the host's k
// order (fold_axis_gpu); the whole-tensor max and min fold runs of elements,
// then the runs' results.
//
// Host order: a whole-tensor sum adds left to right from -0.0 (one chain).
// A dim reduction folds each output from its start value (+0.0, -inf, +inf)
// over k = 0 .. K-1 in order; the loops run many outputs side by side (SIMD
// lanes for an inner axis, eight interleaved chains for the last axis), each
// still in its own k order.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "ozmir-ops/detail.h"
#include "ozmir-ops/ops.h"
#include "ozmir-ops/seam.h"

namespace ozmir::ops {
namespace {

// input: n floats; out: one partial per workgroup, the pairwise tree sum of
// its 256-element block (missing tail counted as zeros).
constexpr char kSumWgsl[] =
    "@group(0) @binding(0) var<storage, read> input: array<f32>;\n"
    "@group(0) @binding(1) var<storage, read_write> out: array<f32>;\n"
    "\n"
    "var<workgroup> sdata: array<f32, 256>;\n"
    "\n"
    "@compute @workgroup_size(256)\n"
    "fn main(@builtin(global_invocation_id) gid: vec3<u32>,\n"
    "        @builtin(local_invocation_id) lid: vec3<u32>,\n"
    "        @builtin(workgroup_id) wid: vec3<u32>,\n"
    "        @builtin(num_workgroups) nwg: vec3<u32>) {\n"
    "  let idx = gid.x + gid.y * (nwg.x * 256u);\n"
    "  let group = wid.x + wid.y * nwg.x;\n"
    "  if (idx < arrayLength(&input)) {\n"
    "    sdata[lid.x] = input[idx];\n"
    "  } else {\n"
    "    sdata[lid.x] = 0.0;\n"
    "  }\n"
    "  workgroupBarrier();\n"
    "  for (var stride = 128u; stride > 0u; stride = stride / 2u) {\n"
    "    if (lid.x < stride) {\n"
    "      sdata[lid.x] = sdata[lid.x] + sdata[lid.x + stride];\n"
    "    }\n"
    "    workgroupBarrier();\n"
    "  }\n"
    "  if (lid.x == 0u && group < arrayLength(&out)) {\n"
    "    out[group] = sdata[0];\n"
    "  }\n"
    "}\n";

constexpr Kernel kSum{"sum_f32", kSumWgsl, "sum"};

// Fold along an axis: x seen as (outer, K, inner), one invocation per output
// (o, j) = (idx / inner, idx % inner) folding x[o, k, j] for k = k_begin ...
// k_end - 1 in order, from `start` (its bits) at k = 0 and from its own
// value in `prev` (the previous dispatch's output) after that; the first
// dispatch binds x there and never reads it. k stops early where the element
// index would reach n, so the whole-tensor fold can cut x into equal runs
// with a short last one. STEP combines acc with the element v.
#define OZ_WGSL_FOLD_AXIS(STEP)                                          \
  "struct Params {\n"                                                    \
  "  n_out: u32,\n"                                                      \
  "  K: u32,\n"                                                          \
  "  inner: u32,\n"                                                      \
  "  n: u32,\n"                                                          \
  "  k_begin: u32,\n"                                                    \
  "  k_end: u32,\n"                                                      \
  "  start: u32,\n"                                                      \
  "  pad: u32,\n"                                                        \
  "}\n"                                                                  \
  "\n"                                                                   \
  "@group(0) @binding(0) var<storage, read> x: array<f32>;\n"            \
  "@group(0) @binding(1) var<storage, read> prev: array<f32>;\n"         \
  "@group(0) @binding(2) var<storage, read_write> out: array<f32>;\n"    \
  "@group(0) @binding(3) var<uniform> p: Params;\n"                      \
  "\n"                                                                   \
  "@compute @workgroup_size(256)\n"                                      \
  "fn main(@builtin(global_invocation_id) gid: vec3<u32>,\n"             \
  "        @builtin(num_workgroups) nwg: vec3<u32>) {\n"                 \
  "  let idx = gid.x + gid.y * (nwg.x * 256u);\n"                        \
  "  if (idx >= p.n_out) {\n"                                            \
  "    return;\n"                                                        \
  "  }\n"                                                                \
  "  let o = idx / p.inner;\n"                                           \
  "  let j = idx % p.inner;\n"                                           \
  "  let base = o * p.K * p.inner + j;\n"                                \
  "  let kend = min(p.k_end, (p.n - base - 1u) / p.inner + 1u);\n"       \
  "  var acc = bitcast<f32>(p.start);\n"                                 \
  "  if (p.k_begin != 0u) {\n"                                           \
  "    acc = prev[idx];\n"                                               \
  "  }\n"                                                                \
  "  var i = base + p.k_begin * p.inner;\n"                              \
  "  for (var k = p.k_begin; k < kend; k = k + 1u) {\n"                  \
  "    let v = x[i];\n"                                                  \
  "    acc = " STEP ";\n"                                                \
  "    i = i + p.inner;\n"                                               \
  "  }\n"                                                                \
  "  out[idx] = acc;\n"                                                  \
  "}\n"

constexpr char kSumDimWgsl[] = OZ_WGSL_FOLD_AXIS("acc + v");
constexpr char kMaxDimWgsl[] = OZ_WGSL_FOLD_AXIS("select(acc, v, v > acc)");
constexpr char kMinDimWgsl[] = OZ_WGSL_FOLD_AXIS("select(acc, v, v < acc)");

constexpr float kInf = std::numeric_limits<float>::infinity();

// Fold steps. Max and Min ignore NaN elements: a NaN never replaces the
// running value, so an all-NaN fold keeps its start value.
struct SumStep {
  static constexpr Kernel kernel{"sum_dim_f32", kSumDimWgsl, "sum_dim"};
  static constexpr float start = 0.0f;
  static float apply(float acc, float v) { return acc + v; }
};
struct MaxStep {
  static constexpr Kernel kernel{"max_dim_f32", kMaxDimWgsl, "max_dim"};
  static constexpr float start = -kInf;
  static float apply(float acc, float v) { return v > acc ? v : acc; }
  template <class V> static V vapply(V acc, V v) { return v > acc ? v : acc; }
};
struct MinStep {
  static constexpr Kernel kernel{"min_dim_f32", kMinDimWgsl, "min_dim"};
  static constexpr float start = kInf;
  static float apply(float acc, float v) { return v < acc ? v : acc; }
  template <class V> static V vapply(V acc, V v) { return v < acc ? v : acc; }
};

// x: (outer, K, inner) -> out: (outer, inner), out[o, j] folded over k in order.
template <class Step>
void fold_axis(const float* __restrict x, float* __restrict out, std::size_t outer, std::size_t K,
               std::size_t inner) {
  if (inner == 1) {
    // Last axis: eight rows at a time, one independent chain per row.
    constexpr std::size_t R = 8;
    std::size_t o = 0;
    for (; o + R <= outer; o += R) {
      const float* base = x + o * K;
      float acc[R];
      for (std::size_t r = 0; r < R; ++r) acc[r] = Step::start;
      for (std::size_t k = 0; k < K; ++k)
        for (std::size_t r = 0; r < R; ++r) acc[r] = Step::apply(acc[r], base[r * K + k]);
      for (std::size_t r = 0; r < R; ++r) out[o + r] = acc[r];
    }
    for (; o < outer; ++o) {
      const float* row = x + o * K;
      float acc = Step::start;
      for (std::size_t k = 0; k < K; ++k) acc = Step::apply(acc, row[k]);
      out[o] = acc;
    }
    return;
  }
  // Inner axis: outputs of a column block in SIMD lanes; the block of
  // accumulators stays in L1 while k runs.
  constexpr std::size_t B = 1024;
  for (std::size_t o = 0; o < outer; ++o) {
    const float* src = x + o * K * inner;
    float* dst = out + o * inner;
    for (std::size_t j0 = 0; j0 < inner; j0 += B) {
      const std::size_t w = std::min(B, inner - j0);
      float* acc = dst + j0;
      for (std::size_t j = 0; j < w; ++j) acc[j] = Step::start;
      for (std::size_t k = 0; k < K; ++k) {
        const float* row = src + k * inner + j0;
        for (std::size_t j = 0; j < w; ++j) acc[j] = Step::apply(acc[j], row[j]);
      }
    }
  }
}

template <class Step>
float fold_all(const float* x, std::size_t n, float start) {
  float acc = start;
  for (std::size_t i = 0; i < n; ++i) acc = Step::apply(acc, x[i]);
  return acc;
}

// The NaN-ignoring max (or min) of n elements, equal to the sequential fold
// from the start value. The value does not depend on the order, so lanes
// fold strided slices and are then folded in lane order. Only the sign of a
// zero result could differ (the fold keeps the first of equal values), so a
// zero result is replaced by the first zero element.
template <class Step>
float extreme_all(const float* __restrict x, std::size_t n) {
  using v4 = float __attribute__((vector_size(16)));
  constexpr std::size_t L = 16;
  v4 acc[L / 4];
  for (v4& a : acc) a = v4{} + Step::start;
  std::size_t i = 0;
  for (; i + L <= n; i += L) {
    for (std::size_t r = 0; r < L / 4; ++r) {
      v4 v;
      std::memcpy(&v, x + i + 4 * r, sizeof v);
      acc[r] = Step::vapply(acc[r], v);
    }
  }
  float lane[L];
  std::memcpy(lane, acc, sizeof lane);
  float m = fold_all<Step>(lane, L, Step::start);
  m = fold_all<Step>(x + i, n - i, m);
  if (m == 0.0f) {
    for (std::size_t j = 0; j < n; ++j)
      if (x[j] == 0.0f) return x[j];
  }
  return m;
}

// A rank-0 result holding v on `device`.
Result<Tensor> scalar_on(float v, Device device) { return Tensor::from_slice(std::span<const float>(&v, 1), Shape{}, device); }

// Along an already-validated axis; the result goes to x's device.
template <class Step>
Result<Tensor> reduce_axis(const Tensor& x, std::size_t axis) {
  const Shape& s = x.shape();
  std::size_t outer = 1, inner = 1;
  for (std::size_t k = 0; k < axis; ++k) outer *= s[k];
  for (std::size_t k = axis + 1; k < s.ndim(); ++k) inner *= s[k];
  const std::size_t K = s[axis];
  OZ_TRY(Tensor out, Tensor::uninit(s.without(axis)));
  if (out.numel() != 0) {
    if (K == 0) {
      std::fill_n(out.mutable_host_data(), out.numel(), Step::start);
    } else {
      OZ_TRY(HostView v, x.host_view());
      fold_axis<Step>(v.data(), out.mutable_host_data(), outer, K, inner);
    }
  }
  return detail::to_device(std::move(out), x.device());
}

// x (n elements on a GPU) seen as (outer, K, inner) folded over K into a new
// tensor of out_shape on x's device: one dispatch per kSumChunk values of k,
// each continuing from the outputs of the one before. K = 0 gives the start
// value everywhere. With inner = 1 and outer * K >= n the last output folds
// only the elements left (the whole-tensor fold).
template <class Step>
Result<Tensor> fold_axis_gpu(const Tensor& x, std::uint64_t outer, std::uint64_t K, std::uint64_t inner,
                             const Shape& out_shape) {
  const std::uint64_t n_out = outer * inner;
  if (n_out == 0) return detail::empty_on(out_shape, x.device());
  if (K == 0) return Tensor::full(out_shape, Step::start, x.device());
  OZ_CHECK(detail::fits_u32(x.numel()));
  OZ_CHECK(detail::fits_u32(n_out));
  std::uint32_t u[8] = {};
  u[0] = static_cast<std::uint32_t>(n_out);
  u[1] = static_cast<std::uint32_t>(K);
  u[2] = static_cast<std::uint32_t>(inner);
  u[3] = static_cast<std::uint32_t>(x.numel());
  u[6] = std::bit_cast<std::uint32_t>(Step::start);
  Tensor prev = x;
  for (std::uint64_t k0 = 0; k0 < K; k0 += detail::kSumChunk) {
    u[4] = static_cast<std::uint32_t>(k0);
    u[5] = static_cast<std::uint32_t>(K - k0 < detail::kSumChunk ? K : k0 + detail::kSumChunk);
    OZ_TRY(prev, detail::launch(x, Step::kernel, {&x, &prev}, out_shape, detail::uniform_bytes(u),
                                kUniformCopyDstUsage, grid_1d(n_out)));
  }
  return prev;
}

// Along an already-validated axis of a GPU tensor.
template <class Step>
Result<Tensor> reduce_axis_gpu(const Tensor& x, std::size_t axis) {
  const Shape& s = x.shape();
  std::uint64_t outer = 1, inner = 1;
  for (std::size_t k = 0; k < axis; ++k) outer *= s[k];
  for (std::size_t k = axis + 1; k < s.ndim(); ++k) inner *= s[k];
  return fold_axis_gpu<Step>(x, outer, s[axis], inner, s.without(axis));
}

// The whole-tensor max (or min) of a GPU tensor. Each invocation folds one
// run of kRun elements in order, then the runs' results are folded the same
// way until one is left. That is the sequential fold exactly: the fold keeps
// the first element that no later one exceeds, and the first run holding
// that value gives it first among the runs' results (an all-NaN run gives the
// start value, which never replaces anything).
template <class Step>
Result<Tensor> extreme_all_gpu(const Tensor& x) {
  constexpr std::uint64_t kRun = 1024;
  if (x.numel() == 0) return scalar_on(Step::start, x.device());
  Tensor cur = x;
  for (;;) {
    const std::uint64_t runs = (cur.numel() + kRun - 1) / kRun;
    OZ_TRY(cur, fold_axis_gpu<Step>(cur, runs, kRun, 1, runs == 1 ? Shape{} : Shape{runs}));
    if (runs == 1) return cur;
  }
}

// max and min: the whole tensor, or along dim (normalised in the error).
template <class Step>
Result<Tensor> extreme(const Tensor& x, std::optional<std::int64_t> dim) {
  if (dim) {
    const auto r = static_cast<std::int64_t>(x.ndim());
    const std::int64_t axis = *dim < 0 ? *dim + r : *dim;
    if (axis < 0 || axis >= r) return fail(TensorError::invalid_axis(axis, x.ndim()));
    return route<GpuOp::MaxMin>(
        x.device().is_gpu(), [&] { return reduce_axis<Step>(x, static_cast<std::size_t>(axis)); },
        [&] { return reduce_axis_gpu<Step>(x, static_cast<std::size_t>(axis)); });
  }
  return route<GpuOp::MaxMin>(
      x.device().is_gpu(),
      [&]() -> Result<Tensor> {
        float m = Step::start;
        if (x.numel() != 0) {
          OZ_TRY(HostView v, x.host_view());
          m = extreme_all<Step>(v.data(), x.numel());
        }
        return scalar_on(m, x.device());
      },
      [&] { return extreme_all_gpu<Step>(x); });
}

// Whole-tensor sum of a GPU tensor: kernel partials, finished on the host.
Result<Tensor> sum_gpu(const Tensor& x) {
  const std::uint64_t n = x.numel();
  if (n == 0) return scalar_on(-0.0f, x.device());
  OZ_CHECK(detail::fits_u32(n));
  OZ_TRY(GpuContextPtr ctx, x.gpu_context());
  const std::size_t groups = static_cast<std::size_t>((n + 255) / 256);
  const GpuBuffer* in[1] = {&x.gpu_buffer()};
  auto partial = run_kernel(ctx, kSum, in, groups * sizeof(float), {}, 0, grid_1d(n));
  if (!partial) return fail(partial.error());
  std::vector<float> p(groups);
  auto rd = partial->read_floats(p.data());
  if (!rd) return fail(rd.error());
  return scalar_on(fold_all<SumStep>(p.data(), groups, -0.0f), x.device());
}

}  // namespace

Result<Tensor> sum(const Tensor& x, std::optional<std::int64_t> dim) {
  if (dim) {
    const auto r = static_cast<std::int64_t>(x.ndim());
    const std::int64_t axis = *dim < 0 ? *dim + r : *dim;
    if (axis < 0 || axis >= r) return fail(TensorError::invalid_axis(*dim, x.ndim()));
    return route<GpuOp::SumDim>(
        x.device().is_gpu(), [&] { return reduce_axis<SumStep>(x, static_cast<std::size_t>(axis)); },
        [&] { return reduce_axis_gpu<SumStep>(x, static_cast<std::size_t>(axis)); });
  }
  return route<GpuOp::SumAll>(
      x.device().is_gpu(),
      [&]() -> Result<Tensor> {
        float s = -0.0f;
        if (x.numel() != 0) {
          OZ_TRY(HostView v, x.host_view());
          s = fold_all<SumStep>(v.data(), x.numel(), -0.0f);
        }
        return scalar_on(s, x.device());
      },
      [&] { return sum_gpu(x); });
}

// sum times the rounded reciprocal of the count: mul(s, recip(full(c))).
Result<Tensor> mean(const Tensor& x, std::optional<std::int64_t> dim) {
  OZ_TRY(Tensor s, sum(x, dim));
  std::uint64_t count = x.numel();
  if (dim) {
    const auto r = static_cast<std::int64_t>(x.ndim());
    count = x.shape()[static_cast<std::size_t>(*dim < 0 ? *dim + r : *dim)];
  }
  OZ_TRY(Tensor c, Tensor::full(s.shape(), static_cast<float>(count), s.device()));
  OZ_TRY(Tensor rc, recip(c));
  return mul(s, rc);
}

Result<Tensor> max(const Tensor& x, std::optional<std::int64_t> dim) { return extreme<MaxStep>(x, dim); }

// Same values as neg(max(neg(x))) (a mirrored fold from +inf), in one pass.
Result<Tensor> min(const Tensor& x, std::optional<std::int64_t> dim) { return extreme<MinStep>(x, dim); }

}  // namespace ozmir::ops
