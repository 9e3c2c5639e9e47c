// The exact GEMM: one copy of the kernels per instruction set (AVX-512, AVX,
// SSE2), chosen once at run time from what the CPU supports, so the module
// runs on any x86-64 and uses the widest registers it finds. All variants do
// the same arithmetic in the same order; only the number of outputs computed
// side by side differs. See gemm.h for the contract.
//
// The multiply and the add are written as inline assembly. The compiler
// treats a floating-point product or sum as commutative and may emit either
// operand first (it likes to fold a broadcast load into the second operand),
// but when both operands are NaN the hardware returns the first one: pinning
// the instruction's operand order is what makes the NaN that comes out the
// one the written loop `t = t + a * b` names first.
#include "ozmir-ops/kernels/gemm.h"

#include <immintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace ozmir::ops::kern {

// Per-thread buffers, grown on demand and kept: packed B (about 1 MiB) and
// a transposed result (at most 1 MiB).
struct Workspace {
  float* b(std::size_t n) { return grow(b_, b_cap_, n); }
  float* t(std::size_t n) { return grow(t_, t_cap_, n); }
  ~Workspace() {
    std::free(b_);
    std::free(t_);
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
  float* b_ = nullptr;
  float* t_ = nullptr;
  std::size_t b_cap_ = 0, t_cap_ = 0;
};

namespace {
thread_local Workspace tls_workspace;
}  // namespace

}  // namespace ozmir::ops::kern

// ---------------------------------------------------------------- AVX-512
#pragma GCC push_options
#pragma GCC target("avx512f")
// GCC 12's shuffle intrinsics start from a deliberately undefined register.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
namespace ozmir::ops::kern::isa_avx512 {
struct V {
  using T = __m512;
  static constexpr int L = 16;
  static T zero() { return _mm512_setzero_ps(); }
  static T bcast(const float* p) { return _mm512_set1_ps(*p); }
  static T load(const float* p) { return _mm512_load_ps(p); }
  static T loadu(const float* p) { return _mm512_loadu_ps(p); }
  static void storeu(float* p, T x) { _mm512_storeu_ps(p, x); }
  static __mmask16 mask(unsigned n) { return static_cast<__mmask16>((1u << n) - 1); }
  static T loadu_part(const float* p, unsigned n) { return _mm512_maskz_loadu_ps(mask(n), p); }
  static void storeu_part(float* p, T x, unsigned n) { _mm512_mask_storeu_ps(p, mask(n), x); }
  // Lanes lo .. hi-1 to or from first[0 .. hi-lo): a masked access at the
  // address lane 0 would have (lanes outside the mask are never touched).
  static float* lane0(const float* first, unsigned lo) {
    return reinterpret_cast<float*>(reinterpret_cast<std::uintptr_t>(first) - lo * sizeof(float));
  }
  static __mmask16 range(unsigned lo, unsigned hi) { return static_cast<__mmask16>(((1u << hi) - 1) & ~((1u << lo) - 1)); }
  static T loadu_range(T into, const float* first, unsigned lo, unsigned hi) {
    return _mm512_mask_loadu_ps(into, range(lo, hi), lane0(first, lo));
  }
  static void storeu_range(float* first, T x, unsigned lo, unsigned hi) {
    _mm512_mask_storeu_ps(lane0(first, lo), range(lo, hi), x);
  }
  static T mul(T x, T y) {
    T r;
    asm("vmulps %2, %1, %0" : "=v"(r) : "v"(x), "v"(y));
    return r;
  }
  static T add(T x, T y) {
    T r;
    asm("vaddps %2, %1, %0" : "=v"(r) : "v"(x), "v"(y));
    return r;
  }
  static void transpose(T r[16]) {
    T t[16];
    for (int i = 0; i < 16; i += 2) {
      t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
      t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
    }
    for (int i = 0; i < 16; i += 4) {
      r[i] = _mm512_shuffle_ps(t[i], t[i + 2], 0x44);
      r[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], 0xee);
      r[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0x44);
      r[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0xee);
    }
    for (int i = 0; i < 4; ++i) {
      t[i] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0x88);
      t[i + 4] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0xdd);
      t[i + 8] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0x88);
      t[i + 12] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0xdd);
    }
    for (int i = 0; i < 8; ++i) {
      r[i] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0x88);
      r[i + 8] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0xdd);
    }
  }
};
// 8 x 48: 24 accumulators, 3 vectors of B, a broadcast and a product.
constexpr int NV = 3, MR = 8;
#include "ozmir-ops/kernels/gemm_isa.h"
}  // namespace ozmir::ops::kern::isa_avx512
#pragma GCC diagnostic pop
#pragma GCC pop_options

