// Native checks of the exact kernels: every fast path against a naive loop
// written here from the reference order, bit for bit (any NaN matches any
// NaN), on random shapes with zeros, NaNs and infinities mixed in. Runs every
// GEMM variant this CPU supports. Exit status 0 when all pass.
//
//   build: cmake -DOZMIR_BUILD_TESTS=ON ...; run: <build>/ozmir-ops/tests/ozmir-ops-tests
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

// c[i, j] = +0.0 (or its value), then + a[i, p] * b[p, j] for p ascending.
void gemm_reference(std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda, const float* b,
                    std::size_t rsb, std::size_t csb, float* c, bool zero_init) {
  for (std::size_t i = 0; i < M; ++i)
    for (std::size_t j = 0; j < N; ++j) {
      float t = zero_init ? 0.0f : c[i * N + j];
      for (std::size_t p = 0; p < K; ++p) t = t + a[i * lda + p] * b[p * rsb + j * csb];
      c[i * N + j] = t;
    }
}

void test_gemm() {
  const std::size_t sizes[] = {1, 3, 17, 65, 257};
  const char* isas[] = {"avx512", "avx", "sse2"};
  for (const char* isa : isas) {
    if (!kern::gemm_variant(isa, 0, 0, 0, nullptr, 0, true, kern::BSource{}, nullptr, 0, true)) {
      std::printf("skip %s (not supported here)\n", isa);
      continue;
    }
    for (std::size_t M : sizes)
      for (std::size_t N : sizes)
        for (std::size_t K : {std::size_t{0}, std::size_t{1}, std::size_t{17}, std::size_t{300}}) {
          if (M * N * K > 3000000) continue;
          const bool specials = (M + N + K) % 3 == 0;
          std::vector<float> a = random_values(M * K, 0.1, specials), b = random_values(K * N, 0.1, specials);
          // B row-major, B transposed (read through strides), B as direct rows.
          for (int mode = 0; mode < 4; ++mode) {
            const bool transposed = mode == 1, rows = mode == 2, accumulate = mode == 3;
            std::vector<float> bt(K * N);
            for (std::size_t p = 0; p < K; ++p)
              for (std::size_t j = 0; j < N; ++j) bt[j * K + p] = b[p * N + j];
            std::vector<float> c0 = random_values(M * N);
            std::vector<float> want = c0, got = c0;
            gemm_reference(M, N, K, a.data(), K, b.data(), N, 1, want.data(), !accumulate);
            kern::Strided sb = transposed ? kern::Strided{bt.data(), 1, K} : kern::Strided{b.data(), N, 1};
            kern::BSource src{kern::pack_strided(&sb)};
            std::vector<float> padded;
            std::vector<const float*> rowp(K);
            if (rows) {
              padded.assign(K * N + kern::kRowSlack, 0.0f);
              if (!b.empty()) std::memcpy(padded.data(), b.data(), K * N * sizeof(float));
              for (std::size_t p = 0; p < K; ++p) rowp[p] = padded.data() + p * N;
              src = kern::BSource{{}, rowp.data()};
            }
            for (bool pack_a : {true, false}) {
              got = c0;
              kern::gemm_variant(isa, M, N, K, a.data(), K, pack_a, src, got.data(), N, !accumulate);
              expect_equal(got, want,
                           std::string("gemm ") + isa + " " + std::to_string(M) + "x" + std::to_string(N) + "x" +
                               std::to_string(K) + " mode " + std::to_string(mode) + (pack_a ? " packed" : ""));
            }
          }
        }
  }
}

