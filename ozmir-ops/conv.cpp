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
// GPU: all three are product kernels of gpu_product.h, with the same
// tiling as matmul (blocks of outputs per invocation) and the same result
// elements in the same orders as above:
//   forward      rows o, columns the output pixels of one image, k = (ic, kh,
//                kw); the bias is added after the sum, and only when there is
//                one (no +0.0 is added in its place).
//   input grad   rows ic, columns the input pixels of one image (grouped by
//                their phase modulo the stride), k = (oc, oh, ow) ascending
//                over the positions that reach the pixel.
//   weight grad  rows oc, columns the taps (ic, kh, kw), k = (b, oh, ow).
// Each reads its image operand straight from the tensor (no gathered copy)
// and leaves skipped terms out as gpu_product.h describes. A dispatch covers
// at most kConvChunk terms; longer sums take one dispatch per chunk, each
// continuing the previous one's totals. The gradients of operands on
// different devices, and geometries whose positions could leave the
// kernels' i32 range, take the host path (the result still goes to the
// device of the input / weight).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ozmir-ops/detail.h"
#include "ozmir-ops/gpu_product.h"
#include "ozmir-ops/kernels/gemm.h"
#include "ozmir-ops/ops.h"
#include "ozmir-ops/seam.h"

namespace ozmir::ops {
namespace {

// ---------------------------------------------------------------- WGSL

// All three are product kernels from gpu_product.h (each sum in its
// reference order from +0.0), adding kConvTerms terms a pass of the k loop.
// Per pixel or tap, an invocation keeps the position it reads from in
// registers, and a running state (tap, or output position) moves one term at
// a time along k, so no term needs a division. Terms the reference skips are
// read as 0.0 on the first pass and left out on the second (gpu_product.h).
constexpr unsigned kConvTerms = 1;

// Terms per dispatch. A pass of the k loop is one loop pass of the driver's
// bound (detail.h), and an invocation may run the loop twice: with the row
// loops that read and store the totals (block rows + 1 passes each) a dispatch
// runs at most 2 * (8192 + 1 + 17) + 17 + 3 = 16440 passes.
constexpr std::uint64_t kConvChunk = detail::kSumChunk / 2;

// The parameters of all three: the block grid, the range k_begin ... k_end
// - 1 of this dispatch, the geometry, and three op-specific words.
std::vector<std::string> conv_dims() {
  return {"blocks_x", "blocks_y", "batch",    "k_begin",  "k_end", "in_ch", "in_h",  "in_w",  "out_ch", "out_h",
          "out_w",    "k_h",      "k_w",      "stride_h", "stride_w", "pad_h", "pad_w", "extra0", "extra1", "extra2"};
}

// The B side of term kk: qb / qkb from the columns' values v<kk>_<j> and
// masks in<kk>_<j>.
std::string gather_columns(unsigned kk, unsigned cols) {
  using detail::wgsl_fmt;
  std::string t;
  for (unsigned jv = 0; jv < cols / 4; ++jv) {
    t += wgsl_fmt("    let qb{}_{} = vec4<f32>(v{}_{}, v{}_{}, v{}_{}, v{}_{});\n", kk, jv, kk, 4 * jv, kk,
                  4 * jv + 1, kk, 4 * jv + 2, kk, 4 * jv + 3);
    t += wgsl_fmt("    let qkb{}_{} = vec4<bool>(in{}_{}, in{}_{}, in{}_{}, in{}_{});\n", kk, jv, kk, 4 * jv, kk,
                  4 * jv + 1, kk, 4 * jv + 2, kk, 4 * jv + 3);
  }
  return t;
}

// Forward: result matrix z = image, rows = output channels, columns = output
// pixels, k = tap (ic, kh, kw); a tap outside the image is skipped. extra0 =
// taps, extra1 = 1 on the dispatch that reaches the last tap, extra2 = 1 when
// there is a bias (added by that dispatch).
std::string conv_forward_wgsl(detail::Block bl) {
  using detail::wgsl_fmt;
  const unsigned R = bl.rows, C = bl.cols, U = kConvTerms;
  detail::ProductParts p;
  p.block = bl;
  p.terms = U;
  p.skips = true;
  p.dims = conv_dims();
  p.decls = "@group(0) @binding(0) var<storage, read> input: array<f32>;\n"
            "@group(0) @binding(1) var<storage, read> weight: array<f32>;\n"
            "@group(0) @binding(2) var<storage, read> bias: array<f32>;\n"
            "@group(0) @binding(3) var<storage, read> prev: array<f32>;\n"
            "@group(0) @binding(4) var<storage, read> params: array<u32>;\n"
            "@group(0) @binding(5) var<storage, read_write> out: array<f32>;\n";
  p.setup = R"(  let taps = dims.extra0;
  let pixels = dims.out_h * dims.out_w;
  let plane = dims.in_h * dims.in_w;
  let img = z * dims.in_ch * plane;
  let t2 = dims.k_h * dims.k_w;
  let in_h = i32(dims.in_h);
  let in_w = i32(dims.in_w);
  var ic = 0u;
  var kh = 0u;
  var kw = 0u;
)";
  for (unsigned i = 0; i < R; ++i)
    p.setup += wgsl_fmt("  let ar{} = min(row0 + {}u, dims.out_ch - 1u) * taps;\n", i, i);
  // Column j: output pixel p (clamped), the input row and column of its tap (0, 0).
  for (unsigned j = 0; j < C; ++j)
    p.setup += wgsl_fmt(
        "  let p{} = min(col0 + {}u, pixels - 1u);\n"
        "  let ih{} = i32((p{} / dims.out_w) * dims.stride_h) - i32(dims.pad_h);\n"
        "  let iw{} = i32((p{} % dims.out_w) * dims.stride_w) - i32(dims.pad_w);\n",
        j, j, j, j, j, j);
  p.init_k = R"(  ic = dims.k_begin / t2;
  kh = (dims.k_begin % t2) / dims.k_w;
  kw = dims.k_begin % dims.k_w;
)";
  for (unsigned kk = 0; kk < U; ++kk) {
    const std::string ks = std::to_string(kk);
    // A: the weights of this tap.
    p.body += wgsl_fmt("    let t{} = select(0u, q * {}u + {}u, kv{});\n", kk, U, kk, kk);
    for (unsigned i = 0; i < R; ++i)
      p.body += wgsl_fmt("    let qa{}_{} = select(0.0, weight[ar{} + t{}], kv{});\n", i, kk, i, kk, kk);
    // B: each column's pixel under this tap (0.0 outside the image).
    p.body += "    let ch" + ks + " = img + ic * plane;\n";
    for (unsigned j = 0; j < C; ++j) {
      const std::string js = std::to_string(j), n = ks + "_" + js;
      p.body += "    let y" + n + " = ih" + js + " + i32(kh);\n";
      p.body += "    let x" + n + " = iw" + js + " + i32(kw);\n";
      p.body += "    let in" + n + " = kv" + ks + " && y" + n + " >= 0 && y" + n + " < in_h && x" + n + " >= 0 && x" +
                n + " < in_w;\n";
      p.body += "    let v" + n + " = select(0.0, input[select(0u, ch" + ks + " + u32(y" + n + ") * dims.in_w + u32(x" +
                n + "), in" + n + ")], in" + n + ");\n";
    }
    p.body += gather_columns(kk, C);
    p.body += R"(    kw = kw + 1u;
    if (kw == dims.k_w) {
      kw = 0u;
      kh = kh + 1u;
      if (kh == dims.k_h) {
        kh = 0u;
        ic = ic + 1u;
      }
    }
)";
  }
  p.rows = "dims.out_ch";
  p.out_valid = "row < dims.out_ch && col < pixels";
  p.out_index = "(z * dims.out_ch + row) * pixels + col";
  p.store_value = "select(v, v + bias[row], dims.extra1 != 0u && dims.extra2 != 0u)";
  return detail::product_wgsl(p);
}

