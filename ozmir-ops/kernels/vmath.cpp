// Vectorised expf, logf and tanhf with the C library's results: one copy of
// the kernels per instruction set (AVX-512, AVX2 with FMA) and per build of
// the library's code (with and without fused multiply-adds), the first one
// that passes the first-use check chosen for good. See vmath.h.
#include "ozmir-ops/kernels/vmath.h"

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace ozmir::ops::kern {
namespace {

// ---------------------------------------------------------------- the library's constants
// glibc's expf and logf (sysdeps/ieee754/flt-32: e_expf.c with
// e_exp2f_data.c, e_logf.c with e_logf_data.c) and its tanhf / expm1f
// (s_tanhf.c, s_expm1f.c), the values as they stand in those sources.

constexpr std::int32_t kSignBit = static_cast<std::int32_t>(0x80000000u);

// expf: N = 32 table entries 2^(j/N) (as bits, with j << 47 taken off so that
// adding k << 47 puts the exponent back), N / ln2, the shift that rounds to
// an integer, and the cubic for 2^(r/N).
alignas(64) constexpr std::uint64_t kExpTab[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};
constexpr double kExpInvLn2N = 0x1.71547652b82fep+5;
constexpr double kExpShift = 0x1.8p+52;
constexpr double kExpC0 = 0x1.c6af84b912394p-20;
constexpr double kExpC1 = 0x1.ebfce50fac4f3p-13;
constexpr double kExpC2 = 0x1.62e42ff0c52d6p-6;
// The special-case branch: overflow above log(0x1p128), underflow below
// log(0x1p-150), and the "may underflow" band down to log(0x1p-149); each
// returns a product the library computes to raise its flags: 0x1p97f^2
// (+inf), 0x1p-95f^2 (+0) and 0x1.4p-75f^2 (0x1p-149 once rounded, or 0
// when subnormal results are flushed).
constexpr float kExpOflowAbove = 0x1.62e42ep6f;
constexpr float kExpOflowValue = std::numeric_limits<float>::infinity();
constexpr float kExpUflowBelow = -0x1.9fe368p6f;
constexpr float kExpUflowValue = 0.0f;
constexpr float kExpMayUflowBelow = -0x1.9d1d9ep6f;
constexpr float kExpMayUflowFactor = 0x1.4p-75f;

// logf: 16 subintervals of [OFF, 2 OFF), each with 1/c and log(c); ln2 and
// the quartic for log1p.
constexpr std::int32_t kLogOff = 0x3f330000;
constexpr std::uint64_t kLogOffBits = 0x3fe6600000000000;  // OFF as a double
constexpr std::uint64_t kTwo52Bits = 0x4330000000000000;   // 2^52
constexpr std::uint64_t kShift52Bits = 0x4338000000000000;  // 1.5 * 2^52
alignas(64) constexpr double kLogInvc[16] = {
    0x1.661ec79f8f3bep+0, 0x1.571ed4aaf883dp+0, 0x1.49539f0f010bp+0,  0x1.3c995b0b80385p+0,
    0x1.30d190c8864a5p+0, 0x1.25e227b0b8eap+0,  0x1.1bb4a4a1a343fp+0, 0x1.12358f08ae5bap+0,
    0x1.0953f419900a7p+0, 0x1.0p+0,             0x1.e608cfd9a47acp-1, 0x1.ca4b31f026aap-1,
    0x1.b2036576afce6p-1, 0x1.9c2d163a1aa2dp-1, 0x1.886e6037841edp-1, 0x1.767dcf5534862p-1,
};
alignas(64) constexpr double kLogLogc[16] = {
    -0x1.57bf7808caadep-2, -0x1.2bef0a7c06ddbp-2, -0x1.01eae7f513a67p-2, -0x1.b31d8a68224e9p-3,
    -0x1.6574f0ac07758p-3, -0x1.1aa2bc79c81p-3,   -0x1.a4e76ce8c0e5ep-4, -0x1.1973c5a611cccp-4,
    -0x1.252f438e10c1ep-5, 0x0.0p+0,              0x1.aa5aa5df25984p-5,  0x1.c5e53aa362eb4p-4,
    0x1.526e57720db08p-3,  0x1.bc2860d22477p-3,   0x1.1058bc8a07ee1p-2,  0x1.4043057b6ee09p-2,
};
constexpr double kLogLn2 = 0x1.62e42fefa39efp-1;
constexpr double kLogA0 = -0x1.00ea348b88334p-2;
constexpr double kLogA1 = 0x1.5575b0be00b6ap-2;
constexpr double kLogA2 = -0x1.ffffef20a4123p-2;

// tanhf / expm1f (float): 1/ln2, ln2 split in two, the scaled expm1
// coefficients Q1 ... Q5, and 1 - 1e-30 (rounds to 1).
constexpr float kTanhInvLn2 = 0x1.715476p+0f;
constexpr float kTanhLn2Hi = 0x1.62e3p-1f;
constexpr float kTanhLn2Lo = 0x1.2fefa2p-17f;
constexpr float kTanhQ1 = -0x1.111112p-5f;
constexpr float kTanhQ2 = 0x1.a01a02p-10f;
constexpr float kTanhQ3 = -0x1.4ce19ap-14f;
constexpr float kTanhQ4 = 0x1.0cfca8p-18f;
constexpr float kTanhQ5 = -0x1.afdb76p-23f;
constexpr float kTanhOneMinusTiny = 1.0f - 1.0e-30f;

}  // namespace
}  // namespace ozmir::ops::kern

