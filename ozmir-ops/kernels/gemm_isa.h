// The GEMM micro-kernel and its blocking loops, written once for any SIMD
// width. Deliberately without include guards: gemm.cpp includes it once per
// instruction set, each time inside its own namespace and `#pragma GCC
// target` region, after defining
//   struct V {                      // one SIMD register of floats
//     using T = ...; static constexpr int L = lanes;
//     static T zero(); static T set1(float); static T load(const float*);  // aligned
//     static T loadu(const float*); static void storeu(float*, T);
//     static T add(T, T); static T mul(T, T);
//   };
// Nothing here calls a function defined outside the region except memcpy and
// memset, so no code compiled for a wider instruction set leaks into callers.
//
// The arithmetic of one output is acc = acc + a * b, p ascending, from +0.0 or
// from the partial total stored in C: the naive loop's order, bit for bit.

// One register tile: R rows (R <= MR) by NV vectors of columns.
// a: packed (p-major, MR floats per p) or row-major rows (lda apart).
// b: one packed panel (NV * L floats per p), or (B_ROWS) row p of B starts at
//    brows[p] and the tile's columns start at column bcol.
// c: row-major, ldc apart.
template <int R, int NV, int MR, bool A_PACKED, bool B_ROWS>
static void micro(std::size_t kc, const float* a, std::size_t lda, const float* b, const float* const* brows,
                  std::size_t bcol, float* c, std::size_t ldc, bool load) {
  typename V::T acc[R][NV];
#pragma GCC unroll 32
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) acc[r][v] = load ? V::loadu(c + r * ldc + v * V::L) : V::zero();

  for (std::size_t p = 0; p < kc; ++p) {
    typename V::T bv[NV];
    if (B_ROWS) {
      const float* row = brows[p] + bcol;
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) bv[v] = V::loadu(row + v * V::L);
    } else {
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) bv[v] = V::load(b + v * V::L);
      b += NV * V::L;
    }
#pragma GCC unroll 32
    for (int r = 0; r < R; ++r) {
      const typename V::T av = V::set1(A_PACKED ? a[r] : a[r * lda]);
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) acc[r][v] = V::add(acc[r][v], V::mul(av, bv[v]));
    }
    a += A_PACKED ? MR : 1;
  }

#pragma GCC unroll 32
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) V::storeu(c + r * ldc + v * V::L, acc[r][v]);
}

using MicroFn = void (*)(std::size_t, const float*, std::size_t, const float*, const float* const*, std::size_t,
                         float*, std::size_t, bool);

// Kernels for R = 1 ... MR, indexed by R - 1.
template <int NV, int MR, bool A_PACKED, bool B_ROWS, int... Rs>
struct MicroTable {
  static constexpr MicroFn fns[sizeof...(Rs)] = {&micro<Rs + 1, NV, MR, A_PACKED, B_ROWS>...};
};
template <int NV, int MR, bool A_PACKED, bool B_ROWS, int... Rs>
static const MicroFn* micro_table(std::integer_sequence<int, Rs...>) {
  return MicroTable<NV, MR, A_PACKED, B_ROWS, Rs...>::fns;
}

// Copies `rows` rows (from a) by kc columns of A into one p-major panel of
// MR floats per p (rows past `rows` are zeros; they are never stored).
// A_TRANS: A is stored transposed, element (r, p) at a[p * lda + r], so each
// p contributes one contiguous run of rows.
template <int MR, bool A_TRANS>
static void pack_a_panel(const float* a, std::size_t lda, std::size_t rows, std::size_t kc, float* dst) {
  if (A_TRANS) {
    for (std::size_t p = 0; p < kc; ++p) {
      const float* src = a + p * lda;
      float* d = dst + p * MR;
      for (std::size_t r = 0; r < rows; ++r) d[r] = src[r];
      for (std::size_t r = rows; r < MR; ++r) d[r] = 0.0f;
    }
    return;
  }
  if (rows == MR) {
    for (std::size_t p0 = 0; p0 < kc; p0 += 8) {
      const std::size_t pn = kc - p0 < 8 ? kc - p0 : 8;
      for (int r = 0; r < MR; ++r) {
        const float* src = a + r * lda + p0;
        float* d = dst + p0 * MR + r;
        for (std::size_t p = 0; p < pn; ++p) d[p * MR] = src[p];
      }
    }
    return;
  }
  std::memset(dst, 0, kc * MR * sizeof(float));
  for (std::size_t r = 0; r < rows; ++r) {
    const float* src = a + r * lda;
    for (std::size_t p = 0; p < kc; ++p) dst[p * MR + r] = src[p];
  }
}

