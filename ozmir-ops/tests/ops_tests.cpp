// Native checks of the exact kernels: every fast path against a naive loop
// written here from the reference order, bit for bit (any NaN matches any
// NaN), on random shapes with zeros, NaNs and infinities mixed in. Runs every
// GEMM variant this CPU supports. Exit status 0 when all pass.
//
//   build: cmake -DOZMIR_BUILD_TESTS=ON ...; run: <build>/ozmir-ops/tests/ozmir-ops-tests
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ozmir-gpu/backend.h"
#include "ozmir-ops/kernels/gemm.h"
#include "ozmir-ops/ops.h"

using namespace ozmir;
namespace kern = ozmir::ops::kern;

namespace {

int g_failures = 0;
std::mt19937 rng(12345);

bool same(float a, float b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  std::uint32_t x, y;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  return x == y;
}

void expect_equal(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  if (got.size() != want.size()) {
    std::printf("FAIL %s: size %zu vs %zu\n", what.c_str(), got.size(), want.size());
    ++g_failures;
    return;
  }
  for (std::size_t i = 0; i < got.size(); ++i)
    if (!same(got[i], want[i])) {
      std::printf("FAIL %s: element %zu is %.9g, reference %.9g\n", what.c_str(), i, got[i], want[i]);
      ++g_failures;
      return;
    }
}

void expect_error(const Result<Tensor>& r, const std::string& message, const std::string& what) {
  if (r) {
    std::printf("FAIL %s: no error\n", what.c_str());
    ++g_failures;
  } else if (r.error().message() != message) {
    std::printf("FAIL %s: '%s' instead of '%s'\n", what.c_str(), r.error().message().c_str(), message.c_str());
    ++g_failures;
  }
}

// Normal values, with a share of exact zeros, and when `specials` NaN/inf.
std::vector<float> random_values(std::size_t n, double zero_share = 0.0, bool specials = false) {
  std::normal_distribution<float> nd;
  std::uniform_real_distribution<double> u;
  std::vector<float> v(n);
  for (auto& x : v) {
    const double r = u(rng);
    if (r < zero_share) x = (r < zero_share / 2) ? 0.0f : -0.0f;
    else if (specials && r < zero_share + 0.01) x = NAN;
    else if (specials && r < zero_share + 0.02) x = (r < zero_share + 0.015) ? INFINITY : -INFINITY;
    else x = nd(rng);
  }
  return v;
}

Tensor host_tensor(const std::vector<float>& v, const Shape& s) { return *Tensor::from_slice(v, s, Device::cpu()); }
std::vector<float> values(const Result<Tensor>& t) {
  if (!t) {
    std::printf("FAIL unexpected error: %s\n", t.error().message().c_str());
    ++g_failures;
    return {};
  }
  return *t->to_vec();
}

// ---------------------------------------------------------------- GEMM

// The written loop's arithmetic with the NaN that comes out made explicit: an
// operation on a NaN returns it quieted, the first operand's when both are
// NaN (the x86 rule, which the kernels must meet with the loop's operand
// order: a * b, then total + product).
float quiet(float x) {
  std::uint32_t u;
  std::memcpy(&u, &x, 4);
  u |= 0x00400000u;
  std::memcpy(&x, &u, 4);
  return x;
}
float mul_first(float a, float b) { return std::isnan(a) ? quiet(a) : std::isnan(b) ? quiet(b) : a * b; }
float add_first(float a, float b) { return std::isnan(a) ? quiet(a) : std::isnan(b) ? quiet(b) : a + b; }

// Bit for bit, NaN payloads included.
void expect_bits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  if (got.size() != want.size()) {
    std::printf("FAIL %s: size %zu vs %zu\n", what.c_str(), got.size(), want.size());
    ++g_failures;
    return;
  }
  if (!got.empty() && std::memcmp(got.data(), want.data(), got.size() * sizeof(float)) == 0) return;
  for (std::size_t i = 0; i < got.size(); ++i) {
    std::uint32_t x, y;
    std::memcpy(&x, &got[i], 4);
    std::memcpy(&y, &want[i], 4);
    if (x != y) {
      std::printf("FAIL %s: element %zu is %.9g (0x%08x), reference %.9g (0x%08x)\n", what.c_str(), i, got[i], x,
                  want[i], y);
      ++g_failures;
      return;
    }
  }
}

