// The GEMM micro-kernel, B packing and blocking loops, written once for any
// SIMD width. Deliberately without include guards: gemm.cpp includes it once
// per instruction set, each time inside its own namespace and `#pragma GCC
// target` region, after defining
//   struct V {                      // one SIMD register of floats
//     using T = ...; static constexpr int L = lanes;
//     static T zero(); static T bcast(const float*);
//     static T load(const float*);  // aligned
//     static T loadu(const float*); static void storeu(float*, T);
//     static T loadu_part(const float*, unsigned n);  // lanes 0 .. n-1, the rest 0;
//     static void storeu_part(float*, T, unsigned n);  //   nothing past n is touched
//     static T mul(T x, T y);       // x * y with x the first operand
//     static T add(T x, T y);       // x + y with x the first operand
//     static void transpose(T r[L]);
//   };
// and the tile: NV vectors wide, MR rows tall (constexpr ints). Nothing here
// calls a function defined outside the region except memset, so no code
// compiled for a wider instruction set leaks into callers.
//
// The arithmetic of one output is acc = add(acc, mul(a, b)), p ascending,
// from +0.0 or from the partial total stored in C: the naive loop's order,
// bit for bit, and its operand order inside each operation.

constexpr std::size_t NR = std::size_t(NV) * V::L;  // columns of a full tile
enum { A_ROW, A_TRANS, A_PTRS };                     // how A is laid out
constexpr std::size_t KC = 256;                      // K block
constexpr std::size_t KC_PACKED = 192;               // K block when B is packed

// Where the lanes of C's vectors go when C's columns are a wide grid (see
// Compact in gemm.h): lanes [lo, hi) of vector v hold columns stored from
// row + off on, one run of consecutive values; columns between lines are
// left out.
struct Run {
  unsigned lo, hi;
  std::size_t off;
};

static_assert(NV <= 3, "wide_gather and wide_scatter keep runs for three vectors");

static unsigned wide_runs(const ozmir::ops::kern::Compact& w, std::size_t j0, int nve, unsigned last,
                          Run (*runs)[V::L], unsigned* nruns) {
  std::size_t line = j0 / w.wp, col = j0 - line * w.wp;
  for (int v = 0; v < nve; ++v) {
    const unsigned nl = v == nve - 1 ? last : unsigned(V::L);
    unsigned l = 0, n = 0;
    while (l < nl) {
      const std::size_t take = col < w.valid ? w.valid - col : w.wp - col;
      const unsigned step = take < nl - l ? unsigned(take) : nl - l;
      if (col < w.valid) runs[v][n++] = Run{l, l + step, line * w.valid + col};
      l += step;
      col += step;
      if (col == w.wp) col = 0, ++line;
    }
    nruns[v] = n;
  }
  return 0;
}

// Between compacted C (rows ldc apart) and a tile of `rows` rows of nve
// vectors (row r at tile + r * ld): the tile's columns start at wide column
// j0; a gather leaves the dropped columns zero.
__attribute__((noinline)) static void wide_gather(const ozmir::ops::kern::Compact& w, std::size_t j0, int rows,
                                                  int nve, unsigned last, const float* c, std::size_t ldc,
                                                  float* tile, std::size_t ld) {
  Run runs[3][V::L];
  unsigned nruns[3];
  wide_runs(w, j0, nve, last, runs, nruns);
  for (int r = 0; r < rows; ++r)
    for (int v = 0; v < nve; ++v) {
      typename V::T x = V::zero();
      for (unsigned k = 0; k < nruns[v]; ++k)
        x = V::loadu_range(x, c + r * ldc + runs[v][k].off, runs[v][k].lo, runs[v][k].hi);
      V::storeu(tile + r * ld + v * V::L, x);
    }
}

__attribute__((noinline)) static void wide_scatter(const ozmir::ops::kern::Compact& w, std::size_t j0, int rows,
                                                   int nve, unsigned last, const float* tile, std::size_t ld,
                                                   float* c, std::size_t ldc) {
  Run runs[3][V::L];
  unsigned nruns[3];
  wide_runs(w, j0, nve, last, runs, nruns);
  for (int r = 0; r < rows; ++r)
    for (int v = 0; v < nve; ++v) {
      const typename V::T x = V::loadu(tile + r * ld + v * V::L);
      for (unsigned k = 0; k < nruns[v]; ++k)
        V::storeu_range(c + r * ldc + runs[v][k].off, x, runs[v][k].lo, runs[v][k].hi);
    }
}