// Input gradient: result matrix z = image, rows = input channels, columns =
// input pixels. The terms of input pixel (ih, iw) are w[oc, ic, kh, kw] *
// dy[oc, oh, ow] over the (oh, ow) with oh * stride_h + kh - pad_h = ih
// (likewise w), in the scatter loop's order: oc, then oh, then ow ascending,
// skipped where dy is +-0. Only every stride_h-th kh can meet that, which
// one depending on ih % stride_h: so the columns are grouped by phase,
// pixels whose ih % stride_h and iw % stride_w agree forming one class of
// extra0 columns (a multiple of the block width: extra2 rows of extra1
// pixels, then unused columns), and an invocation (all its pixels in one
// class) walks k = (oc, r', s') with kh = kH-1-r, r = r0 + r' * stride_h
// (r0 the class's first r that divides evenly): then oh = bh + r' for a
// per-pixel bh, ascending with r'. It walks only the r' (and s') at which
// some pixel of its block has its oh (ow) inside dy, so a stride or a kernel
// much larger than dy costs no idle terms; its own count of terms, klane, is
// where its sums end.
std::string conv_input_grad_wgsl(detail::Block bl) {
  using detail::wgsl_fmt;
  const unsigned R = bl.rows, C = bl.cols, U = kConvTerms;
  detail::ProductParts p;
  p.block = bl;
  p.terms = U;
  p.skips = true;
  p.dims = conv_dims();
  p.decls = "@group(0) @binding(0) var<storage, read> dy: array<f32>;\n"
            "@group(0) @binding(1) var<storage, read> weight: array<f32>;\n"
            "@group(0) @binding(2) var<storage, read> prev: array<f32>;\n"
            "@group(0) @binding(3) var<storage, read> params: array<u32>;\n"
            "@group(0) @binding(4) var<storage, read_write> out: array<f32>;\n";
  p.setup = R"(  let t2 = dims.k_h * dims.k_w;
  let opix = dims.out_h * dims.out_w;
  let gimg = z * dims.out_ch * opix;
  let hw = dims.in_h * dims.in_w;
  let wstep = dims.in_ch * t2;
  let sh = i32(dims.stride_h);
  let sw = i32(dims.stride_w);
  let out_h = i32(dims.out_h);
  let out_w = i32(dims.out_w);
  // This invocation's class: ih % stride_h == ch, iw % stride_w == cw.
  let cls = col0 / dims.extra0;
  let ch = cls / dims.stride_w;
  let cw = cls % dims.stride_w;
  // (ih + pad_h + 1 - k_h + r) % stride_h == 0 exactly for r = r0, r0 + stride_h, ...
  let eh = i32(ch) + i32(dims.pad_h) + 1 - i32(dims.k_h);
  let ew = i32(cw) + i32(dims.pad_w) + 1 - i32(dims.k_w);
  let r0 = u32(((-eh % sh) + sh) % sh);
  let s0 = u32(((-ew % sw) + sw) % sw);
  let nr = select(0u, (dims.k_h - r0 + dims.stride_h - 1u) / dims.stride_h, r0 < dims.k_h);
  let ns = select(0u, (dims.k_w - s0 + dims.stride_w - 1u) / dims.stride_w, s0 < dims.k_w);
)";
  for (unsigned j = 0; j < C; ++j)
    p.setup += wgsl_fmt(
        "  let l{} = (col0 + {}u) % dims.extra0;\n"
        "  let ih{} = ch + (l{} / dims.extra1) * dims.stride_h;\n"
        "  let iw{} = cw + (l{} % dims.extra1) * dims.stride_w;\n"
        "  let pv{} = l{} < dims.extra1 * dims.extra2 && ih{} < dims.in_h && iw{} < dims.in_w;\n"
        "  let pix{} = ih{} * dims.in_w + iw{};\n"
        "  let bh{} = (i32(ih{}) + i32(dims.pad_h) + 1 - i32(dims.k_h) + i32(r0)) / sh;\n"
        "  let bw{} = (i32(iw{}) + i32(dims.pad_w) + 1 - i32(dims.k_w) + i32(s0)) / sw;\n",
        j, j, j, j, j, j, j, j, j, j, j, j, j, j, j, j, j);
  // The r' where some column's oh = bh + r' lies in 0 ... out_h-1 (and s').
  std::string bh_max = "bh0", bh_min = "bh0", bw_max = "bw0", bw_min = "bw0";
  for (unsigned j = 1; j < C; ++j) {
    const std::string js = std::to_string(j);
    bh_max = "max(" + bh_max + ", bh" + js + ")";
    bh_min = "min(" + bh_min + ", bh" + js + ")";
    bw_max = "max(" + bw_max + ", bw" + js + ")";
    bw_min = "min(" + bw_min + ", bw" + js + ")";
  }
  p.setup += "  let r_lo = u32(clamp(-" + bh_max + ", 0, i32(nr)));\n";
  p.setup += "  let r_hi = max(r_lo, u32(clamp(out_h - " + bh_min + ", 0, i32(nr))));\n";
  p.setup += "  let s_lo = u32(clamp(-" + bw_max + ", 0, i32(ns)));\n";
  p.setup += "  let s_hi = max(s_lo, u32(clamp(out_w - " + bw_min + ", 0, i32(ns))));\n";
  p.setup += R"(  let per_oc = (r_hi - r_lo) * (s_hi - s_lo);
  let klane = dims.out_ch * per_oc;
  var oc = 0u;
  var rr = 0u;
  var ss = 0u;
)";
  for (unsigned i = 0; i < R; ++i) p.setup += wgsl_fmt("  let ar{} = min(row0 + {}u, dims.in_ch - 1u) * t2;\n", i, i);
  p.k_stop = "klane";
  p.init_k = R"(  oc = dims.k_begin / max(per_oc, 1u);
  rr = r_lo + (dims.k_begin % max(per_oc, 1u)) / max(s_hi - s_lo, 1u);
  ss = s_lo + (dims.k_begin % max(per_oc, 1u)) % max(s_hi - s_lo, 1u);
)";
  for (unsigned kk = 0; kk < U; ++kk) {
    const std::string ks = std::to_string(kk);
    // A: the weight of (oc, ic, kh, kw) for each row.
    p.body += "    let wa" + ks + " = select(0u, oc * wstep + (dims.k_h - 1u - r0 - rr * dims.stride_h) * dims.k_w + " +
              "dims.k_w - 1u - s0 - ss * dims.stride_w, kv" + ks + ");\n";
    for (unsigned i = 0; i < R; ++i)
      p.body += wgsl_fmt("    let qa{}_{} = select(0.0, weight[ar{} + wa{}], kv{});\n", i, kk, i, kk, kk);
    // B: dy at (oc, oh, ow) for each column, where that position exists.
    p.body += "    let gch" + ks + " = gimg + oc * opix;\n";
    for (unsigned j = 0; j < C; ++j) {
      const std::string js = std::to_string(j), n = ks + "_" + js;
      p.body += "    let y" + n + " = bh" + js + " + i32(rr);\n";
      p.body += "    let x" + n + " = bw" + js + " + i32(ss);\n";
      p.body += "    let ok" + n + " = kv" + ks + " && y" + n + " >= 0 && y" + n + " < out_h && x" + n + " >= 0 && x" +
                n + " < out_w;\n";
      p.body += "    let v" + n + " = select(0.0, dy[select(0u, gch" + ks + " + u32(y" + n + ") * dims.out_w + u32(x" +
                n + "), ok" + n + ")], ok" + n + ");\n";
      p.body += "    let in" + n + " = ok" + n + " && (bitcast<u32>(v" + n + ") & 0x7fffffffu) != 0u;\n";
    }
    p.body += gather_columns(kk, C);
    p.body += R"(    ss = ss + 1u;
    if (ss == s_hi) {
      ss = s_lo;
      rr = rr + 1u;
      if (rr == r_hi) {
        rr = r_lo;
        oc = oc + 1u;
      }
    }
)";
  }
  p.rows = "dims.in_ch";
  p.out_valid = "row < dims.in_ch && pv$j";
  p.out_index = "(z * dims.in_ch + row) * hw + pix$j";
  return detail::product_wgsl(p);
}

