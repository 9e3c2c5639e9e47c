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
// tiles with masked loads and stores at the edges), and K split into blocks
// that run in increasing order while the partial sums wait in C. A is never
// copied: the kernel broadcasts its values straight from memory (row-major,
// transposed or by row pointers). Row-major B up to 1 MiB is read in place;
// a larger one is copied into panels, and B stored transposed is transposed
// into panels with register transposes (or, when A has few rows, the product
// is computed transposed so that the smaller operand is the one transposed).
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
//    transposed, N x K, is {b, 1, K});
//  - or (rows != nullptr) straight from memory, row p being rows[p][0 .. N).
//    Direct rows must stay readable up to a full tile past column N - 1
//    (kRowSlack floats); those lanes are dropped.
struct BSource {
  Strided matrix{};
  const float* const* rows = nullptr;
};
inline constexpr std::size_t kRowSlack = 64;

// C's columns as a wide grid (as the stride-1 convolutions compute them):
// column j is element j % wp of line j / wp of a row, but a row of C holds
// only the first `valid` elements of each line, one line after the other
// (rows ldc apart). Columns with j % wp >= valid are computed and dropped.
// bias (or nullptr): bias[i] is added to every total of row i after its sum
// (total + bias[i]).
struct Compact {
  std::size_t wp, valid;
  const float* bias;
};

// A is element (i, p) at a[i * lda + p], or with a_trans at a[p * lda + i].
// wide (or nullptr): C stored compacted (see Compact).
void gemm(std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda, bool a_trans,
          const BSource& b, float* c, std::size_t ldc, bool zero_init, const Compact* wide = nullptr);

// A given by rows: element (i, p) at a_rows[i][p].
void gemm(std::size_t M, std::size_t N, std::size_t K, const float* const* a_rows, const BSource& b, float* c,
          std::size_t ldc, bool zero_init);

// gemm on one named variant ("avx512", "avx", "sse2") for the native tests;
// false (and nothing done) when this CPU lacks it. a_rows: A by rows (a,
// lda and a_trans unused).
bool gemm_variant(const char* isa, std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda,
                  bool a_trans, const BSource& b, float* c, std::size_t ldc, bool zero_init,
                  const float* const* a_rows = nullptr, const Compact* wide = nullptr);

// Name of the instruction set the kernels were chosen for ("avx512", "avx", "sse2").
const char* gemm_isa();

}  // namespace ozmir::ops::kern
