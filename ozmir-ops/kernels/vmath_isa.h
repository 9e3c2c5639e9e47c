// The C library's expf, logf and tanhf as vector code, written once for any
// SIMD width. Deliberately without include guards: vmath.cpp includes it once
// per instruction set, each time inside its own namespace and `#pragma GCC
// target` region, after defining `struct V` (lanes of floats F, of int32 I,
// a lane mask M, and half as many lanes of doubles D / int64 Q; see
// vmath.cpp for the members) and the constants of the k* names used below.
//
// Every step below is one step of the library's code, in its order and with
// its rounding: a separate multiply and add where the library rounds twice,
// V::dfma / V::dfms exactly where its compiled code fuses them (Fused = true
// replicates glibc's FMA build, Fused = false its plain build). A vector
// with a lane that takes one of the library's special-case branches goes a
// slower way: such lanes run the main steps on a harmless stand-in (never on
// subnormals or far out of range, which many CPUs handle in microcode), and
// get that branch's value at the end.

// expf: x * N / ln2 = k + r, exp(x) = 2^(k/N) * 2^(r/N), with 2^(k/N) from a
// 32-entry table and 2^(r/N) from a cubic, in double precision. One half of
// the lanes, x already converted (exactly) to double.
template <bool Fused>
static inline typename V::D exp_half(typename V::D xd) {
  using D = typename V::D;
  using Q = typename V::Q;
  D kd, z, r;
  if constexpr (Fused) {
    kd = V::dfma(V::d(kExpInvLn2N), xd, V::d(kExpShift));
  } else {
    z = V::dmul(V::d(kExpInvLn2N), xd);
    kd = V::dadd(z, V::d(kExpShift));
  }
  const Q ki = V::qbits(kd);
  kd = V::dsub(kd, V::d(kExpShift));
  if constexpr (Fused)
    r = V::dfms(V::d(kExpInvLn2N), xd, kd);
  else
    r = V::dsub(z, kd);
  const D s = V::dfromq(V::qadd(V::exp_tab(ki), V::template qsll<47>(ki)));
  D p, q;
  const D r2 = V::dmul(r, r);
  if constexpr (Fused) {
    p = V::dfma(V::d(kExpC0), r, V::d(kExpC1));
    q = V::dfma(V::d(kExpC2), r, V::d(1.0));
    q = V::dfma(p, r2, q);
  } else {
    p = V::dadd(V::dmul(V::d(kExpC0), r), V::d(kExpC1));
    q = V::dadd(V::dmul(V::d(kExpC2), r), V::d(1.0));
    q = V::dadd(V::dmul(p, r2), q);
  }
  return V::dmul(q, s);
}

// |x| >= 88 or NaN: the library's branch, in its order of tests.
static inline typename V::M exp_special(typename V::F x) {
  return V::igt(V::iand(V::ibits(x), V::i(0x7fffffff)), V::i(0x42afffff));
}
static inline typename V::F exp_fix(typename V::F x, typename V::F res) {
  // The library's product is computed at run time, as the library does, so
  // that it flushes to zero exactly when the library's would (and only when
  // needed: a subnormal result is slow to make).
  const typename V::M uflow = V::flt(x, V::f(kExpUflowBelow));  // and -inf: +0
  const typename V::M may_uflow = V::mand(V::flt(x, V::f(kExpMayUflowBelow)), V::mnot(uflow));
  if (V::any(may_uflow)) {
    float tiny = kExpMayUflowFactor;
    __asm__("" : "+x"(tiny));
    res = V::sel(may_uflow, V::f(tiny * tiny), res);
  }
  res = V::sel(uflow, V::f(kExpUflowValue), res);
  res = V::sel(V::fgt(x, V::f(kExpOflowAbove)), V::f(kExpOflowValue), res);
  return V::sel(V::fnan(x), V::add(x, x), res);
}

template <bool Fused>
static inline typename V::F exp_core(typename V::F x) {
  return V::join(exp_half<Fused>(V::half(x, 0)), exp_half<Fused>(V::half(x, 1)));
}

