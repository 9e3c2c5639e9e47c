// Elementwise arithmetic and maths: add mul sub div broadcast_add, and the
// unary neg recip exp log sqrt abs.
//
// Host loops write straight into fresh storage. Equal shapes are one flat
// loop; broadcasting walks the output with precomputed input strides (size-1
// output dims dropped, contiguous dims merged) so the innermost run is a flat
// loop too. sub and div on the host fuse their two steps into one pass that
// gives the same bits as add(a, neg(b)) and mul(a, recip(b)); on a GPU they
// run two kernels.
//
// GPU kernels: workgroup size 256, split grid (grid_1d), every invocation
// guarded. add/mul of equal shapes read a[idx] and b[idx]; different shapes
// use a broadcasting variant that gets the output dims and both inputs'
// strides in a uniform, so it never reads past either input.
#include <bit>
#include <cmath>

#include "ozmir-ops/detail.h"
#include "ozmir-ops/kernels/vmath.h"
#include "ozmir-ops/ops.h"
#include "ozmir-ops/seam.h"

namespace ozmir::ops {
namespace {

using detail::launch;

// ---------------------------------------------------------------- WGSL

// Every 1-D kernel rebuilds its element index from the split grid.
#define OZ_WGSL_MAIN_1D                                                                          \
  "@compute @workgroup_size(256)\n"                                                              \
  "fn main(@builtin(global_invocation_id) gid: vec3<u32>,\n"                                     \
  "        @builtin(num_workgroups) nwg: vec3<u32>) {\n"                                         \
  "  let idx = gid.x + gid.y * (nwg.x * 256u);\n"

#define OZ_WGSL_BINARY(EXPR)                                        \
  "@group(0) @binding(0) var<storage, read> a: array<f32>;\n"       \
  "@group(0) @binding(1) var<storage, read> b: array<f32>;\n"       \
  "@group(0) @binding(2) var<storage, read_write> out: array<f32>;\n" \
  "\n" OZ_WGSL_MAIN_1D                                              \
  "  if (idx < arrayLength(&out)) {\n"                              \
  "    out[idx] = " EXPR ";\n"                                      \
  "  }\n"                                                           \
  "}\n"

// Broadcasting variant. The output is walked as up to 8 (collapsed) dims;
// a stride of 0 repeats an input along that dim.
#define OZ_WGSL_BINARY_BROADCAST(OP)                                 \
  "struct Params {\n"                                                \
  "  n: u32,\n"                                                      \
  "  rank: u32,\n"                                                   \
  "  pad0: u32,\n"                                                   \
  "  pad1: u32,\n"                                                   \
  "  dims: array<vec4<u32>, 2>,\n"                                   \
  "  a_strides: array<vec4<u32>, 2>,\n"                              \
  "  b_strides: array<vec4<u32>, 2>,\n"                              \
  "}\n"                                                              \
  "\n"                                                               \
  "@group(0) @binding(0) var<storage, read> a: array<f32>;\n"        \
  "@group(0) @binding(1) var<storage, read> b: array<f32>;\n"        \
  "@group(0) @binding(2) var<storage, read_write> out: array<f32>;\n" \
  "@group(0) @binding(3) var<uniform> p: Params;\n"                  \
  "\n" OZ_WGSL_MAIN_1D                                               \
  "  if (idx >= p.n) {\n"                                            \
  "    return;\n"                                                    \
  "  }\n"                                                            \
  "  var rem = idx;\n"                                               \
  "  var ia = 0u;\n"                                                 \
  "  var ib = 0u;\n"                                                 \
  "  var k = p.rank;\n"                                              \
  "  loop {\n"                                                       \
  "    if (k == 0u) {\n"                                             \
  "      break;\n"                                                   \
  "    }\n"                                                          \
  "    k = k - 1u;\n"                                                \
  "    let d = p.dims[k / 4u][k % 4u];\n"                            \
  "    let c = rem % d;\n"                                           \
  "    rem = rem / d;\n"                                             \
  "    ia = ia + c * p.a_strides[k / 4u][k % 4u];\n"                 \
  "    ib = ib + c * p.b_strides[k / 4u][k % 4u];\n"                 \
  "  }\n"                                                            \
  "  out[idx] = a[ia] " OP " b[ib];\n"                               \
  "}\n"

#define OZ_WGSL_UNARY(EXPR)                                             \
  "@group(0) @binding(0) var<storage, read> input: array<f32>;\n"       \
  "@group(0) @binding(1) var<storage, read_write> out: array<f32>;\n"   \
  "\n" OZ_WGSL_MAIN_1D                                                  \
  "  if (idx < arrayLength(&out)) {\n"                                  \
  "    out[idx] = " EXPR ";\n"                                          \
  "  }\n"                                                               \
  "}\n"

constexpr char kAddWgsl[] = OZ_WGSL_BINARY("a[idx] + b[idx]");
constexpr char kMulWgsl[] = OZ_WGSL_BINARY("a[idx] * b[idx]");
constexpr char kAddBroadcastWgsl[] = OZ_WGSL_BINARY_BROADCAST("+");
constexpr char kMulBroadcastWgsl[] = OZ_WGSL_BINARY_BROADCAST("*");

// (a: rows x cols, b: cols) -> a + b on every row.
constexpr char kBroadcastAddWgsl[] =
    "struct Dims {\n"
    "  rows: u32,\n"
    "  cols: u32,\n"
    "}\n"
    "\n"
    "@group(0) @binding(0) var<storage, read> a: array<f32>;\n"
    "@group(0) @binding(1) var<storage, read> b: array<f32>;\n"
    "@group(0) @binding(2) var<storage, read_write> out: array<f32>;\n"
    "@group(0) @binding(3) var<uniform> dims: Dims;\n"
    "\n" OZ_WGSL_MAIN_1D
    "  let total = dims.rows * dims.cols;\n"
    "  if (idx < total) {\n"
    "    let col = idx % dims.cols;\n"
    "    out[idx] = a[idx] + b[col];\n"
    "  }\n"
    "}\n";

constexpr char kNegWgsl[] = OZ_WGSL_UNARY("-input[idx]");
constexpr char kRecipWgsl[] = OZ_WGSL_UNARY("1.0 / input[idx]");
constexpr char kExpWgsl[] = OZ_WGSL_EXP_LOG OZ_WGSL_UNARY("oz_exp(input[idx])");
constexpr char kLogWgsl[] = OZ_WGSL_EXP_LOG OZ_WGSL_UNARY("oz_log(input[idx])");
constexpr char kSqrtWgsl[] = OZ_WGSL_UNARY("sqrt(input[idx])");
constexpr char kAbsWgsl[] = OZ_WGSL_UNARY("abs(input[idx])");

constexpr Kernel kAdd{"add_f32", kAddWgsl, "add"};
constexpr Kernel kMul{"mul_f32", kMulWgsl, "mul"};
constexpr Kernel kAddBroadcast{"add_broadcast_f32", kAddBroadcastWgsl, "add"};
constexpr Kernel kMulBroadcast{"mul_broadcast_f32", kMulBroadcastWgsl, "mul"};
constexpr Kernel kBroadcastAdd{"broadcast_add_f32", kBroadcastAddWgsl, "broadcast_add"};

// a * sign(b): 1 or -1 by b's sign bit where b is nonzero, 0 for zeros and NaN.
constexpr char kAbsSignMulWgsl[] = OZ_WGSL_BINARY(
    "a[idx] * select(0.0, bitcast<f32>(0x3f800000u | (bitcast<u32>(b[idx]) & 0x80000000u)), "
    "b[idx] > 0.0 || b[idx] < 0.0)");
constexpr Kernel kAbsSignMul{"abs_sign_mul_f32", kAbsSignMulWgsl, "abs_sign_mul"};

// ---------------------------------------------------------------- host formulas

inline float flip_sign(float x) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) ^ 0x80000000u); }
inline float clear_sign(float x) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) & 0x7fffffffu); }

