// Per-thread pseudo-random generator (xoshiro256++, seeded from the OS) and the
// draws behind rand, randn and parameter initialisation.
//
// After fork() the child's thread holds a copy of its parent thread's
// generator; left alone, parent and child (and every sibling) would draw the
// same numbers. A fork handler counts forks in the child, and a generator
// seeded before the latest fork seeds itself afresh on its next use.
#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>

#include "ozmir-core/tensor.h"

namespace ozmir {

namespace {

struct Xoshiro256pp {
  std::uint64_t s[4];

  Xoshiro256pp() {
    std::uint64_t seed[4] = {};
    std::size_t got = 0;
    auto* p = reinterpret_cast<unsigned char*>(seed);
    while (got < sizeof seed) {
      ssize_t r = getrandom(p + got, sizeof seed - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (got < sizeof seed) {  // no entropy source: fall back to time and address
      seed[0] ^= static_cast<std::uint64_t>(std::time(nullptr));
      seed[1] ^= reinterpret_cast<std::uintptr_t>(this);
    }
    // SplitMix64 spreads the seed and guarantees a non-zero state.
    std::uint64_t x = seed[0] ^ seed[1] ^ seed[2] ^ seed[3];
    for (int i = 0; i < 4; ++i) {
      x += 0x9e3779b97f4a7c15ull;
      std::uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      s[i] = (z ^ (z >> 31)) ^ seed[i];
    }
    if ((s[0] | s[1] | s[2] | s[3]) == 0) s[0] = 1;
  }

  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t next() {
    std::uint64_t r = rotl(s[0] + s[3], 23) + s[0];
    std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return r;
  }
  // Uniform on [0, 1) with 53 random bits.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Uniform on (0, 1], safe for log.
  double uniform_open0() { return (static_cast<double>(next() >> 11) + 1.0) * 0x1.0p-53; }
};

// Forks this process descends through since the handler was installed; only
// the child's handler advances it.
std::atomic<std::uint64_t> g_fork_generation{0};

void count_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct ThreadGenerator {
  Xoshiro256pp g;
  std::uint64_t generation;
  ThreadGenerator() : generation(g_fork_generation.load(std::memory_order_relaxed)) {
    // Installed once, by the first generator of the process: a generator that
    // exists at a fork implies the handler does.
    static const bool installed = [] {
      pthread_atfork(nullptr, nullptr, count_fork_in_child);
      return true;
    }();
    (void)installed;
  }
};

Xoshiro256pp& generator() {
  thread_local ThreadGenerator t;
  const std::uint64_t now = g_fork_generation.load(std::memory_order_relaxed);
  if (t.generation != now) {
    t.g = Xoshiro256pp();
    t.generation = now;
  }
  return t.g;
}

// Ziggurat for the standard normal in double precision: 256 layers, tail from R.
struct Ziggurat {
  static constexpr double R = 3.654152885361009;
  static constexpr double V = 0.00492867323399;  // area of each layer
  std::array<double, 257> x{};
  std::array<double, 257> f{};

  static double pdf(double v) { return std::exp(-0.5 * v * v); }

  Ziggurat() {
    x[0] = V / pdf(R);
    x[1] = R;
    for (int i = 2; i < 256; ++i) x[i] = std::sqrt(-2.0 * std::log(V / x[i - 1] + pdf(x[i - 1])));
    x[256] = 0.0;
    for (int i = 0; i < 257; ++i) f[i] = pdf(x[i]);
  }

  double sample(Xoshiro256pp& g) const {
    for (;;) {
      std::uint64_t bits = g.next();
      std::size_t i = bits & 0xff;
      // 52 further bits give u uniform on (-1, 1).
      double u = 2.0 * (static_cast<double>(bits >> 12) * 0x1.0p-52) - 1.0;
      double v = u * x[i];
      if (std::fabs(v) < x[i + 1]) return v;
      if (i == 0) {
        // Tail beyond R (Marsaglia's method).
        double a, b;
        do {
          a = std::log(g.uniform_open0()) / R;
          b = std::log(g.uniform_open0());
        } while (-2.0 * b < a * a);
        return u < 0 ? a - R : R - a;
      }
      if (f[i + 1] + (f[i] - f[i + 1]) * g.uniform() < pdf(v)) return v;
    }
  }
};

const Ziggurat& ziggurat() {
  static const Ziggurat z;
  return z;
}

}  // namespace

std::vector<float> uniform_values(std::size_t count) {
  std::vector<float> out(count);
  auto& g = generator();
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t w = static_cast<std::uint32_t>(g.next() >> 32);
    std::uint32_t bits = 0x3f800000u | (w >> 9);
    float one_two;
    std::memcpy(&one_two, &bits, sizeof bits);
    out[i] = (one_two - 1.0f) * 1.0f + 0.0f;
  }
  return out;
}

Result<std::vector<float>> normal_values(std::size_t count, float mean, float std_dev) {
  if (!std::isfinite(std_dev))
    return fail(TensorError::invalid_argument(
        "Distribution error: variation parameter is non-finite in (log)normal distribution"));
  std::vector<float> out(count);
  auto& g = generator();
  const Ziggurat& z = ziggurat();
  for (std::size_t i = 0; i < count; ++i) {
    float d = static_cast<float>(z.sample(g));
    out[i] = mean + std_dev * d;
  }
  return out;
}

}  // namespace ozmir