// Values for the GEMM checks: normal numbers, signed zeros, and when
// `specials` also subnormals, infinities and NaNs of both signs with
// distinct payloads (quiet and signalling), so that a NaN times a NaN shows
// which operand came first.
std::vector<float> gemm_values(std::size_t n, bool specials) {
  std::normal_distribution<float> nd;
  std::uniform_real_distribution<double> u;
  std::uniform_int_distribution<std::uint32_t> bits(1, 0x003fffffu);
  std::vector<float> v(n);
  for (auto& x : v) {
    const double r = u(rng);
    std::uint32_t w;
    if (r < 0.05) x = r < 0.025 ? 0.0f : -0.0f;
    else if (!specials || r >= 0.16) x = nd(rng);
    else if (r < 0.08) x = (r < 0.065 ? 1e-39f : -3e-41f) * float(1 + (bits(rng) & 7));  // subnormal
    else if (r < 0.10) x = r < 0.09 ? INFINITY : -INFINITY;
    else {
      w = 0x7f800000u | (r < 0.13 ? 0x00400000u : 0u) | bits(rng) | (r < 0.145 ? 0x80000000u : 0u);
      std::memcpy(&x, &w, 4);
    }
  }
  return v;
}

// c[i, j] = +0.0 (or its value), then + a[i, p] * b[p, j] for p ascending;
// A(i, p) at a[i * ars + p * aps], B(p, j) at b[p * rsb + j * csb], C ldc apart.
void gemm_reference(std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t ars, std::size_t aps,
                    const float* b, std::size_t rsb, std::size_t csb, float* c, std::size_t ldc, bool zero_init) {
  for (std::size_t i = 0; i < M; ++i)
    for (std::size_t j = 0; j < N; ++j) {
      float t = zero_init ? 0.0f : c[i * ldc + j];
      for (std::size_t p = 0; p < K; ++p) t = add_first(t, mul_first(a[i * ars + p * aps], b[p * rsb + j * csb]));
      c[i * ldc + j] = t;
    }
}

// One GEMM call against the reference. a_layout 0: A row-major, 1: stored
// transposed (K x M), 2: by row pointers; b_layout 0: row-major B, 1: B
// stored transposed (N x K), 2: direct rows; padded: every leading dimension
// a few floats longer than the matrix (the gaps hold NaNs that must never be
// read, and C's gaps must come back untouched); wide (0 = off): C stored
// compacted from a wide grid of lines wp = wide columns, `valid` of each kept,
// plus a bias on every row when `bias` is set.
void check_gemm(const char* isa, std::size_t M, std::size_t N, std::size_t K, int a_layout, int b_layout,
                bool accumulate, bool padded, bool specials, std::size_t wp = 0, std::size_t valid = 0,
                bool bias = false) {
  const bool a_trans = a_layout == 1;
  const std::size_t pad = padded ? 3 : 0;
  const float gap = quiet(-NAN);
  const std::size_t lda = (a_trans ? M : K) + pad, a_rows = a_trans ? K : M;
  std::vector<float> a(a_rows * lda + 1, gap), b_vals = gemm_values(K * N, specials);
  {
    std::vector<float> av = gemm_values(M * K, specials);
    for (std::size_t i = 0; i < M; ++i)
      for (std::size_t p = 0; p < K; ++p) (a_trans ? a[p * lda + i] : a[i * lda + p]) = av[i * K + p];
  }
  // Row pointers to A's rows, in reverse order of memory.
  std::vector<float> a_rev(M * lda + 1, gap);
  std::vector<const float*> arowp(M);
  if (a_layout == 2)
    for (std::size_t i = 0; i < M; ++i) {
      std::memcpy(a_rev.data() + (M - 1 - i) * lda, a.data() + i * lda, K * sizeof(float));
      arowp[i] = a_rev.data() + (M - 1 - i) * lda;
    }
  // B in its layout; the reference reads the same memory.
  const std::size_t ldb = (b_layout == 1 ? K : N) + pad;
  std::vector<float> b((b_layout == 1 ? N : K) * ldb + kern::kRowSlack, gap);
  for (std::size_t p = 0; p < K; ++p)
    for (std::size_t j = 0; j < N; ++j) (b_layout == 1 ? b[j * ldb + p] : b[p * ldb + j]) = b_vals[p * N + j];
  const std::size_t rsb = b_layout == 1 ? 1 : ldb, csb = b_layout == 1 ? ldb : 1;
  kern::BSource src{{b.data(), rsb, csb}};
  std::vector<const float*> rowp(K);
  if (b_layout == 2) {
    for (std::size_t p = 0; p < K; ++p) rowp[p] = b.data() + p * ldb;
    src = kern::BSource{{}, rowp.data()};
  }
  // Compacted C: wide column j = line * wp + col kept at line * valid + col
  // when col < valid.
  const std::size_t lines = wp ? (N + wp - 1) / wp : 0;
  const std::size_t kept = !wp ? N : N == 0 ? 0 : (lines - 1) * valid + std::min(valid, N - (lines - 1) * wp);
  const std::size_t ldc = kept + pad;
  std::vector<float> c0 = gemm_values(M * ldc, specials), bias_v = gemm_values(M, specials);
  for (std::size_t i = 0; i < M; ++i)
    for (std::size_t j = kept; j < ldc; ++j) c0[i * ldc + j] = gap;
  std::vector<float> want = c0, got = c0;
  if (!wp) {
    gemm_reference(M, N, K, a.data(), a_trans ? 1 : lda, a_trans ? lda : 1, b.data(), rsb, csb, want.data(), ldc,
                   !accumulate);
  } else {
    std::vector<float> w(M * N, 0.0f);
    for (std::size_t i = 0; i < M; ++i)
      for (std::size_t j = 0; j < N; ++j)
        if (j % wp < valid) w[i * N + j] = c0[i * ldc + j / wp * valid + j % wp];
    gemm_reference(M, N, K, a.data(), a_trans ? 1 : lda, a_trans ? lda : 1, b.data(), rsb, csb, w.data(), N,
                   !accumulate);
    for (std::size_t i = 0; i < M; ++i)
      for (std::size_t j = 0; j < N; ++j)
        if (j % wp < valid) {
          const float t = w[i * N + j];
          want[i * ldc + j / wp * valid + j % wp] = bias ? add_first(t, bias_v[i]) : t;
        }
  }
  const kern::Compact wide{wp, valid, bias ? bias_v.data() : nullptr};
  kern::gemm_variant(isa, M, N, K, a.data(), lda, a_trans, src, got.data(), ldc, !accumulate,
                     a_layout == 2 ? arowp.data() : nullptr, wp ? &wide : nullptr);
  const std::string what = std::string("gemm ") + isa + " " + std::to_string(M) + "x" + std::to_string(N) + "x" +
                           std::to_string(K) + " A" + std::to_string(a_layout) + " B" + std::to_string(b_layout) +
                           (accumulate ? " accumulate" : "") + (padded ? " padded" : "") +
                           (wp ? " wide " + std::to_string(wp) + "/" + std::to_string(valid) : "") +
                           (bias ? " bias" : "");
  expect_bits(got, want, what);
}

