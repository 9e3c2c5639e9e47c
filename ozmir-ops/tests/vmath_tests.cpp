// Native checks of the vectorised maths (kernels/vmath.h) against the C
// library loaded into this process, bit for bit with NaN payloads:
//  - every variant that passes its first-use check here, on a sweep of
//    random bit patterns, typical values and special values, at every tail
//    length and an unaligned start;
//  - the first-use check itself: it must refuse a reference that differs
//    from the variant in a single result (a table entry, a branch boundary,
//    a subnormal, a NaN payload);
//  - the ops built on it (exp, log, tanh, sigmoid, softmax) against the
//    scalar library formulas.
// Exit status 0 when all pass.
#include <gnu/libc-version.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ozmir-ops/kernels/vmath.h"
#include "ozmir-ops/ops.h"

using namespace ozmir;
namespace kern = ozmir::ops::kern;
using kern::VFn;

namespace {

int g_failures = 0;
std::mt19937 rng(2024);

std::uint32_t bits(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, 4);
  return b;
}
float from_bits(std::uint32_t b) {
  float x;
  std::memcpy(&x, &b, 4);
  return x;
}

void expect_identical(const float* got, const float* want, const float* in, std::size_t n, const std::string& what) {
  for (std::size_t i = 0; i < n; ++i)
    if (bits(got[i]) != bits(want[i])) {
      std::printf("FAIL %s: element %zu, input 0x%08x: 0x%08x, library 0x%08x\n", what.c_str(), i, bits(in[i]),
                  bits(got[i]), bits(want[i]));
      ++g_failures;
      return;
    }
}

void expect(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("FAIL %s\n", what.c_str());
    ++g_failures;
  }
}

const char* name_of(VFn f) { return f == VFn::Exp ? "exp" : f == VFn::Log ? "log" : "tanh"; }

// The library's functions, called for real.
float lib(VFn f, float x) {
  float (*volatile fn)(float) = f == VFn::Exp ? ::expf : f == VFn::Log ? ::logf : ::tanhf;
  return fn(x);
}
float lib_exp(float x) { return lib(VFn::Exp, x); }
float lib_log(float x) { return lib(VFn::Log, x); }
float lib_tanh(float x) { return lib(VFn::Tanh, x); }
float (*lib_fn(VFn f))(float) { return f == VFn::Exp ? lib_exp : f == VFn::Log ? lib_log : lib_tanh; }

// Random bit patterns, values where each function does its work, and
// special values.
std::vector<float> sweep_inputs(VFn f) {
  std::vector<float> v;
  std::uniform_int_distribution<std::uint32_t> any_bits;
  for (int i = 0; i < (1 << 16); ++i) v.push_back(from_bits(any_bits(rng)));
  std::normal_distribution<float> nd;
  const float scale = f == VFn::Exp ? 40.0f : f == VFn::Log ? 1.0f : 6.0f;
  for (int i = 0; i < (1 << 15); ++i) {
    float x = nd(rng) * scale;
    if (f == VFn::Log) x = std::exp2(nd(rng) * 30.0f);
    v.push_back(x);
  }
  for (std::uint32_t b : {0x0u, 0x80000000u, 0x1u, 0x80000001u, 0x7fffffu, 0x800000u, 0x7f7fffffu, 0xff7fffffu,
                          0x7f800000u, 0xff800000u, 0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xff812345u, 0x7fedcba9u,
                          0x3f800000u, 0xbf800000u})
    v.push_back(from_bits(b));
  return v;
}

// Every variant that may be chosen on this machine, over the sweep: the whole
// array, then every length up to 40 from an unaligned start.
void test_variants() {
  for (VFn f : {VFn::Exp, VFn::Log, VFn::Tanh}) {
    const std::vector<float> in = sweep_inputs(f);
    std::vector<float> want(in.size()), got(in.size()), want_sig(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      want[i] = lib(f, in[i]);
      want_sig[i] = 1.0f / (lib(VFn::Exp, -in[i]) + 1.0f);
    }
    std::vector<const char*> names = {"libm"};
    for (const char* const* v = kern::kVmathVariants; *v; ++v)
      if (kern::vmath_check(*v, f, lib_fn(f))) names.push_back(*v);
    for (const char* name : names) {
      const std::string what = std::string(name_of(f)) + " " + name;
      expect(kern::vmath_variant(name, f, in.data(), got.data(), in.size()), what + " runs");
      expect_identical(got.data(), want.data(), in.data(), in.size(), what);
      for (std::size_t n = 0; n <= 40; ++n) {
        std::vector<float> out(n + 2, 7.0f);
        kern::vmath_variant(name, f, in.data() + 1, out.data() + 1, n);
        expect_identical(out.data() + 1, want.data() + 1, in.data() + 1, n, what + " length " + std::to_string(n));
        expect(bits(out[0]) == bits(7.0f) && bits(out[n + 1]) == bits(7.0f), what + " writes only its range");
      }
      if (f == VFn::Exp) {
        kern::vmath_sigmoid_variant(name, in.data(), got.data(), in.size());
        expect_identical(got.data(), want_sig.data(), in.data(), in.size(), "sigmoid " + std::string(name));
      }
    }
  }
}