// The special branch's lanes: those answered by a constant or x + x run the
// main steps on 0 instead; the band from -103.28 to -88 and 88 to 88.72
// goes the library's main way.
template <bool Fused>
static inline typename V::F exp_slow(typename V::F x) {
  const typename V::M constant =
      V::mor(V::mor(V::fgt(x, V::f(kExpOflowAbove)), V::flt(x, V::f(kExpMayUflowBelow))), V::fnan(x));
  return exp_fix(x, exp_core<Fused>(V::sel(constant, V::f(0.0f), x)));
}

template <bool Fused>
static inline typename V::F exp_v(typename V::F x) {
  return V::any(exp_special(x)) ? exp_slow<Fused>(x) : exp_core<Fused>(x);
}

// expf of L floats at p into q: each half converted straight from memory and
// stored straight back unless a lane needs the special branch.
template <bool Fused>
static inline void exp_mem(const float* p, float* q) {
  const typename V::F x = V::loadu(p);
  if (V::any(exp_special(x))) {
    V::storeu(q, exp_slow<Fused>(x));
    return;
  }
  V::store_half(q, 0, exp_half<Fused>(V::halfp(p, 0)));
  V::store_half(q, 1, exp_half<Fused>(V::halfp(p, 1)));
}

// logf: x = 2^k z, log(x) = log(c) + k ln2 + log1p(z/c - 1), with 1/c and
// log(c) from a 16-entry table and log1p from a quartic, in double precision.
//
// The library takes x's bits ix (a subnormal first scaled by 2^23 and its
// exponent field lowered by 23), tmp = ix - OFF, k = tmp >> 23 (arithmetic),
// table index (tmp >> 19) % 16 and z = the float with bits ix - (k << 23).
// x as a double has ix's fields 29 bits further up, subnormals already
// normalised the same way, so the same integers come out of its bits:
// t = bits(x) - bits(OFF) = tmp << 29, k = t >> 52, the index is bits 48-51,
// and z = the double with bits bits(x) - (k << 52). (Where subnormal inputs
// are treated as zero, the conversion would not normalise them as the
// library's float multiply does; log_mem takes those lanes the library's way.)
template <bool Fused>
static inline typename V::D log_half(typename V::D xd) {
  using D = typename V::D;
  using Q = typename V::Q;
  const Q xb = V::qbits(xd);
  const Q t = V::qsub(xb, V::q(kLogOffBits));
  const D z = V::dfromq(V::qsub(xb, V::qand(t, 0xfff0000000000000ull)));
  const D kd = V::top12_to_double(t);
  const Q idx = V::template qsrl<48>(t);  // bits 0-3: the table index
  const D invc = V::tab16(kLogInvc, idx);
  const D logc = V::tab16(kLogLogc, idx);
  if constexpr (Fused) {
    const D r = V::dfma(z, invc, V::d(-1.0));
    const D y0 = V::dfma(kd, V::d(kLogLn2), logc);
    D p = V::dfma(V::d(kLogA1), r, V::d(kLogA2));
    const D r2 = V::dmul(r, r);
    const D q = V::dadd(r, y0);
    p = V::dfma(V::d(kLogA0), r2, p);
    return V::dfma(p, r2, q);
  } else {
    const D r = V::dsub(V::dmul(z, invc), V::d(1.0));
    const D y0 = V::dadd(logc, V::dmul(kd, V::d(kLogLn2)));
    const D r2 = V::dmul(r, r);
    D p = V::dadd(V::dmul(V::d(kLogA1), r), V::d(kLogA2));
    p = V::dadd(V::dmul(V::d(kLogA0), r2), p);
    return V::dadd(V::dmul(p, r2), V::dadd(y0, r));
  }
}