// Binary formulas. SubNeg and DivRecip are sub and div in one pass: the same
// rounded steps as add(a, neg(b)) and mul(a, recip(b)).
struct Add { static float apply(float x, float y) { return x + y; } };
struct Mul { static float apply(float x, float y) { return x * y; } };
struct SubNeg { static float apply(float x, float y) { return x + flip_sign(y); } };
struct DivRecip { static float apply(float x, float y) { return x * (1.0f / y); } };

// Unary formulas with their kernels (the kernel name doubles as the label).
struct Neg {
  static constexpr Kernel kernel{"neg_f32", kNegWgsl, "neg_f32"};
  static float apply(float x) { return flip_sign(x); }
};
struct Recip {
  static constexpr Kernel kernel{"recip_f32", kRecipWgsl, "recip_f32"};
  static float apply(float x) { return 1.0f / x; }
};
// exp and log: the C library's expf and logf, many elements at a time
// (kernels/vmath.h), bit-identical to calling them one by one.
struct Exp {
  static constexpr Kernel kernel{"exp_f32", kExpWgsl, "exp_f32"};
  static void loop(const float* in, float* out, std::size_t n) { kern::vexp(in, out, n); }
};
struct Log {
  static constexpr Kernel kernel{"log_f32", kLogWgsl, "log_f32"};
  static void loop(const float* in, float* out, std::size_t n) { kern::vlog(in, out, n); }
};
struct Sqrt {
  static constexpr Kernel kernel{"sqrt_f32", kSqrtWgsl, "sqrt_f32"};
  static float apply(float x) { return std::sqrt(x); }
};
struct Abs {
  static constexpr Kernel kernel{"abs_f32", kAbsWgsl, "abs_f32"};
  static float apply(float x) { return clear_sign(x); }
};