// Every variant this CPU runs, every layout, sizes on both sides of each
// variant's tile (rows 4 / 6 / 8, columns 8 / 16 / 48 and their vectors),
// of the K blocks (192 and 256), of the 16 x 16 transposes and of the column
// block (about 1000 columns).
void test_gemm() {
  const std::size_t ms[] = {1, 3, 4, 5, 6, 7, 8, 9, 13, 17, 24, 64, 65};
  const std::size_t ns[] = {1, 2, 4, 5, 8, 15, 16, 17, 31, 33, 47, 48, 49, 64, 97};
  const std::size_t ks[] = {0, 1, 2, 15, 16, 17, 191, 193, 255, 256, 257, 300};
  const char* isas[] = {"avx512", "avx", "sse2"};
  for (const char* isa : isas) {
    if (!kern::gemm_variant(isa, 0, 0, 0, nullptr, 0, false, kern::BSource{}, nullptr, 0, true)) {
      std::printf("skip %s (not supported here)\n", isa);
      continue;
    }
    int n_case = 0;
    for (std::size_t M : ms)
      for (std::size_t N : ns)
        for (std::size_t K : ks) {
          if (M * N * K > 400000) continue;
          ++n_case;
          // Rotate through the 18 layouts so that every size meets each of
          // them across the K values, with all of them on the small sizes.
          const bool all = M * N <= 64;
          for (int layout = 0; layout < 18; ++layout) {
            if (!all && layout % 6 != n_case % 6) continue;
            const int a_layout = layout % 3, b_layout = (layout / 3) % 3;
            const bool accumulate = layout >= 9;
            // Every other call stores C compacted from a wide grid.
            const std::size_t wps[] = {3, 7, 17, 30, 64}, wp = wps[(n_case + layout) % 5];
            const std::size_t valid = wp - (n_case + layout / 2) % 3;
            const bool wide = (n_case + layout) % 2 == 1;
            check_gemm(isa, M, N, K, a_layout, b_layout, accumulate, (n_case + layout) % 3 == 0, n_case % 2 == 0,
                       wide ? wp : 0, valid, wide && layout % 4 < 2);
          }
        }
    // Past the column block, a few larger shapes in every layout, row-major
    // B over 1 MiB (copied into panels instead of read in place), and
    // transposed B with few rows in A (computed as the transposed product).
    const std::size_t big[][3] = {{3, 1030, 17}, {9, 2100, 5}, {65, 257, 300}, {50, 130, 520},
                                  {5, 1100, 300}, {17, 600, 520}, {32, 600, 300}, {46, 900, 300}};
    for (const auto& d : big)
      for (int layout = 0; layout < 18; ++layout)
        check_gemm(isa, d[0], d[1], d[2], layout % 3, (layout / 3) % 3, layout >= 9, layout % 5 == 0, true,
                   layout % 4 == 3 ? 30 : 0, 28, layout % 8 == 3);
  }
}

