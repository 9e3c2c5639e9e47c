// The exact GEMM behind matmul and the convolutions (private to ozmir-ops).
//
//   C[M, N] (row-major, ldc)  <-  C + sum over p of A[i, p] * B[p, j]
//
// Every element of C keeps one running total: it starts from the value C
// holds (or from +0.0 when zero_init is set) and receives, for p = 0 ... K-1
// in that order, a rounded product followed by a rounded add. That is the
// order of the naive i-j-p loop `t = t + a * b`, so the result is
// bit-identical to it. The operand order inside each operation is kept too:
// the product is a * b with a as the first operand and the sum is t + (a * b)
// with the total first, so when both operands are NaN the one that the
// hardware propagates (x86: the first) is the one the written loop names
// first. Speed comes only from doing many independent outputs at once: a
// register-blocked micro-kernel (SIMD lanes along j, rows along i, narrower
// tiles with masked loads and stores at the edges), B copied into panels
// (vector copies, or register transposes when B is stored transposed), and K
// split into blocks that run in increasing order while the partial sums wait
// in C. A is never copied: the kernel broadcasts its values straight from
// memory, row-major or transposed.
#pragma once
#include <cstddef>

namespace ozmir::ops::kern {

// A strided view of a matrix: element (r, c) at base[r * rs + c * cs].
struct Strided {
  const float* base;
  std::size_t rs, cs;
};

// Where gemm reads B:
//  - a strided matrix (the usual case: row-major B is {b, N, 1}, B stored
//    transposed, N x K, is {b, 1, K}); gemm copies it into panels;
//  - or (rows != nullptr) straight from memory, row p being rows[p][0 .. N).
//    Direct rows must stay readable up to a full tile past column N - 1
//    (kRowSlack floats); those lanes are dropped.
struct BSource {
  Strided matrix{};
  const float* const* rows = nullptr;
};
inline constexpr std::size_t kRowSlack = 64;

// Called when rows i0 .. i0 + rows - 1 of C hold their final values (all
// columns, the last K block added), a few rows at a time in increasing order,
// while they are still in cache: a caller can copy them out, compact them or
// add a bias there instead of in a pass of its own.
struct RowsDone {
  void (*fn)(const void* ctx, std::size_t i0, std::size_t rows) = nullptr;
  const void* ctx = nullptr;
};

// A is element (i, p) at a[i * lda + p], or with a_trans at a[p * lda + i].
void gemm(std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda, bool a_trans,
          const BSource& b, float* c, std::size_t ldc, bool zero_init, RowsDone done = {});

// A given by rows: element (i, p) at a_rows[i][p].
void gemm(std::size_t M, std::size_t N, std::size_t K, const float* const* a_rows, const BSource& b, float* c,
          std::size_t ldc, bool zero_init, RowsDone done = {});

// gemm on one named variant ("avx512", "avx", "sse2") for the native tests;
// false (and nothing done) when this CPU lacks it. a_rows: A by rows (a,
// lda and a_trans unused).
bool gemm_variant(const char* isa, std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda,
                  bool a_trans, const BSource& b, float* c, std::size_t ldc, bool zero_init,
                  const float* const* a_rows = nullptr, RowsDone done = {});

// Name of the instruction set the kernels were chosen for ("avx512", "avx", "sse2").
const char* gemm_isa();

}  // namespace ozmir::ops::kern
