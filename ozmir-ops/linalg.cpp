// matmul: [..., M, K] x [..., K, N] -> [..., M, N], leading dims broadcast
// numpy-style, on the host or on a GPU.
//
// Host: every output element is total = +0.0, then total = total + a[i, p] *
// b[p, j] for p = 0 ... K-1 (a rounded multiply, then a rounded add): the
// naive i-j-p loop, bit for bit, with a the first operand of each product and
// the total the first operand of each add. The work goes to the exact GEMM in
// kernels/gemm.h, which gets its speed from computing many outputs side by
// side, never from reordering a sum; it reads the operands where they lie, so
// transposed operands cost no extra copy.
//
// GPU: kernel "matmul_f32", 16 x 16 invocations per workgroup computing one
// 64 x 64 tile of the result (each invocation a block of 4 x 4 outputs).
// Every output sums k = 0 ... K-1 in order from 0.0, one product added at a
// time. A dispatch covers at most kSumChunk values of k (see detail.h); a
// longer K takes one dispatch per chunk, each starting from the totals the
// previous one stored. A batch of matrices and results wider or taller than one
// dispatch allows are covered by numbering workgroups linearly over the grid
// and splitting that number into (column tile, row tile, matrix); the batch
// offsets of a and b come from up to four (merged) broadcast dims in the
// uniform.
#include <array>
#include <cstring>
#include <string>

#include "ozmir-ops/detail.h"
#include "ozmir-ops/kernels/gemm.h"
#include "ozmir-ops/ops.h"