// One register tile: R rows by NVE vectors of columns, the last vector
// holding `last` (1 ... L) real columns (masked loads and stores of C).
// a: by AM, the layout of A: A_ROW: element (r, p) at a[r * lda + p];
//    A_TRANS: at a[p * lda + r]; A_PTRS: at arows[r][lda + p] (a unused, lda
//    the offset of the K block in every row).
// b: B_ROWS: row p of B starts at brows[p] + bcol; else row p at b + p * ldb
//    (a packed panel, or B itself). Whole vectors are read.
// c: row-major, ldc apart; with `wide`, rows of the compacted grid and the
//    tile's first column is wide column bcol; bias (or nullptr) is added to
//    every total of row r after the sum: total + bias[r].
// SWAP: the tile computes a transposed product, the broadcast values being
// the right-hand factors of the written loop: each product is then
// mul(vector, broadcast), keeping the written operand first.
template <int R, int NVE, int AM, bool B_ROWS, bool SWAP = false>
static void tile_kernel(std::size_t kc, const float* a, std::size_t lda, const float* const* arows, const float* b,
                  std::size_t ldb, const float* const* brows, std::size_t bcol, float* c, std::size_t ldc, bool load,
                  unsigned last, const ozmir::ops::kern::Compact* wide, const float* bias) {
  typename V::T acc[R][NVE];
  alignas(64) float tile[R * NVE * V::L];  // compacted C passes through here
  if (load && wide) wide_gather(*wide, bcol, R, NVE, last, c, ldc, tile, NVE * V::L);
#pragma GCC unroll 32
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NVE; ++v) {
      const float* src = c + r * ldc + v * V::L;
      if (!load)
        acc[r][v] = V::zero();
      else if (wide)
        acc[r][v] = V::loadu(tile + (r * NVE + v) * V::L);
      else
        acc[r][v] = (v == NVE - 1 && last < unsigned(V::L)) ? V::loadu_part(src, last) : V::loadu(src);
    }

  const float* arow[R];
#pragma GCC unroll 32
  for (int r = 0; r < R; ++r) arow[r] = AM == A_PTRS ? arows[r] + lda : a + (AM == A_TRANS ? std::size_t(r) : r * lda);

#pragma GCC unroll 2
  for (std::size_t p = 0; p < kc; ++p) {
    typename V::T bv[NVE];
    if (B_ROWS) {
      const float* row = brows[p] + bcol;
#pragma GCC unroll 4
      for (int v = 0; v < NVE; ++v) bv[v] = V::loadu(row + v * V::L);
    } else {
#pragma GCC unroll 4
      for (int v = 0; v < NVE; ++v) bv[v] = V::loadu(b + v * V::L);
      b += ldb;
    }
#pragma GCC unroll 32
    for (int r = 0; r < R; ++r) {
      const typename V::T av = V::bcast(AM == A_TRANS ? a + r : arow[r] + p);
#pragma GCC unroll 4
      for (int v = 0; v < NVE; ++v) acc[r][v] = V::add(acc[r][v], SWAP ? V::mul(bv[v], av) : V::mul(av, bv[v]));
    }
    if (AM == A_TRANS) a += lda;
  }

  if (wide) {
#pragma GCC unroll 32
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
      for (int v = 0; v < NVE; ++v)
        V::storeu(tile + (r * NVE + v) * V::L, bias ? V::add(acc[r][v], V::bcast(bias + r)) : acc[r][v]);
    wide_scatter(*wide, bcol, R, NVE, last, tile, NVE * V::L, c, ldc);
    return;
  }
#pragma GCC unroll 32
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NVE; ++v) {
      float* dst = c + r * ldc + v * V::L;
      if (v == NVE - 1 && last < unsigned(V::L))
        V::storeu_part(dst, acc[r][v], last);
      else
        V::storeu(dst, acc[r][v]);
    }
}