// Weight gradient: one result matrix, rows = output channels, columns = taps
// (ic, kh, kw), k = (b, oh, ow): the scatter loop's order for a fixed
// weight. The term of k is x[b, ic, ih, iw] * dy[b, oc, oh, ow], skipped
// where the tap lies in the padding or dy is +-0. extra0 = taps.
std::string conv_weight_grad_wgsl(detail::Block bl) {
  using detail::wgsl_fmt;
  const unsigned R = bl.rows, C = bl.cols, U = kConvTerms;
  detail::ProductParts p;
  p.block = bl;
  p.terms = U;
  p.skips = true;
  p.skips_a = true;
  p.dims = conv_dims();
  p.decls = "@group(0) @binding(0) var<storage, read> dy: array<f32>;\n"
            "@group(0) @binding(1) var<storage, read> input: array<f32>;\n"
            "@group(0) @binding(2) var<storage, read> prev: array<f32>;\n"
            "@group(0) @binding(3) var<storage, read> params: array<u32>;\n"
            "@group(0) @binding(4) var<storage, read_write> out: array<f32>;\n";
  p.setup = R"(  let taps = dims.extra0;
  let opix = dims.out_h * dims.out_w;
  let plane = dims.in_h * dims.in_w;
  let t2 = dims.k_h * dims.k_w;
  let in_h = i32(dims.in_h);
  let in_w = i32(dims.in_w);
  var b = 0u;
  var p = 0u;
  var oh = 0u;
  var ow = 0u;
)";
  for (unsigned i = 0; i < R; ++i)
    p.setup += wgsl_fmt("  let ar{} = min(row0 + {}u, dims.out_ch - 1u) * opix;\n", i, i);
  for (unsigned j = 0; j < C; ++j)
    p.setup += wgsl_fmt(
        "  let tp{} = min(col0 + {}u, taps - 1u);\n"
        "  let cp{} = (tp{} / t2) * plane;\n"
        "  let dh{} = i32((tp{} % t2) / dims.k_w) - i32(dims.pad_h);\n"
        "  let dw{} = i32(tp{} % dims.k_w) - i32(dims.pad_w);\n",
        j, j, j, j, j, j, j, j);
  p.init_k = R"(  b = dims.k_begin / opix;
  p = dims.k_begin % opix;
  oh = p / dims.out_w;
  ow = p % dims.out_w;
)";
  for (unsigned kk = 0; kk < U; ++kk) {
    const std::string ks = std::to_string(kk);
    // A: dy of each row at the running position.
    p.body += "    let g" + ks + " = select(0u, b * dims.out_ch * opix + p, kv" + ks + ");\n";
    for (unsigned i = 0; i < R; ++i) {
      p.body += wgsl_fmt("    let qa{}_{} = select(0.0, dy[ar{} + g{}], kv{});\n", i, kk, i, kk, kk);
      p.body += wgsl_fmt("    let qka{}_{} = (bitcast<u32>(qa{}_{}) & 0x7fffffffu) != 0u;\n", i, kk, i, kk);
    }
    // B: the image value of each column's tap at the running position.
    p.body += "    let xb" + ks + " = b * dims.in_ch * plane;\n";
    p.body += "    let y" + ks + " = i32(oh * dims.stride_h);\n";
    p.body += "    let x" + ks + " = i32(ow * dims.stride_w);\n";
    for (unsigned j = 0; j < C; ++j) {
      const std::string js = std::to_string(j), n = ks + "_" + js;
      p.body += "    let yy" + n + " = y" + ks + " + dh" + js + ";\n";
      p.body += "    let xx" + n + " = x" + ks + " + dw" + js + ";\n";
      p.body += "    let in" + n + " = kv" + ks + " && yy" + n + " >= 0 && yy" + n + " < in_h && xx" + n +
                " >= 0 && xx" + n + " < in_w;\n";
      p.body += "    let v" + n + " = select(0.0, input[select(0u, xb" + ks + " + cp" + js + " + u32(yy" + n +
                ") * dims.in_w + u32(xx" + n + "), in" + n + ")], in" + n + ");\n";
    }
    p.body += gather_columns(kk, C);
    p.body += R"(    p = p + 1u;
    ow = ow + 1u;
    if (ow == dims.out_w) {
      ow = 0u;
      oh = oh + 1u;
      if (oh == dims.out_h) {
        oh = 0u;
        p = 0u;
        b = b + 1u;
      }
    }
)";
  }
  p.rows = "dims.out_ch";
  p.out_valid = "row < dims.out_ch && col < taps";
  p.out_index = "row * taps + col";
  return detail::product_wgsl(p);
}