// NaN against NaN in every position: the first operand's NaN comes out.
void test_gemm_nan_order() {
  auto nan_bits = [](std::uint32_t w) {
    float f;
    std::memcpy(&f, &w, 4);
    return f;
  };
  const float na = nan_bits(0x7fc00011u), nb = nan_bits(0xffc00022u), nc = nan_bits(0x7f800033u);  // nc signalling
  const char* isas[] = {"avx512", "avx", "sse2"};
  for (const char* isa : isas) {
    for (bool a_trans : {false, true})
      for (int b_layout = 0; b_layout < 3; ++b_layout) {
        const std::size_t M = 11, N = 37, K = 5;
        std::vector<float> a(M * K, na), bm(K * N + kern::kRowSlack, nb), c(M * N, nc);
        kern::BSource src{{bm.data(), b_layout == 1 ? 1 : N, b_layout == 1 ? K : 1}};
        std::vector<const float*> rowp(K);
        if (b_layout == 2) {
          for (std::size_t p = 0; p < K; ++p) rowp[p] = bm.data() + p * N;
          src = kern::BSource{{}, rowp.data()};
        }
        std::vector<float> fresh(M * N), acc = c;
        if (!kern::gemm_variant(isa, M, N, K, a.data(), a_trans ? M : K, a_trans, src, fresh.data(), N, true))
          continue;
        kern::gemm_variant(isa, M, N, K, a.data(), a_trans ? M : K, a_trans, src, acc.data(), N, false);
        const std::string what = std::string("gemm NaN order ") + isa + (a_trans ? " A^T" : "") + " B" +
                                 std::to_string(b_layout);
        expect_bits(fresh, std::vector<float>(M * N, quiet(na)), what + ": a's NaN from a * b");
        expect_bits(acc, std::vector<float>(M * N, quiet(nc)), what + ": the total's NaN from t + a * b");
      }
  }
}

// ---------------------------------------------------------------- matmul

void test_matmul() {
  struct Case {
    Shape a, b, out;
  };
  const Case cases[] = {
      {{3, 17, 5}, {5, 65}, {3, 17, 65}},         // batch folded into rows
      {{17, 5}, {2, 5, 3}, {2, 17, 3}},           // left operand repeated
      {{2, 1, 4, 6}, {3, 6, 7}, {2, 3, 4, 7}},    // both broadcast
      {{2, 3, 33, 40}, {2, 3, 40, 20}, {2, 3, 33, 20}},
      {{65, 300}, {300, 257}, {65, 257}},
      {{2, 0, 3}, {3, 4}, {2, 0, 4}},
      {{4, 0}, {0, 5}, {4, 5}},
  };
  for (const Case& c : cases) {
    std::vector<float> a = gemm_values(c.a.numel(), true), b = gemm_values(c.b.numel(), true);
    auto got = values(ops::matmul(host_tensor(a, c.a), host_tensor(b, c.b)));
    // Reference: walk the result's batch, broadcasting by hand.
    const std::size_t M = c.out[c.out.ndim() - 2], N = c.out[c.out.ndim() - 1], K = c.a[c.a.ndim() - 1];
    const std::size_t rank = c.out.ndim() - 2;
    std::size_t batch = 1;
    for (std::size_t d = 0; d < rank; ++d) batch *= c.out[d];
    std::vector<float> want(c.out.numel());
    for (std::size_t z = 0; z < batch; ++z) {
      std::size_t rem = z, ia = 0, ib = 0, sa = 1, sb = 1;
      for (std::size_t d = rank; d-- > 0;) {
        const std::size_t i = rem % c.out[d];
        rem /= c.out[d];
        const std::ptrdiff_t da = std::ptrdiff_t(d) - std::ptrdiff_t(rank - (c.a.ndim() - 2));
        const std::ptrdiff_t db = std::ptrdiff_t(d) - std::ptrdiff_t(rank - (c.b.ndim() - 2));
        if (da >= 0) {
          if (c.a[da] != 1) ia += i * sa;
          sa *= c.a[da];
        }
        if (db >= 0) {
          if (c.b[db] != 1) ib += i * sb;
          sb *= c.b[db];
        }
      }
      gemm_reference(M, N, K, a.data() + ia * M * K, K, 1, b.data() + ib * K * N, N, 1, want.data() + z * M * N, N,
                     true);
    }
    expect_bits(got, want, "matmul " + c.a.text() + " @ " + c.b.text());
  }
  expect_error(ops::matmul(host_tensor({1, 2, 3, 4, 5, 6}, {2, 3}), host_tensor(std::vector<float>(20), {4, 5})),
               "Incompatible shapes for operation: matmul: inner dimensions must match, got 3 and 4 and ",
               "matmul inner dims");
  expect_error(ops::matmul(host_tensor({1, 2}, {2}), host_tensor({1, 2}, {2, 1})),
               "Invalid argument: matmul requires at least 2D tensors", "matmul rank");
  expect_error(ops::matmul(host_tensor(std::vector<float>(12), {2, 2, 3}), host_tensor(std::vector<float>(18), {3, 3, 2})),
               "Incompatible shapes for operation: (2, 2, 3) and (3, 3, 2)", "matmul batch");
}

