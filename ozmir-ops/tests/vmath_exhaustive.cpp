// Every float input (all 2^32 bit patterns) through the vectorised maths,
// compared bit for bit with the C library loaded into this process: exp
// (and the sigmoid built on it, from the same library calls), log and tanh.
// The dispatched entry points are compared, and for every other instruction
// set the variant that would be chosen on a CPU without the wider ones. Exit
// status 0 when there are no mismatches.
//
//   usage: vmath-exhaustive [exp] [log] [tanh] [-j threads]   (default: all, every core)
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ozmir-ops/kernels/vmath.h"

namespace kern = ozmir::ops::kern;

namespace {

using Fn = void (*)(const float*, float*, std::size_t);

struct Contender {
  std::string name;  // variant name, or "dispatched"
  std::atomic<std::uint64_t> mismatches{0}, sig_mismatches{0};
};

std::mutex print_mutex;
int printed = 0;

void report(const char* fn, const std::string& who, std::uint32_t bits, float got, float want) {
  std::lock_guard<std::mutex> lock(print_mutex);
  if (printed++ >= 20) return;
  std::printf("  MISMATCH %s %s: input 0x%08x -> 0x%08x, library 0x%08x\n", fn, who.c_str(), bits,
              std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want));
}

bool run_variant(kern::VFn f, const std::string& name, const float* x, float* y, std::size_t n) {
  if (name != "dispatched") return kern::vmath_variant(name.c_str(), f, x, y, n);
  switch (f) {
    case kern::VFn::Exp: kern::vexp(x, y, n); break;
    case kern::VFn::Log: kern::vlog(x, y, n); break;
    default: kern::vtanh(x, y, n); break;
  }
  return true;
}

void run_sigmoid(const std::string& name, const float* x, float* y, std::size_t n) {
  if (name == "dispatched")
    kern::vsigmoid(x, y, n);
  else
    kern::vmath_sigmoid_variant(name.c_str(), x, y, n);
}

// "avx512-fma" -> "avx512"
std::string isa_of(const std::string& variant) { return variant.substr(0, variant.find('-')); }

bool differ(float a, float b) { return std::bit_cast<std::uint32_t>(a) != std::bit_cast<std::uint32_t>(b); }

// Elements whose bits differ (a loop the compiler vectorises).
std::uint64_t count_differing(const float* a, const float* b, std::size_t n) {
  std::uint64_t bad = 0;
  for (std::size_t i = 0; i < n; ++i) bad += differ(a[i], b[i]);
  return bad;
}

// One function over all inputs, `threads` workers taking blocks of 2^16.
bool sweep(const char* label, kern::VFn f, float (*ref)(float), unsigned threads) {
  // The dispatched entry points, and for every other instruction set the
  // variant the first-use check would pick on a CPU that stops there.
  std::deque<Contender> who(1);
  who[0].name = "dispatched";
  std::vector<std::string> isas = {isa_of(kern::vmath_path(f))};
  for (const char* const* v = kern::kVmathVariants; *v; ++v) {
    if (std::find(isas.begin(), isas.end(), isa_of(*v)) != isas.end() || !kern::vmath_check(*v, f, ref)) continue;
    isas.push_back(isa_of(*v));
    who.emplace_back();
    who.back().name = *v;
  }
  const bool with_sigmoid = f == kern::VFn::Exp;
  const auto t0 = std::chrono::steady_clock::now();

  constexpr std::uint64_t kBlock = 1u << 16;
  constexpr std::uint64_t kBlocks = (std::uint64_t{1} << 32) / kBlock;
  std::atomic<std::uint64_t> next{0};
  auto work = [&] {
    std::vector<float> in(kBlock), neg(kBlock), want(kBlock), want_sig(kBlock), got(kBlock);
    for (std::uint64_t b; (b = next.fetch_add(1)) < kBlocks;) {
      for (std::uint64_t i = 0; i < kBlock; ++i) {
        const auto bits = static_cast<std::uint32_t>(b * kBlock + i);
        in[i] = std::bit_cast<float>(bits);
        neg[i] = std::bit_cast<float>(bits ^ 0x80000000u);
      }
      for (std::uint64_t i = 0; i < kBlock; ++i) want[i] = ref(in[i]);
      // sigmoid(-x) = 1 / (expf(x) + 1): the same library call.
      if (with_sigmoid)
        for (std::uint64_t i = 0; i < kBlock; ++i) want_sig[i] = 1.0f / (want[i] + 1.0f);
      for (Contender& c : who) {
        run_variant(f, c.name, in.data(), got.data(), kBlock);
        if (const std::uint64_t bad = count_differing(got.data(), want.data(), kBlock)) {
          c.mismatches += bad;
          for (std::uint64_t i = 0; i < kBlock; ++i)
            if (differ(got[i], want[i])) report(label, c.name, std::bit_cast<std::uint32_t>(in[i]), got[i], want[i]);
        }
        if (!with_sigmoid) continue;
        run_sigmoid(c.name, neg.data(), got.data(), kBlock);
        if (const std::uint64_t bad = count_differing(got.data(), want_sig.data(), kBlock)) {
          c.sig_mismatches += bad;
          for (std::uint64_t i = 0; i < kBlock; ++i)
            if (differ(got[i], want_sig[i]))
              report("sigmoid", c.name, std::bit_cast<std::uint32_t>(neg[i]), got[i], want_sig[i]);
        }
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();

  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  bool ok = true;
  std::printf("%s: dispatched path %s, %.1f s\n", label, kern::vmath_path(f), secs);
  for (const Contender& c : who) {
    std::printf("  %-12s %llu mismatches of 2^32\n", c.name.c_str(), static_cast<unsigned long long>(c.mismatches));
    ok = ok && c.mismatches == 0;
    if (with_sigmoid) {
      std::printf("  %-12s %llu mismatches of 2^32 (sigmoid)\n", c.name.c_str(),
                  static_cast<unsigned long long>(c.sig_mismatches));
      ok = ok && c.sig_mismatches == 0;
    }
  }
  std::fflush(stdout);
  return ok;
}

float lib_exp(float x) {
  float (*volatile fn)(float) = ::expf;
  return fn(x);
}
float lib_log(float x) {
  float (*volatile fn)(float) = ::logf;
  return fn(x);
}
float lib_tanh(float x) {
  float (*volatile fn)(float) = ::tanhf;
  return fn(x);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  std::vector<std::string> which;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-j") == 0 && i + 1 < argc)
      threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    else
      which.emplace_back(argv[i]);
  }
  if (which.empty()) which = {"exp", "log", "tanh"};
  bool ok = true;
  for (const std::string& w : which) {
    if (w == "exp")
      ok = sweep("exp", kern::VFn::Exp, lib_exp, threads) && ok;
    else if (w == "log")
      ok = sweep("log", kern::VFn::Log, lib_log, threads) && ok;
    else if (w == "tanh")
      ok = sweep("tanh", kern::VFn::Tanh, lib_tanh, threads) && ok;
    else {
      std::printf("unknown function %s\n", w.c_str());
      return 2;
    }
  }
  std::printf(ok ? "all inputs match the C library\n" : "MISMATCHES FOUND\n");
  return ok ? 0 : 1;
}