// The blocked driver for one tile shape (MR rows by NV vectors).
//   for each column block (nc columns; packed B fits in L2)
//     for each K block, in increasing p order
//       (pack B;)  for each row panel: (pack A;) for each column panel: kernel
template <int NV, int MR, bool A_PACKED, bool B_ROWS, bool A_TRANS = false>
static void drive(std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda,
                  const ozmir::ops::kern::BSource& bs, float* c, std::size_t ldc, bool zero_init,
                  ozmir::ops::kern::Workspace& ws) {
  constexpr std::size_t NR = std::size_t(NV) * V::L;
  constexpr std::size_t KC = 256;
  const std::size_t nc_max = B_ROWS ? N : (std::size_t(256) * 1024 / KC / NR) * NR;  // ~1 MiB of packed B
  const MicroFn* const table = micro_table<NV, MR, A_PACKED, B_ROWS>(std::make_integer_sequence<int, MR>{});

  float* bbuf = B_ROWS ? nullptr : ws.b(KC * nc_max);
  float* abuf = A_PACKED ? ws.a(KC * MR) : nullptr;
  alignas(64) float tile[MR * NR];
  std::memset(tile, 0, sizeof tile);

  for (std::size_t jc = 0; jc < N; jc += nc_max) {
    const std::size_t nc = N - jc < nc_max ? N - jc : nc_max;
    const std::size_t panels = (nc + NR - 1) / NR;
    for (std::size_t pc = 0; pc < K; pc += KC) {
      const std::size_t kc = K - pc < KC ? K - pc : KC;
      const bool load = !(zero_init && pc == 0);
      const float* const* brows = B_ROWS ? bs.rows + pc : nullptr;
      if (!B_ROWS) bs.packer.fn(bs.packer.ctx, jc, nc, pc, kc, bbuf, NR);
      for (std::size_t ir = 0; ir < M; ir += MR) {
        const std::size_t rows = M - ir < MR ? M - ir : MR;
        const MicroFn fn = table[rows - 1];
        const float* ap;
        if (A_PACKED) {
          if (A_TRANS)
            pack_a_panel<MR, true>(a + pc * lda + ir, lda, rows, kc, abuf);
          else
            pack_a_panel<MR, false>(a + ir * lda + pc, lda, rows, kc, abuf);
          ap = abuf;
        } else {
          ap = a + ir * lda + pc;
        }
        float* crow = c + ir * ldc + jc;
        for (std::size_t q = 0; q < panels; ++q) {
          const float* bpanel = B_ROWS ? nullptr : bbuf + q * kc * NR;
          const std::size_t bcol = jc + q * NR;
          const std::size_t cols = nc - q * NR < NR ? nc - q * NR : NR;
          if (cols == NR) {
            fn(kc, ap, lda, bpanel, brows, bcol, crow + q * NR, ldc, load);
            continue;
          }
          // Last, narrow panel: run the full-width tile on a copy, store the
          // real columns back. The extra lanes never reach C.
          for (std::size_t r = 0; r < rows; ++r) {
            if (load) std::memcpy(tile + r * NR, crow + r * ldc + q * NR, cols * sizeof(float));
          }
          fn(kc, ap, lda, bpanel, brows, bcol, tile, NR, load);
          for (std::size_t r = 0; r < rows; ++r)
            std::memcpy(crow + r * ldc + q * NR, tile + r * NR, cols * sizeof(float));
        }
      }
    }
  }
}

// The ways gemm is used: A packed with B from a packer or from direct rows,
// A read in place with B from a packer, and A stored transposed (packed)
// with B from a packer.
template <int NV, int MR>
static void go(std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda, bool pack_a,
               const ozmir::ops::kern::BSource& b, float* c, std::size_t ldc, bool zero_init,
               ozmir::ops::kern::Workspace& ws, bool a_trans = false) {
  if (a_trans) return drive<NV, MR, true, false, true>(M, N, K, a, lda, b, c, ldc, zero_init, ws);
  if (b.rows) return drive<NV, MR, true, true>(M, N, K, a, lda, b, c, ldc, zero_init, ws);
  if (pack_a) return drive<NV, MR, true, false>(M, N, K, a, lda, b, c, ldc, zero_init, ws);
  drive<NV, MR, false, false>(M, N, K, a, lda, b, c, ldc, zero_init, ws);
}