// matmul_nt and matmul_tn against matmul with an explicit transposed copy,
// bit for bit, on odd sizes; the errors are matmul's.
void test_matmul_transposed() {
  const std::size_t sizes[] = {1, 3, 17, 65, 257};
  for (std::size_t M : sizes)
    for (std::size_t N : sizes)
      for (std::size_t K : {std::size_t{0}, std::size_t{1}, std::size_t{17}, std::size_t{65}}) {
        const bool specials = (M + N) % 3 == 0;
        const Tensor a = host_tensor(gemm_values(M * K, specials), {M, K});
        const Tensor b = host_tensor(gemm_values(N * K, specials), {N, K});
        expect_bits(values(ops::matmul_nt(a, b)), values(ops::matmul(a, *b.transpose())),
                    "matmul_nt " + a.shape().text() + " " + b.shape().text());
        const Tensor c = host_tensor(gemm_values(K * M, specials), {K, M});
        const Tensor d = host_tensor(gemm_values(K * N, specials), {K, N});
        expect_bits(values(ops::matmul_tn(c, d)), values(ops::matmul(*c.transpose(), d)),
                    "matmul_tn " + c.shape().text() + " " + d.shape().text());
      }
  // A batched left operand (rows of every matrix), and batched right operands
  // that take the copying path.
  const Tensor a3 = host_tensor(gemm_values(3 * 17 * 65, true), {3, 17, 65});
  const Tensor w = host_tensor(gemm_values(33 * 65, true), {33, 65});
  expect_bits(values(ops::matmul_nt(a3, w)), values(ops::matmul(a3, *w.transpose())), "matmul_nt batched");
  const Tensor b3 = host_tensor(gemm_values(3 * 17 * 5, true), {3, 17, 5});
  expect_bits(values(ops::matmul_tn(a3, b3)), values(ops::matmul(*a3.transpose(), b3)), "matmul_tn batched");
  // The same operand on both sides.
  expect_bits(values(ops::matmul_nt(w, w)), values(ops::matmul(w, *w.transpose())), "matmul_nt w w");
  expect_bits(values(ops::matmul_tn(w, w)), values(ops::matmul(*w.transpose(), w)), "matmul_tn w w");
  expect_error(ops::matmul_nt(host_tensor(std::vector<float>(6), {2, 3}), host_tensor(std::vector<float>(8), {2, 4})),
               "Incompatible shapes for operation: matmul: inner dimensions must match, got 3 and 4 and ",
               "matmul_nt inner dims");
  expect_error(ops::matmul_tn(host_tensor(std::vector<float>(6), {2, 3}), host_tensor(std::vector<float>(12), {3, 4})),
               "Incompatible shapes for operation: matmul: inner dimensions must match, got 2 and 3 and ",
               "matmul_tn inner dims");
  expect_error(ops::matmul_nt(host_tensor({1, 2}, {2}), host_tensor({1, 2}, {1, 2})),
               "Invalid argument: matmul requires at least 2D tensors", "matmul_nt rank");
}

// ---------------------------------------------------------------- conv

struct ConvCase {
  std::size_t N, C, H, W, O, kH, kW, sh, sw, ph, pw;
};

std::size_t out_size(std::size_t in, std::size_t pad, std::size_t k, std::size_t s) { return (in + 2 * pad - k) / s + 1; }

void conv_forward_reference(const ConvCase& c, const std::vector<float>& x, const std::vector<float>& w,
                            const std::vector<float>* bias, std::vector<float>& out) {
  const std::size_t OH = out_size(c.H, c.ph, c.kH, c.sh), OW = out_size(c.W, c.pw, c.kW, c.sw);
  out.assign(c.N * c.O * OH * OW, 0.0f);
  for (std::size_t b = 0; b < c.N; ++b)
    for (std::size_t oc = 0; oc < c.O; ++oc)
      for (std::size_t oh = 0; oh < OH; ++oh)
        for (std::size_t ow = 0; ow < OW; ++ow) {
          float sum = 0.0f;
          for (std::size_t ic = 0; ic < c.C; ++ic)
            for (std::size_t kh = 0; kh < c.kH; ++kh) {
              const long ih = long(oh * c.sh + kh) - long(c.ph);
              if (ih < 0 || ih >= long(c.H)) continue;
              for (std::size_t kw = 0; kw < c.kW; ++kw) {
                const long iw = long(ow * c.sw + kw) - long(c.pw);
                if (iw < 0 || iw >= long(c.W)) continue;
                sum = sum + x[((b * c.C + ic) * c.H + ih) * c.W + iw] * w[((oc * c.C + ic) * c.kH + kh) * c.kW + kw];
              }
            }
          out[((b * c.O + oc) * OH + oh) * OW + ow] = sum;
        }
  if (bias)
    for (std::size_t b = 0; b < c.N; ++b)
      for (std::size_t oc = 0; oc < c.O; ++oc)
        for (std::size_t i = 0; i < OH * OW; ++i) {
          float& o = out[(b * c.O + oc) * OH * OW + i];
          o = o + (*bias)[oc];
        }
}