namespace ozmir::ops {
namespace {

// ---------------------------------------------------------------- WGSL

// Dims: M, N, K, transposed (bit 0: every matrix of a is stored transposed,
// K x M; bit 1: every matrix of b is stored transposed, N x K; 0 for plain
// matmul), then the grid split and the batch:
// groups_x / groups_y = column / row tiles of one result matrix, batch =
// matrices, batch_rank <= 4 merged batch dims with their sizes and the
// per-dim step (in matrices) of a and b, 0 where an operand is repeated;
// then the range k_begin ... k_end - 1 this dispatch adds. Past k = 0 each
// output starts from its total in `prev` (the previous dispatch's output);
// the first dispatch binds some other buffer there and never reads it.
constexpr char kMatmulWgsl[] = R"(struct Dims {
  M: u32,
  N: u32,
  K: u32,
  transposed: u32,
  groups_x: u32,
  groups_y: u32,
  batch: u32,
  batch_rank: u32,
  batch_shape: vec4<u32>,
  a_step: vec4<u32>,
  b_step: vec4<u32>,
  k_begin: u32,
  k_end: u32,
}

@group(0) @binding(0) var<storage, read> a: array<f32>;
@group(0) @binding(1) var<storage, read> b: array<f32>;
@group(0) @binding(2) var<storage, read> prev: array<f32>;
@group(0) @binding(3) var<storage, read_write> out: array<f32>;
@group(0) @binding(4) var<uniform> dims: Dims;

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(workgroup_id) wid: vec3<u32>,
        @builtin(local_invocation_id) lid: vec3<u32>,
        @builtin(num_workgroups) nwg: vec3<u32>) {
  let g = wid.x + nwg.x * (wid.y + nwg.y * wid.z);
  let tile_x = g % dims.groups_x;
  let rest = g / dims.groups_x;
  let tile_y = rest % dims.groups_y;
  let z = rest / dims.groups_y;
  if (z >= dims.batch) {
    return;
  }
  var a_mat = 0u;
  var b_mat = 0u;
  var rem = z;
  var d = dims.batch_rank;
  loop {
    if (d == 0u) {
      break;
    }
    d = d - 1u;
    let i = rem % dims.batch_shape[d];
    rem = rem / dims.batch_shape[d];
    a_mat = a_mat + i * dims.a_step[d];
    b_mat = b_mat + i * dims.b_step[d];
  }
  // This invocation's outputs: rows row0 ... row0 + 3, columns col0 ... col0 + 3
  // (clamped reads past the edge; those outputs are never stored).
  let row0 = tile_y * 64u + lid.y * 4u;
  let col0 = tile_x * 64u + lid.x * 4u;
  if (row0 >= dims.M || col0 >= dims.N) {
    return;
  }
  // Element (row, k) of a at a_row * row + a_k * k of its matrix, element
  // (k, col) of b at b_k * k + b_col * col.
  var a_row = dims.K;
  var a_k = 1u;
  if ((dims.transposed & 1u) != 0u) {
    a_row = 1u;
    a_k = dims.M;
  }
  var b_k = dims.N;
  var b_col = 1u;
  if ((dims.transposed & 2u) != 0u) {
    b_k = 1u;
    b_col = dims.K;
  }
  let rmax = dims.M - 1u;
  let cmax = dims.N - 1u;
  let a0 = a_mat * dims.M * dims.K + min(row0, rmax) * a_row;
  let a1 = a_mat * dims.M * dims.K + min(row0 + 1u, rmax) * a_row;
  let a2 = a_mat * dims.M * dims.K + min(row0 + 2u, rmax) * a_row;
  let a3 = a_mat * dims.M * dims.K + min(row0 + 3u, rmax) * a_row;
  let c1 = (min(col0 + 1u, cmax) - col0) * b_col;
  let c2 = (min(col0 + 2u, cmax) - col0) * b_col;
  let c3 = (min(col0 + 3u, cmax) - col0) * b_col;
  let out_base = z * dims.M * dims.N;
  var acc0 = vec4<f32>(0.0);
  var acc1 = vec4<f32>(0.0);
  var acc2 = vec4<f32>(0.0);
  var acc3 = vec4<f32>(0.0);
  if (dims.k_begin != 0u) {
    let q0 = out_base + col0;
    let q1 = out_base + min(col0 + 1u, cmax);
    let q2 = out_base + min(col0 + 2u, cmax);
    let q3 = out_base + min(col0 + 3u, cmax);
    let r0 = row0 * dims.N;
    let r1 = min(row0 + 1u, rmax) * dims.N;
    let r2 = min(row0 + 2u, rmax) * dims.N;
    let r3 = min(row0 + 3u, rmax) * dims.N;
    acc0 = vec4<f32>(prev[r0 + q0], prev[r0 + q1], prev[r0 + q2], prev[r0 + q3]);
    acc1 = vec4<f32>(prev[r1 + q0], prev[r1 + q1], prev[r1 + q2], prev[r1 + q3]);
    acc2 = vec4<f32>(prev[r2 + q0], prev[r2 + q1], prev[r2 + q2], prev[r2 + q3]);
    acc3 = vec4<f32>(prev[r3 + q0], prev[r3 + q1], prev[r3 + q2], prev[r3 + q3]);
  }
  var bi = b_mat * dims.K * dims.N + col0 * b_col + dims.k_begin * b_k;
  var ak = dims.k_begin * a_k;
  for (var k = dims.k_begin; k < dims.k_end; k = k + 1u) {
    let bv = vec4<f32>(b[bi], b[bi + c1], b[bi + c2], b[bi + c3]);
    acc0 = acc0 + a[a0 + ak] * bv;
    acc1 = acc1 + a[a1 + ak] * bv;
    acc2 = acc2 + a[a2 + ak] * bv;
    acc3 = acc3 + a[a3 + ak] * bv;
    bi = bi + b_k;
    ak = ak + a_k;
  }
  for (var r = 0u; r < 4u; r = r + 1u) {
    let row = row0 + r;
    if (row < dims.M) {
      var acc = acc0;
      if (r == 1u) {
        acc = acc1;
      } else if (r == 2u) {
        acc = acc2;
      } else if (r == 3u) {
        acc = acc3;
      }
      for (var c = 0u; c < 4u; c = c + 1u) {
        let col = col0 + c;
        if (col < dims.N) {
          out[out_base + row * dims.N + col] = acc[c];
        }
      }
    }
  }
}
)";

constexpr Kernel kMatmul{"matmul_f32", kMatmulWgsl, "matmul"};

// ---------------------------------------------------------------- batch plan

// The batch dims of the result, merged where both operands step through them
// contiguously, with each operand's step per dim counted in whole matrices
// (0 where the operand is broadcast). Size-1 dims are dropped.
struct BatchPlan {
  std::vector<std::uint64_t> dims, a_step, b_step;
  std::uint64_t count = 1;

  // Matrix indices of a and b for result matrix z.
  void offsets(std::uint64_t z, std::uint64_t& ia, std::uint64_t& ib) const {
    ia = ib = 0;
    for (std::size_t d = dims.size(); d-- > 0;) {
      const std::uint64_t i = z % dims[d];
      z /= dims[d];
      ia += i * a_step[d];
      ib += i * b_step[d];
    }
  }
};