// The kernels, all built on first use; the views point into storage that
// lives for the program. `which`: 0 forward, 1 input grad, 2 weight grad;
// `block`: index in detail::kBlocks.
const Kernel& conv_kernel(int which, std::size_t block) {
  constexpr std::size_t kKinds = 3 * detail::kBlockKinds;
  struct Built {
    std::string name, wgsl;
  };
  static const std::array<Built, kKinds> built = [] {
    std::array<Built, kKinds> all;
    for (std::size_t blk = 0; blk < detail::kBlockKinds; ++blk) {
      const detail::Block bl = detail::kBlocks[blk];
      const std::string tag = "_" + std::to_string(bl.rows) + "x" + std::to_string(bl.cols);
      Built* b = &all[blk * 3];
      b[0] = {"conv2d_f32" + tag, conv_forward_wgsl(bl)};
      b[1] = {"conv2d_input_grad_f32" + tag, conv_input_grad_wgsl(bl)};
      b[2] = {"conv2d_weight_grad_f32" + tag, conv_weight_grad_wgsl(bl)};
    }
    return all;
  }();
  static const std::array<Kernel, kKinds> kernels = [] {
    constexpr const char* labels[] = {"conv2d", "conv2d_input_grad", "conv2d_weight_grad"};
    std::array<Kernel, kKinds> k;
    for (std::size_t i = 0; i < kKinds; ++i) k[i] = Kernel{built[i].name, built[i].wgsl, labels[i % 3]};
    return k;
  }();
  return kernels[block * 3 + static_cast<std::size_t>(which)];
}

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