// ---------------------------------------------------------------- AVX-512
// GCC 12 warns about the deliberately undefined lanes inside its own AVX-512
// and gather intrinsics (_mm*_undefined_*); nothing here reads them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC push_options
#pragma GCC target("avx512f")
namespace ozmir::ops::kern::vm_avx512 {
struct V {
  static constexpr int L = 16;
  using F = __m512;
  using I = __m512i;
  using M = __mmask16;
  using D = __m512d;
  using Q = __m512i;

  static F loadu(const float* p) { return _mm512_loadu_ps(p); }
  static void storeu(float* p, F x) { _mm512_storeu_ps(p, x); }

  static F f(float c) { return _mm512_set1_ps(c); }
  static F add(F a, F b) { return _mm512_add_ps(a, b); }
  static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  static F div(F a, F b) { return _mm512_div_ps(a, b); }
  static M flt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
  static M fgt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
  static M fnan(F a) { return _mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q); }
  static F sel(M m, F yes, F no) { return _mm512_mask_blend_ps(m, no, yes); }

  static I i(std::int32_t c) { return _mm512_set1_epi32(c); }
  static I ibits(F x) { return _mm512_castps_si512(x); }
  static F fbits(I x) { return _mm512_castsi512_ps(x); }
  static I iadd(I a, I b) { return _mm512_add_epi32(a, b); }
  static I isub(I a, I b) { return _mm512_sub_epi32(a, b); }
  static I iand(I a, I b) { return _mm512_and_si512(a, b); }
  static I ixor(I a, I b) { return _mm512_xor_si512(a, b); }
  template <int N>
  static I isra(I a) { return _mm512_srai_epi32(a, N); }
  template <int N>
  static I isrl(I a) { return _mm512_srli_epi32(a, N); }
  template <int N>
  static I isll(I a) { return _mm512_slli_epi32(a, N); }
  static I srlv(I a, I n) { return _mm512_srlv_epi32(a, n); }
  static I cvtt(F x) { return _mm512_cvttps_epi32(x); }
  static F cvt(I x) { return _mm512_cvtepi32_ps(x); }
  static M ilt(I a, I b) { return _mm512_cmplt_epi32_mask(a, b); }
  static M igt(I a, I b) { return _mm512_cmpgt_epi32_mask(a, b); }
  static M ieq(I a, I b) { return _mm512_cmpeq_epi32_mask(a, b); }
  static I seli(M m, I yes, I no) { return _mm512_mask_blend_epi32(m, no, yes); }

  static M iuge(I a, I b) { return _mm512_cmpge_epu32_mask(a, b); }  // unsigned a >= b
  static M mor(M a, M b) { return _mm512_kor(a, b); }
  static M mand(M a, M b) { return _mm512_kand(a, b); }
  static M mnot(M a) { return _mm512_knot(a); }
  static bool any(M a) { return !_mm512_kortestz(a, a); }