BatchPlan plan_batch(const Shape& out_batch, const Shape& a, const Shape& b) {
  const std::size_t r = out_batch.ndim(), ra = a.ndim() - 2, rb = b.ndim() - 2;
  // Steps of each operand's own batch dims, innermost first, in matrices.
  std::vector<std::uint64_t> sa(ra), sb(rb);
  for (std::size_t k = ra, s = 1; k-- > 0;) sa[k] = s, s *= a[k];
  for (std::size_t k = rb, s = 1; k-- > 0;) sb[k] = s, s *= b[k];
  BatchPlan p;
  for (std::size_t k = 0; k < r; ++k) {
    const std::uint64_t d = out_batch[k];
    p.count *= d;
    if (d == 1) continue;
    const std::uint64_t s_a = (k >= r - ra && a[k - (r - ra)] != 1) ? sa[k - (r - ra)] : 0;
    const std::uint64_t s_b = (k >= r - rb && b[k - (r - rb)] != 1) ? sb[k - (r - rb)] : 0;
    if (!p.dims.empty() && p.a_step.back() == s_a * d && p.b_step.back() == s_b * d) {
      p.dims.back() *= d;
      p.a_step.back() = s_a;
      p.b_step.back() = s_b;
    } else {
      p.dims.push_back(d);
      p.a_step.push_back(s_a);
      p.b_step.push_back(s_b);
    }
  }
  return p;
}

// ---------------------------------------------------------------- host

void matmul_2d(std::size_t M, std::size_t N, std::size_t K, const float* a, const float* b, float* c) {
  kern::gemm(M, N, K, a, K, /*a_trans=*/false, kern::BSource{{b, N, 1}}, c, N, /*zero_init=*/true);
}

Result<Tensor> matmul_host(const Tensor& a, const Tensor& b, const Shape& out_shape, const BatchPlan& plan,
                           std::size_t M, std::size_t N, std::size_t K) {
  OZ_TRY(HostView av, a.host_view());
  OZ_TRY(HostView bv, b.host_view());
  OZ_TRY(Tensor out, Tensor::uninit(out_shape));
  // Nothing to compute; a batch or row count of up to 2^64 must not be walked.
  if (out_shape.numel() == 0) return out;
  float* c = out.mutable_host_data();
  const std::size_t mk = M * K, kn = K * N, mn = M * N;
  if (av.size() < a.numel() || bv.size() < b.numel())
    return fail(TensorError::invalid_argument("matmul: operand storage is smaller than its shape"));

  // One right-hand matrix for every batch entry and a left operand that runs
  // through its batch in order: the batch is just more rows.
  bool b_fixed = true, a_linear = true;
  for (std::size_t d = 0; d < plan.dims.size(); ++d) {
    b_fixed = b_fixed && plan.b_step[d] == 0;
  }
  if (plan.dims.size() > 1 || (plan.dims.size() == 1 && plan.a_step[0] != 1)) a_linear = false;
  if (b_fixed && a_linear) {
    matmul_2d(static_cast<std::size_t>(plan.count) * M, N, K, av.data(), bv.data(), c);
    return out;
  }
  for (std::uint64_t z = 0; z < plan.count; ++z) {
    std::uint64_t ia, ib;
    plan.offsets(z, ia, ib);
    matmul_2d(M, N, K, av.data() + ia * mk, bv.data() + ib * kn, c + z * mn);
  }
  return out;
}

// ---------------------------------------------------------------- GPU