// Zero, subnormal, negative, infinite or NaN; and 1.0, which the library
// answers with +0 in every rounding mode.
static inline typename V::M log_special(typename V::I ix) {
  return V::mor(V::iuge(V::isub(ix, V::i(0x00800000)), V::i(0x7f000000)), V::ieq(ix, V::i(0x3f800000)));
}
static inline typename V::F log_fix(typename V::F x, typename V::F res) {
  // Negative (non-zero) or NaN: (x - x) / (x - x); +inf: x; +-0: -inf; 1: +0.
  const typename V::I ix = V::ibits(x);
  const typename V::M invalid = V::mor(V::ilt(ix, V::i(0)), V::igt(ix, V::i(0x7f800000)));
  const typename V::F d = V::sub(x, x);
  res = V::sel(invalid, V::div(d, d), res);
  res = V::sel(V::ieq(ix, V::i(0x7f800000)), x, res);
  res = V::sel(V::ieq(V::iand(ix, V::i(0x7fffffff)), V::i(0)), V::f(-__builtin_inff()), res);
  return V::sel(V::ieq(ix, V::i(0x3f800000)), V::f(0.0f), res);
}

// Positive subnormals exactly as the library takes them: ix = bits(x * 2^23)
// - (23 << 23) (a float multiply, which sees zero where the CPU is set to
// treat subnormal inputs as zero), its fields moved up into a double.
template <bool Fused>
static inline typename V::F log_subnormal(typename V::F x, typename V::F res) {
  const typename V::I ix = V::ibits(x);
  const typename V::M sub = V::mand(V::igt(ix, V::i(0)), V::ilt(ix, V::i(0x00800000)));
  if (!V::any(sub)) return res;
  const typename V::I scaled = V::isub(V::ibits(V::mul(x, V::f(0x1p23f))), V::i(23 << 23));
  typename V::D y[2];
  for (int h = 0; h < 2; ++h)
    y[h] = log_half<Fused>(
        V::dfromq(V::qadd(V::template qsll<29>(V::qwiden(scaled, h)), V::q(std::uint64_t{1023 - 127} << 52))));
  return V::sel(sub, V::join(y[0], y[1]), res);
}

// The special lanes run the main steps on 1 instead; subnormals are then
// taken the library's way and the rest get their branch's value.
template <bool Fused>
static inline typename V::F log_slow(typename V::F x) {
  const typename V::F stand_in = V::sel(log_special(V::ibits(x)), V::f(1.0f), x);
  const typename V::F res = V::join(log_half<Fused>(V::half(stand_in, 0)), log_half<Fused>(V::half(stand_in, 1)));
  return log_fix(x, log_subnormal<Fused>(x, res));
}

template <bool Fused>
static inline void log_mem(const float* p, float* q) {
  const typename V::F x = V::loadu(p);
  if (V::any(log_special(V::ibits(x)))) {
    V::storeu(q, log_slow<Fused>(x));
    return;
  }
  V::store_half(q, 0, log_half<Fused>(V::halfp(p, 0)));
  V::store_half(q, 1, log_half<Fused>(V::halfp(p, 1)));
}