void conv_grad_reference(const ConvCase& c, const std::vector<float>& dy, const std::vector<float>& x,
                         const std::vector<float>& w, std::vector<float>& dx, std::vector<float>& dw) {
  const std::size_t OH = out_size(c.H, c.ph, c.kH, c.sh), OW = out_size(c.W, c.pw, c.kW, c.sw);
  dx.assign(c.N * c.C * c.H * c.W, 0.0f);
  dw.assign(c.O * c.C * c.kH * c.kW, 0.0f);
  for (std::size_t b = 0; b < c.N; ++b)
    for (std::size_t oc = 0; oc < c.O; ++oc)
      for (std::size_t oh = 0; oh < OH; ++oh)
        for (std::size_t ow = 0; ow < OW; ++ow) {
          const float g = dy[((b * c.O + oc) * OH + oh) * OW + ow];
          if (g == 0.0f) continue;
          for (std::size_t ic = 0; ic < c.C; ++ic)
            for (std::size_t kh = 0; kh < c.kH; ++kh) {
              const long ih = long(oh * c.sh + kh) - long(c.ph);
              if (ih < 0 || ih >= long(c.H)) continue;
              for (std::size_t kw = 0; kw < c.kW; ++kw) {
                const long iw = long(ow * c.sw + kw) - long(c.pw);
                if (iw < 0 || iw >= long(c.W)) continue;
                const std::size_t xi = ((b * c.C + ic) * c.H + ih) * c.W + iw;
                const std::size_t wi = ((oc * c.C + ic) * c.kH + kh) * c.kW + kw;
                dx[xi] = w[wi] * g + dx[xi];
                dw[wi] = x[xi] * g + dw[wi];
              }
            }
        }
}

