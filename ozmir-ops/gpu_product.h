// The WGSL of the GPU product kernels (matmul, and conv2d with its two
// gradients): one generator, so every one of them has the same tiling and
// the same order of arithmetic. Not part of the ops interface.
//
// Tiling. Each invocation owns a block of kRows x kCols outputs of one
// result matrix and keeps them in registers (kRows * kCols / 4 vec4
// accumulators); a workgroup is kGroupSize invocations. Invocation number
// n = workgroup number * kGroupSize + local index is split into (block
// column, block row, matrix z), so neighbouring invocations share their rows
// and the grid has no holes. A dispatch adds the terms k_begin ... k_end - 1
// of every sum: k_begin is 0 or a multiple of 4, the loop takes four terms a
// pass (one "quad"), and a second loop adds the last k_end % 4 terms one at a
// time.
//
// Order. Every output is a sum that starts from +0.0 (or, past k = 0, from
// the total the previous dispatch stored in `prev`) and adds the terms
// k = k_begin, k_begin + 1, ... one at a time: a rounded multiply, then a
// rounded add. The kernels write `acc + x * y`, which the driver keeps as two
// roundings (the bit-for-bit tests of every product kernel check it).
//
// Operands. The op supplies WGSL that fetches, for the current quad, the
// scalar A(row0 + i, k) as `qa<i>_<kk>` and the four values B(k, col0 + 4 jv
// ... col0 + 4 jv + 3) as the vec4 `qb<kk>_<jv>` (k = 4 q + kk), and the same
// for one term (`sa<i>`, `sb<jv>`). Operands read past the last row or
// column are clamped reads whose outputs are never stored.
//
// Why no workgroup memory. On the software adapter (Mesa llvmpipe) every
// invocation reads memory through a per-lane scalar loop whatever the
// address space, and a workgroupBarrier inside a loop turns the kernel into
// a coroutine whose loop state then lives in memory: measured on 512^3,
// tiles staged through workgroup memory (128 x 128, 16 x 16 per invocation,
// two barriers per k-tile) ran at 7.8 GFLOPS per CPU-second against 12.2 for
// the same register blocks reading their operands directly as vec4 (the
// caches do the staging). So each invocation reads its own operands, four
// terms of k (or four columns) per vec4 load where the layout allows it.
//
// Skipped terms (conv2d only). A conv sum skips some terms: taps in the
// padding, and in the gradients, zero output-gradient entries. The main pass
// reads a skipped operand as 0.0, so the term adds 0.0 * y = +-0.0, which
// leaves any total that started at +0.0 unchanged (such a total is never
// -0.0) -- as long as y is finite. If y is infinite or NaN the product is
// NaN and so is every later total; so an invocation whose totals are all
// finite after the main pass has its exact answer, and one with any
// non-finite total runs its block again from the start, this time leaving
// skipped terms out with a select (the `keep` masks the op supplies).
//
// Loop passes (the driver's bound, see kSumChunk in detail.h). A dispatch
// runs at most the batch-decoding loop (<= 5 passes), the quad loop
// (kSumChunk / 4 + 1), the single-term loop (<= 4), and the same two again
// in the rare second pass: at most 2 * (4097 + 4) + 5 = 8207 passes per
// invocation, far below 65535. Every other loop is written out.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace ozmir::ops::detail {

inline constexpr unsigned kRows = 16;        // outputs per invocation: rows
inline constexpr unsigned kCols = 16;        // ... and columns (a multiple of 4)
inline constexpr unsigned kGroupSize = 64;   // invocations per workgroup

// "{}" in `pattern` replaced by the arguments in turn (unsigned values).
template <class... Args>
std::string wgsl_fmt(std::string_view pattern, Args... args) {
  const std::string vals[] = {std::to_string(args)..., std::string()};
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
      out += vals[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// The pieces an op supplies. Names the generator provides to them: `dims`
// (the op's uniform, which must have the u32 fields blocks_x, blocks_y,
// batch, k_begin and k_end), `prev`, `out`, `z`, `row0`, `col0`, `q` (quad
// loop) and `k` (single-term loop).
struct ProductParts {
  std::string decls;        // struct Dims and every binding (prev, out and dims among them)
  std::string setup;        // after z, row0, col0: the op's lets, and vars of its running state
  std::string init_k;       // assignments that (re)start that running state at k_begin
  std::string quad;         // defines qa<i>_<kk>, qb<kk>_<jv>, and moves the running state 4 on
  std::string single;       // defines sa<i>, sb<jv>, and moves the running state 1 on
  // Second pass only (empty: the op skips no terms): like quad / single, plus
  // the masks qka<i>_<kk> (bool, A side) and qkb<kk>_<jv> (vec4<bool>, B
  // side), and ska<i>, skb<jv>; a term counts where both are true.
  std::string quad_exact;
  std::string single_exact;
  // Of the output at `row` = row0 + i, `col` = col0 + j, with "$i" / "$j"
  // standing for the numbers i and j:
  std::string out_valid;    // WGSL bool: the output exists
  std::string out_index;    // WGSL u32: its element of out and prev
  std::string store_value;  // WGSL f32 of `v` (its total): what is stored ("v" when empty)
};

// `text` with "$i" and "$j" replaced by i and j.
inline std::string wgsl_at(std::string text, unsigned i, unsigned j) {
  for (const auto& [key, val] : {std::pair<const char*, unsigned>{"$i", i}, {"$j", j}}) {
    const std::string v = std::to_string(val);
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + v.size()))
      text.replace(at, 2, v);
  }
  return text;
}

