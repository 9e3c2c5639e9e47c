// conv2d (cross-correlation over [N, C, H, W] images, per-axis stride and
// zero padding, optional bias) with its input and weight gradients.
//
//   input  [N, C_in, H, W]        weight [C_out, C_in, kH, kW]    bias [C_out]
//   output [N, C_out, OH, OW]     OH = (H + 2 pad_h - kH) / stride_h + 1 (same for W)
//
// The arithmetic of every result element is fixed by the reference loops:
//   forward      out[b, o, oh, ow] = +0.0, then + x * w over (ic, kh, kw) in
//                that order, taps outside the image skipped; + bias[o] after.
//   input grad   dx[b, ic, ih, iw] = +0.0, then + w * g in the order of the
//                scatter loop b, oc, oh, ow, ic, kh, kw, positions with g = +-0
//                skipped (NaN is not), taps outside the image skipped.
//   weight grad  dw[oc, ic, kh, kw] likewise with + x * g, in b, oh, ow order.
// All three run on the exact GEMM of kernels/gemm.h, arranged so that each
// result element sees exactly its reference sequence of products:
//   forward      rows o, columns the output pixels, K = (ic, kh, kw). With
//                stride 1, row (ic, kh, kw) of B is the zero-padded image
//                shifted by (kh, kw), read in place; otherwise it is gathered.
//   input grad   rows ic, columns the input pixels, K = (oc, r, s) over the
//                padded output gradient, r = kH-1-kh, s = kW-1-kw: for a fixed
//                input pixel that is exactly oc, then oh, then ow ascending.
//   weight grad  rows (ic, kh, kw), columns oc, K = (b, oh, ow) against the
//                transposed output gradient. With stride 1, row (ic, kh, kw)
//                of A is the padded image read in place as in the forward
//                pass, K runs over the same wider grid, and the gradient is
//                zero in its extra columns; otherwise the rows are gathered.
// The stride-1 forms compute on a grid wider than the output; the GEMM
// stores only the output's columns, straight into the result (adding the
// bias, forward).
// Those forms add a few products the reference skips: a padding zero times a
// weight (forward, input grad), a skipped zero gradient times a weight or an
// image value, an image zero times a gradient, an image value times a zero
// column of the wider grid (weight grad). Each of them is
// a signed zero whenever the other factor is finite, and adding a signed zero
// to a running total that started at +0.0 changes nothing (such a total is
// never -0.0). So the GEMM forms run when those other factors are all finite;
// otherwise the reference loops themselves run.
//
// GPU: the forward kernel "conv2d_f32", one invocation per output pixel and
// block of four output channels, each sum in the same (ic, kh, kw) order,
// bias after the sum. A dispatch covers at most kSumChunk taps (detail.h);
// more take one dispatch per chunk, each continuing the previous one's
// totals. The gradients compute on the host and return to the device of the
// input / weight.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ozmir-ops/detail.h"
#include "ozmir-ops/kernels/gemm.h"
#include "ozmir-ops/ops.h"