// ---------------------------------------------------------------- broadcasting plan

// The output walked as a few dims, outermost first, with each input's element
// stride per dim (0 where the input is repeated). Output dims of size 1 are
// dropped and neighbours that both inputs traverse contiguously are merged,
// so (N, 1) + (1, M) is two dims and (2, 3, 4) + (4) is (6, 4).
struct BroadcastPlan {
  std::vector<std::uint64_t> dims, sa, sb;
};

BroadcastPlan plan_broadcast(const Shape& out, const Shape& a, const Shape& b) {
  const std::size_t r = out.ndim(), ra = a.ndim(), rb = b.ndim();
  const std::vector<std::uint64_t> a_strides = a.strides(), b_strides = b.strides();
  BroadcastPlan p;
  for (std::size_t k = 0; k < r; ++k) {
    const std::uint64_t d = out[k];
    if (d == 1) continue;
    const std::uint64_t s_a = (k >= r - ra && a[k - (r - ra)] != 1) ? a_strides[k - (r - ra)] : 0;
    const std::uint64_t s_b = (k >= r - rb && b[k - (r - rb)] != 1) ? b_strides[k - (r - rb)] : 0;
    if (!p.dims.empty() && p.sa.back() == s_a * d && p.sb.back() == s_b * d) {
      p.dims.back() *= d;
      p.sa.back() = s_a;
      p.sb.back() = s_b;
    } else {
      p.dims.push_back(d);
      p.sa.push_back(s_a);
      p.sb.push_back(s_b);
    }
  }
  return p;
}

// out = Op(a, b) over equal element counts.
template <class Op>
void zip(const float* __restrict pa, const float* __restrict pb, float* __restrict po, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) po[i] = Op::apply(pa[i], pb[i]);
}

// out[o] = Op(a[pos_a(o)], b[pos_b(o)]) in row-major order over the output.
template <class Op>
void broadcast_loop(const BroadcastPlan& p, const float* a, const float* b, float* __restrict out) {
  if (p.dims.empty()) {  // every output dim is 1: one element
    out[0] = Op::apply(a[0], b[0]);
    return;
  }
  const std::size_t nd = p.dims.size();
  const std::size_t inner = p.dims[nd - 1], ia = p.sa[nd - 1], ib = p.sb[nd - 1];
  std::uint64_t outer = 1;
  for (std::size_t k = 0; k + 1 < nd; ++k) outer *= p.dims[k];
  std::vector<std::uint64_t> idx(nd, 0);
  std::size_t off_a = 0, off_b = 0;
  for (std::uint64_t o = 0; o < outer; ++o, out += inner) {
    const float* ra = a + off_a;
    const float* rb = b + off_b;
    if (ia == 1 && ib == 1) {
      zip<Op>(ra, rb, out, inner);
    } else if (ia == 1 && ib == 0) {
      const float y = rb[0];
      for (std::size_t i = 0; i < inner; ++i) out[i] = Op::apply(ra[i], y);
    } else if (ia == 0 && ib == 1) {
      const float x = ra[0];
      for (std::size_t i = 0; i < inner; ++i) out[i] = Op::apply(x, rb[i]);
    } else {
      for (std::size_t i = 0; i < inner; ++i) out[i] = Op::apply(ra[i * ia], rb[i * ib]);
    }
    // Advance the odometer over the outer dims.
    for (std::size_t k = nd - 1; k-- > 0;) {
      if (++idx[k] < p.dims[k]) {
        off_a += p.sa[k];
        off_b += p.sb[k];
        break;
      }
      off_a -= p.sa[k] * (p.dims[k] - 1);
      off_b -= p.sb[k] * (p.dims[k] - 1);
      idx[k] = 0;
    }
  }
}