inline std::string product_wgsl(const ProductParts& p) {
  constexpr unsigned R = kRows, CV = kCols / 4;
  std::string s = p.decls;
  s += wgsl_fmt("\n@compute @workgroup_size({}, 1, 1)\n", kGroupSize);
  s += "fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32,\n"
       "        @builtin(num_workgroups) nwg: vec3<u32>) {\n";
  s += wgsl_fmt("  let n = (wid.x + nwg.x * (wid.y + nwg.y * wid.z)) * {}u + li;\n", kGroupSize);
  s += "  let bx = n % dims.blocks_x;\n"
       "  let rest = n / dims.blocks_x;\n"
       "  let by = rest % dims.blocks_y;\n"
       "  let z = rest / dims.blocks_y;\n"
       "  if (z >= dims.batch) {\n"
       "    return;\n"
       "  }\n";
  s += wgsl_fmt("  let row0 = by * {}u;\n  let col0 = bx * {}u;\n", R, kCols);
  s += p.setup;
  for (unsigned i = 0; i < R; ++i)
    for (unsigned jv = 0; jv < CV; ++jv) s += wgsl_fmt("  var c{}_{} = vec4<f32>(0.0);\n", i, jv);

  // Totals of the previous dispatch (or zeros).
  auto load_prev = [&](const std::string& indent) {
    std::string t = indent + "if (dims.k_begin != 0u) {\n";
    for (unsigned i = 0; i < R; ++i)
      for (unsigned j = 0; j < kCols; ++j) {
        t += indent + wgsl_fmt("  { let row = row0 + {}u; let col = col0 + {}u;\n", i, j);
        t += indent + "    if (" + wgsl_at(p.out_valid, i, j) + ") {\n";
        t += indent + wgsl_fmt("      c{}_{}[{}] = prev[", i, j / 4, j % 4) + wgsl_at(p.out_index, i, j) + "];\n";
        t += indent + "    }\n" + indent + "  }\n";
      }
    t += indent + "}\n";
    return t;
  };
  auto reset = [&](const std::string& indent) {
    std::string t;
    for (unsigned i = 0; i < R; ++i)
      for (unsigned jv = 0; jv < CV; ++jv) t += indent + wgsl_fmt("c{}_{} = vec4<f32>(0.0);\n", i, jv);
    return t;
  };
  auto quad_adds = [&](const std::string& indent, bool exact) {
    std::string t;
    for (unsigned kk = 0; kk < 4; ++kk)
      for (unsigned i = 0; i < R; ++i)
        for (unsigned jv = 0; jv < CV; ++jv) {
          if (exact)
            t += indent + wgsl_fmt("c{}_{} = select(c{}_{}, c{}_{} + qa{}_{} * qb{}_{}, qkb{}_{} & vec4<bool>(qka{}_{}));\n",
                                   i, jv, i, jv, i, jv, i, kk, kk, jv, kk, jv, i, kk);
          else
            t += indent + wgsl_fmt("c{}_{} = c{}_{} + qa{}_{} * qb{}_{};\n", i, jv, i, jv, i, kk, kk, jv);
        }
    return t;
  };
  auto single_adds = [&](const std::string& indent, bool exact) {
    std::string t;
    for (unsigned i = 0; i < R; ++i)
      for (unsigned jv = 0; jv < CV; ++jv) {
        if (exact)
          t += indent + wgsl_fmt("c{}_{} = select(c{}_{}, c{}_{} + sa{} * sb{}, skb{} & vec4<bool>(ska{}));\n", i, jv,
                                 i, jv, i, jv, i, jv, jv, i);
        else
          t += indent + wgsl_fmt("c{}_{} = c{}_{} + sa{} * sb{};\n", i, jv, i, jv, i, jv);
      }
    return t;
  };
  auto loops = [&](const std::string& indent, bool exact) {
    std::string t = p.init_k;
    t += indent + "for (var q = dims.k_begin / 4u; q < dims.k_end / 4u; q = q + 1u) {\n";
    t += exact ? p.quad_exact : p.quad;
    t += quad_adds(indent + "  ", exact);
    t += indent + "}\n";
    t += indent + "for (var k = max(dims.k_begin, dims.k_end & ~3u); k < dims.k_end; k = k + 1u) {\n";
    t += exact ? p.single_exact : p.single;
    t += single_adds(indent + "  ", exact);
    t += indent + "}\n";
    return t;
  };

  s += load_prev("  ");
  s += loops("  ", false);
  if (!p.quad_exact.empty()) {
    // Any non-finite total: a skipped term may have been counted as NaN.
    s += "  var finite = true;\n";
    s += "  let expo = vec4<u32>(0x7f800000u);\n";
    for (unsigned i = 0; i < R; ++i)
      for (unsigned jv = 0; jv < CV; ++jv)
        s += wgsl_fmt("  finite = finite && all((bitcast<vec4<u32>>(c{}_{}) & expo) != expo);\n", i, jv);
    s += "  if (!finite) {\n";
    s += reset("    ");
    s += load_prev("    ");
    s += loops("    ", true);
    s += "  }\n";
  }
  const std::string value = p.store_value.empty() ? std::string("v") : p.store_value;
  for (unsigned i = 0; i < R; ++i)
    for (unsigned j = 0; j < kCols; ++j) {
      s += wgsl_fmt("  { let row = row0 + {}u; let col = col0 + {}u;\n", i, j);
      s += "    if (" + wgsl_at(p.out_valid, i, j) + ") {\n";
      s += wgsl_fmt("      let v = c{}_{}[{}];\n", i, j / 4, j % 4);
      s += "      out[" + wgsl_at(p.out_index, i, j) + "] = " + wgsl_at(value, i, j) + ";\n";
      s += "    }\n  }\n";
    }
  s += "}\n";
  return s;
}

}  // namespace ozmir::ops::detail
