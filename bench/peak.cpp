// The exact arithmetic limit of this core, for bench/run.py (which compiles
// this file with the library's own flags and loads it with ctypes).
//
// The exact kernels do a rounded multiply and then a rounded add for every
// product, never a fused multiply-add. This loop does only that: independent
// chains of x = x * c (c = 1 at run time, so nothing can be folded away) and
// s = s + x, as many chains as keep every multiply and add unit busy, on the
// widest registers the CPU has (the instruction set the GEMM picks the same
// way). One multiply and one add on a register of L floats count as 2 L
// floating-point operations, as a GEMM's multiply-add pair does.
#include <immintrin.h>

#include <cstdint>

constexpr int kChains = 12;

// The loop, written once and expanded inside each instruction set's region
// (so it is compiled for that set): T the register type, SET1 / MUL / ADD /
// FIRST its intrinsics.
#define PEAK_CHAINS(T, SET1, MUL, ADD, FIRST)                                          \
  T x[kChains], s[kChains];                                                          \
  const T cv = SET1(c);                                                              \
  for (int i = 0; i < kChains; ++i) x[i] = SET1(x0 + 0.001f * float(i)), s[i] = SET1(0.0f); \
  for (std::int64_t n = 0; n < iters; ++n) {                                         \
    _Pragma("GCC unroll 16") for (int i = 0; i < kChains; ++i) {                     \
      x[i] = MUL(x[i], cv);                                                          \
      s[i] = ADD(s[i], x[i]);                                                        \
    }                                                                                \
  }                                                                                  \
  float total = 0.0f;                                                                \
  for (int i = 0; i < kChains; ++i) total = total + FIRST(s[i]);                     \
  return total

#pragma GCC push_options
#pragma GCC target("avx512f")
static float run512(std::int64_t iters, float c, float x0) {
  PEAK_CHAINS(__m512, _mm512_set1_ps, _mm512_mul_ps, _mm512_add_ps, _mm512_cvtss_f32);
}
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx")
static float run256(std::int64_t iters, float c, float x0) {
  PEAK_CHAINS(__m256, _mm256_set1_ps, _mm256_mul_ps, _mm256_add_ps, _mm256_cvtss_f32);
}
#pragma GCC pop_options

static float run128(std::int64_t iters, float c, float x0) {
  PEAK_CHAINS(__m128, _mm_set1_ps, _mm_mul_ps, _mm_add_ps, _mm_cvtss_f32);
}

static int lanes() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return 16;
  if (__builtin_cpu_supports("avx")) return 8;
  return 4;
}

extern "C" {

// Floating-point operations one call of peak_loop(iters, ...) performs.
double peak_flops_per_call(std::int64_t iters) { return 2.0 * kChains * lanes() * double(iters); }

// SIMD width in floats of the loop (and of the GEMM): 16, 8 or 4.
int peak_lanes() { return lanes(); }

// The loop itself; pass c = 1 and any small x0. The result only keeps the
// work from being optimised away.
float peak_loop(std::int64_t iters, float c, float x0) {
  switch (lanes()) {
    case 16: return run512(iters, c, x0);
    case 8: return run256(iters, c, x0);
    default: return run128(iters, c, x0);
  }
}
}
