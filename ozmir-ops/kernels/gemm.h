// The exact GEMM behind matmul and the convolutions (private to ozmir-ops).
//
//   C[M, N] (row-major, ldc)  <-  C + sum over p of A[i, p] * B[p, j]
//
// Every element of C keeps one running total: it starts from the value C
// holds (or from +0.0 when zero_init is set) and receives, for p = 0 ... K-1
// in that order, a rounded product followed by a rounded add. That is the
// order of the naive i-j-p loop, so the result is bit-identical to it. Speed
// comes only from doing many independent outputs at once: a register-blocked
// micro-kernel (SIMD lanes along j, rows along i), B packed into panels, and
// K split into blocks that run in increasing order while the partial sums
// wait in C.
//
// A is read as a row-major matrix (element (i, p) at a[i * lda + p]). B comes
// from a packer, so callers can gather it from anywhere (a strided matrix, an
// image for convolution) straight into the panel layout.
#pragma once
#include <cstddef>

namespace ozmir::ops::kern {

// Writes the block B[p0 .. p0+kc) x [j0 .. j0+nj) as panels of `nr` columns:
// panel q holds, for each p in order, nr floats (columns j0 + q*nr ...); the
// columns past nj in the last panel are written as zeros.
struct BPacker {
  void (*fn)(const void* ctx, std::size_t j0, std::size_t nj, std::size_t p0, std::size_t kc, float* dst,
             std::size_t nr);
  const void* ctx;
};

// A strided view of a matrix: element (r, c) at base[r * rs + c * cs].
struct Strided {
  const float* base;
  std::size_t rs, cs;
};

// B given as a strided matrix (row-major B: rs = N, cs = 1).
BPacker pack_strided(const Strided* b);

// Where gemm reads B: through a packer, or (rows != nullptr) straight from
// memory, row p being rows[p][0 .. N). Direct rows must stay readable up to
// a full tile past column N - 1 (kRowSlack floats); those lanes are dropped.
struct BSource {
  BPacker packer{};
  const float* const* rows = nullptr;
};
inline constexpr std::size_t kRowSlack = 64;

// How A is laid out for gemm.
//  - packed = true: A is copied into row panels per K block (best for any
//    row stride; the copy is O(M*K) per column block).
//  - packed = false: the micro-kernel broadcasts straight from A's rows
//    (useful when A is a freshly gathered buffer whose rows are long).
void gemm(std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda, bool pack_a,
          const BSource& b, float* c, std::size_t ldc, bool zero_init);

// gemm with A stored transposed: element (i, p) at a[p * lda + i] (A is
// always packed; B comes from a packer). Same arithmetic and order as gemm.
void gemm_at(std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda, BPacker b, float* c,
             std::size_t ldc, bool zero_init);

// The plain reference order on small problems (no packing, no dispatch):
// i, then p, then a vectorisable run over j.
void gemm_small(std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda, const float* b,
                std::size_t ldb, float* c, std::size_t ldc, bool zero_init);

// gemm on one named variant ("avx512", "avx", "sse2") for the native tests;
// false (and nothing done) when this CPU lacks it.
bool gemm_variant(const char* isa, std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda,
                  bool pack_a, const BSource& b, float* c, std::size_t ldc, bool zero_init);

// gemm_at on one named variant, like gemm_variant.
bool gemm_at_variant(const char* isa, std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda,
                     BPacker b, float* c, std::size_t ldc, bool zero_init);

// Name of the instruction set the kernels were chosen for ("avx512", "avx", "sse2").
const char* gemm_isa();

}  // namespace ozmir::ops::kern