// ---------------------------------------------------------------- GPU

// Positions the kernels compute in i32 stay far from overflow.
bool fits_i32_geometry(const Geom& g) {
  constexpr u64 kLim = u64{1} << 29;
  for (u64 v : {u64{g.H}, u64{g.W}, u64{g.OH} * g.sh, u64{g.OW} * g.sw, u64{g.kH}, u64{g.kW}, u64{g.ph}, u64{g.pw},
                u64{g.sh}, u64{g.sw}})
    if (v >= kLim) return false;
  return true;
}

// The parameter words shared by the three kernels; extra0 ... extra2 and the
// k range are set by the caller.
void geometry_words(const Geom& g, std::uint32_t (&w)[20]) {
  w[5] = static_cast<std::uint32_t>(g.C);
  w[6] = static_cast<std::uint32_t>(g.H);
  w[7] = static_cast<std::uint32_t>(g.W);
  w[8] = static_cast<std::uint32_t>(g.O);
  w[9] = static_cast<std::uint32_t>(g.OH);
  w[10] = static_cast<std::uint32_t>(g.OW);
  w[11] = static_cast<std::uint32_t>(g.kH);
  w[12] = static_cast<std::uint32_t>(g.kW);
  w[13] = static_cast<std::uint32_t>(g.sh);
  w[14] = static_cast<std::uint32_t>(g.sw);
  w[15] = static_cast<std::uint32_t>(g.ph);
  w[16] = static_cast<std::uint32_t>(g.pw);
}