template <class Op>
Result<Tensor> binary_host(const Tensor& a, const Tensor& b, const Shape& out_shape) {
  OZ_TRY(Tensor out, Tensor::uninit(out_shape));
  if (out.numel() == 0) return out;
  OZ_TRY(HostView va, a.host_view());
  // x * x shares one storage: one view (one shared lock) serves both sides.
  HostView vb;
  if (b.storage() != a.storage()) {
    OZ_TRY(vb, b.host_view());
  }
  const float* pa = va.data();
  const float* pb = b.storage() != a.storage() ? vb.data() : pa;
  float* po = out.mutable_host_data();
  if (a.shape() == b.shape())
    zip<Op>(pa, pb, po, out.numel());
  else
    broadcast_loop<Op>(plan_broadcast(out_shape, a.shape(), b.shape()), pa, pb, po);
  return out;
}

// add/mul on a GPU. Different shapes go through the broadcasting kernel, whose
// uniform holds up to 8 collapsed dims; a pattern that needs more is computed
// on the host and uploaded (same values).
template <class Op>
Result<Tensor> binary_gpu(const Tensor& a, const Tensor& b, const Shape& out_shape, const Kernel& plain,
                          const Kernel& broadcasting) {
  const std::uint64_t n = out_shape.numel();
  if (n == 0) return detail::empty_on(out_shape, a.device());
  OZ_CHECK(detail::fits_u32(n));
  if (a.shape() == b.shape()) return launch(a, plain, {&a, &b}, out_shape, {}, 0, grid_1d(n));
  const BroadcastPlan p = plan_broadcast(out_shape, a.shape(), b.shape());
  constexpr std::size_t kMaxRank = 8;
  if (p.dims.size() > kMaxRank) {
    return route<GpuOp::AddMulHighRank>(true, [&]() -> Result<Tensor> {
      OZ_TRY(Tensor host, binary_host<Op>(a, b, out_shape));
      return detail::to_device(std::move(host), a.device());
    });
  }
  // Params: n, rank, 2 pad words, dims[8], a_strides[8], b_strides[8].
  std::uint32_t u[4 + 3 * kMaxRank] = {};
  u[0] = static_cast<std::uint32_t>(n);
  u[1] = static_cast<std::uint32_t>(p.dims.size());
  for (std::size_t k = 0; k < p.dims.size(); ++k) {
    // Strides and dims are below n (or an input's count), which fits u32.
    u[4 + k] = static_cast<std::uint32_t>(p.dims[k]);
    u[4 + kMaxRank + k] = static_cast<std::uint32_t>(p.sa[k]);
    u[4 + 2 * kMaxRank + k] = static_cast<std::uint32_t>(p.sb[k]);
  }
  return launch(a, broadcasting, {&a, &b}, out_shape, detail::uniform_bytes(u), kUniformCopyDstUsage, grid_1d(n));
}

// Device check and output shape shared by the binary ops.
Result<Shape> binary_shape(const Tensor& a, const Tensor& b) {
  OZ_CHECK(detail::same_device(a, b));
  auto s = Shape::broadcast(a.shape(), b.shape());
  if (!s) return fail(TensorError::incompatible(a.shape().text(), b.shape().text()));
  return std::move(*s);
}

// A formula with a loop of its own runs it; the others go element by element.
template <class F>
void map(const float* __restrict in, float* __restrict out, std::size_t n) {
  if constexpr (requires { &F::loop; })
    F::loop(in, out, n);
  else
    for (std::size_t i = 0; i < n; ++i) out[i] = F::apply(in[i]);
}

template <class F>
Result<Tensor> unary(const Tensor& x) {
  const std::uint64_t n = x.numel();
  return route<GpuOp::Unary>(
      x.device().is_gpu(),
      [&]() -> Result<Tensor> {
        OZ_TRY(Tensor out, Tensor::uninit(x.shape()));
        OZ_TRY(HostView v, x.host_view());
        map<F>(v.data(), out.mutable_host_data(), n);
        return out;
      },
      [&]() -> Result<Tensor> {
        if (n == 0) return detail::empty_on(x.shape(), x.device());
        OZ_CHECK(detail::fits_u32(n));
        return launch(x, F::kernel, {&x}, x.shape(), {}, 0, grid_1d(n));
      });
}

}  // namespace

// ---------------------------------------------------------------- binary ops