namespace ozmir::ops {
namespace {

// ---------------------------------------------------------------- WGSL

// One invocation per output pixel and four output channels; a workgroup
// covers 64 pixels of one image and one block of four channels, so the
// weights it reads are the same for all its invocations. Each of the four
// sums runs over the taps t = (ic, kh, kw) in order from 0.0, taps outside
// the image skipped, bias added last. One loop walks t = t_begin ... t_end - 1
// (a range of at most kSumChunk taps), carrying (ic, kh, kw) along; past
// t = 0 the sums start from their totals in `prev`, the previous dispatch's
// output (the first dispatch binds some other buffer there and never reads
// it), and only the dispatch that reaches the last tap (`last` = 1) adds the
// bias.
constexpr char kConvWgsl[] = R"(struct ConvDims {
  batch: u32,
  in_ch: u32,
  in_h: u32,
  in_w: u32,
  out_ch: u32,
  out_h: u32,
  out_w: u32,
  k_h: u32,
  k_w: u32,
  stride_h: u32,
  stride_w: u32,
  pad_h: u32,
  pad_w: u32,
  pixel_tiles: u32,
  ch_tiles: u32,
  t_begin: u32,
  t_end: u32,
  last: u32,
}

@group(0) @binding(0) var<storage, read> input: array<f32>;
@group(0) @binding(1) var<storage, read> weight: array<f32>;
@group(0) @binding(2) var<storage, read> bias: array<f32>;
@group(0) @binding(3) var<storage, read> prev: array<f32>;
@group(0) @binding(4) var<storage, read_write> out: array<f32>;
@group(0) @binding(5) var<uniform> dims: ConvDims;

@compute @workgroup_size(64)
fn main(@builtin(workgroup_id) wid: vec3<u32>,
        @builtin(local_invocation_id) lid: vec3<u32>,
        @builtin(num_workgroups) nwg: vec3<u32>) {
  let g = wid.x + nwg.x * (wid.y + nwg.y * wid.z);
  let pt = g % dims.pixel_tiles;
  let rest = g / dims.pixel_tiles;
  let ct = rest % dims.ch_tiles;
  let b = rest / dims.ch_tiles;
  let pixels = dims.out_h * dims.out_w;
  let p = pt * 64u + lid.x;
  if (b >= dims.batch || p >= pixels) {
    return;
  }
  let oh = p / dims.out_w;
  let ow = p % dims.out_w;
  // Channels oc0 ... oc0 + 3; past the last one the last is read, not stored.
  let oc0 = ct * 4u;
  let last = dims.out_ch - 1u;
  let taps = dims.k_h * dims.k_w;
  let w_oc = dims.in_ch * taps;
  let w0 = min(oc0, last) * w_oc;
  let w1 = min(oc0 + 1u, last) * w_oc;
  let w2 = min(oc0 + 2u, last) * w_oc;
  let w3 = min(oc0 + 3u, last) * w_oc;
  let ih0 = i32(oh * dims.stride_h) - i32(dims.pad_h);
  let iw0 = i32(ow * dims.stride_w) - i32(dims.pad_w);
  let o = (b * dims.out_ch + oc0) * pixels + p;
  let o_last = (b * dims.out_ch + last) * pixels + p;
  var acc = vec4<f32>(0.0);
  if (dims.t_begin != 0u) {
    acc = vec4<f32>(prev[o], prev[min(o + pixels, o_last)], prev[min(o + 2u * pixels, o_last)],
                    prev[min(o + 3u * pixels, o_last)]);
  }
  // Tap t_begin as (ic, kh, kw), and the row of the image it reads.
  var ic = dims.t_begin / taps;
  var kh = (dims.t_begin % taps) / dims.k_w;
  var kw = dims.t_begin % dims.k_w;
  var ih = ih0 + i32(kh);
  var row_in = ih >= 0 && ih < i32(dims.in_h);
  var row = ((b * dims.in_ch + ic) * dims.in_h + u32(ih)) * dims.in_w;
  for (var t = dims.t_begin; t < dims.t_end; t = t + 1u) {
    let iw = iw0 + i32(kw);
    if (row_in && iw >= 0 && iw < i32(dims.in_w)) {
      let x = input[row + u32(iw)];
      acc = acc + x * vec4<f32>(weight[w0 + t], weight[w1 + t], weight[w2 + t], weight[w3 + t]);
    }
    kw = kw + 1u;
    if (kw == dims.k_w) {
      kw = 0u;
      kh = kh + 1u;
      if (kh == dims.k_h) {
        kh = 0u;
        ic = ic + 1u;
      }
      ih = ih0 + i32(kh);
      row_in = ih >= 0 && ih < i32(dims.in_h);
      row = ((b * dims.in_ch + ic) * dims.in_h + u32(ih)) * dims.in_w;
    }
  }
  for (var j = 0u; j < 4u; j = j + 1u) {
    if (oc0 + j < dims.out_ch) {
      if (dims.last != 0u) {
        out[o + j * pixels] = acc[j] + bias[oc0 + j];
      } else {
        out[o + j * pixels] = acc[j];
      }
    }
  }
}
)";

constexpr Kernel kConv{"conv2d_f32", kConvWgsl, "conv2d"};

// ---------------------------------------------------------------- geometry

using u64 = std::uint64_t;
using i64 = std::int64_t;

struct Geom {
  std::size_t N, C, H, W;    // input
  std::size_t O, kH, kW;     // weight
  std::size_t OH, OW;        // output (or output gradient)
  std::size_t sh, sw, ph, pw;
  std::size_t taps() const { return C * kH * kW; }
};

std::string shape_of(const Tensor& t) { return t.shape().text(); }