void test_conv() {
  const ConvCase cases[] = {
      {2, 3, 9, 11, 5, 3, 3, 1, 1, 1, 1},   {3, 16, 28, 28, 32, 3, 3, 1, 1, 1, 1}, {2, 4, 7, 10, 6, 2, 3, 1, 1, 0, 2},
      {2, 5, 13, 9, 7, 5, 5, 2, 2, 2, 2},   {1, 3, 10, 12, 4, 3, 2, 3, 2, 1, 0},  {2, 2, 5, 5, 3, 5, 5, 1, 1, 0, 0},
      {1, 1, 1, 1, 2, 3, 3, 1, 1, 1, 1},    {2, 6, 8, 8, 17, 1, 1, 1, 1, 0, 0},   {1, 2, 4, 6, 3, 3, 3, 1, 1, 3, 4},
      {1, 3, 6, 6, 2, 2, 2, 2, 1, 1, 1},
  };
  for (const ConvCase& c : cases)
    for (int variant = 0; variant < 3; ++variant) {
      // 0: finite data (fast paths); 1: ReLU-like zeros in dy; 2: NaN/inf in
      // every operand (the reference loops must be reproduced exactly).
      const bool specials = variant == 2;
      const std::size_t OH = out_size(c.H, c.ph, c.kH, c.sh), OW = out_size(c.W, c.pw, c.kW, c.sw);
      std::vector<float> x = random_values(c.N * c.C * c.H * c.W, 0.05, specials);
      std::vector<float> w = random_values(c.O * c.C * c.kH * c.kW, 0.05, specials);
      std::vector<float> bias = random_values(c.O);
      std::vector<float> dy = random_values(c.N * c.O * OH * OW, variant ? 0.4 : 0.0, specials);
      const Shape xs{c.N, c.C, c.H, c.W}, ws{c.O, c.C, c.kH, c.kW}, ys{c.N, c.O, OH, OW}, bs{c.O};
      const ops::Conv2dParams p{c.sh, c.sw, c.ph, c.pw};
      const std::string name = "conv " + xs.text() + " w " + ws.text() + " s" + std::to_string(c.sh) +
                               std::to_string(c.sw) + " p" + std::to_string(c.ph) + std::to_string(c.pw) + " v" +
                               std::to_string(variant);
      const Tensor xt = host_tensor(x, xs), wt = host_tensor(w, ws), bt = host_tensor(bias, bs), yt = host_tensor(dy, ys);

      std::vector<float> want, dx, dw;
      conv_forward_reference(c, x, w, &bias, want);
      expect_equal(values(ops::conv2d(xt, wt, &bt, p)), want, name + " forward");
      conv_forward_reference(c, x, w, nullptr, want);
      expect_equal(values(ops::conv2d(xt, wt, nullptr, p)), want, name + " forward, no bias");
      conv_grad_reference(c, dy, x, w, dx, dw);
      expect_equal(values(ops::conv2d_input_grad(yt, xt, wt, p)), dx, name + " input grad");
      expect_equal(values(ops::conv2d_weight_grad(yt, xt, wt, p)), dw, name + " weight grad");
    }

  // The zero skip: a zero gradient never meets an infinite weight or input.
  {
    const ConvCase c{1, 1, 3, 3, 1, 2, 2, 1, 1, 0, 0};
    std::vector<float> x(9, INFINITY), w(4, INFINITY), dy(4, 0.0f), dx, dw;
    conv_grad_reference(c, dy, x, w, dx, dw);
    const Tensor xt = host_tensor(x, {1, 1, 3, 3}), wt = host_tensor(w, {1, 1, 2, 2}), yt = host_tensor(dy, {1, 1, 2, 2});
    expect_equal(values(ops::conv2d_input_grad(yt, xt, wt, {})), std::vector<float>(9, 0.0f), "input grad zero skip");
    expect_equal(values(ops::conv2d_weight_grad(yt, xt, wt, {})), std::vector<float>(4, 0.0f), "weight grad zero skip");
  }

  // A single non-finite value in the last batch element only, in the input
  // or in the output gradient: the weight gradient, which checks while it
  // copies, must notice it after summing the earlier elements and give the
  // reference loops' result (and the input gradient its own).
  for (int where = 0; where < 4; ++where) {
    const ConvCase c{3, 2, 6, 7, 3, 3, 3, 1, 1, 1, 1};
    const std::size_t OH = out_size(c.H, c.ph, c.kH, c.sh), OW = out_size(c.W, c.pw, c.kW, c.sw);
    std::vector<float> x = random_values(c.N * c.C * c.H * c.W), w = random_values(c.O * c.C * c.kH * c.kW);
    std::vector<float> dy = random_values(c.N * c.O * OH * OW), dx, dw;
    const float bad = where % 2 ? NAN : -INFINITY;
    if (where < 2)
      x[x.size() - 5] = bad;
    else
      dy[dy.size() - 3] = bad;
    conv_grad_reference(c, dy, x, w, dx, dw);
    const Tensor xt = host_tensor(x, {c.N, c.C, c.H, c.W}), wt = host_tensor(w, {c.O, c.C, c.kH, c.kW});
    const Tensor yt = host_tensor(dy, {c.N, c.O, OH, OW});
    const std::string name = std::string("conv grads, ") + (bad != bad ? "NaN" : "-inf") + " in the last " +
                             (where < 2 ? "input" : "output gradient");
    expect_equal(values(ops::conv2d_weight_grad(yt, xt, wt, {1, 1, 1, 1})), dw, name + ": weight grad");
    expect_equal(values(ops::conv2d_input_grad(yt, xt, wt, {1, 1, 1, 1})), dx, name + ": input grad");
  }

  // An output gradient smaller than the geometry gives (the gradients read
  // its size from it): the pixels it has, against the reference loops.
  {
    const ConvCase c{2, 3, 7, 6, 4, 3, 3, 1, 1, 1, 1};
    const std::size_t OH = 5, OW = 4;
    std::vector<float> x = random_values(c.N * c.C * c.H * c.W), w = random_values(c.O * c.C * c.kH * c.kW);
    std::vector<float> dy = random_values(c.N * c.O * OH * OW), dx(c.N * c.C * c.H * c.W, 0.0f),
                       dw(c.O * c.C * c.kH * c.kW, 0.0f);
    for (std::size_t b = 0; b < c.N; ++b)
      for (std::size_t oc = 0; oc < c.O; ++oc)
        for (std::size_t oh = 0; oh < OH; ++oh)
          for (std::size_t ow = 0; ow < OW; ++ow) {
            const float gv = dy[((b * c.O + oc) * OH + oh) * OW + ow];
            for (std::size_t ic = 0; ic < c.C; ++ic)
              for (std::size_t kh = 0; kh < c.kH; ++kh)
                for (std::size_t kw = 0; kw < c.kW; ++kw) {
                  const long ih = long(oh + kh) - 1, iw = long(ow + kw) - 1;
                  if (ih < 0 || iw < 0 || ih >= long(c.H) || iw >= long(c.W)) continue;
                  const std::size_t xi = ((b * c.C + ic) * c.H + ih) * c.W + iw;
                  const std::size_t wi = ((oc * c.C + ic) * c.kH + kh) * c.kW + kw;
                  dx[xi] = w[wi] * gv + dx[xi];
                  dw[wi] = x[xi] * gv + dw[wi];
                }
          }
    const Tensor xt = host_tensor(x, {c.N, c.C, c.H, c.W}), wt = host_tensor(w, {c.O, c.C, c.kH, c.kW});
    const Tensor yt = host_tensor(dy, {c.N, c.O, OH, OW});
    expect_equal(values(ops::conv2d_weight_grad(yt, xt, wt, {1, 1, 1, 1})), dw, "conv weight grad, small dy");
    expect_equal(values(ops::conv2d_input_grad(yt, xt, wt, {1, 1, 1, 1})), dx, "conv input grad, small dy");
  }

  // Invalid geometry is refused with a clear text.
  const Tensor x4 = host_tensor(std::vector<float>(2 * 3 * 4 * 4), {2, 3, 4, 4});
  const Tensor w4 = host_tensor(std::vector<float>(5 * 3 * 3 * 3), {5, 3, 3, 3});
  expect_error(ops::conv2d(x4, w4, nullptr, {0, 1, 0, 0}), "Invalid argument: conv2d: stride must be at least 1",
               "stride 0");
  expect_error(ops::conv2d(x4, host_tensor(std::vector<float>(3 * 5 * 5), {1, 3, 5, 5}), nullptr, {}),
               "Invalid argument: conv2d: kernel (5, 5) is larger than the padded input (4, 4)", "kernel too large");
  expect_error(ops::conv2d(host_tensor(std::vector<float>(48), {3, 4, 4}), w4, nullptr, {}),
               "Invalid argument: conv2d expects a 4-D input (N, C, H, W), got shape (3, 4, 4)", "input rank");
  expect_error(ops::conv2d(x4, host_tensor(std::vector<float>(27), {3, 3, 3}), nullptr, {}),
               "Invalid argument: conv2d expects a 4-D weight (C_out, C_in, kH, kW), got shape (3, 3, 3)",
               "weight rank");
  expect_error(ops::conv2d(x4, host_tensor(std::vector<float>(5 * 2 * 9), {5, 2, 3, 3}), nullptr, {}),
               "Invalid argument: conv2d: weight expects 2 input channels, input has 3", "channels");
  const Tensor b4 = host_tensor(std::vector<float>(4), {4});
  expect_error(ops::conv2d(x4, w4, &b4, {}),
               "Invalid argument: conv2d: bias has 4 elements, expected 5 (one per output channel)", "bias length");
  expect_error(ops::conv2d_input_grad(host_tensor(std::vector<float>(16), {1, 1, 4, 4}), x4, w4, {}),
               "Invalid argument: conv2d_input_grad: output gradient of shape (1, 1, 4, 4) does not match batch 2 "
               "and 5 output channels",
               "grad shape");
}

}  // namespace