// tanhf (the classic float code): for 1 <= |x| < 22, 1 - 2 / (expm1(2|x|) + 2);
// for 2^-55 <= |x| < 1, -t / (t + 2) with t = expm1(-2|x|); the sign of x put
// back at the end. expm1f is replicated for the arguments tanhf gives it,
// [2, 44) and (-2, -2^-54], so k is 0, -1, -2 or -3 or else 3 ... 63: its
// branch for k = 1 and its huge and non-finite filter are never taken.
// x with 2^-26 <= |x| < 22 (outside: any value, the result is not used).
static inline typename V::F tanh_core(typename V::F x) {
  using F = typename V::F;
  using I = typename V::I;
  using M = typename V::M;
  const I ix = V::ibits(x);
  const I ax = V::iand(ix, V::i(0x7fffffff));
  const F ux = V::fbits(ax);
  const M big = V::igt(ax, V::i(0x3f7fffff));  // |x| >= 1
  const F a = V::sel(big, V::add(ux, ux), V::mul(V::f(-2.0f), ux));

  // expm1f(a). Reduction: a = k ln2 + xr, xr = hi - lo, c its rounding error.
  const I ha = V::iand(V::ibits(a), V::i(0x7fffffff));
  const M k0 = V::ilt(ha, V::i(0x3eb17219));  // |a| <= ln2 / 2: k = 0
  const M k1 = V::mand(V::mnot(k0), V::ilt(ha, V::i(0x3f851592)));  // |a| < 1.5 ln2: k = +-1
  const F half_signed = V::sel(big, V::f(0.5f), V::f(-0.5f));
  I k = V::cvtt(V::add(V::mul(V::f(kTanhInvLn2), a), half_signed));
  k = V::seli(k1, V::seli(big, V::i(1), V::i(-1)), k);
  k = V::seli(k0, V::i(0), k);
  const F tk = V::cvt(k);
  const F hi = V::sub(a, V::mul(tk, V::f(kTanhLn2Hi)));  // t * ln2_hi is exact
  const F lo = V::mul(tk, V::f(kTanhLn2Lo));
  F xr = V::sub(hi, lo);
  const F c = V::sub(V::sub(hi, xr), lo);
  xr = V::sel(k0, a, xr);

  const F hfx = V::mul(V::f(0.5f), xr);
  const F hxs = V::mul(xr, hfx);
  F r1 = V::add(V::f(kTanhQ4), V::mul(hxs, V::f(kTanhQ5)));
  r1 = V::add(V::f(kTanhQ3), V::mul(hxs, r1));
  r1 = V::add(V::f(kTanhQ2), V::mul(hxs, r1));
  r1 = V::add(V::f(kTanhQ1), V::mul(hxs, r1));
  r1 = V::add(V::f(1.0f), V::mul(hxs, r1));
  const F t = V::sub(V::f(3.0f), V::mul(r1, hfx));
  F e = V::mul(hxs, V::div(V::sub(r1, t), V::sub(V::f(6.0f), V::mul(xr, t))));
  const F em1_k0 = V::sub(xr, V::sub(V::mul(xr, e), hxs));
  e = V::sub(V::mul(xr, V::sub(e, c)), c);
  e = V::sub(e, hxs);
  const F em1_km1 = V::sub(V::mul(V::f(0.5f), V::sub(xr, e)), V::f(0.5f));
  const F e_minus_x = V::sub(e, xr);
  const I kexp = V::template isll<23>(k);
  // k <= -2 or k > 56: (1 - (e - x)) * 2^k - 1
  const F em1_far = V::sub(V::fbits(V::iadd(V::ibits(V::sub(V::f(1.0f), e_minus_x)), kexp)), V::f(1.0f));
  // 2 <= k <= 22: ((1 - 2^-k) - (e - x)) * 2^k
  const F one_minus = V::fbits(V::isub(V::i(0x3f800000), V::srlv(V::i(0x1000000), k)));
  const F em1_mid = V::fbits(V::iadd(V::ibits(V::sub(one_minus, e_minus_x)), kexp));
  // 23 <= k <= 56: ((x - (e + 2^-k)) + 1) * 2^k
  const F two_minus = V::fbits(V::template isll<23>(V::isub(V::i(0x7f), k)));
  const F em1_high = V::fbits(V::iadd(V::ibits(V::add(V::sub(xr, V::add(e, two_minus)), V::f(1.0f))), kexp));

  F em1 = em1_far;
  em1 = V::sel(V::mand(V::igt(k, V::i(1)), V::ilt(k, V::i(23))), em1_mid, em1);
  em1 = V::sel(V::mand(V::igt(k, V::i(22)), V::ilt(k, V::i(57))), em1_high, em1);
  em1 = V::sel(V::ieq(k, V::i(-1)), em1_km1, em1);
  em1 = V::sel(k0, em1_k0, em1);

  // One division serves both: 2 / (t + 2) for |x| >= 1, -t / (t + 2) below.
  const F tp2 = V::add(em1, V::f(2.0f));
  const F q = V::div(V::sel(big, V::f(2.0f), V::fbits(V::ixor(V::ibits(em1), V::i(kSignBit)))), tp2);
  const F z = V::sel(big, V::sub(V::f(1.0f), q), q);
  return V::fbits(V::ixor(V::ibits(z), V::iand(ix, V::i(kSignBit))));
}

