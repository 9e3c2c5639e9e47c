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
// GPU: kernels "matmul_f32_a<read>_b<read>_<block>" from the product
// generator in gpu_product.h: each invocation keeps a block of one result
// matrix (16 x 16, 8 x 8 or 4 x 4 outputs, whichever spreads the work best)
// in registers, and every output sums k = 0 ... K-1 in order from +0.0, one
// product added at a time. How each operand is read depends on its layout:
// four values of k (or four rows / columns) per vec4 load along its
// contiguous dim when that dim is a multiple of 4, one value at a time
// through strides otherwise; so plain, transposed-operand (matmul_nt,
// matmul_tn) and batched products all run on the one generated kernel. A
// dispatch covers at most kSumChunk values of k (see detail.h); a longer K
// takes one dispatch per chunk, each starting from the totals the previous
// one stored. Blocks are numbered linearly over the grid and split into
// (block column, block row, matrix); the batch offsets of a and b come from
// up to four (merged) broadcast dims in the kernel's parameters.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "ozmir-ops/detail.h"
#include "ozmir-ops/gpu_product.h"
#include "ozmir-ops/kernels/gemm.h"
#include "ozmir-ops/ops.h"
#include "ozmir-ops/seam.h"

namespace ozmir::ops {
namespace {

// ---------------------------------------------------------------- WGSL

// How a kernel reads one operand. A: kVecK reads a plain operand (rows of K
// values, K % 4 == 0) four terms of k per vec4; kVecMN reads one stored
// transposed (K x M, M % 4 == 0) four rows per vec4; kScalar reads one value
// at a time through the strides in the parameters, any layout. B likewise:
// kVecMN plain (K x N, N % 4 == 0) four columns per vec4, kVecK transposed
// (N x K, K % 4 == 0) four terms per vec4, kScalar any layout.
enum class Read { kVecK, kVecMN, kScalar };

// Parameters: M, N, K, the block grid (blocks_x / blocks_y blocks of one
// result matrix, batch matrices), batch_rank <= 4 merged batch dims; the
// range k_begin ... k_end - 1 this dispatch adds; the element strides of the
// scalar reads: a(row, k) at a_row * row + a_k * k of its matrix, b(k, col)
// at b_k * k + b_col * col; the sizes of the batch dims and the per-dim step
// (in matrices) of a and b, 0 where an operand is repeated. Past k = 0 each
// output starts from its total in `prev` (the previous dispatch's output);
// the first dispatch binds some other buffer there and never reads it.
std::string matmul_wgsl(Read ra, Read rb, detail::Block block) {
  using detail::wgsl_fmt;
  const unsigned R = block.rows, C = block.cols, CV = C / 4;
  detail::ProductParts p;
  p.block = block;
  p.dims = {"M",     "N",   "K",     "blocks_x",          "blocks_y",     "batch",       "batch_rank", "k_begin",
            "k_end", "a_row", "a_k", "b_k", "b_col", "batch_shape: vec4", "a_step: vec4", "b_step: vec4"};
  p.decls = ra == Read::kScalar ? "@group(0) @binding(0) var<storage, read> a: array<f32>;\n"
                                 : "@group(0) @binding(0) var<storage, read> a: array<vec4<f32>>;\n";
  p.decls += rb == Read::kScalar ? "@group(0) @binding(1) var<storage, read> b: array<f32>;\n"
                                 : "@group(0) @binding(1) var<storage, read> b: array<vec4<f32>>;\n";
  p.decls += "@group(0) @binding(2) var<storage, read> prev: array<f32>;\n"
             "@group(0) @binding(3) var<storage, read> params: array<u32>;\n"
             "@group(0) @binding(4) var<storage, read_write> out: array<f32>;\n";
  // Matrix z of the result reads matrix a_mat of a and b_mat of b.
  p.setup = R"(  var a_mat = 0u;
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
  let a_base = a_mat * dims.M * dims.K;
  let b_base = b_mat * dims.K * dims.N;
  let out_base = z * dims.M * dims.N;
)";
  // A: rows row0 + i (clamped to the last row). Only when neither operand
  // reads along k four terms at a time (which needs K % 4 == 0) can the last
  // quad have terms past k_end, read as 0.0.
  const bool whole = ra == Read::kVecK || rb == Read::kVecK;
  auto guard = [&](const std::string& value, const std::string& zero, unsigned kk) {
    return whole ? value : "select(" + zero + ", " + value + ", kv" + std::to_string(kk) + ")";
  };
  switch (ra) {
    case Read::kVecK:  // vec4 index of the start of each row
      for (unsigned i = 0; i < R; ++i)
        p.setup += wgsl_fmt("  let ar{} = (a_base + min(row0 + {}u, dims.M - 1u) * dims.K) / 4u;\n", i, i);
      for (unsigned i = 0; i < R; ++i) {
        p.body += wgsl_fmt("    let av{} = a[ar{} + q];\n", i, i);
        for (unsigned kk = 0; kk < 4; ++kk) p.body += wgsl_fmt("    let qa{}_{} = av{}[{}];\n", i, kk, i, kk);
      }
      break;
    case Read::kVecMN:  // four rows a vec4; groups past the last are clamped whole
      for (unsigned iv = 0; iv < R / 4; ++iv)
        p.setup += wgsl_fmt("  let ac{} = min(row0 + {}u, dims.M - 4u) / 4u;\n", iv, 4 * iv);
      for (unsigned kk = 0; kk < 4; ++kk) {
        p.body += wgsl_fmt("    let ak{} = ", kk) +
                  guard(wgsl_fmt("(a_base + (q * 4u + {}u) * dims.M) / 4u", kk), "0u", kk) + ";\n";
        for (unsigned iv = 0; iv < R / 4; ++iv)
          p.body += wgsl_fmt("    let at{}_{} = ", kk, iv) +
                    guard(wgsl_fmt("a[ak{} + ac{}]", kk, iv), "vec4<f32>(0.0)", kk) + ";\n";
        for (unsigned i = 0; i < R; ++i)
          p.body += wgsl_fmt("    let qa{}_{} = at{}_{}[{}];\n", i, kk, kk, i / 4, i % 4);
      }
      break;
    case Read::kScalar:
      for (unsigned i = 0; i < R; ++i)
        p.setup += wgsl_fmt("  let ar{} = a_base + min(row0 + {}u, dims.M - 1u) * dims.a_row;\n", i, i);
      for (unsigned kk = 0; kk < 4; ++kk) {
        p.body += wgsl_fmt("    let ka{} = ", kk) + guard(wgsl_fmt("(q * 4u + {}u) * dims.a_k", kk), "0u", kk) + ";\n";
        for (unsigned i = 0; i < R; ++i)
          p.body += wgsl_fmt("    let qa{}_{} = ", i, kk) + guard(wgsl_fmt("a[ar{} + ka{}]", i, kk), "0.0", kk) + ";\n";
      }
      break;
  }
  // B: columns col0 + j (clamped to the last column).
  switch (rb) {
    case Read::kVecMN:  // four columns a vec4; groups past the last are clamped whole
      for (unsigned jv = 0; jv < CV; ++jv)
        p.setup += wgsl_fmt("  let bc{} = min(col0 + {}u, dims.N - 4u) / 4u;\n", jv, 4 * jv);
      for (unsigned kk = 0; kk < 4; ++kk) {
        p.body += wgsl_fmt("    let bk{} = ", kk) +
                  guard(wgsl_fmt("(b_base + (q * 4u + {}u) * dims.N) / 4u", kk), "0u", kk) + ";\n";
        for (unsigned jv = 0; jv < CV; ++jv)
          p.body += wgsl_fmt("    let qb{}_{} = ", kk, jv) +
                    guard(wgsl_fmt("b[bk{} + bc{}]", kk, jv), "vec4<f32>(0.0)", kk) + ";\n";
      }
      break;
    case Read::kVecK:  // vec4 index of the start of each column's K values
      for (unsigned j = 0; j < C; ++j)
        p.setup += wgsl_fmt("  let bc{} = (b_base + min(col0 + {}u, dims.N - 1u) * dims.K) / 4u;\n", j, j);
      for (unsigned j = 0; j < C; ++j) p.body += wgsl_fmt("    let bv{} = b[bc{} + q];\n", j, j);
      for (unsigned kk = 0; kk < 4; ++kk)
        for (unsigned jv = 0; jv < CV; ++jv)
          p.body += wgsl_fmt("    let qb{}_{} = vec4<f32>(bv{}[{}], bv{}[{}], bv{}[{}], bv{}[{}]);\n", kk, jv,
                             4 * jv, kk, 4 * jv + 1, kk, 4 * jv + 2, kk, 4 * jv + 3, kk);
      break;
    case Read::kScalar:
      for (unsigned j = 0; j < C; ++j)
        p.setup += wgsl_fmt("  let bc{} = b_base + min(col0 + {}u, dims.N - 1u) * dims.b_col;\n", j, j);
      for (unsigned kk = 0; kk < 4; ++kk) {
        p.body += wgsl_fmt("    let kb{} = ", kk) + guard(wgsl_fmt("(q * 4u + {}u) * dims.b_k", kk), "0u", kk) + ";\n";
        for (unsigned jv = 0; jv < CV; ++jv)
          p.body += wgsl_fmt("    let qb{}_{} = ", kk, jv) +
                    guard(wgsl_fmt("vec4<f32>(b[bc{} + kb{}], b[bc{} + kb{}], b[bc{} + kb{}], b[bc{} + kb{}])",
                                   4 * jv, kk, 4 * jv + 1, kk, 4 * jv + 2, kk, 4 * jv + 3, kk),
                          "vec4<f32>(0.0)", kk) +
                    ";\n";
      }
      break;
  }
  p.rows = "dims.M";
  p.out_valid = "row < dims.M && col < dims.N";
  p.out_index = "out_base + row * dims.N + col";
  return detail::product_wgsl(p);
}

// The kernel for one pair of operand reads and one block (index in
// detail::kBlocks), all built on first use; the views point into storage
// that lives for the program.
const Kernel& matmul_kernel(Read ra, Read rb, std::size_t block) {
  constexpr std::size_t kKinds = 9 * detail::kBlockKinds;
  struct Built {
    std::string name, wgsl;
  };
  static const std::array<Built, kKinds> built = [] {
    constexpr const char* tags[] = {"k4", "mn4", "s"};
    std::array<Built, kKinds> all;
    for (std::size_t blk = 0; blk < detail::kBlockKinds; ++blk)
      for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 3; ++y) {
          const detail::Block bl = detail::kBlocks[blk];
          Built& b = all[blk * 9 + x * 3 + y];
          b.name = std::string("matmul_f32_a") + tags[x] + "_b" + tags[y] + "_" + std::to_string(bl.rows) + "x" +
                   std::to_string(bl.cols);
          b.wgsl = matmul_wgsl(static_cast<Read>(x), static_cast<Read>(y), bl);
        }
    return all;
  }();
  static const std::array<Kernel, kKinds> kernels = [] {
    std::array<Kernel, kKinds> k;
    for (std::size_t i = 0; i < kKinds; ++i) k[i] = Kernel{built[i].name, built[i].wgsl, "matmul"};
    return k;
  }();
  return kernels[block * 9 + static_cast<std::size_t>(ra) * 3 + static_cast<std::size_t>(rb)];
}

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
  // More broadcast dims than the parameters carry (rare): compute on the host.
  if (plan.dims.size() > 4) {
    OZ_TRY(Tensor host, matmul_host(a, b, out_shape, plan, M, N, K));
    return detail::to_device(std::move(host), dev);
  }
  constexpr std::uint64_t kU32 = 0xffffffffu;
  const std::size_t block = detail::pick_block(M, N, plan.count);
  const detail::Block bl = detail::kBlocks[block];
  const std::uint64_t bx = (N + bl.cols - 1) / bl.cols, by = (M + bl.rows - 1) / bl.rows;
  const std::uint64_t blocks = bx * by * plan.count;
  if (a.numel() > kU32 || b.numel() > kU32 || out_shape.numel() > kU32 || blocks > kU32 / 2)
    return fail(TensorError::unsupported("tensor too large for a GPU kernel"));
  OZ_TRY(Dispatch dispatch, detail::grid_linear((blocks + detail::kGroupSize - 1) / detail::kGroupSize));

  // Each operand read four values a load where its contiguous dim allows.
  const bool at = (layout & 1) != 0, bt = (layout & 2) != 0;
  const Read ra = at ? (M % 4 == 0 ? Read::kVecMN : Read::kScalar) : (K % 4 == 0 ? Read::kVecK : Read::kScalar);
  const Read rb = bt ? (K % 4 == 0 ? Read::kVecK : Read::kScalar) : (N % 4 == 0 ? Read::kVecMN : Read::kScalar);
  const Kernel& kernel = matmul_kernel(ra, rb, block);

  std::uint32_t words[25] = {};
  words[0] = static_cast<std::uint32_t>(M);
  words[1] = static_cast<std::uint32_t>(N);
  words[2] = static_cast<std::uint32_t>(K);
  words[3] = static_cast<std::uint32_t>(bx);
  words[4] = static_cast<std::uint32_t>(by);
  words[5] = static_cast<std::uint32_t>(plan.count);
  words[6] = static_cast<std::uint32_t>(plan.dims.size());
  words[9] = static_cast<std::uint32_t>(at ? 1 : K);   // a_row
  words[10] = static_cast<std::uint32_t>(at ? M : 1);  // a_k
  words[11] = static_cast<std::uint32_t>(bt ? 1 : N);  // b_k
  words[12] = static_cast<std::uint32_t>(bt ? K : 1);  // b_col
  for (std::size_t d = 0; d < 4; ++d) {
    const bool used = d < plan.dims.size();
    words[13 + d] = used ? static_cast<std::uint32_t>(plan.dims[d]) : 1;
    words[17 + d] = used ? static_cast<std::uint32_t>(plan.a_step[d]) : 0;
    words[21 + d] = used ? static_cast<std::uint32_t>(plan.b_step[d]) : 0;
  }
  // One dispatch per chunk of k, each continuing the totals of the one before.
  // The first reads no totals; a stands in for them.
  Tensor prev = a;
  for (std::uint64_t k0 = 0; k0 < K; k0 += detail::kSumChunk) {
    words[7] = static_cast<std::uint32_t>(k0);
    words[8] = static_cast<std::uint32_t>(K - k0 < detail::kSumChunk ? K : k0 + detail::kSumChunk);
    OZ_TRY(Tensor params, detail::params_tensor(words, bl.rows, dev));
    OZ_TRY(prev, detail::launch(a, kernel, {&a, &b, &prev, &params}, out_shape, {}, 0, dispatch));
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
  OZ_CHECK(checked_numel(out_shape));
  const BatchPlan plan = plan_batch(*batch, as, bs);

  return route<GpuOp::MatMul>(
      a.device().is_gpu(),
      [&] {
        return matmul_host(a, b, out_shape, plan, static_cast<std::size_t>(M), static_cast<std::size_t>(N),
                           static_cast<std::size_t>(K));
      },
      [&] { return matmul_gpu(a, b, out_shape, plan, M, N, K); });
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
    OZ_CHECK(checked_numel(out_shape));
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
    OZ_CHECK(checked_numel(out_shape));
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