// Runs conv_kernel(which, block) over results of rows x cols per matrix and
// `batch` matrices, one dispatch per kConvChunk terms of the K-term sums, each
// continuing the totals of the one before (the first reads none: `stand_in`
// takes prev's binding). `inputs` come before prev. on_chunk(words, k0, k1)
// sets any chunk-dependent words.
template <class OnChunk>
Result<Tensor> run_chunks(const Tensor& first, int which, std::size_t block,
                          std::initializer_list<const Tensor*> inputs, const Tensor& stand_in, const Shape& out_shape,
                          u64 rows, u64 cols, u64 batch, u64 K, std::uint32_t (&words)[20], OnChunk on_chunk) {
  const detail::Block bl = detail::kBlocks[block];
  const Kernel& kernel = conv_kernel(which, block);
  const u64 blocks_x = (cols + bl.cols - 1) / bl.cols, blocks_y = (rows + bl.rows - 1) / bl.rows;
  const u64 blocks = blocks_x * blocks_y * batch;
  if (blocks > 0xffffffffu / 2) return fail(TensorError::unsupported("tensor too large for a GPU kernel"));
  OZ_TRY(Dispatch dispatch, detail::grid_linear((blocks + detail::kGroupSize - 1) / detail::kGroupSize));
  words[0] = static_cast<std::uint32_t>(blocks_x);
  words[1] = static_cast<std::uint32_t>(blocks_y);
  words[2] = static_cast<std::uint32_t>(batch);
  const Tensor* in[4] = {};
  std::size_t n = 0;
  for (const Tensor* t : inputs) in[n++] = t;
  Tensor prev = stand_in;
  for (u64 k0 = 0; k0 < K; k0 += kConvChunk) {
    const u64 k1 = K - k0 < kConvChunk ? K : k0 + kConvChunk;
    words[3] = static_cast<std::uint32_t>(k0);
    words[4] = static_cast<std::uint32_t>(k1);
    on_chunk(words, k0, k1);
    OZ_TRY(Tensor params, detail::params_tensor(words, bl.rows, first.device()));
    if (n == 2) {
      OZ_TRY(prev, detail::launch(first, kernel, {in[0], in[1], &prev, &params}, out_shape, {}, 0, dispatch));
    } else {
      OZ_TRY(prev, detail::launch(first, kernel, {in[0], in[1], in[2], &prev, &params}, out_shape, {}, 0, dispatch));
    }
  }
  return prev;
}