// A stored transposed (element (i, p) at at[p * M + i]), B row-major or
// transposed through strides, fresh or accumulating.
void test_gemm_at() {
  const std::size_t sizes[] = {1, 3, 17, 65, 257};
  const char* isas[] = {"avx512", "avx", "sse2"};
  for (const char* isa : isas) {
    if (!kern::gemm_at_variant(isa, 0, 0, 0, nullptr, 0, kern::BPacker{}, nullptr, 0, true)) continue;
    for (std::size_t M : sizes)
      for (std::size_t N : sizes)
        for (std::size_t K : {std::size_t{0}, std::size_t{1}, std::size_t{17}, std::size_t{300}}) {
          if (M * N * K > 3000000) continue;
          const bool specials = (M + N + K) % 2 == 0;
          std::vector<float> a = random_values(M * K, 0.1, specials), b = random_values(K * N, 0.1, specials);
          std::vector<float> at(K * M), bt(K * N);
          for (std::size_t i = 0; i < M; ++i)
            for (std::size_t p = 0; p < K; ++p) at[p * M + i] = a[i * K + p];
          for (std::size_t p = 0; p < K; ++p)
            for (std::size_t j = 0; j < N; ++j) bt[j * K + p] = b[p * N + j];
          for (int mode = 0; mode < 3; ++mode) {
            const bool transposed = mode == 1, accumulate = mode == 2;
            std::vector<float> c0 = random_values(M * N);
            std::vector<float> want = c0, got = c0;
            gemm_reference(M, N, K, a.data(), K, b.data(), N, 1, want.data(), !accumulate);
            kern::Strided sb = transposed ? kern::Strided{bt.data(), 1, K} : kern::Strided{b.data(), N, 1};
            kern::gemm_at_variant(isa, M, N, K, at.data(), M, kern::pack_strided(&sb), got.data(), N, !accumulate);
            expect_equal(got, want,
                         std::string("gemm_at ") + isa + " " + std::to_string(M) + "x" + std::to_string(N) + "x" +
                             std::to_string(K) + " mode " + std::to_string(mode));
          }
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
    std::vector<float> a = random_values(c.a.numel(), 0.05, true), b = random_values(c.b.numel(), 0.05, true);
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
      gemm_reference(M, N, K, a.data() + ia * M * K, K, b.data() + ib * K * N, N, 1, want.data() + z * M * N, true);
    }
    expect_equal(got, want, "matmul " + c.a.text() + " @ " + c.b.text());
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
        const Tensor a = host_tensor(random_values(M * K, 0.05, specials), {M, K});
        const Tensor b = host_tensor(random_values(N * K, 0.05, specials), {N, K});
        expect_equal(values(ops::matmul_nt(a, b)), values(ops::matmul(a, *b.transpose())),
                     "matmul_nt " + a.shape().text() + " " + b.shape().text());
        const Tensor c = host_tensor(random_values(K * M, 0.05, specials), {K, M});
        const Tensor d = host_tensor(random_values(K * N, 0.05, specials), {K, N});
        expect_equal(values(ops::matmul_tn(c, d)), values(ops::matmul(*c.transpose(), d)),
                     "matmul_tn " + c.shape().text() + " " + d.shape().text());
      }
  // A batched left operand (rows of every matrix), and batched right operands
  // that take the copying path.
  const Tensor a3 = host_tensor(random_values(3 * 17 * 65), {3, 17, 65});
  const Tensor w = host_tensor(random_values(33 * 65), {33, 65});
  expect_equal(values(ops::matmul_nt(a3, w)), values(ops::matmul(a3, *w.transpose())), "matmul_nt batched");
  const Tensor b3 = host_tensor(random_values(3 * 17 * 5), {3, 17, 5});
  expect_equal(values(ops::matmul_tn(a3, b3)), values(ops::matmul(*a3.transpose(), b3)), "matmul_tn batched");
  // The same operand on both sides.
  expect_equal(values(ops::matmul_nt(w, w)), values(ops::matmul(w, *w.transpose())), "matmul_nt w w");
  expect_equal(values(ops::matmul_tn(w, w)), values(ops::matmul(*w.transpose(), w)), "matmul_tn w w");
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
  test_gemm_at();
  test_matmul();
  test_matmul_transposed();
  test_conv();
  test_gpu_folds();
  return g_failures ? 1 : 0;
}