using MicroFn = void (*)(std::size_t, const float*, std::size_t, const float* const*, const float*, std::size_t,
                         const float* const*, std::size_t, float*, std::size_t, bool, unsigned,
                         const ozmir::ops::kern::Compact*, const float*);

// Kernels for every edge: fns[(nve - 1) * MR + (rows - 1)].
template <int AM, bool B_ROWS, bool SWAP, int... I>
struct MicroTable {
  static constexpr MicroFn fns[sizeof...(I)] = {&tile_kernel<I % MR + 1, I / MR + 1, AM, B_ROWS, SWAP>...};
};
template <int AM, bool B_ROWS, bool SWAP, int... I>
static const MicroFn* micro_table(std::integer_sequence<int, I...>) {
  return MicroTable<AM, B_ROWS, SWAP, I...>::fns;
}

// Copies B[p0 .. p0+kc) x [j0 .. j0+nj) into panels of NR columns, panel q
// at dst + q * kc * NR holding kc rows of w floats, w = NR or, for the last
// panel, its columns rounded up to whole vectors (the extra lanes zero).
static void pack_b(const ozmir::ops::kern::Strided& m, std::size_t j0, std::size_t nj, std::size_t p0,
                   std::size_t kc, float* dst) {
  constexpr std::size_t L = V::L;
  const std::size_t panels = (nj + NR - 1) / NR;
  if (m.cs == 1) {
    // Row-major: each row of the block is a run of nj floats.
    for (std::size_t p = 0; p < kc; ++p) {
      const float* src = m.base + (p0 + p) * m.rs + j0;
      for (std::size_t q = 0; q < panels; ++q) {
        const std::size_t cols = nj - q * NR < NR ? nj - q * NR : NR;
        const std::size_t w = (cols + L - 1) / L * L;
        float* d = dst + q * kc * NR + p * w;
        const float* s = src + q * NR;
        std::size_t x = 0;
        for (; x + L <= cols; x += L) V::storeu(d + x, V::loadu(s + x));
        if (x < cols) V::storeu(d + x, V::loadu_part(s + x, unsigned(cols - x)));
      }
    }
    return;
  }
  if (m.rs == 1) {
    // Stored transposed: column j is a run over p. Blocks of L columns by
    // L values of p go through an L x L register transpose.
    for (std::size_t q = 0; q < panels; ++q) {
      const std::size_t cols = nj - q * NR < NR ? nj - q * NR : NR;
      const std::size_t w = (cols + L - 1) / L * L;
      float* dq = dst + q * kc * NR;
      for (std::size_t x0 = 0; x0 < cols; x0 += L) {
        const std::size_t nx = cols - x0 < L ? cols - x0 : L;
        const float* col = m.base + (j0 + q * NR + x0) * m.cs + p0;
        for (std::size_t pp = 0; pp < kc; pp += L) {
          const std::size_t np = kc - pp < L ? kc - pp : L;
          typename V::T t[V::L];
          if (np == L) {
            for (std::size_t x = 0; x < nx; ++x) t[x] = V::loadu(col + x * m.cs + pp);
          } else {
            for (std::size_t x = 0; x < nx; ++x) t[x] = V::loadu_part(col + x * m.cs + pp, unsigned(np));
          }
          for (std::size_t x = nx; x < L; ++x) t[x] = V::zero();
          V::transpose(t);
          float* d = dq + pp * w + x0;
          for (std::size_t i = 0; i < np; ++i) V::storeu(d + i * w, t[i]);
        }
      }
    }
    return;
  }
  // Any other strides: element by element.
  for (std::size_t q = 0; q < panels; ++q) {
    const std::size_t cols = nj - q * NR < NR ? nj - q * NR : NR;
    const std::size_t w = (cols + L - 1) / L * L;
    float* d = dst + q * kc * NR;
    for (std::size_t p = 0; p < kc; ++p, d += w) {
      const float* src = m.base + (p0 + p) * m.rs + (j0 + q * NR) * m.cs;
      std::size_t x = 0;
      for (; x < cols; ++x) d[x] = src[x * m.cs];
      for (; x < w; ++x) d[x] = 0.0f;
    }
  }
}