  // Lanes 0-7 (h = 0) or 8-15 (h = 1) as doubles (from a register or from
  // memory), and back.
  static D half(F x, int h) {
    const __m256 part = h == 0 ? _mm512_castps512_ps256(x)
                               : _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1));
    return _mm512_cvtps_pd(part);
  }
  static D halfp(const float* p, int h) { return _mm512_cvtps_pd(_mm256_loadu_ps(p + 8 * h)); }
  static void store_half(float* p, int h, D y) { _mm256_storeu_ps(p + 8 * h, _mm512_cvtpd_ps(y)); }
  static F join(D lo, D hi) {
    const __m512d a = _mm512_castpd256_pd512(_mm256_castps_pd(_mm512_cvtpd_ps(lo)));
    return _mm512_castpd_ps(_mm512_insertf64x4(a, _mm256_castps_pd(_mm512_cvtpd_ps(hi)), 1));
  }
  static D d(double c) { return _mm512_set1_pd(c); }
  static D dadd(D a, D b) { return _mm512_add_pd(a, b); }
  static D dsub(D a, D b) { return _mm512_sub_pd(a, b); }
  static D dmul(D a, D b) { return _mm512_mul_pd(a, b); }
  static D dfma(D a, D b, D c) { return _mm512_fmadd_pd(a, b, c); }  // a * b + c, one rounding
  static D dfms(D a, D b, D c) { return _mm512_fmsub_pd(a, b, c); }  // a * b - c, one rounding
  static Q qwiden(I x, int h) {  // int32 lanes 0-7 or 8-15, sign-extended
    return _mm512_cvtepi32_epi64(h == 0 ? _mm512_castsi512_si256(x) : _mm512_extracti64x4_epi64(x, 1));
  }
  static Q qbits(D x) { return _mm512_castpd_si512(x); }
  static D dfromq(Q x) { return _mm512_castsi512_pd(x); }
  static Q q(std::uint64_t c) { return _mm512_set1_epi64(static_cast<long long>(c)); }
  static Q qand(Q x, std::uint64_t c) { return _mm512_and_si512(x, q(c)); }
  static Q qadd(Q a, Q b) { return _mm512_add_epi64(a, b); }
  static Q qsub(Q a, Q b) { return _mm512_sub_epi64(a, b); }
  template <int N>
  static Q qsll(Q a) { return _mm512_slli_epi64(a, N); }
  template <int N>
  static Q qsrl(Q a) { return _mm512_srli_epi64(a, N); }
  // (double)(t >> 52), the shift arithmetic: 1.5 * 2^52 + k exactly, less 1.5 * 2^52.
  static D top12_to_double(Q t) {
    return _mm512_sub_pd(_mm512_castsi512_pd(_mm512_add_epi64(_mm512_srai_epi64(t, 52), q(kShift52Bits))),
                         _mm512_set1_pd(0x1.8p52));
  }
  // kExpTab[idx % 32]: two 16-entry permutes (which read only bits 0-3),
  // picked by bit 4.
  static Q exp_tab(Q idx) {
    const Q lo = _mm512_permutex2var_epi64(_mm512_load_si512(kExpTab), idx, _mm512_load_si512(kExpTab + 8));
    const Q hi = _mm512_permutex2var_epi64(_mm512_load_si512(kExpTab + 16), idx, _mm512_load_si512(kExpTab + 24));
    return _mm512_mask_blend_epi64(_mm512_test_epi64_mask(idx, _mm512_set1_epi64(16)), lo, hi);
  }
  // tab[idx & 15] (the permute reads only the index's low four bits).
  static D tab16(const double* tab, Q idx) {
    return _mm512_permutex2var_pd(_mm512_load_pd(tab), idx, _mm512_load_pd(tab + 8));
  }
};
#include "ozmir-ops/kernels/vmath_isa.h"
}  // namespace ozmir::ops::kern::vm_avx512
#pragma GCC pop_options