Result<Tensor> add(const Tensor& a, const Tensor& b) {
  OZ_TRY(Shape out_shape, binary_shape(a, b));
  return route<GpuOp::Add>(
      a.device().is_gpu(), [&] { return binary_host<Add>(a, b, out_shape); },
      [&] { return binary_gpu<Add>(a, b, out_shape, kAdd, kAddBroadcast); });
}

Result<Tensor> mul(const Tensor& a, const Tensor& b) {
  OZ_TRY(Shape out_shape, binary_shape(a, b));
  return route<GpuOp::Mul>(
      a.device().is_gpu(), [&] { return binary_host<Mul>(a, b, out_shape); },
      [&] { return binary_gpu<Mul>(a, b, out_shape, kMul, kMulBroadcast); });
}

Result<Tensor> sub(const Tensor& a, const Tensor& b) {
  if (b.device().is_gpu()) {
    OZ_TRY(Tensor nb, neg(b));
    return add(a, nb);
  }
  OZ_TRY(Shape out_shape, binary_shape(a, b));
  return binary_host<SubNeg>(a, b, out_shape);
}

Result<Tensor> div(const Tensor& a, const Tensor& b) {
  if (b.device().is_gpu()) {
    OZ_TRY(Tensor rb, recip(b));
    return mul(a, rb);
  }
  OZ_TRY(Shape out_shape, binary_shape(a, b));
  return binary_host<DivRecip>(a, b, out_shape);
}

// a: (..., cols), b: (cols) -> a with b added to every row; rows = product of
// all but a's last dim.
Result<Tensor> broadcast_add(const Tensor& a, const Tensor& b) {
  OZ_CHECK(detail::same_device(a, b));
  const Shape& as = a.shape();
  if (as.ndim() < 2 || b.ndim() != 1 || as[as.ndim() - 1] != b.shape()[0])
    return fail(TensorError::incompatible(as.text(), b.shape().text()));
  const std::uint64_t cols = as[as.ndim() - 1];
  std::uint64_t rows = 1;
  for (std::size_t k = 0; k + 1 < as.ndim(); ++k) rows *= as[k];
  const std::uint64_t n = a.numel();

  return route<GpuOp::BroadcastAdd>(
      a.device().is_gpu(),
      [&]() -> Result<Tensor> {
        OZ_TRY(Tensor out, Tensor::uninit(as));
        if (n == 0) return out;
        OZ_TRY(HostView va, a.host_view());
        HostView vb;
        if (b.storage() != a.storage()) {
          OZ_TRY(vb, b.host_view());
        }
        const float* pa = va.data();
        const float* pb = b.storage() != a.storage() ? vb.data() : pa;
        float* po = out.mutable_host_data();
        for (std::uint64_t i = 0; i < rows; ++i) zip<Add>(pa + i * cols, pb, po + i * cols, cols);
        return out;
      },
      [&]() -> Result<Tensor> {
        if (n == 0) return detail::empty_on(as, a.device());
        OZ_CHECK(detail::fits_u32(n));
        const std::uint32_t dims[2] = {static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(cols)};
        return launch(a, kBroadcastAdd, {&a, &b}, as, detail::uniform_bytes(dims), kUniformCopyDstUsage,
                      grid_1d(n));
      });
}

// ---------------------------------------------------------------- unary ops

Result<Tensor> neg(const Tensor& x) { return unary<Neg>(x); }
Result<Tensor> recip(const Tensor& x) { return unary<Recip>(x); }
Result<Tensor> exp(const Tensor& x) { return unary<Exp>(x); }
Result<Tensor> log(const Tensor& x) { return unary<Log>(x); }
Result<Tensor> sqrt(const Tensor& x) { return unary<Sqrt>(x); }
Result<Tensor> abs(const Tensor& x) { return unary<Abs>(x); }

// ---------------------------------------------------------------- backward steps

Result<Tensor> abs_sign_mul(const Tensor& g, const Tensor& x) {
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
        for (std::size_t i = 0; i < n; ++i) {
          const float v = xv[i];
          const float s = std::bit_cast<float>(0x3f800000u | (std::bit_cast<std::uint32_t>(v) & 0x80000000u));
          o[i] = gv[i] * (v > 0.0f || v < 0.0f ? s : 0.0f);
        }
        return out;
      },
      [&]() -> Result<Tensor> {
        if (n == 0) return detail::empty_on(x.shape(), x.device());
        OZ_CHECK(detail::fits_u32(n));
        return launch(g, kAbsSignMul, {&g, &x}, x.shape(), {}, 0, grid_1d(n));
      });
}

}  // namespace ozmir::ops