// Whether to read row-major B in place instead of packing it: when all of B
// (at most 1 MiB) stays in L2 while the row panels sweep it. A larger B is
// better streamed from a packed copy (its rows lie in different pages and,
// at power-of-two widths, in the same cache sets).
static bool direct_b(std::size_t N, std::size_t K) { return K <= (std::size_t(256) * 1024) / N; }

// The blocked driver.
//   for each column block (nc columns; packed B fits in L2)
//     for each K block, in increasing p order
//       (pack B;)  for each row panel: for each column panel: kernel
// A row panel's slice of A (MR rows of the K block) stays in L1 while the
// column panels of B stream past it from L2.
template <int AM, bool B_ROWS, bool SWAP = false>
static void block_loops(std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda,
                  const float* const* a_rows, const ozmir::ops::kern::BSource& bs, float* c, std::size_t ldc,
                  bool zero_init, const ozmir::ops::kern::Compact* wide, ozmir::ops::kern::Workspace& ws) {
  constexpr std::size_t L = V::L;
  const MicroFn* const table = micro_table<AM, B_ROWS, SWAP>(std::make_integer_sequence<int, MR * NV>{});
  // Row-major B read in place: B's rows are the panels' rows, ldb apart,
  // so only a last panel that ends inside a vector is copied (whole vectors
  // must stay inside B). Packing pays when many row panels reuse the copy.
  const ozmir::ops::kern::Strided& bm = bs.matrix;
  const bool direct = !B_ROWS && bm.cs == 1 && direct_b(N, K);
  const bool packed = !B_ROWS && !direct;
  const std::size_t kc_max = packed ? KC_PACKED : KC;
  // Column blocks of at most ~1 MiB of packed B, as even as whole panels allow.
  std::size_t nc_max = N;
  if (packed) {
    const std::size_t limit = (std::size_t(256) * 1024 / kc_max / NR) * NR, blocks = (N + limit - 1) / limit;
    nc_max = ((N + blocks - 1) / blocks + NR - 1) / NR * NR;
  }
  float* const bbuf =
      B_ROWS ? nullptr : ws.b(kc_max * (direct ? NR : N < nc_max ? (N + NR - 1) / NR * NR : nc_max));

  for (std::size_t jc = 0; jc < N; jc += nc_max) {
    const std::size_t nc = N - jc < nc_max ? N - jc : nc_max;
    const std::size_t panels = (nc + NR - 1) / NR;
    for (std::size_t pc = 0; pc < K; pc += kc_max) {
      const std::size_t kc = K - pc < kc_max ? K - pc : kc_max;
      const bool load = !(zero_init && pc == 0);
      const float* const* brows = B_ROWS ? bs.rows + pc : nullptr;
      const std::size_t edge = nc % NR;
      if (direct && edge % L) pack_b(bm, jc + nc - edge, edge, pc, kc, bbuf);
      else if (packed) pack_b(bm, jc, nc, pc, kc, bbuf);
      auto tile = [&](std::size_t ir, std::size_t q) {
        const std::size_t rows = M - ir < MR ? M - ir : MR;
        const float* ap = AM == A_TRANS ? a + pc * lda + ir : AM == A_ROW ? a + ir * lda + pc : nullptr;
        const std::size_t cols = nc - q * NR < NR ? nc - q * NR : NR;
        const std::size_t nve = (cols + L - 1) / L;
        const MicroFn fn = table[(nve - 1) * MR + (rows - 1)];
        const float* bp = nullptr;
        std::size_t ldb = nve * L;
        if (direct && cols % L == 0) {
          bp = bm.base + pc * bm.rs + jc + q * NR;
          ldb = bm.rs;
        } else if (direct) {
          bp = bbuf;
        } else if (packed) {
          bp = bbuf + q * kc * NR;
        }
        fn(kc, ap, AM == A_PTRS ? pc : lda, AM == A_PTRS ? a_rows + ir : nullptr, bp, ldb, brows, jc + q * NR,
           c + ir * ldc + (wide ? 0 : jc + q * NR), ldc, load, unsigned(cols - (nve - 1) * L), wide,
           wide && wide->bias && pc + kc == K ? wide->bias + ir : nullptr);
      };
      for (std::size_t ir = 0; ir < M; ir += MR)
        for (std::size_t q = 0; q < panels; ++q) tile(ir, q);
    }
  }
}