// ---------------------------------------------------------------- AVX
#pragma GCC push_options
#pragma GCC target("avx")
namespace ozmir::ops::kern::isa_avx {
struct V {
  using T = __m256;
  static constexpr int L = 8;
  static T zero() { return _mm256_setzero_ps(); }
  static T bcast(const float* p) { return _mm256_broadcast_ss(p); }
  static T load(const float* p) { return _mm256_load_ps(p); }
  static T loadu(const float* p) { return _mm256_loadu_ps(p); }
  static void storeu(float* p, T x) { _mm256_storeu_ps(p, x); }
  static __m256i mask(unsigned n) {
    alignas(32) static const std::int32_t bits[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits + 8 - n));
  }
  static T loadu_part(const float* p, unsigned n) { return _mm256_maskload_ps(p, mask(n)); }
  static void storeu_part(float* p, T x, unsigned n) { _mm256_maskstore_ps(p, mask(n), x); }
  static float* lane0(const float* first, unsigned lo) {
    return reinterpret_cast<float*>(reinterpret_cast<std::uintptr_t>(first) - lo * sizeof(float));
  }
  static __m256i range(unsigned lo, unsigned hi) {
    alignas(32) static const std::int32_t from[16] = {0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1};
    const __m256 below = _mm256_castsi256_ps(mask(hi));
    const __m256 above = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 8 - lo)));
    return _mm256_castps_si256(_mm256_and_ps(below, above));
  }
  static T loadu_range(T into, const float* first, unsigned lo, unsigned hi) {
    const __m256i m = range(lo, hi);
    return _mm256_blendv_ps(into, _mm256_maskload_ps(lane0(first, lo), m), _mm256_castsi256_ps(m));
  }
  static void storeu_range(float* first, T x, unsigned lo, unsigned hi) {
    _mm256_maskstore_ps(lane0(first, lo), range(lo, hi), x);
  }
  static T mul(T x, T y) {
    T r;
    asm("vmulps %2, %1, %0" : "=x"(r) : "x"(x), "x"(y));
    return r;
  }
  static T add(T x, T y) {
    T r;
    asm("vaddps %2, %1, %0" : "=x"(r) : "x"(x), "x"(y));
    return r;
  }
  static void transpose(T r[8]) {
    T t[8], s[8];
    for (int i = 0; i < 8; i += 2) {
      t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
      t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
      s[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
      s[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xee);
      s[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
      s[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xee);
    }
    for (int i = 0; i < 4; ++i) {
      r[i] = _mm256_permute2f128_ps(s[i], s[i + 4], 0x20);
      r[i + 4] = _mm256_permute2f128_ps(s[i], s[i + 4], 0x31);
    }
  }
};
// 16 registers: 6 x 16 keeps 12 accumulators.
constexpr int NV = 2, MR = 6;
#include "ozmir-ops/kernels/gemm_isa.h"
}  // namespace ozmir::ops::kern::isa_avx
#pragma GCC pop_options

