// The exact GEMM: one copy of the kernels per instruction set (AVX-512, AVX,
// SSE2), chosen once at run time from what the CPU supports, so the module
// runs on any x86-64 and uses the widest registers it finds. All variants do
// the same arithmetic in the same order; only the number of outputs computed
// side by side differs. See gemm.h for the contract.
#include "ozmir-ops/kernels/gemm.h"

#include <immintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace ozmir::ops::kern {

// Per-thread packing buffers, grown on demand and kept (about 1 MiB for B).
struct Workspace {
  float* a(std::size_t n) { return grow(a_, a_cap_, n); }
  float* b(std::size_t n) { return grow(b_, b_cap_, n); }
  ~Workspace() {
    std::free(a_);
    std::free(b_);
  }

 private:
  static float* grow(float*& p, std::size_t& cap, std::size_t n) {
    if (n > cap) {
      std::free(p);
      p = nullptr;
      cap = 0;
      const std::size_t bytes = (n * sizeof(float) + 63) / 64 * 64;
      p = static_cast<float*>(std::aligned_alloc(64, bytes));
      if (!p) throw std::bad_alloc();
      cap = n;
    }
    return p;
  }
  float* a_ = nullptr;
  float* b_ = nullptr;
  std::size_t a_cap_ = 0, b_cap_ = 0;
};

namespace {
thread_local Workspace tls_workspace;

// Panels of nr columns from a strided matrix. The common row-major case
// (cs == 1) copies runs of nr floats.
void pack_strided_fn(const void* ctx, std::size_t j0, std::size_t nj, std::size_t p0, std::size_t kc, float* dst,
                     std::size_t nr) {
  const Strided& m = *static_cast<const Strided*>(ctx);
  for (std::size_t q = 0; q * nr < nj; ++q) {
    const std::size_t cols = nj - q * nr < nr ? nj - q * nr : nr;
    const std::size_t j = j0 + q * nr;
    float* d = dst + q * kc * nr;
    if (m.rs == 1 && m.cs != 1) {
      // Stored transposed: column j is a contiguous run over p. Blocks of
      // 4 columns by 4 values of p go through a 4 x 4 register transpose.
      std::size_t x0 = 0;
      for (; x0 + 4 <= cols; x0 += 4) {
        const float* s0 = m.base + p0 + (j + x0) * m.cs;
        const float* s1 = s0 + m.cs;
        const float* s2 = s1 + m.cs;
        const float* s3 = s2 + m.cs;
        std::size_t p = 0;
        for (; p + 4 <= kc; p += 4) {
          __m128 r0 = _mm_loadu_ps(s0 + p), r1 = _mm_loadu_ps(s1 + p);
          __m128 r2 = _mm_loadu_ps(s2 + p), r3 = _mm_loadu_ps(s3 + p);
          _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
          _mm_storeu_ps(d + p * nr + x0, r0);
          _mm_storeu_ps(d + (p + 1) * nr + x0, r1);
          _mm_storeu_ps(d + (p + 2) * nr + x0, r2);
          _mm_storeu_ps(d + (p + 3) * nr + x0, r3);
        }
        for (; p < kc; ++p) {
          float* dp = d + p * nr + x0;
          dp[0] = s0[p], dp[1] = s1[p], dp[2] = s2[p], dp[3] = s3[p];
        }
      }
      for (; x0 < cols; ++x0) {
        const float* src = m.base + p0 + (j + x0) * m.cs;
        for (std::size_t p = 0; p < kc; ++p) d[p * nr + x0] = src[p];
      }
      if (cols < nr)
        for (std::size_t p = 0; p < kc; ++p)
          for (std::size_t x = cols; x < nr; ++x) d[p * nr + x] = 0.0f;
      continue;
    }
    for (std::size_t p = 0; p < kc; ++p, d += nr) {
      const float* src = m.base + (p0 + p) * m.rs + j * m.cs;
      if (m.cs == 1) {
        std::memcpy(d, src, cols * sizeof(float));
      } else {
        for (std::size_t x = 0; x < cols; ++x) d[x] = src[x * m.cs];
      }
      for (std::size_t x = cols; x < nr; ++x) d[x] = 0.0f;
    }
  }
}

// The tile shape (nv vectors wide, mr_of(nv) rows tall) that pads the
// M x N result least, counting a partial tile as a full one (ties: wider).
template <class MrOf>
int pick_nv(std::size_t m, std::size_t n, std::size_t lanes, int max_nv, int min_nv, MrOf mr_of) {
  int best = max_nv;
  std::size_t best_cost = ~std::size_t{0};
  for (int nv = max_nv; nv >= min_nv; --nv) {
    const std::size_t w = lanes * static_cast<std::size_t>(nv), h = mr_of(nv);
    const std::size_t cost = (m + h - 1) / h * h * ((n + w - 1) / w * w);
    if (cost < best_cost) {
      best_cost = cost;
      best = nv;
    }
  }
  return best;
}
}  // namespace