// The checks every entry point shares: ranks, channels, strides, padding.
Result<Geom> common_geometry(const char* op, const Tensor& input, const Tensor& weight, const Conv2dParams& p) {
  const std::string name(op);
  if (input.ndim() != 4)
    return fail(TensorError::invalid_argument(name + " expects a 4-D input (N, C, H, W), got shape " +
                                              shape_of(input)));
  if (weight.ndim() != 4)
    return fail(TensorError::invalid_argument(name + " expects a 4-D weight (C_out, C_in, kH, kW), got shape " +
                                              shape_of(weight)));
  if (weight.shape()[1] != input.shape()[1])
    return fail(TensorError::invalid_argument(name + ": weight expects " + std::to_string(weight.shape()[1]) +
                                              " input channels, input has " + std::to_string(input.shape()[1])));
  if (p.stride_h == 0 || p.stride_w == 0)
    return fail(TensorError::invalid_argument(name + ": stride must be at least 1"));
  constexpr u64 kLimit = u64{1} << 31;
  if (p.stride_h >= kLimit || p.stride_w >= kLimit || p.pad_h >= kLimit || p.pad_w >= kLimit)
    return fail(TensorError::invalid_argument(name + ": stride and padding must be below 2147483648"));
  const Shape& is = input.shape();
  const Shape& ws = weight.shape();
  Geom g{};
  g.N = is[0], g.C = is[1], g.H = is[2], g.W = is[3];
  g.O = ws[0], g.kH = ws[2], g.kW = ws[3];
  g.sh = p.stride_h, g.sw = p.stride_w, g.ph = p.pad_h, g.pw = p.pad_w;
  return g;
}

Result<Geom> forward_geometry(const Tensor& input, const Tensor& weight, const Tensor* bias, const Conv2dParams& p) {
  OZ_TRY(Geom g, common_geometry("conv2d", input, weight, p));
  const u64 hp = u64{g.H} + 2 * u64{g.ph}, wp = u64{g.W} + 2 * u64{g.pw};
  if (g.kH > hp || g.kW > wp)
    return fail(TensorError::invalid_argument("conv2d: kernel (" + std::to_string(g.kH) + ", " +
                                              std::to_string(g.kW) + ") is larger than the padded input (" +
                                              std::to_string(hp) + ", " + std::to_string(wp) + ")"));
  if (bias && bias->numel() != g.O)
    return fail(TensorError::invalid_argument("conv2d: bias has " + std::to_string(bias->numel()) +
                                              " elements, expected " + std::to_string(g.O) +
                                              " (one per output channel)"));
  g.OH = static_cast<std::size_t>((hp - g.kH) / g.sh + 1);
  g.OW = static_cast<std::size_t>((wp - g.kW) / g.sw + 1);
  return g;
}

// The gradients read OH and OW from the output gradient, whose batch and
// channel dims must match the input and the weight.
Result<Geom> grad_geometry(const char* op, const Tensor& dy, const Tensor& input, const Tensor& weight,
                           const Conv2dParams& p) {
  OZ_TRY(Geom g, common_geometry(op, input, weight, p));
  if (dy.ndim() != 4 || dy.shape()[0] != g.N || dy.shape()[1] != g.O)
    return fail(TensorError::invalid_argument(std::string(op) + ": output gradient of shape " + shape_of(dy) +
                                              " does not match batch " + std::to_string(g.N) + " and " +
                                              std::to_string(g.O) + " output channels"));
  g.OH = dy.shape()[2];
  g.OW = dy.shape()[3];
  return g;
}

Status check_storage(const HostView& v, const Tensor& t) {
  if (v.size() < t.numel())
    return fail(TensorError::invalid_argument("conv2d: tensor storage is smaller than its shape"));
  return {};
}

bool all_finite(const float* p, std::size_t n) {
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, p + i, 4);
    bad |= static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  return bad == 0;
}

// ---------------------------------------------------------------- reference loops

void forward_reference(const Geom& g, const float* x, const float* w, float* out) {
  for (std::size_t b = 0; b < g.N; ++b)
    for (std::size_t oc = 0; oc < g.O; ++oc)
      for (std::size_t oh = 0; oh < g.OH; ++oh)
        for (std::size_t ow = 0; ow < g.OW; ++ow) {
          float sum = 0.0f;
          for (std::size_t ic = 0; ic < g.C; ++ic)
            for (std::size_t kh = 0; kh < g.kH; ++kh) {
              const i64 ih = i64(oh * g.sh + kh) - i64(g.ph);
              if (ih < 0 || ih >= i64(g.H)) continue;
              for (std::size_t kw = 0; kw < g.kW; ++kw) {
                const i64 iw = i64(ow * g.sw + kw) - i64(g.pw);
                if (iw < 0 || iw >= i64(g.W)) continue;
                sum = sum + x[((b * g.C + ic) * g.H + ih) * g.W + iw] * w[((oc * g.C + ic) * g.kH + kh) * g.kW + kw];
              }
            }
          out[((b * g.O + oc) * g.OH + oh) * g.OW + ow] = sum;
        }
}