Result<Tensor> forward_gpu(const Geom& g, const Tensor& input, const Tensor& weight, const Tensor* bias,
                           const Shape& out_shape) {
  OZ_TRY(GpuContextPtr ctx, input.gpu_context());
  (void)ctx;
  if (bias && !(bias->device() == input.device())) return fail(TensorError::device_mismatch());
  if (!(weight.device() == input.device())) return fail(TensorError::device_mismatch());
  const u64 total = out_shape.numel();
  if (total == 0) return detail::empty_on(out_shape, input.device());
  // Nothing to bind for an empty image or kernel, or positions past the
  // kernel's integer range: compute on the host.
  if (input.numel() == 0 || weight.numel() == 0 || !fits_i32_geometry(g)) {
    return route<GpuOp::Conv2dWideGeometry>(true, [&]() -> Result<Tensor> {
      OZ_TRY(Tensor host, forward_host(g, input, weight, bias, out_shape));
      return detail::to_device(std::move(host), input.device());
    });
  }
  OZ_CHECK(detail::fits_u32(total));
  OZ_CHECK(detail::fits_u32(input.numel()));
  OZ_CHECK(detail::fits_u32(weight.numel()));
  const u64 taps = g.taps(), pixels = u64{g.OH} * g.OW;
  std::uint32_t words[20] = {};
  geometry_words(g, words);
  words[17] = static_cast<std::uint32_t>(taps);
  words[19] = bias ? 1 : 0;
  // Without a bias the weight takes its binding and is never read there.
  const Tensor& b = bias ? *bias : weight;
  return run_chunks(input, 0, detail::pick_block(g.O, pixels, g.N), {&input, &weight, &b}, input,
                    out_shape, g.O, pixels, g.N, taps, words,
                    [&](std::uint32_t(&w)[20], u64, u64 k1) { w[18] = k1 == taps ? 1 : 0; });
}

// dy, weight and the result on input's GPU.
Result<Tensor> input_grad_gpu(const Geom& g, const Tensor& dy, const Tensor& input, const Tensor& weight) {
  const Shape& out_shape = input.shape();
  if (out_shape.numel() == 0) return detail::empty_on(out_shape, input.device());
  // Terms per pixel: at most every stride-th kernel row and column, per oc.
  const u64 K = u64{g.O} * ((u64{g.kH} + g.sh - 1) / g.sh) * ((u64{g.kW} + g.sw - 1) / g.sw);
  if (K == 0 || u64{g.OH} * g.OW == 0) return Tensor::zeros(out_shape, input.device());
  OZ_CHECK(detail::fits_u32(out_shape.numel()));
  OZ_CHECK(detail::fits_u32(dy.numel()));
  OZ_CHECK(detail::fits_u32(weight.numel()));
  // Columns: one class of pixels per phase (ih % sh, iw % sw), each
  // rows_c x cols_c pixels padded to a whole number of blocks (of the width
  const u64 rows_c = (u64{g.H} + g.sh - 1) / g.sh, cols_c = (u64{g.W} + g.sw - 1) / g.sw;
  const std::size_t block = detail::pick_block(g.C, rows_c * cols_c * g.sh * g.sw, g.N);
  const u64 width = detail::kBlocks[block].cols;
  const u64 per_class = (rows_c * cols_c + width - 1) / width * width;
  const u64 columns = per_class * g.sh * g.sw;
  if (columns > 0xffffffffu / 2) return fail(TensorError::unsupported("tensor too large for a GPU kernel"));
  std::uint32_t words[20] = {};
  geometry_words(g, words);
  words[17] = static_cast<std::uint32_t>(per_class);
  words[18] = static_cast<std::uint32_t>(cols_c);
  words[19] = static_cast<std::uint32_t>(rows_c);
  return run_chunks(input, 1, block, {&dy, &weight}, dy, out_shape, g.C, columns, g.N, K, words,
                    [](std::uint32_t(&)[20], u64, u64) {});
}