BPacker pack_strided(const Strided* b) { return BPacker{&pack_strided_fn, b}; }

}  // namespace ozmir::ops::kern

// ---------------------------------------------------------------- AVX-512
#pragma GCC push_options
#pragma GCC target("avx512f")
namespace ozmir::ops::kern::isa_avx512 {
struct V {
  using T = __m512;
  static constexpr int L = 16;
  static T zero() { return _mm512_setzero_ps(); }
  static T set1(float x) { return _mm512_set1_ps(x); }
  static T load(const float* p) { return _mm512_load_ps(p); }
  static T loadu(const float* p) { return _mm512_loadu_ps(p); }
  static void storeu(float* p, T x) { _mm512_storeu_ps(p, x); }
  static T add(T x, T y) { return _mm512_add_ps(x, y); }
  static T mul(T x, T y) { return _mm512_mul_ps(x, y); }
};
#include "ozmir-ops/kernels/gemm_isa.h"

// 24 accumulators in every shape: 8 x 48, 12 x 32 or 24 x 16.
static void run(std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda, bool pack_a,
                const BSource& b, float* c, std::size_t ldc, bool zero_init, Workspace& ws, bool a_trans) {
  const bool packed = pack_a || b.rows || a_trans;
  const int nv = pick_nv(M, N, 16, 3, packed ? 1 : 2, [](int v) { return std::size_t(24 / v); });
  if (nv == 3) return go<3, 8>(M, N, K, a, lda, packed, b, c, ldc, zero_init, ws, a_trans);
  if (nv == 2) return go<2, 12>(M, N, K, a, lda, packed, b, c, ldc, zero_init, ws, a_trans);
  return go<1, 24>(M, N, K, a, lda, packed, b, c, ldc, zero_init, ws, a_trans);
}
}  // namespace ozmir::ops::kern::isa_avx512
#pragma GCC pop_options

// ---------------------------------------------------------------- AVX
#pragma GCC push_options
#pragma GCC target("avx")
namespace ozmir::ops::kern::isa_avx {
struct V {
  using T = __m256;
  static constexpr int L = 8;
  static T zero() { return _mm256_setzero_ps(); }
  static T set1(float x) { return _mm256_set1_ps(x); }
  static T load(const float* p) { return _mm256_load_ps(p); }
  static T loadu(const float* p) { return _mm256_loadu_ps(p); }
  static void storeu(float* p, T x) { _mm256_storeu_ps(p, x); }
  static T add(T x, T y) { return _mm256_add_ps(x, y); }
  static T mul(T x, T y) { return _mm256_mul_ps(x, y); }
};
#include "ozmir-ops/kernels/gemm_isa.h"

// 16 registers: 6 x 16 keeps 12 accumulators.
static void run(std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda, bool pack_a,
                const BSource& b, float* c, std::size_t ldc, bool zero_init, Workspace& ws, bool a_trans) {
  go<2, 6>(M, N, K, a, lda, pack_a || b.rows, b, c, ldc, zero_init, ws, a_trans);
}
}  // namespace ozmir::ops::kern::isa_avx
#pragma GCC pop_options

// ---------------------------------------------------------------- SSE2 (any x86-64)
namespace ozmir::ops::kern::isa_sse2 {
struct V {
  using T = __m128;
  static constexpr int L = 4;
  static T zero() { return _mm_setzero_ps(); }
  static T set1(float x) { return _mm_set1_ps(x); }
  static T load(const float* p) { return _mm_load_ps(p); }
  static T loadu(const float* p) { return _mm_loadu_ps(p); }
  static void storeu(float* p, T x) { _mm_storeu_ps(p, x); }
  static T add(T x, T y) { return _mm_add_ps(x, y); }
  static T mul(T x, T y) { return _mm_mul_ps(x, y); }
};
#include "ozmir-ops/kernels/gemm_isa.h"

static void run(std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda, bool pack_a,
                const BSource& b, float* c, std::size_t ldc, bool zero_init, Workspace& ws, bool a_trans) {
  go<2, 4>(M, N, K, a, lda, pack_a || b.rows, b, c, ldc, zero_init, ws, a_trans);
}
}  // namespace ozmir::ops::kern::isa_sse2