// The scatter loop shared by both gradients; Update(dst_index, src_index, g).
template <class Update>
void scatter_reference(const Geom& g, const float* dy, Update update) {
  for (std::size_t b = 0; b < g.N; ++b)
    for (std::size_t oc = 0; oc < g.O; ++oc)
      for (std::size_t oh = 0; oh < g.OH; ++oh)
        for (std::size_t ow = 0; ow < g.OW; ++ow) {
          const float gv = dy[((b * g.O + oc) * g.OH + oh) * g.OW + ow];
          if (gv == 0.0f) continue;
          for (std::size_t ic = 0; ic < g.C; ++ic)
            for (std::size_t kh = 0; kh < g.kH; ++kh) {
              const i64 ih = i64(oh * g.sh + kh) - i64(g.ph);
              if (ih < 0 || ih >= i64(g.H)) continue;
              for (std::size_t kw = 0; kw < g.kW; ++kw) {
                const i64 iw = i64(ow * g.sw + kw) - i64(g.pw);
                if (iw < 0 || iw >= i64(g.W)) continue;
                update(((b * g.C + ic) * g.H + ih) * g.W + iw, ((oc * g.C + ic) * g.kH + kh) * g.kW + kw, gv);
              }
            }
        }
}

// ---------------------------------------------------------------- gathers

// Short row copies (a few dozen floats): a plain loop beats a call to memcpy.
inline void copy_floats(float* dst, const float* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
}

// Image rows for one batch element: row (ic, kh, kw) holds, for every output
// pixel (oh, ow), x[ic, oh*sh + kh - ph, ow*sw + kw - pw], or 0 outside.
// x: [C, H, W]; col: taps rows of ld floats (OH * OW used).
void im2col(const Geom& g, const float* x, float* col, std::size_t ld) {
  for (std::size_t ic = 0; ic < g.C; ++ic)
    for (std::size_t kh = 0; kh < g.kH; ++kh)
      for (std::size_t kw = 0; kw < g.kW; ++kw) {
        float* row = col + ((ic * g.kH + kh) * g.kW + kw) * ld;
        const i64 dx = i64(kw) - i64(g.pw);
        // ow range whose iw = ow*sw + dx lies in [0, W).
        std::size_t lo = 0, hi = 0;
        if (g.W > 0) {
          lo = dx >= 0 ? 0 : static_cast<std::size_t>((-dx + i64(g.sw) - 1) / i64(g.sw));
          const i64 last = i64(g.W) - 1 - dx;  // largest ow*sw allowed
          hi = last < 0 ? 0 : static_cast<std::size_t>(last / i64(g.sw)) + 1;
          if (hi > g.OW) hi = g.OW;
          if (lo > hi) lo = hi;
        }
        for (std::size_t oh = 0; oh < g.OH; ++oh) {
          float* d = row + oh * g.OW;
          const i64 ih = i64(oh * g.sh + kh) - i64(g.ph);
          if (ih < 0 || ih >= i64(g.H) || lo == hi) {
            std::memset(d, 0, g.OW * sizeof(float));
            continue;
          }
          const float* src = x + (ic * g.H + static_cast<std::size_t>(ih)) * g.W;
          std::memset(d, 0, lo * sizeof(float));
          if (g.sw == 1) {
            copy_floats(d + lo, src + i64(lo) + dx, hi - lo);
          } else {
            for (std::size_t ow = lo; ow < hi; ++ow) d[ow] = src[i64(ow * g.sw) + dx];
          }
          std::memset(d + hi, 0, (g.OW - hi) * sizeof(float));
        }
      }
}

// copy_floats that also tells whether any value copied is an infinity or
// a NaN (nonzero when one is).
inline std::uint32_t copy_floats_nonfinite(float* dst, const float* src, std::size_t n) {
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, src + i, 4);
    std::memcpy(dst + i, &bits, 4);
    bad |= static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  return bad;
}

// Copies planes [n][h][w] into the interior of zero-bordered planes
// [n][hp][wp] at (top, left); rows or columns of the source that fall
// outside are dropped. The borders of `dst` must already be zero: each call
// writes the same positions, so they stay zero from one call to the next.
// Returns nonzero when a value copied is not finite.
std::uint32_t pad_planes(const float* src, std::size_t n, std::size_t h, std::size_t w, float* dst, std::size_t hp,
                         std::size_t wp, i64 top, i64 left) {
  const i64 x0 = left < 0 ? -left : 0;
  const i64 x1 = i64(w) < i64(wp) - left ? i64(w) : i64(wp) - left;
  if (x1 <= x0) return 0;
  std::uint32_t bad = 0;
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t y = 0; y < h; ++y) {
      const i64 yd = i64(y) + top;
      if (yd < 0 || yd >= i64(hp)) continue;
      bad |= copy_floats_nonfinite(dst + (c * hp + yd) * wp + (x0 + left), src + (c * h + y) * w + x0,
                                   static_cast<std::size_t>(x1 - x0));
    }
  return bad;
}