// ---------------------------------------------------------------- AVX2 + FMA
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace ozmir::ops::kern::vm_avx2 {
struct V {
  static constexpr int L = 8;
  using F = __m256;
  using I = __m256i;
  using M = __m256i;  // all-ones lanes
  using D = __m256d;
  using Q = __m256i;

  static F loadu(const float* p) { return _mm256_loadu_ps(p); }
  static void storeu(float* p, F x) { _mm256_storeu_ps(p, x); }

  static F f(float c) { return _mm256_set1_ps(c); }
  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F div(F a, F b) { return _mm256_div_ps(a, b); }
  static M flt(F a, F b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_LT_OQ)); }
  static M fgt(F a, F b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_GT_OQ)); }
  static M fnan(F a) { return _mm256_castps_si256(_mm256_cmp_ps(a, a, _CMP_UNORD_Q)); }
  static F sel(M m, F yes, F no) { return _mm256_blendv_ps(no, yes, _mm256_castsi256_ps(m)); }

  static I i(std::int32_t c) { return _mm256_set1_epi32(c); }
  static I ibits(F x) { return _mm256_castps_si256(x); }
  static F fbits(I x) { return _mm256_castsi256_ps(x); }
  static I iadd(I a, I b) { return _mm256_add_epi32(a, b); }
  static I isub(I a, I b) { return _mm256_sub_epi32(a, b); }
  static I iand(I a, I b) { return _mm256_and_si256(a, b); }
  static I ixor(I a, I b) { return _mm256_xor_si256(a, b); }
  template <int N>
  static I isra(I a) { return _mm256_srai_epi32(a, N); }
  template <int N>
  static I isrl(I a) { return _mm256_srli_epi32(a, N); }
  template <int N>
  static I isll(I a) { return _mm256_slli_epi32(a, N); }
  static I srlv(I a, I n) { return _mm256_srlv_epi32(a, n); }
  static I cvtt(F x) { return _mm256_cvttps_epi32(x); }
  static F cvt(I x) { return _mm256_cvtepi32_ps(x); }
  static M ilt(I a, I b) { return _mm256_cmpgt_epi32(b, a); }
  static M igt(I a, I b) { return _mm256_cmpgt_epi32(a, b); }
  static M ieq(I a, I b) { return _mm256_cmpeq_epi32(a, b); }
  static I seli(M m, I yes, I no) { return _mm256_blendv_epi8(no, yes, m); }

  static M iuge(I a, I b) { return _mm256_cmpeq_epi32(_mm256_max_epu32(a, b), a); }  // unsigned a >= b
  static M mor(M a, M b) { return _mm256_or_si256(a, b); }
  static M mand(M a, M b) { return _mm256_and_si256(a, b); }
  static M mnot(M a) { return _mm256_xor_si256(a, _mm256_set1_epi32(-1)); }
  static bool any(M a) { return !_mm256_testz_si256(a, a); }

  static D half(F x, int h) {
    return _mm256_cvtps_pd(h == 0 ? _mm256_castps256_ps128(x) : _mm256_extractf128_ps(x, 1));
  }
  static D halfp(const float* p, int h) { return _mm256_cvtps_pd(_mm_loadu_ps(p + 4 * h)); }
  static void store_half(float* p, int h, D y) { _mm_storeu_ps(p + 4 * h, _mm256_cvtpd_ps(y)); }
  static F join(D lo, D hi) { return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo)); }
  static D d(double c) { return _mm256_set1_pd(c); }
  static D dadd(D a, D b) { return _mm256_add_pd(a, b); }
  static D dsub(D a, D b) { return _mm256_sub_pd(a, b); }
  static D dmul(D a, D b) { return _mm256_mul_pd(a, b); }
  static D dfma(D a, D b, D c) { return _mm256_fmadd_pd(a, b, c); }
  static D dfms(D a, D b, D c) { return _mm256_fmsub_pd(a, b, c); }
  static Q qwiden(I x, int h) {
    return _mm256_cvtepi32_epi64(h == 0 ? _mm256_castsi256_si128(x) : _mm256_extracti128_si256(x, 1));
  }
  static Q qbits(D x) { return _mm256_castpd_si256(x); }
  static D dfromq(Q x) { return _mm256_castsi256_pd(x); }
  static Q q(std::uint64_t c) { return _mm256_set1_epi64x(static_cast<long long>(c)); }
  static Q qand(Q x, std::uint64_t c) { return _mm256_and_si256(x, q(c)); }
  static Q qadd(Q a, Q b) { return _mm256_add_epi64(a, b); }
  static Q qsub(Q a, Q b) { return _mm256_sub_epi64(a, b); }
  template <int N>
  static Q qsll(Q a) { return _mm256_slli_epi64(a, N); }
  template <int N>
  static Q qsrl(Q a) { return _mm256_srli_epi64(a, N); }
  // (double)(t >> 52), the shift arithmetic. Without a 64-bit arithmetic
  // shift: the sign bit flipped, a logical shift gives k + 2048 >= 0, and
  // 2^52 + (k + 2048) exactly, less 2^52 + 2048.
  static D top12_to_double(Q t) {
    const Q biased = _mm256_srli_epi64(_mm256_xor_si256(t, q(0x8000000000000000ull)), 52);
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(biased, q(kTwo52Bits))), _mm256_set1_pd(0x1p52 + 2048.0));
  }
  static Q exp_tab(Q idx) {  // kExpTab[idx % 32]
    return _mm256_i64gather_epi64(reinterpret_cast<const long long*>(kExpTab), qand(idx, 31), 8);
  }
  static D tab16(const double* tab, Q idx) { return _mm256_i64gather_pd(tab, qand(idx, 15), 8); }
};
#include "ozmir-ops/kernels/vmath_isa.h"
}  // namespace ozmir::ops::kern::vm_avx2
#pragma GCC pop_options
#pragma GCC diagnostic pop