// layout: bit 0 when a holds its matrices transposed (K x M each), bit 1
// when b does (N x K each); the host fallback only serves plain matmul.
Result<Tensor> matmul_gpu(const Tensor& a, const Tensor& b, const Shape& out_shape, const BatchPlan& plan,
                          std::uint64_t M, std::uint64_t N, std::uint64_t K, std::uint32_t layout = 0) {
  const Device dev = a.device();
  if (out_shape.numel() == 0) return detail::empty_on(out_shape, dev);
  // Nothing to sum: zeros, without binding empty operand buffers.
  if (K == 0) return Tensor::zeros(out_shape, dev);
  // More broadcast dims than the uniform carries (rare): compute on the host.
  if (plan.dims.size() > 4) {
    OZ_TRY(Tensor host, matmul_host(a, b, out_shape, plan, M, N, K));
    return detail::to_device(std::move(host), dev);
  }
  constexpr std::uint64_t kU32 = 0xffffffffu;
  const std::uint64_t gx = (N + 63) / 64, gy = (M + 63) / 64;
  const std::uint64_t groups = gx * gy * plan.count;
  if (a.numel() > kU32 || b.numel() > kU32 || out_shape.numel() > kU32 || groups > kU32 - kMaxWorkgroupsPerDim)
    return fail(TensorError::unsupported("tensor too large for a GPU kernel"));

  // The natural grid (column tiles, row tiles, matrices) when it fits the
  // per-dimension limit; otherwise the same workgroup numbers spread over x,
  // then y, then z. The kernel decodes both the same way.
  Dispatch dispatch;
  constexpr std::uint64_t kMax = kMaxWorkgroupsPerDim;
  if (gx <= kMax && gy <= kMax && plan.count <= kMax) {
    dispatch.workgroups = {static_cast<std::uint32_t>(gx), static_cast<std::uint32_t>(gy),
                           static_cast<std::uint32_t>(plan.count)};
  } else {
    const std::uint64_t x = groups < kMax ? groups : kMax;
    const std::uint64_t yz = (groups + x - 1) / x;
    const std::uint64_t y = yz < kMax ? yz : kMax;
    const std::uint64_t z = (groups + x * y - 1) / (x * y);
    if (z > kMax) return fail(TensorError::unsupported("tensor too large for a GPU kernel"));
    dispatch.workgroups = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(z)};
  }

  std::uint32_t words[22] = {};
  words[0] = static_cast<std::uint32_t>(M);
  words[1] = static_cast<std::uint32_t>(N);
  words[2] = static_cast<std::uint32_t>(K);
  words[3] = layout;
  words[4] = static_cast<std::uint32_t>(gx);
  words[5] = static_cast<std::uint32_t>(gy);
  words[6] = static_cast<std::uint32_t>(plan.count);
  words[7] = static_cast<std::uint32_t>(plan.dims.size());
  for (std::size_t d = 0; d < 4; ++d) {
    const bool used = d < plan.dims.size();
    words[8 + d] = used ? static_cast<std::uint32_t>(plan.dims[d]) : 1;
    words[12 + d] = used ? static_cast<std::uint32_t>(plan.a_step[d]) : 0;
    words[16 + d] = used ? static_cast<std::uint32_t>(plan.b_step[d]) : 0;
  }
  // One dispatch per chunk of k, each continuing the totals of the one before.
  // The first reads no totals; a stands in for them.
  Tensor prev = a;
  for (std::uint64_t k0 = 0; k0 < K; k0 += detail::kSumChunk) {
    words[20] = static_cast<std::uint32_t>(k0);
    words[21] = static_cast<std::uint32_t>(K - k0 < detail::kSumChunk ? K : k0 + detail::kSumChunk);
    OZ_TRY(prev, detail::launch(a, kMatmul, {&a, &b, &prev}, out_shape, detail::uniform_bytes(words), kUniformUsage,
                                dispatch));
  }
  return prev;
}

}  // namespace

Result<Tensor> matmul(const Tensor& a, const Tensor& b) {
  if (!(a.device() == b.device())) return fail(TensorError::device_mismatch());
  if (a.ndim() < 2 || b.ndim() < 2) return fail(TensorError::invalid_argument("matmul requires at least 2D tensors"));
  const Shape& as = a.shape();
  const Shape& bs = b.shape();
  const std::uint64_t M = as[as.ndim() - 2], K = as[as.ndim() - 1];
  const std::uint64_t K2 = bs[bs.ndim() - 2], N = bs[bs.ndim() - 1];
  if (K != K2)
    return fail(TensorError::incompatible(
        "matmul: inner dimensions must match, got " + std::to_string(K) + " and " + std::to_string(K2), ""));

  const Shape a_batch(as.dims().first(as.ndim() - 2));
  const Shape b_batch(bs.dims().first(bs.ndim() - 2));
  std::optional<Shape> batch = Shape::broadcast(a_batch, b_batch);
  if (!batch)
    return fail(TensorError::incompatible(as.text(), bs.text()));
  Shape out_shape = *batch;
  out_shape.push_back(M);
  out_shape.push_back(N);
  OZ_TRY(std::size_t total, checked_numel(out_shape));
  (void)total;
  const BatchPlan plan = plan_batch(*batch, as, bs);

  if (a.device().is_gpu()) return matmul_gpu(a, b, out_shape, plan, M, N, K);
  return matmul_host(a, b, out_shape, plan, static_cast<std::size_t>(M), static_cast<std::size_t>(N),
                     static_cast<std::size_t>(K));
}

// ---------------------------------------------------------------- transposed operands