// Row length of the zero-padded planes that the stride-1 GEMMs read: each row
// holds `left` zeros, then the w values. Output column ow reads the row's
// values ow - left ... ow - left + taps - 1; those past its end fall on the
// next row's leading zeros when they reach no further than `left`, so a row
// needs no zeros of its own on the right, and the wide grid of the GEMM
// drops only wp - out_w columns per output row. Otherwise the row gets
// enough zeros on the right (the plain padded layout).
std::size_t padded_width(std::size_t w, std::size_t left, std::size_t taps, std::size_t out_w) {
  const std::size_t reach = out_w + taps - 1;  // columns read, counted from the row's start
  if (out_w <= w + left && reach <= w + 2 * left) return w + left;
  return reach > w + left ? reach : w + left;
}

// ---------------------------------------------------------------- host forward

// bias (or nullptr): added to each finished sum, as the separate bias pass
// would, while the stride-1 path copies its results out of the GEMM.
// Returns whether the bias has been added.
bool forward_fast(const Geom& g, const float* x, const float* w, const float* bias, float* out) {
  const std::size_t K = g.taps(), OHW = g.OH * g.OW;
  if (g.sh == 1 && g.sw == 1) {
    // Output pixel (oh, ow) is column oh * wp + ow of a wider grid; row
    // (ic, kh, kw) of B is the padded plane ic read from (kh, kw) on.
    // Columns ow >= OW are computed and dropped as the GEMM stores its
    // results straight into the output planes, adding the bias.
    const std::size_t hp = g.H + 2 * g.ph, wp = padded_width(g.W, g.pw, g.kW, g.OW), plane = hp * wp;
    std::vector<float> padded(g.C * plane + kern::kRowSlack + g.kW, 0.0f);
    std::vector<const float*> rows(K);
    for (std::size_t ic = 0; ic < g.C; ++ic)
      for (std::size_t kh = 0; kh < g.kH; ++kh)
        for (std::size_t kw = 0; kw < g.kW; ++kw)
          rows[(ic * g.kH + kh) * g.kW + kw] = padded.data() + ic * plane + kh * wp + kw;
    const std::size_t cols = (g.OH - 1) * wp + g.OW;
    kern::BSource bsrc;
    bsrc.rows = rows.data();
    const kern::Compact wide{wp, g.OW, bias};
    for (std::size_t b = 0; b < g.N; ++b) {
      pad_planes(x + b * g.C * g.H * g.W, g.C, g.H, g.W, padded.data(), hp, wp, i64(g.ph), i64(g.pw));
      kern::gemm(g.O, cols, K, w, K, false, bsrc, out + b * g.O * OHW, OHW, true, &wide);
    }
    return bias != nullptr;
  }
  // Any stride: gather the image rows, then the same GEMM straight into out.
  std::vector<float> col(K * OHW + kern::kRowSlack);
  std::vector<const float*> rows(K);
  for (std::size_t p = 0; p < K; ++p) rows[p] = col.data() + p * OHW;
  kern::BSource bsrc;
  bsrc.rows = rows.data();
  for (std::size_t b = 0; b < g.N; ++b) {
    im2col(g, x + b * g.C * g.H * g.W, col.data(), OHW);
    kern::gemm(g.O, OHW, K, w, K, false, bsrc, out + b * g.O * OHW, OHW, true);
  }
  return false;
}

Result<Tensor> forward_host(const Geom& g, const Tensor& input, const Tensor& weight, const Tensor* bias,
                            const Shape& out_shape) {
  OZ_TRY(HostView xv, input.host_view());
  OZ_TRY(HostView wv, weight.host_view());
  OZ_CHECK(check_storage(xv, input));
  OZ_CHECK(check_storage(wv, weight));
  OZ_TRY(Tensor out, Tensor::uninit(out_shape));
  float* o = out.mutable_host_data();
  HostView bv;
  if (bias) {
    OZ_TRY(bv, bias->host_view());
    OZ_CHECK(check_storage(bv, *bias));
  }
  bool bias_done = false;
  if (out.numel() != 0) {
    if (g.taps() != 0 && all_finite(wv.data(), weight.numel())) {
      bias_done = forward_fast(g, xv.data(), wv.data(), bias ? bv.data() : nullptr, o);
    } else {
      forward_reference(g, xv.data(), wv.data(), o);
    }
  }
  if (bias && !bias_done) {
    const std::size_t ohw = g.OH * g.OW;
    for (std::size_t b = 0; b < g.N; ++b)
      for (std::size_t oc = 0; oc < g.O; ++oc) {
        float* p = o + (b * g.O + oc) * ohw;
        const float bo = bv[oc];
        for (std::size_t i = 0; i < ohw; ++i) p[i] = p[i] + bo;
      }
  }
  return out;
}