namespace ozmir::ops::kern {
namespace {
enum class Isa { Sse2, Avx, Avx512 };

Isa detect() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Isa::Avx512;
  if (__builtin_cpu_supports("avx")) return Isa::Avx;
  return Isa::Sse2;
}

Isa isa() {
  static const Isa chosen = detect();
  return chosen;
}
}  // namespace

const char* gemm_isa() {
  switch (isa()) {
    case Isa::Avx512: return "avx512";
    case Isa::Avx: return "avx";
    default: return "sse2";
  }
}

namespace {
void run_isa(Isa which, std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda, bool pack_a,
             const BSource& b, float* c, std::size_t ldc, bool zero_init, bool a_trans = false) {
  if (M == 0 || N == 0) return;
  if (K == 0) {
    if (zero_init)
      for (std::size_t i = 0; i < M; ++i) std::memset(c + i * ldc, 0, N * sizeof(float));
    return;
  }
  Workspace& ws = tls_workspace;
  switch (which) {
    case Isa::Avx512: return isa_avx512::run(M, N, K, a, lda, pack_a, b, c, ldc, zero_init, ws, a_trans);
    case Isa::Avx: return isa_avx::run(M, N, K, a, lda, pack_a, b, c, ldc, zero_init, ws, a_trans);
    default: return isa_sse2::run(M, N, K, a, lda, pack_a, b, c, ldc, zero_init, ws, a_trans);
  }
}
}  // namespace

void gemm(std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda, bool pack_a, const BSource& b,
          float* c, std::size_t ldc, bool zero_init) {
  run_isa(isa(), M, N, K, a, lda, pack_a, b, c, ldc, zero_init);
}

void gemm_at(std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda, BPacker b, float* c,
             std::size_t ldc, bool zero_init) {
  run_isa(isa(), M, N, K, a, lda, true, BSource{b}, c, ldc, zero_init, /*a_trans=*/true);
}

bool gemm_variant(const char* name, std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda,
                  bool pack_a, const BSource& b, float* c, std::size_t ldc, bool zero_init) {
  __builtin_cpu_init();
  Isa which;
  if (std::strcmp(name, "avx512") == 0 && __builtin_cpu_supports("avx512f")) which = Isa::Avx512;
  else if (std::strcmp(name, "avx") == 0 && __builtin_cpu_supports("avx")) which = Isa::Avx;
  else if (std::strcmp(name, "sse2") == 0) which = Isa::Sse2;
  else return false;
  run_isa(which, M, N, K, a, lda, pack_a, b, c, ldc, zero_init);
  return true;
}

bool gemm_at_variant(const char* name, std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda,
                     BPacker b, float* c, std::size_t ldc, bool zero_init) {
  __builtin_cpu_init();
  Isa which;
  if (std::strcmp(name, "avx512") == 0 && __builtin_cpu_supports("avx512f")) which = Isa::Avx512;
  else if (std::strcmp(name, "avx") == 0 && __builtin_cpu_supports("avx")) which = Isa::Avx;
  else if (std::strcmp(name, "sse2") == 0) which = Isa::Sse2;
  else return false;
  run_isa(which, M, N, K, a, lda, true, BSource{b}, c, ldc, zero_init, /*a_trans=*/true);
  return true;
}

void gemm_small(std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda, const float* b,
                std::size_t ldb, float* c, std::size_t ldc, bool zero_init) {
  for (std::size_t i = 0; i < M; ++i) {
    float* crow = c + i * ldc;
    if (zero_init)
      for (std::size_t j = 0; j < N; ++j) crow[j] = 0.0f;
    for (std::size_t p = 0; p < K; ++p) {
      const float aip = a[i * lda + p];
      const float* brow = b + p * ldb;
      for (std::size_t j = 0; j < N; ++j) crow[j] = crow[j] + aip * brow[j];
    }
  }
}

}  // namespace ozmir::ops::kern