// ---------------------------------------------------------------- GPU folds

// sum, max and min along every dim of GPU tensors (and max, min of the whole
// tensor) against the host, bit for bit, and left on the GPU. Axes past the
// 65535 loop passes llvmpipe allows one invocation, and past 2^20. The
// wgpu-native library comes from OZMIR_WGPU_LIBRARY (the Python module finds
// it itself; this program has no such finder).
void test_gpu_folds() {
  set_gpu_library_locator([] {
    const char* path = std::getenv("OZMIR_WGPU_LIBRARY");
    return std::string(path ? path : "");
  });
  if (!gpu_is_available()) {
    std::printf("skip GPU folds (no adapter; set OZMIR_WGPU_LIBRARY)\n");
    return;
  }
  const Device gpu = Device::gpu(0);
  const Shape shapes[] = {
      Shape{7},           Shape{3, 5},         Shape{2, 3, 4},  Shape{300, 9},          Shape{65536 + 3},
      Shape{2, 70000},    Shape{70000, 2},     Shape{2, 0, 3},  Shape{1048576 + 7},     Shape{3, 1048576 + 1, 1},
  };
  for (const Shape& shape : shapes) {
    // Every value drawn from a few, so the order of equal zeros and NaNs shows.
    std::vector<float> v = random_values(shape.numel(), 0.2, true);
    for (std::size_t i = 0; i < v.size(); i += 97) v[i] = 1e-40f * (i % 2 ? 1.0f : -1.0f);  // subnormals
    const Tensor h = host_tensor(v, shape);
    const Tensor g = *Tensor::from_slice(v, shape, gpu);
    const std::string name = shape.text();
    using Fold = Result<Tensor> (*)(const Tensor&, std::optional<std::int64_t>);
    const std::pair<const char*, Fold> folds[] = {{"sum", &ops::sum}, {"max", &ops::max}, {"min", &ops::min},
                                                   {"mean", &ops::mean}};
    for (auto [fname, fold] : folds) {
      for (std::int64_t d = -1; d < static_cast<std::int64_t>(shape.ndim()); ++d) {
        if (d == -1 && (fname == std::string("sum") || fname == std::string("mean"))) continue;  // own tree order
        const std::optional<std::int64_t> dim = d < 0 ? std::nullopt : std::optional<std::int64_t>(d);
        const Result<Tensor> got = fold(g, dim);
        const std::string what = std::string("gpu ") + fname + " " + name + " dim " + std::to_string(d);
        if (got && !got->device().is_gpu()) {
          std::printf("FAIL %s: result left the GPU\n", what.c_str());
          ++g_failures;
        }
        expect_equal(values(got), values(fold(h, dim)), what);
      }
    }
  }
}

int main() {
  std::printf("GEMM instruction set: %s\n", ops::kern::gemm_isa());
  test_gemm();
  test_gemm_nan_order();
  test_matmul();
  test_matmul_transposed();
  test_conv();
  test_gpu_folds();
  return g_failures ? 1 : 0;
}