namespace {

// Both operands' host views; one view when they share storage (a second
// shared lock by the same thread is not allowed).
struct PairView {
  HostView a, b;
  const float* pa = nullptr;
  const float* pb = nullptr;
};

Result<PairView> view_pair(const Tensor& a, const Tensor& b) {
  PairView v;
  OZ_TRY(v.a, a.host_view());
  v.pa = v.a.data();
  if (b.storage() == a.storage()) {
    v.pb = v.pa;
  } else {
    OZ_TRY(v.b, b.host_view());
    v.pb = v.b.data();
  }
  if (v.a.size() < a.numel() || (b.storage() != a.storage() && v.b.size() < b.numel()))
    return fail(TensorError::invalid_argument("matmul: operand storage is smaller than its shape"));
  return v;
}

}  // namespace

// a (..., M, K) . b (N, K)^T -> (..., M, N). Each output is the naive sum over
// p = 0 ... K-1 from +0.0 of a[i, p] * b[j, p], which is what matmul gives
// with the transposed copy of b.
Result<Tensor> matmul_nt(const Tensor& a, const Tensor& b) {
  const bool shapes_ok = a.ndim() >= 2 && b.ndim() == 2 && a.shape()[a.ndim() - 1] == b.shape()[1];
  if (shapes_ok && a.device().is_gpu() && a.device() == b.device()) {
    // The kernel reads b's rows as columns (layout bit 1).
    Shape out_shape(a.shape().dims().first(a.ndim() - 1));
    out_shape.push_back(b.shape()[0]);
    OZ_TRY(std::size_t total, checked_numel(out_shape));
    (void)total;
    const Shape batch(a.shape().dims().first(a.ndim() - 2));
    return matmul_gpu(a, b, out_shape, plan_batch(batch, a.shape(), b.shape()), a.shape()[a.ndim() - 2],
                      b.shape()[0], b.shape()[1], /*layout=*/2);
  }
  const bool fast = shapes_ok && a.device().is_cpu() && b.device().is_cpu();
  if (!fast) {
    OZ_TRY(Tensor bt, b.transpose());
    return matmul(a, bt);
  }
  const std::size_t K = a.shape()[a.ndim() - 1], N = b.shape()[0];
  Shape out_shape(a.shape().dims().first(a.ndim() - 1));
  out_shape.push_back(N);
  OZ_TRY(std::size_t total, checked_numel(out_shape));
  const std::size_t M = N ? total / N : 0;
  OZ_TRY(PairView v, view_pair(a, b));
  OZ_TRY(Tensor out, Tensor::uninit(out_shape));
  if (total == 0) return out;  // no rows to walk, however many there are
  // b's rows are B's columns.
  kern::gemm(M, N, K, v.pa, K, /*a_trans=*/false, kern::BSource{{v.pb, 1, K}}, out.mutable_host_data(), N,
             /*zero_init=*/true);
  return out;
}

// a (K, M)^T . b (K, N) -> (M, N), each output summed over p = 0 ... K-1 from
// +0.0 as matmul does with the transposed copy of a.
Result<Tensor> matmul_tn(const Tensor& a, const Tensor& b) {
  const bool shapes_ok = a.ndim() == 2 && b.ndim() == 2 && a.shape()[0] == b.shape()[0];
  if (shapes_ok && a.device().is_gpu() && a.device() == b.device()) {
    // The kernel reads a's columns as rows (layout bit 0).
    const Shape out_shape{a.shape()[1], b.shape()[1]};
    OZ_TRY(std::size_t total, checked_numel(out_shape));
    (void)total;
    return matmul_gpu(a, b, out_shape, plan_batch(Shape{}, a.shape(), b.shape()), a.shape()[1], b.shape()[1],
                      a.shape()[0], /*layout=*/1);
  }
  const bool fast = shapes_ok && a.device().is_cpu() && b.device().is_cpu();
  if (!fast) {
    OZ_TRY(Tensor at, a.transpose());
    return matmul(at, b);
  }
  const std::size_t K = a.shape()[0], M = a.shape()[1], N = b.shape()[1];
  const Shape out_shape{M, N};
  OZ_TRY(std::size_t total, checked_numel(out_shape));
  OZ_TRY(PairView v, view_pair(a, b));
  OZ_TRY(Tensor out, Tensor::uninit(out_shape));
  if (total == 0) return out;  // M rows of nothing: 2^40 of them must not be walked
  // a's rows are A's columns.
  kern::gemm(M, N, K, v.pa, M, /*a_trans=*/true, kern::BSource{{v.pb, N, 1}}, out.mutable_host_data(), N,
             /*zero_init=*/true);
  return out;
}

}  // namespace ozmir::ops