// With the CPU set to flush subnormal results and treat subnormal inputs as
// zero (FTZ and DAZ), the library's answers change for subnormal inputs and
// results; every variant must change with them.
void test_variants_flushing_subnormals() {
  for (VFn f : {VFn::Exp, VFn::Log, VFn::Tanh}) {
    std::vector<const char*> names;  // the variants that may be chosen (checked in the normal mode)
    for (const char* const* v = kern::kVmathVariants; *v; ++v)
      if (kern::vmath_check(*v, f, lib_fn(f))) names.push_back(*v);
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(saved | 0x8040u);
    std::vector<float> in;
    std::uniform_int_distribution<std::uint32_t> sub(1, 0x7fffff);
    for (int i = 0; i < 4096; ++i) in.push_back(from_bits(sub(rng) | (i % 2 ? 0x80000000u : 0u)));
    for (float x = -104.0f; x < -85.0f; x += 0.01f) in.push_back(x);  // exp's subnormal results
    std::vector<float> want(in.size()), got(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) want[i] = lib(f, in[i]);
    for (const char* name : names) {
      kern::vmath_variant(name, f, in.data(), got.data(), in.size());
      expect_identical(got.data(), want.data(), in.data(), in.size(),
                       std::string(name_of(f)) + " " + name + " with FTZ and DAZ");
    }
    _mm_setcsr(saved);
  }
}

// The path chosen here. Under a glibc whose expf, logf and tanhf are the
// ones replicated (2.28 to 2.40), on a CPU with AVX2 and FMA, every function
// must get a vector variant: a silent fall-back to the scalar calls is a
// fault too.
void test_dispatch() {
  int major = 0, minor = 0;
  std::sscanf(gnu_get_libc_version(), "%d.%d", &major, &minor);
  __builtin_cpu_init();
  const bool expect_vector = major == 2 && minor >= 28 && minor <= 40 && __builtin_cpu_supports("avx2") &&
                             __builtin_cpu_supports("fma");
  for (VFn f : {VFn::Exp, VFn::Log, VFn::Tanh}) {
    const char* path = kern::vmath_path(f);
    std::printf("%s: %s (glibc %s)\n", name_of(f), path, gnu_get_libc_version());
    if (expect_vector) expect(std::strcmp(path, "libm") != 0, std::string(name_of(f)) + " uses a vector variant");
  }
}

// A reference that differs from the library in one result only: the
// first-use check must notice it.
VFn g_fn;
std::uint32_t g_target;
float perturbed(float x) {
  const float y = lib(g_fn, x);
  if (bits(x) != g_target) return y;
  return from_bits(std::isnan(y) ? bits(y) ^ 0x1u : bits(y) + 1u);  // another payload / the next float
}

void test_check_sees_one_difference() {
  const double ln2 = 0x1.62e42fefa39efp-1;
  struct Case {
    VFn f;
    std::uint32_t input;
    const char* what;
  } cases[] = {
      {VFn::Exp, bits(static_cast<float>(5 * ln2 / 32)), "a table entry"},
      {VFn::Exp, bits(static_cast<float>(-125 * ln2 / 32)), "a table entry below 0"},
      {VFn::Exp, 0x42b17218u, "just above the overflow threshold"},
      {VFn::Exp, bits(-0x1.9d1d9ep6f), "the may-underflow boundary"},
      {VFn::Exp, 0x4202422fu, "an input where the FMA build differs"},
      {VFn::Exp, 0x00000003u, "a subnormal"},
      {VFn::Exp, 0x7fa5a5a5u, "a signalling NaN payload"},
      {VFn::Log, 0x3f330000u + (5u << 19), "a table entry"},
      {VFn::Log, 0x00000001u, "the smallest subnormal"},
      {VFn::Log, 0xbf800000u, "a negative input"},
      {VFn::Log, 0xffd0f0f0u, "a negative NaN payload"},
      {VFn::Log, 0x00800000u, "the smallest normal"},
      {VFn::Tanh, 0x41b00000u, "22"},
      {VFn::Tanh, 0x24000000u, "2^-55"},
      {VFn::Tanh, bits(static_cast<float>(9.5 * ln2 / 2)), "a step of k"},
      {VFn::Tanh, 0x3e317219u, "the k = 0 boundary"},
      {VFn::Tanh, 0x7fc00001u, "a quiet NaN payload"},
  };
  for (const Case& c : cases) {
    for (const char* const* v = kern::kVmathVariants; *v; ++v) {
      if (!kern::vmath_check(*v, c.f, lib_fn(c.f))) continue;
      g_fn = c.f;
      g_target = c.input;
      expect(!kern::vmath_check(*v, c.f, perturbed),
             std::string("the check of ") + name_of(c.f) + " " + *v + " sees one difference at " + c.what);
    }
  }
}