// dy, input and the result on weight's GPU.
Result<Tensor> weight_grad_gpu(const Geom& g, const Tensor& dy, const Tensor& input, const Tensor& weight) {
  const Shape& out_shape = weight.shape();
  if (out_shape.numel() == 0) return detail::empty_on(out_shape, weight.device());
  const u64 pixels = u64{g.OH} * g.OW, K = u64{g.N} * pixels;
  if (K == 0) return Tensor::zeros(out_shape, weight.device());
  OZ_CHECK(detail::fits_u32(out_shape.numel()));
  OZ_CHECK(detail::fits_u32(dy.numel()));
  OZ_CHECK(detail::fits_u32(input.numel()));
  const u64 taps = g.taps();
  std::uint32_t words[20] = {};
  geometry_words(g, words);
  words[17] = static_cast<std::uint32_t>(taps);
  return run_chunks(weight, 2, detail::pick_block(g.O, taps, 1), {&dy, &input}, dy, out_shape,
                    g.O, taps, 1, K, words,
                    [](std::uint32_t(&)[20], u64, u64) {});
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

namespace {
Result<Tensor> input_grad_host(const Geom& g, const Tensor& dy, const Tensor& input, const Tensor& weight);
Result<Tensor> weight_grad_host(const Geom& g, const Tensor& dy, const Tensor& input, const Tensor& weight);
}  // namespace

Result<Tensor> conv2d(const Tensor& input, const Tensor& weight, const Tensor* bias, const Conv2dParams& p) {
  OZ_TRY(Geom g, forward_geometry(input, weight, bias, p));
  Shape out_shape{g.N, g.O, g.OH, g.OW};
  OZ_CHECK(checked_numel(out_shape));
  return route<GpuOp::Conv2d>(
      input.device().is_gpu(), [&] { return forward_host(g, input, weight, bias, out_shape); },
      [&] { return forward_gpu(g, input, weight, bias, out_shape); });
}

Result<Tensor> conv2d_input_grad(const Tensor& dy, const Tensor& input, const Tensor& weight, const Conv2dParams& p) {
  OZ_TRY(Geom g, grad_geometry("conv2d_input_grad", dy, input, weight, p));
  const bool on_gpu = input.device().is_gpu() && dy.device() == input.device() && weight.device() == input.device();
  if (on_gpu && fits_i32_geometry(g))
    return route<GpuOp::Conv2dInputGrad>(true, [&] { return input_grad_host(g, dy, input, weight); },
                                         [&] { return input_grad_gpu(g, dy, input, weight); });
  return route<GpuOp::Conv2dWideGeometry>(on_gpu, [&] { return input_grad_host(g, dy, input, weight); });
}

Result<Tensor> conv2d_weight_grad(const Tensor& dy, const Tensor& input, const Tensor& weight,
                                  const Conv2dParams& p) {
  OZ_TRY(Geom g, grad_geometry("conv2d_weight_grad", dy, input, weight, p));
  const bool on_gpu = weight.device().is_gpu() && dy.device() == weight.device() && input.device() == weight.device();
  if (on_gpu && fits_i32_geometry(g))
    return route<GpuOp::Conv2dWeightGrad>(true, [&] { return weight_grad_host(g, dy, input, weight); },
                                          [&] { return weight_grad_gpu(g, dy, input, weight); });
  return route<GpuOp::Conv2dWideGeometry>(on_gpu, [&] { return weight_grad_host(g, dy, input, weight); });
}

namespace {

// The gradients on the host; a GPU operand is read back and the result goes
// to the device of the input / weight.
Result<Tensor> input_grad_host(const Geom& g, const Tensor& dy, const Tensor& input, const Tensor& weight) {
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

Result<Tensor> weight_grad_host(const Geom& g, const Tensor& dy, const Tensor& input, const Tensor& weight) {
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

}  // namespace

}  // namespace ozmir::ops