// |x| < 2^-26, where expm1f gives back its argument a = -2|x| itself, so
// that tanhf is -a / (a + 2); |x| < 2^-55 (zeros included): x * (1 + x);
// |x| >= 22: +-(1 - tiny); inf and NaN: 1 / x + 1 for a clear sign bit,
// 1 / x - 1 for a set one. These lanes run tanh_core on 0.5 instead.
static inline typename V::F tanh_slow(typename V::F x) {
  using F = typename V::F;
  using I = typename V::I;
  using M = typename V::M;
  const I ix = V::ibits(x);
  const I ax = V::iand(ix, V::i(0x7fffffff));
  const I sign = V::iand(ix, V::i(kSignBit));
  const M small = V::ilt(ax, V::i(0x32800000));
  const M huge = V::igt(ax, V::i(0x41afffff));
  F res = tanh_core(V::sel(V::mor(small, huge), V::f(0.5f), x));
  const F a = V::mul(V::f(-2.0f), V::fbits(ax));
  const F z = V::div(V::fbits(V::ixor(V::ibits(a), V::i(kSignBit))), V::add(a, V::f(2.0f)));
  res = V::sel(small, V::fbits(V::ixor(V::ibits(z), sign)), res);
  res = V::sel(V::ilt(ax, V::i(0x24000000)), V::mul(V::add(V::f(1.0f), x), x), res);
  res = V::sel(huge, V::fbits(V::ixor(V::ibits(V::f(kTanhOneMinusTiny)), sign)), res);
  const F recip = V::div(V::f(1.0f), x);
  const F nonfinite = V::sel(V::ilt(ix, V::i(0)), V::sub(recip, V::f(1.0f)), V::add(recip, V::f(1.0f)));
  return V::sel(V::igt(ax, V::i(0x7f7fffff)), nonfinite, res);
}

static inline typename V::F tanh_v(typename V::F x) {
  const typename V::I ax = V::iand(V::ibits(x), V::i(0x7fffffff));
  const bool special = V::any(V::mor(V::ilt(ax, V::i(0x32800000)), V::igt(ax, V::i(0x41afffff))));
  return special ? tanh_slow(x) : tanh_core(x);
}


// ---------------------------------------------------------------- loops

// op(p, q) maps L floats at p to L floats at q; a last, partial vector goes
// through a zero-padded copy.
template <class Op>
static inline void run(const float* x, float* y, std::size_t n, Op op) {
  std::size_t i = 0;
  for (; i + V::L <= n; i += V::L) op(x + i, y + i);
  if (i < n) {
    alignas(64) float in[V::L] = {};
    alignas(64) float out[V::L];
    std::memcpy(in, x + i, (n - i) * sizeof(float));
    op(in, out);
    std::memcpy(y + i, out, (n - i) * sizeof(float));
  }
}

template <bool Fused>
struct ExpOp {
  void operator()(const float* p, float* q) const { exp_mem<Fused>(p, q); }
};
template <bool Fused>
struct ExpSubOp {
  typename V::F m;
  void operator()(const float* p, float* q) const { V::storeu(q, exp_v<Fused>(V::sub(V::loadu(p), m))); }
};
template <bool Fused>
struct SigmoidOp {
  void operator()(const float* p, float* q) const {
    const typename V::F neg = V::fbits(V::ixor(V::ibits(V::loadu(p)), V::i(kSignBit)));
    V::storeu(q, V::div(V::f(1.0f), V::add(exp_v<Fused>(neg), V::f(1.0f))));
  }
};
template <bool Fused>
struct LogOp {
  void operator()(const float* p, float* q) const { log_mem<Fused>(p, q); }
};
struct TanhOp {
  void operator()(const float* p, float* q) const { V::storeu(q, tanh_v(V::loadu(p))); }
};

template <bool Fused>
static void exp_n(const float* x, float* y, std::size_t n) {
  run(x, y, n, ExpOp<Fused>{});
}
template <bool Fused>
static void exp_sub_n(const float* x, float m, float* y, std::size_t n) {
  run(x, y, n, ExpSubOp<Fused>{V::f(m)});
}
template <bool Fused>
static void sigmoid_n(const float* x, float* y, std::size_t n) {
  run(x, y, n, SigmoidOp<Fused>{});
}
template <bool Fused>
static void log_n(const float* x, float* y, std::size_t n) {
  run(x, y, n, LogOp<Fused>{});
}
static void tanh_n(const float* x, float* y, std::size_t n) { run(x, y, n, TanhOp{}); }