// ---------------------------------------------------------------- the library's own calls

namespace ozmir::ops::kern {
namespace {

void exp_libm(const float* x, float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = ::expf(x[i]);
}
void exp_sub_libm(const float* x, float m, float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = ::expf(x[i] - m);
}
void sigmoid_libm(const float* x, float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = 1.0f / (::expf(-x[i]) + 1.0f);
}
void log_libm(const float* x, float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = ::logf(x[i]);
}
void tanh_libm(const float* x, float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = ::tanhf(x[i]);
}

// ---------------------------------------------------------------- variants

using MapFn = void (*)(const float*, float*, std::size_t);
using SubFn = void (*)(const float*, float, float*, std::size_t);

struct Variant {
  const char* name;
  bool (*supported)();
  MapFn exp;
  SubFn exp_sub;
  MapFn sigmoid;
  MapFn log;
  MapFn tanh;  // nullptr: tanh has no fused form, the plain entry of the ISA has it
};

bool has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}
bool has_avx2_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
bool always() { return true; }

constexpr Variant kVariants[] = {
    {"avx512-fma", has_avx512, vm_avx512::exp_n<true>, vm_avx512::exp_sub_n<true>, vm_avx512::sigmoid_n<true>,
     vm_avx512::log_n<true>, nullptr},
    {"avx512", has_avx512, vm_avx512::exp_n<false>, vm_avx512::exp_sub_n<false>, vm_avx512::sigmoid_n<false>,
     vm_avx512::log_n<false>, vm_avx512::tanh_n},
    {"avx2-fma", has_avx2_fma, vm_avx2::exp_n<true>, vm_avx2::exp_sub_n<true>, vm_avx2::sigmoid_n<true>,
     vm_avx2::log_n<true>, nullptr},
    {"avx2", has_avx2_fma, vm_avx2::exp_n<false>, vm_avx2::exp_sub_n<false>, vm_avx2::sigmoid_n<false>,
     vm_avx2::log_n<false>, vm_avx2::tanh_n},
};
constexpr Variant kLibm{"libm", always, exp_libm, exp_sub_libm, sigmoid_libm, log_libm, tanh_libm};

MapFn fn_of(const Variant& v, VFn f) {
  switch (f) {
    case VFn::Exp: return v.exp;
    case VFn::Log: return v.log;
    default: return v.tanh;
  }
}

const Variant* find(const char* name) {
  if (std::strcmp(name, kLibm.name) == 0) return &kLibm;
  for (const Variant& v : kVariants)
    if (std::strcmp(name, v.name) == 0) return &v;
  return nullptr;
}

// ---------------------------------------------------------------- the first-use check

std::uint32_t bits_of(float x) { return std::bit_cast<std::uint32_t>(x); }
float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// The inputs every variant must get right, per function: the library's
// table entries and branch boundaries (a few ulps either side), then
// zeros, subnormals, the normal range's ends, infinities, NaNs with
// payloads (quiet and signalling), and a spread of bit patterns over the
// whole range; everything with both signs.
std::vector<float> check_inputs(VFn f) {
  std::vector<float> v;
  v.reserve(4096);
  auto around = [&v](float x, int ulps) {
    const std::uint32_t b = bits_of(x);
    for (int d = -ulps; d <= ulps; ++d) v.push_back(from_bits(b + static_cast<std::uint32_t>(d)));
  };
  constexpr double kLn2 = 0x1.62e42fefa39efp-1;
  switch (f) {
    case VFn::Exp:
      // Every table entry j at several exponents, each from its centre to
      // both sides of the rounding boundaries of k = 32 m + j.
      for (int m : {-4, -1, 0, 1, 3})
        for (int j = 0; j < 32; ++j) {
          const double k = 32.0 * m + j;
          v.push_back(static_cast<float>(k * kLn2 / 32));
          around(static_cast<float>((k + 0.5) * kLn2 / 32), 1);
        }
      for (float b : {88.0f, -88.0f, kExpOflowAbove, kExpUflowBelow, kExpMayUflowBelow}) around(b, 2);
      for (float b : {100.0f, -100.0f, 1.0e-8f, 0.5f}) v.push_back(b);
      // The only two inputs where glibc's FMA and plain builds of expf
      // differ (found by the exhaustive check): they tell the two apart.
      v.push_back(from_bits(0x4202422fu));
      v.push_back(from_bits(0xc27c65d9u));
      break;
    case VFn::Log:
      // Every table entry i at several exponents: both ends and the middle
      // of its subinterval, and both sides of the subinterval's start.
      for (int e : {-125, -60, -1, 0, 1, 40, 126})
        for (std::uint32_t i = 0; i < 16; ++i) {
          const std::uint32_t b = static_cast<std::uint32_t>(kLogOff) + (i << 19);  // start of subinterval i
          const std::int64_t shifted = static_cast<std::int64_t>(b) + (static_cast<std::int64_t>(e) << 23);
          if (shifted <= 0x00800000 || shifted >= 0x7f000000) continue;
          const auto s = static_cast<std::uint32_t>(shifted);
          around(from_bits(s), 1);
          v.push_back(from_bits(s + (1u << 18)));
        }
      // Subnormals in each subinterval (the library normalises them first).
      for (std::uint32_t i = 0; i < 16; ++i)
        for (int s : {1, 9, 16})
          v.push_back(from_bits((((static_cast<std::uint32_t>(kLogOff) + (i << 19)) & 0x7fffffu) | 0x800000u) >> s));
      around(1.0f, 2);
      for (float b : {2.0f, 0.5f, 0x1p-126f, 0x1p127f, 3.0f, 1.0e-3f, 1.0e3f}) around(b, 1);
      break;
    case VFn::Tanh: {
      // tanhf's branches: 2^-55, 1, 22; expm1f's on the way: |2x| at 2^-25,
      // ln2 / 2, 1.5 ln2, 27 ln2; and every k where invln2 * 2|x| +- 0.5
      // crosses an integer.
      for (std::uint32_t b : {0x24000000u, 0x3f800000u, 0x41b00000u, 0x32800000u, 0x3e317218u, 0x3e317219u,
                              0x3f051592u, 0x4115b844u})
        around(from_bits(b), 2);
      for (int k = 2; k <= 64; ++k) around(static_cast<float>((k - 0.5) * kLn2 / 2), 1);
      for (int k = -3; k <= -1; ++k) around(static_cast<float>(-(k + 0.5) * kLn2 / 2), 1);
      for (float b : {0.25f, 0.5f, 0.75f, 1.5f, 3.0f, 10.0f, 21.9f, 30.0f, 1.0e-5f}) v.push_back(b);
      break;
    }
  }
  // Zeros, subnormals, the normal range's ends, infinities and NaNs.
  for (std::uint32_t b : {0x0u, 0x1u, 0x2u, 0x3u, 0x1234u, 0x400000u, 0x7fffffu, 0x800000u, 0x800001u, 0x7f7fffffu,
                          0x7f800000u, 0x7f800001u, 0x7fa5a5a5u, 0x7fbfffffu, 0x7fc00000u, 0x7fc00001u, 0x7fd0f0f0u,
                          0x7fffffffu})
    v.push_back(from_bits(b));
  // A spread of bit patterns (a fixed Weyl sequence) over every exponent.
  for (std::uint32_t i = 0; i < 1024; ++i) v.push_back(from_bits(i * 0x9e3779b9u));
  // Both signs of everything.
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n; ++i) v.push_back(from_bits(bits_of(v[i]) ^ 0x80000000u));
  return v;
}