// ---------------------------------------------------------------- GPU forward

Result<Tensor> forward_gpu(const Geom& g, const Tensor& input, const Tensor& weight, const Tensor* bias,
                           const Shape& out_shape) {
  OZ_TRY(GpuContextPtr ctx, input.gpu_context());
  (void)ctx;
  if (!bias) return fail(TensorError::unsupported("Bias handling needs refactor"));
  if (!(bias->device() == input.device())) return fail(TensorError::device_mismatch());
  if (!(weight.device() == input.device())) return fail(TensorError::device_mismatch());
  const u64 total = out_shape.numel();
  if (total == 0) return detail::empty_on(out_shape, input.device());
  // Nothing to bind for an empty image or kernel: the answer is the bias.
  if (input.numel() == 0 || weight.numel() == 0) {
    OZ_TRY(Tensor host, forward_host(g, input, weight, bias, out_shape));
    return detail::to_device(std::move(host), input.device());
  }
  OZ_CHECK(detail::fits_u32(total));
  OZ_CHECK(detail::fits_u32(input.numel()));
  OZ_CHECK(detail::fits_u32(weight.numel()));
  const u64 pixel_tiles = (g.OH * g.OW + 63) / 64, ch_tiles = (g.O + 3) / 4;
  OZ_TRY(Dispatch dispatch, detail::grid_linear(pixel_tiles * ch_tiles * g.N));
  std::uint32_t words[20] = {
      static_cast<std::uint32_t>(g.N),  static_cast<std::uint32_t>(g.C),  static_cast<std::uint32_t>(g.H),
      static_cast<std::uint32_t>(g.W),  static_cast<std::uint32_t>(g.O),  static_cast<std::uint32_t>(g.OH),
      static_cast<std::uint32_t>(g.OW), static_cast<std::uint32_t>(g.kH), static_cast<std::uint32_t>(g.kW),
      static_cast<std::uint32_t>(g.sh), static_cast<std::uint32_t>(g.sw), static_cast<std::uint32_t>(g.ph),
      static_cast<std::uint32_t>(g.pw), static_cast<std::uint32_t>(pixel_tiles),
      static_cast<std::uint32_t>(ch_tiles), 0, 0, 0, 0};
  // One dispatch per chunk of taps, each continuing the totals of the one
  // before; the first reads no totals (the input stands in for them).
  const u64 taps = u64{g.C} * g.kH * g.kW;
  Tensor prev = input;
  for (u64 t0 = 0; t0 < taps; t0 += detail::kSumChunk) {
    const u64 t1 = taps - t0 < detail::kSumChunk ? taps : t0 + detail::kSumChunk;
    words[15] = static_cast<std::uint32_t>(t0);
    words[16] = static_cast<std::uint32_t>(t1);
    words[17] = t1 == taps ? 1 : 0;
    OZ_TRY(prev, detail::launch(input, kConv, {&input, &weight, bias, &prev}, out_shape, detail::uniform_bytes(words),
                                kUniformCopyDstUsage, dispatch));
  }
  return prev;
}

// ---------------------------------------------------------------- host gradients