// ---------------------------------------------------------------- SSE2 (any x86-64)
namespace ozmir::ops::kern::isa_sse2 {
struct V {
  using T = __m128;
  static constexpr int L = 4;
  static T zero() { return _mm_setzero_ps(); }
  static T bcast(const float* p) { return _mm_set1_ps(*p); }
  static T load(const float* p) { return _mm_load_ps(p); }
  static T loadu(const float* p) { return _mm_loadu_ps(p); }
  static void storeu(float* p, T x) { _mm_storeu_ps(p, x); }
  static T loadu_part(const float* p, unsigned n) {
    alignas(16) float t[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (unsigned i = 0; i < n; ++i) t[i] = p[i];
    return _mm_load_ps(t);
  }
  static void storeu_part(float* p, T x, unsigned n) {
    alignas(16) float t[4];
    _mm_store_ps(t, x);
    for (unsigned i = 0; i < n; ++i) p[i] = t[i];
  }
  static T loadu_range(T into, const float* first, unsigned lo, unsigned hi) {
    alignas(16) float t[4];
    _mm_store_ps(t, into);
    for (unsigned i = lo; i < hi; ++i) t[i] = first[i - lo];
    return _mm_load_ps(t);
  }
  static void storeu_range(float* first, T x, unsigned lo, unsigned hi) {
    alignas(16) float t[4];
    _mm_store_ps(t, x);
    for (unsigned i = lo; i < hi; ++i) first[i - lo] = t[i];
  }
  static T mul(T x, T y) {
    asm("mulps %1, %0" : "+x"(x) : "x"(y));
    return x;
  }
  static T add(T x, T y) {
    asm("addps %1, %0" : "+x"(x) : "x"(y));
    return x;
  }
  static void transpose(T r[4]) { _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]); }
};
constexpr int NV = 2, MR = 4;
#include "ozmir-ops/kernels/gemm_isa.h"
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

void run_isa(Isa which, std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda, bool a_trans,
             const float* const* a_rows, const BSource& b, float* c, std::size_t ldc, bool zero_init,
             const Compact* wide) {
  if (M == 0 || N == 0) return;
  if (K == 0) {
    for (std::size_t i = 0; i < M; ++i) {
      float* row = c + i * ldc;
      if (!wide) {
        if (zero_init) std::memset(row, 0, N * sizeof(float));
        continue;
      }
      // The kept columns of each line of the wide grid.
      for (std::size_t j0 = 0, k = 0; j0 < N; j0 += wide->wp, k += wide->valid) {
        const std::size_t n = N - j0 < wide->valid ? N - j0 : wide->valid;
        for (std::size_t x = 0; x < n; ++x) {
          const float t = zero_init ? 0.0f : row[k + x];
          row[k + x] = wide->bias ? t + wide->bias[i] : t;
        }
      }
    }
    return;
  }
  Workspace& ws = tls_workspace;
  switch (which) {
    case Isa::Avx512: return isa_avx512::gemm_layout(M, N, K, a, lda, a_trans, a_rows, b, c, ldc, zero_init, wide, ws);
    case Isa::Avx: return isa_avx::gemm_layout(M, N, K, a, lda, a_trans, a_rows, b, c, ldc, zero_init, wide, ws);
    default: return isa_sse2::gemm_layout(M, N, K, a, lda, a_trans, a_rows, b, c, ldc, zero_init, wide, ws);
  }
}
}  // namespace

const char* gemm_isa() {
  switch (isa()) {
    case Isa::Avx512: return "avx512";
    case Isa::Avx: return "avx";
    default: return "sse2";
  }
}

void gemm(std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda, bool a_trans, const BSource& b,
          float* c, std::size_t ldc, bool zero_init, const Compact* wide) {
  run_isa(isa(), M, N, K, a, lda, a_trans, nullptr, b, c, ldc, zero_init, wide);
}

void gemm(std::size_t M, std::size_t N, std::size_t K, const float* const* a_rows, const BSource& b, float* c,
          std::size_t ldc, bool zero_init) {
  run_isa(isa(), M, N, K, nullptr, 0, false, a_rows, b, c, ldc, zero_init, nullptr);
}

bool gemm_variant(const char* name, std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda,
                  bool a_trans, const BSource& b, float* c, std::size_t ldc, bool zero_init,
                  const float* const* a_rows, const Compact* wide) {
  __builtin_cpu_init();
  Isa which;
  if (std::strcmp(name, "avx512") == 0 && __builtin_cpu_supports("avx512f")) which = Isa::Avx512;
  else if (std::strcmp(name, "avx") == 0 && __builtin_cpu_supports("avx")) which = Isa::Avx;
  else if (std::strcmp(name, "sse2") == 0) which = Isa::Sse2;
  else return false;
  run_isa(which, M, N, K, a, lda, a_trans, a_rows, b, c, ldc, zero_init, wide);
  return true;
}

}  // namespace ozmir::ops::kern