bool same_bits(const std::vector<float>& got, const std::vector<float>& want) {
  return std::memcmp(got.data(), want.data(), got.size() * sizeof(float)) == 0;
}

bool run_check(const Variant& var, VFn f, float (*ref)(float)) {
  const MapFn fn = fn_of(var, f);
  if (!fn || !var.supported()) return false;
  const std::vector<float> in = check_inputs(f);
  const std::size_t n = in.size();
  std::vector<float> got(n), want(n);
  fn(in.data(), got.data(), n);
  for (std::size_t i = 0; i < n; ++i) want[i] = ref(in[i]);
  if (!same_bits(got, want)) return false;
  if (f != VFn::Exp) return true;
  // What is built on exp: the sigmoid formula and exp(x - m).
  var.sigmoid(in.data(), got.data(), n);
  for (std::size_t i = 0; i < n; ++i) want[i] = 1.0f / (ref(-in[i]) + 1.0f);
  if (!same_bits(got, want)) return false;
  constexpr float m = 1.5f;
  var.exp_sub(in.data(), m, got.data(), n);
  for (std::size_t i = 0; i < n; ++i) want[i] = ref(in[i] - m);
  return same_bits(got, want);
}

// The library's functions, called for real (never folded by the compiler).
float ref_exp(float x) {
  float (*volatile fn)(float) = ::expf;
  return fn(x);
}
float ref_log(float x) {
  float (*volatile fn)(float) = ::logf;
  return fn(x);
}
float ref_tanh(float x) {
  float (*volatile fn)(float) = ::tanhf;
  return fn(x);
}