// dx for stride 1 as a GEMM over the output gradient padded by (kH-1-ph,
// kW-1-pw): for input pixel (ih, iw), K entry (oc, r, s) reads dy at
// (ih + r - (kH-1-ph), iw + s - (kW-1-pw)) = (oh, ow) with kh = kH-1-r,
// kw = kW-1-s, so oh and ow ascend with r and s.
void input_grad_fast(const Geom& g, const float* dy, const float* w, float* dx) {
  const i64 top = i64(g.kH) - 1 - i64(g.ph), left = i64(g.kW) - 1 - i64(g.pw);
  const std::size_t hq = g.H + g.kH - 1, plane_w = g.W + g.kW - 1;
  const std::size_t wq = left >= 0 ? padded_width(g.OW, std::size_t(left), g.kW, g.W) : plane_w, plane = hq * wq;
  const std::size_t K = g.O * g.kH * g.kW;
  // A[ic][(oc, r, s)] = w[oc, ic, kH-1-r, kW-1-s]
  std::vector<float> a(g.C * K);
  for (std::size_t ic = 0; ic < g.C; ++ic)
    for (std::size_t oc = 0; oc < g.O; ++oc)
      for (std::size_t r = 0; r < g.kH; ++r)
        for (std::size_t s = 0; s < g.kW; ++s)
          a[ic * K + (oc * g.kH + r) * g.kW + s] =
              w[((oc * g.C + ic) * g.kH + (g.kH - 1 - r)) * g.kW + (g.kW - 1 - s)];
  std::vector<float> padded(g.O * plane + kern::kRowSlack + g.kW, 0.0f);
  std::vector<const float*> rows(K);
  for (std::size_t oc = 0; oc < g.O; ++oc)
    for (std::size_t r = 0; r < g.kH; ++r)
      for (std::size_t s = 0; s < g.kW; ++s) rows[(oc * g.kH + r) * g.kW + s] = padded.data() + oc * plane + r * wq + s;
  const std::size_t cols = (g.H - 1) * wq + g.W;
  kern::BSource bsrc;
  bsrc.rows = rows.data();
  const kern::Compact wide{wq, g.W, nullptr};
  for (std::size_t b = 0; b < g.N; ++b) {
    // Every batch element writes the same positions (rows and columns of dy
    // that land outside are dropped), so the border stays zero.
    pad_planes(dy + b * g.O * g.OH * g.OW, g.O, g.OH, g.OW, padded.data(), hq, wq, top, left);
    kern::gemm(g.C, cols, K, a.data(), K, false, bsrc, dx + b * g.C * g.H * g.W, g.H * g.W, true, &wide);
  }
}

// dw^T [(ic, kh, kw), oc] accumulated over the batch in order, for stride 1
// and an output gradient of the size the geometry gives. Like the forward
// pass it works on the wide grid of output pixels (column oh * wp + ow): row
// (ic, kh, kw) of A is the zero-padded image plane ic read in place from
// (kh, kw) on, and B is the output gradient on that grid, zero in the columns
// ow >= OW (transposed while packing). Beside the reference's products this
// adds padding zeros times gradients and image values times those zero
// columns: signed zeros, which leave the totals unchanged while every value
// is finite. The finiteness of x and dy is checked while they are copied;
// returns false, with nothing written, when a value is not.
bool weight_grad_fast_s1(const Geom& g, const float* x, const float* dy, float* dw) {
  const std::size_t T = g.taps(), hp = g.H + 2 * g.ph, wp = padded_width(g.W, g.pw, g.kW, g.OW), plane = hp * wp;
  const std::size_t cols = (g.OH - 1) * wp + g.OW, OHW = g.OH * g.OW;
  std::vector<float> padded(g.C * plane + g.kW, 0.0f), dyw(g.O * cols, 0.0f), dwt(T * g.O);
  std::vector<const float*> rows(T);
  for (std::size_t ic = 0; ic < g.C; ++ic)
    for (std::size_t kh = 0; kh < g.kH; ++kh)
      for (std::size_t kw = 0; kw < g.kW; ++kw)
        rows[(ic * g.kH + kh) * g.kW + kw] = padded.data() + ic * plane + kh * wp + kw;
  for (std::size_t b = 0; b < g.N; ++b) {
    std::uint32_t bad =
        pad_planes(x + b * g.C * g.H * g.W, g.C, g.H, g.W, padded.data(), hp, wp, i64(g.ph), i64(g.pw));
    const float* dyb = dy + b * g.O * OHW;
    for (std::size_t o = 0; o < g.O; ++o)
      for (std::size_t oh = 0; oh < g.OH; ++oh)
        bad |= copy_floats_nonfinite(dyw.data() + o * cols + oh * wp, dyb + (o * g.OH + oh) * g.OW, g.OW);
    if (bad) return false;
    kern::gemm(T, g.O, cols, rows.data(), kern::BSource{{dyw.data(), 1, cols}}, dwt.data(), g.O, b == 0);
  }
  if (g.N == 0) std::fill(dwt.begin(), dwt.end(), 0.0f);
  for (std::size_t oc = 0; oc < g.O; ++oc)
    for (std::size_t t = 0; t < T; ++t) dw[oc * T + t] = dwt[t * g.O + oc];
  return true;
}