// dst[c * ldd + r] = src[r * lds + c] for r < rows, c < cols, through L x L
// register transposes.
static void transpose_into(const float* src, std::size_t lds, std::size_t rows, std::size_t cols, float* dst,
                           std::size_t ldd) {
  constexpr std::size_t L = V::L;
  for (std::size_t r0 = 0; r0 < rows; r0 += L) {
    const std::size_t nr = rows - r0 < L ? rows - r0 : L;
    for (std::size_t c0 = 0; c0 < cols; c0 += L) {
      const std::size_t nc = cols - c0 < L ? cols - c0 : L;
      typename V::T t[V::L];
      for (std::size_t r = 0; r < nr; ++r) {
        const float* s = src + (r0 + r) * lds + c0;
        t[r] = nc == L ? V::loadu(s) : V::loadu_part(s, unsigned(nc));
      }
      for (std::size_t r = nr; r < L; ++r) t[r] = V::zero();
      V::transpose(t);
      for (std::size_t c = 0; c < nc; ++c) {
        float* d = dst + (c0 + c) * ldd + r0;
        if (nr == L)
          V::storeu(d, t[c]);
        else
          V::storeu_part(d, t[c], unsigned(nr));
      }
    }
  }
}

// B stored transposed must be transposed into panels, N x K values. With few
// rows in A it is cheaper to compute C^T = B^T-as-stored x A^T instead: A's
// M x K values are transposed into panels, B's rows are broadcast in place,
// and the M x N result is transposed once at the end (and at the start when
// C holds totals to continue); the columns are then C's rows, so a narrow M
// wastes lanes. Estimated in cycles: a vector multiply and add per cycle,
// half a cycle per value transposed. The result needs room (at most 1 MiB).
static bool swap_pays(std::size_t M, std::size_t N, std::size_t K, bool zero_init) {
  if (M > (std::size_t(256) * 1024) / N) return false;
  const std::size_t L = V::L;
  const double plain = double(M) * double((N + L - 1) / L) * double(K) + 0.5 * double(N) * double(K);
  const double swapped = double(N) * double((M + L - 1) / L) * double(K) +
                         0.5 * (double(M) * double(K) + double(M) * double(N) * (zero_init ? 1 : 2));
  return swapped < plain;
}

// A row-major, transposed or by row pointers; B packed or from direct rows.
static void gemm_layout(std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda, bool a_trans,
                const float* const* a_rows, const ozmir::ops::kern::BSource& b, float* c, std::size_t ldc,
                bool zero_init, const ozmir::ops::kern::Compact* wide, ozmir::ops::kern::Workspace& ws) {
  if (a_rows) {
    if (b.rows) return block_loops<A_PTRS, true>(M, N, K, a, lda, a_rows, b, c, ldc, zero_init, wide, ws);
    return block_loops<A_PTRS, false>(M, N, K, a, lda, a_rows, b, c, ldc, zero_init, wide, ws);
  }
  if (b.rows) {
    if (a_trans) return block_loops<A_TRANS, true>(M, N, K, a, lda, a_rows, b, c, ldc, zero_init, wide, ws);
    return block_loops<A_ROW, true>(M, N, K, a, lda, a_rows, b, c, ldc, zero_init, wide, ws);
  }
  if (a_trans) return block_loops<A_TRANS, false>(M, N, K, a, lda, a_rows, b, c, ldc, zero_init, wide, ws);
  const ozmir::ops::kern::Strided& bm = b.matrix;
  if (!wide && bm.rs == 1 && bm.cs != 1 && swap_pays(M, N, K, zero_init)) {
    float* t = ws.t(N * M);
    if (!zero_init) transpose_into(c, ldc, M, N, t, M);
    const ozmir::ops::kern::BSource at{{a, 1, lda}, nullptr};
    block_loops<A_ROW, false, true>(N, M, K, bm.base, bm.cs, nullptr, at, t, M, zero_init, nullptr, ws);
    return transpose_into(t, M, N, M, c, ldc);
  }
  block_loops<A_ROW, false>(M, N, K, a, lda, a_rows, b, c, ldc, zero_init, wide, ws);
}