const Variant& choose(VFn f) {
  float (*ref)(float) = f == VFn::Exp ? ref_exp : f == VFn::Log ? ref_log : ref_tanh;
  for (const Variant& v : kVariants)
    if (run_check(v, f, ref)) return v;
  return kLibm;
}

// Chosen once per function, at its first use (thread-safe static init).
const Variant& for_exp() {
  static const Variant& v = choose(VFn::Exp);
  return v;
}
const Variant& for_log() {
  static const Variant& v = choose(VFn::Log);
  return v;
}
const Variant& for_tanh() {
  static const Variant& v = choose(VFn::Tanh);
  return v;
}

}  // namespace

const char* const kVmathVariants[] = {"avx512-fma", "avx512", "avx2-fma", "avx2", nullptr};

void vexp(const float* x, float* y, std::size_t n) { for_exp().exp(x, y, n); }
void vexp_sub(const float* x, float m, float* y, std::size_t n) { for_exp().exp_sub(x, m, y, n); }
void vsigmoid(const float* x, float* y, std::size_t n) { for_exp().sigmoid(x, y, n); }
void vlog(const float* x, float* y, std::size_t n) { for_log().log(x, y, n); }
void vtanh(const float* x, float* y, std::size_t n) { for_tanh().tanh(x, y, n); }

const char* vmath_path(VFn f) {
  switch (f) {
    case VFn::Exp: return for_exp().name;
    case VFn::Log: return for_log().name;
    default: return for_tanh().name;
  }
}

bool vmath_variant(const char* name, VFn f, const float* x, float* y, std::size_t n) {
  const Variant* v = find(name);
  if (!v || !fn_of(*v, f) || !v->supported()) return false;
  fn_of(*v, f)(x, y, n);
  return true;
}

bool vmath_sigmoid_variant(const char* name, const float* x, float* y, std::size_t n) {
  const Variant* v = find(name);
  if (!v || !v->supported()) return false;
  v->sigmoid(x, y, n);
  return true;
}

bool vmath_check(const char* name, VFn f, float (*ref)(float)) {
  const Variant* v = find(name);
  return v && v != &kLibm && run_check(*v, f, ref);
}

}  // namespace ozmir::ops::kern