// ---------------------------------------------------------------- the ops

Tensor host_tensor(const std::vector<float>& v, const Shape& s) { return *Tensor::from_slice(v, s, Device::cpu()); }
std::vector<float> values(const Result<Tensor>& t) {
  if (!t) {
    std::printf("FAIL unexpected error: %s\n", t.error().message().c_str());
    ++g_failures;
    return {};
  }
  return *t->to_vec();
}

void test_ops() {
  std::normal_distribution<float> nd;
  for (std::uint64_t n : {1u, 15u, 16u, 17u, 1000u, 4099u}) {
    std::vector<float> x(n);
    for (auto& v : x) v = nd(rng) * 20.0f;
    x[0] = std::numeric_limits<float>::quiet_NaN();
    const Tensor t = host_tensor(x, {n});
    std::vector<float> ax(n);
    for (std::size_t i = 0; i < n; ++i) ax[i] = std::fabs(x[i]);
    const Tensor ta = host_tensor(ax, {n});
    std::vector<float> w_exp(n), w_log(n), w_tanh(n), w_sig(n);
    for (std::size_t i = 0; i < n; ++i) {
      w_exp[i] = lib(VFn::Exp, x[i]);
      w_log[i] = lib(VFn::Log, ax[i]);
      w_tanh[i] = lib(VFn::Tanh, x[i]);
      w_sig[i] = 1.0f / (lib(VFn::Exp, -x[i]) + 1.0f);
    }
    const std::string sz = " n=" + std::to_string(n);
    expect_identical(values(ops::exp(t)).data(), w_exp.data(), x.data(), n, "ops::exp" + sz);
    expect_identical(values(ops::log(ta)).data(), w_log.data(), ax.data(), n, "ops::log" + sz);
    expect_identical(values(ops::tanh(t)).data(), w_tanh.data(), x.data(), n, "ops::tanh" + sz);
    expect_identical(values(ops::sigmoid(t)).data(), w_sig.data(), x.data(), n, "ops::sigmoid" + sz);
  }
  // softmax: rows with -inf entries, a NaN, values far below the maximum
  // (exp underflows), and a row of -inf only.
  const float inf = std::numeric_limits<float>::infinity();
  for (std::uint64_t len : {1u, 7u, 33u, 1000u}) {
    const std::uint64_t rows = 5;
    std::vector<float> x(rows * len);
    for (auto& v : x) v = nd(rng) * 30.0f;
    x[len / 2] = -inf;
    x[len + len / 3] = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t j = 0; j < len; ++j) x[2 * len + j] = -inf;
    x[3 * len] = 200.0f;
    std::vector<float> want(rows * len);
    for (std::size_t r = 0; r < rows; ++r) {
      const float* xr = x.data() + r * len;
      float m = -inf;
      for (std::size_t j = 0; j < len; ++j) m = xr[j] > m ? xr[j] : m;
      float s = -0.0f;
      for (std::size_t j = 0; j < len; ++j) s += lib(VFn::Exp, xr[j] - m);
      for (std::size_t j = 0; j < len; ++j) want[r * len + j] = lib(VFn::Exp, xr[j] - m) / s;
    }
    expect_identical(values(ops::softmax(host_tensor(x, {rows, len}), -1)).data(), want.data(), x.data(),
                     rows * len, "ops::softmax len=" + std::to_string(len));
  }
}

}  // namespace

int main() {
  test_dispatch();
  test_variants();
  test_variants_flushing_subnormals();
  test_check_sees_one_difference();
  test_ops();
  if (g_failures) std::printf("%d failures\n", g_failures);
  return g_failures ? 1 : 0;
}