// dw^T [(ic, kh, kw), oc] accumulated over the batch in order, any stride:
// A = the gathered image rows of each batch element, B = that element's
// output gradient read by columns (transposed while packing).
void weight_grad_fast(const Geom& g, const float* x, const float* dy, float* dw) {
  const std::size_t T = g.taps(), OHW = g.OH * g.OW;
  std::vector<float> col(T * OHW);
  std::vector<float> dwt(T * g.O);
  for (std::size_t b = 0; b < g.N; ++b) {
    im2col(g, x + b * g.C * g.H * g.W, col.data(), OHW);
    const kern::Strided dyt{dy + b * g.O * OHW, 1, OHW};
    kern::gemm(T, g.O, OHW, col.data(), OHW, false, kern::BSource{dyt}, dwt.data(), g.O,
               b == 0);
  }
  if (g.N == 0 || OHW == 0) std::fill(dwt.begin(), dwt.end(), 0.0f);
  for (std::size_t oc = 0; oc < g.O; ++oc)
    for (std::size_t t = 0; t < T; ++t) dw[oc * T + t] = dwt[t * g.O + oc];
}

}  // namespace

Result<Tensor> conv2d(const Tensor& input, const Tensor& weight, const Tensor* bias, const Conv2dParams& p) {
  OZ_TRY(Geom g, forward_geometry(input, weight, bias, p));
  Shape out_shape{g.N, g.O, g.OH, g.OW};
  OZ_TRY(std::size_t total, checked_numel(out_shape));
  (void)total;
  if (input.device().is_gpu()) return forward_gpu(g, input, weight, bias, out_shape);
  return forward_host(g, input, weight, bias, out_shape);
}

Result<Tensor> conv2d_input_grad(const Tensor& dy, const Tensor& input, const Tensor& weight, const Conv2dParams& p) {
  OZ_TRY(Geom g, grad_geometry("conv2d_input_grad", dy, input, weight, p));
  OZ_TRY(HostView gv, dy.host_view());
  OZ_TRY(HostView wv, weight.host_view());
  OZ_CHECK(check_storage(gv, dy));
  OZ_CHECK(check_storage(wv, weight));
  OZ_TRY(Tensor dx, Tensor::uninit(input.shape()));
  float* d = dx.mutable_host_data();
  const std::size_t n = static_cast<std::size_t>(dx.numel());
  const bool fast = g.sh == 1 && g.sw == 1 && n != 0 && g.O * g.kH * g.kW != 0 && g.OH * g.OW != 0 &&
                    all_finite(wv.data(), weight.numel());
  if (fast) {
    input_grad_fast(g, gv.data(), wv.data(), d);
  } else {
    std::memset(d, 0, n * sizeof(float));
    const float* w = wv.data();
    scatter_reference(g, gv.data(), [&](std::size_t xi, std::size_t wi, float gval) { d[xi] = w[wi] * gval + d[xi]; });
  }
  return detail::to_device(std::move(dx), input.device());
}

Result<Tensor> conv2d_weight_grad(const Tensor& dy, const Tensor& input, const Tensor& weight,
                                  const Conv2dParams& p) {
  OZ_TRY(Geom g, grad_geometry("conv2d_weight_grad", dy, input, weight, p));
  OZ_TRY(HostView gv, dy.host_view());
  OZ_TRY(HostView xv, input.host_view());
  OZ_CHECK(check_storage(gv, dy));
  OZ_CHECK(check_storage(xv, input));
  OZ_TRY(Tensor dw, Tensor::uninit(weight.shape()));
  float* d = dw.mutable_host_data();
  const std::size_t n = static_cast<std::size_t>(dw.numel());
  // Stride 1 with the output size the geometry gives: the in-place form.
  const bool s1 = n != 0 && g.sh == 1 && g.sw == 1 && g.OH != 0 && g.OW != 0 &&
                  g.OH + g.kH == g.H + 2 * g.ph + 1 && g.OW + g.kW == g.W + 2 * g.pw + 1;
  bool done = s1 && weight_grad_fast_s1(g, xv.data(), gv.data(), d);
  if (!done && !s1 && n != 0 && all_finite(gv.data(), dy.numel()) && all_finite(xv.data(), input.numel())) {
    weight_grad_fast(g, xv.data(), gv.data(), d);
    done = true;
  }
  if (!done) {
    std::memset(d, 0, n * sizeof(float));
    const float* x = xv.data();
    scatter_reference(g, gv.data(), [&](std::size_t xi, std::size_t wi, float gval) { d[wi] = x[xi] * gval + d[wi]; });
  }
  return detail::to_device(std::move(dw), weight.device());
}

}  // namespace ozmir::ops
