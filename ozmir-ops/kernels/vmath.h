// Vectorised single-precision maths with the C library's results, bit for bit
// (private to ozmir-ops).
//
// Each function gives, for every element, exactly the float that the C
// library loaded into this process returns (expf, logf, tanhf), NaN payloads
// included. The vector code replicates the library's own algorithm step by
// step (the same double-precision steps and tables for expf and logf, the
// same float steps for tanhf) and, where the library's compiled code uses
// fused multiply-adds, the same fused operations.
//
// Whether a vector variant really matches the loaded library is settled at
// first use of each function: the variant runs over a fixed set of inputs
// (every table entry, both sides of every range boundary and special-case
// branch, subnormals, zeros, infinities, NaN payloads and a spread of bit
// patterns) and is compared with the library's scalar results. The first
// variant that agrees is kept; if none does (another C library, a CPU
// without the instructions), the plain scalar calls are used for good.
// x == y is allowed for every function.
#pragma once
#include <cstddef>

namespace ozmir::ops::kern {

// y[i] = expf(x[i])
void vexp(const float* x, float* y, std::size_t n);
// y[i] = expf(x[i] - m), the subtraction rounded to float first
void vexp_sub(const float* x, float m, float* y, std::size_t n);
// y[i] = 1.0f / (expf(-x[i]) + 1.0f)
void vsigmoid(const float* x, float* y, std::size_t n);
// y[i] = logf(x[i])
void vlog(const float* x, float* y, std::size_t n);
// y[i] = tanhf(x[i])
void vtanh(const float* x, float* y, std::size_t n);

// The three library functions replicated (sigmoid and vexp_sub follow Exp).
enum class VFn { Exp, Log, Tanh };

// The variant chosen for `f` at its first use: "avx512-fma", "avx512",
// "avx2-fma", "avx2", or "libm" (the scalar calls).
const char* vmath_path(VFn f);

// For the native checks. Runs `f` (or, for `sigmoid`, the sigmoid built on
// the variant's exp) on one named variant, without the first-use check;
// false (and nothing done) when the variant does not exist for `f` or this
// CPU lacks its instructions. "libm" is always there.
bool vmath_variant(const char* name, VFn f, const float* x, float* y, std::size_t n);
bool vmath_sigmoid_variant(const char* name, const float* x, float* y, std::size_t n);

// The first-use check of one named variant of `f` against `ref` (the
// library's function in normal use). False when the variant is missing or
// any result differs in any bit.
bool vmath_check(const char* name, VFn f, float (*ref)(float));

// Names of the vector variants, most preferred first, ending with nullptr.
extern const char* const kVmathVariants[];

}  // namespace ozmir::ops::kern
