// The WGSL of the GPU product kernels (matmul, and conv2d with its two
// gradients): one generator, so every one of them has the same tiling and
// the same order of arithmetic. Not part of the ops interface.
//
// Tiling. Each invocation owns a block of rows x cols outputs of one result
// matrix (16 x 16, 8 x 8 or 4 x 4: pick_block) and keeps them in registers
// as vec4 accumulators; a workgroup is kGroupSize invocations. Invocation
// number n = workgroup number * kGroupSize + local index is split into
// (block column, block row, matrix z), so neighbouring invocations share
// their rows and the grid has no holes. A dispatch adds the terms k_begin
// ... k_end - 1 of every sum (k_begin a multiple of 4), `terms` of them a
// pass of its k loop.
//
// Order. Every output is a sum that starts from +0.0 (or, past k = 0, from
// the total the previous dispatch stored in `prev`) and adds the terms
// k = k_begin, k_begin + 1, ... one at a time: a rounded multiply, then a
// rounded add. The kernels write `acc + x * y`, which the driver keeps as two
// roundings (the bit-for-bit tests of every product kernel check it).
//
// Operands. The op supplies the WGSL of one pass of the k loop: for each of
// its terms kk the scalar A(row0 + i, k) as `qa<i>_<kk>` and the four values
// B(k, col0 + 4 jv ... col0 + 4 jv + 3) as the vec4 `qb<kk>_<jv>`. Operands
// read past the last row or column are clamped reads whose outputs are
// never stored.
//
// Why no workgroup memory. On the software adapter (Mesa llvmpipe 22.3)
// every invocation reads memory through a per-lane scalar loop whatever the
// address space, and a workgroupBarrier inside a loop turns the kernel into
// a coroutine whose loop state then lives in memory: measured on 512^3,
// tiles staged through workgroup memory (128 x 128 per workgroup, 16 x 16
// per invocation, two barriers per k-tile of 16) ran at 7.8 GFLOPS per
// CPU-second against 12.2 for the same register blocks reading their
// operands straight from the storage buffers as vec4 (the CPU caches do the
// staging). So each invocation reads its own operands, four terms of k (or
// four rows / columns) per vec4 load where the layout allows it.
//
// Parameters. The kernels take their parameters (sizes, strides, the range
// of k) from a small read-only storage buffer, not a uniform buffer: the
// software adapter's Vulkan layer (lavapipe 22.3) copies uniform values that
// branch and loop conditions read into the shader and compiles it again
// for the values of every dispatch when that shrinks it enough, which
// costs up to a second per dispatch for these kernels. Values read from a
// storage buffer are left alone.
//
// Skipped terms (conv2d only). A conv sum skips some terms: taps in the
// padding, and in the gradients, zero output-gradient entries. The first
// pass reads a skipped operand as 0.0, so the term adds 0.0 * y = +-0.0,
// which leaves any total that started at +0.0 unchanged (such a total is
// never -0.0) -- as long as y is finite. If y is infinite or NaN the product
// is NaN and so is every later total; so an invocation whose totals are all
// finite after the first pass has its exact answer, and one with any
// non-finite total runs its block again from the start, this time leaving
// skipped terms out with a select (the masks the op supplies).
//
// Loop passes (the driver's bound, see kSumChunk in detail.h). The loops of
// a kernel: matmul's batch-decoding loop (<= 5 passes), the loop that reads
// the previous totals (rows + 1 <= 17), the k loop (chunk / terms + 1), the
// loop that stores the results (<= 17), and for conv the loop over its two
// passes (<= 3), which runs the first two again. Everything else is written
// out. So a matmul dispatch (kSumChunk = 16384 terms, 4 a pass) runs at most
// 5 + 17 + 4097 + 17 = 4136 passes, and a conv dispatch (8192 terms, 1 a
// pass) at most 3 + 2 * (17 + 8193) + 17 = 16440: both far below 65535.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ozmir::ops::detail {

// Invocations per workgroup: one SIMD batch of the software adapter, which
// hands whole workgroups to its threads, so that a dispatch of few blocks
// still spreads over them.
inline constexpr unsigned kGroupSize = 8;

// Outputs per invocation: rows x cols, both multiples of 4. `speed`: the
// measured rate of a kernel with this block relative to 16 x 16 (operand
// reads per product grow as blocks shrink).
struct Block {
  unsigned rows, cols;
  double speed;
};
inline constexpr Block kBlocks[] = {{16, 16, 1.0}, {8, 8, 0.7}, {4, 4, 0.35}};
inline constexpr std::size_t kBlockKinds = std::size(kBlocks);

// Workgroups the adapter runs at a time: the software adapter runs one
// thread per CPU. (On other adapters the choice below only matters for
// dispatches too small to fill them either way.)
inline unsigned adapter_threads() {
  static const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Index in kBlocks of the block for results of rows x cols per matrix and
// `batch` matrices on an adapter that runs `threads` workgroups at a time:
// the one that finishes first when every thread takes whole workgroups in
// turn (ties to the larger block, which costs the least in all).
inline std::size_t pick_block(std::uint64_t rows, std::uint64_t cols, std::uint64_t batch,
                              unsigned threads = adapter_threads()) {
  if (threads == 0) threads = 1;
  std::size_t best = 0;
  double best_time = 0;
  for (std::size_t i = 0; i < kBlockKinds; ++i) {
    const Block b = kBlocks[i];
    const std::uint64_t groups =
        ((rows + b.rows - 1) / b.rows * ((cols + b.cols - 1) / b.cols) * batch + kGroupSize - 1) / kGroupSize;
    const double time = static_cast<double>((groups + threads - 1) / threads) * b.rows * b.cols / b.speed;
    if (i == 0 || time < best_time) best = i, best_time = time;
  }
  return best;
}

// "{}" in `pattern` replaced by the arguments in turn (unsigned values);
// placeholders past the last argument are dropped.
template <class... Args>
std::string wgsl_fmt(std::string_view pattern, Args... args) {
  const std::string vals[] = {std::to_string(args)..., std::string()};
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
      if (next + 1 < std::size(vals)) out += vals[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// The pieces an op supplies. Names the generator provides to them: `dims`
// (the op's parameters, which must have the u32 fields blocks_x, blocks_y,
// batch, k_begin and k_end), `prev`, `out`, `z`, `row0`, `col0`, and in the
// k loop `q` (terms q * terms ... q * terms + terms - 1) and kv0, kv1, ...
// (that term lies before k_stop, the end of this invocation's terms in this
// dispatch: only the last pass of the loop can have terms past it, which
// must read as 0.0 on both sides so that they add +0.0 * +0.0 = +0.0, a
// change to no total).
struct ProductParts {
  Block block = kBlocks[0];
  unsigned terms = 4;  // terms of k a pass of the k loop adds (1 or 4)
  bool skips = false;  // the op leaves terms out (see the top of this file)
  bool skips_a = false;
  // Fields of the parameter struct `dims`, in order: "name" (u32) or
  // "name: vec4" (four u32), read from the consecutive u32 words of the
  // storage buffer `params` (the op binds it, as it binds prev and out).
  std::vector<std::string> dims;
  std::string rows;  // WGSL u32: rows of one result matrix
  std::string decls;  // every binding (params, prev and out among them)
  std::string setup;  // after z, row0, col0: the op's lets, and vars of its running state
  std::string init_k; // assignments that (re)start that running state at k_begin
  // WGSL u32 where this invocation's sums end, if before k_end (its own
  // count of terms, say); empty: k_end.
  std::string k_stop;
  // One pass of the k loop: defines qa<i>_<kk> (f32) and qb<kk>_<jv> (vec4)
  // for kk < terms, and moves the running state on. With `skips` also the
  // masks qkb<kk>_<jv> (vec4<bool>, B side) and, with `skips_a`,
  // qka<i>_<kk> (bool, A side): a term counts where both are true.
  std::string body;
  // Of the output at `row`, `col` = col0 + j, with "$j" standing for j:
  std::string out_valid;    // WGSL bool: the output exists
  std::string out_index;    // WGSL u32: its element of out and prev
  std::string store_value;  // WGSL f32 of `v` (its total) and `row`: what is stored ("v" when empty)
};

// `text` with "$j" replaced by j.
inline std::string wgsl_at(std::string text, unsigned j) {
  const std::string v = std::to_string(j);
  for (std::size_t at = text.find("$j"); at != std::string::npos; at = text.find("$j", at + v.size()))
    text.replace(at, 2, v);
  return text;
}

// The kernel. Reading the previous totals and storing the results walk the
// block's rows in a loop (the row's accumulators picked by selects), and the
// two passes of an op that skips terms share one k loop: all of it keeps the
// shader small enough to compile quickly.
inline std::string product_wgsl(const ProductParts& p) {
  const unsigned R = p.block.rows, C = p.block.cols, CV = C / 4, U = p.terms;
  std::string s = "struct Dims {\n", ctor;
  unsigned word = 0;
  std::vector<std::string> fields = p.dims;
  fields.push_back("block_rows");  // appended by params_tensor
  for (const std::string& f : fields) {
    const std::size_t colon = f.find(':');
    if (!ctor.empty()) ctor += ", ";
    if (colon == std::string::npos) {
      s += "  " + f + ": u32,\n";
      ctor += wgsl_fmt("params[{}]", word);
      word += 1;
    } else {
      s += "  " + f.substr(0, colon) + ": vec4<u32>,\n";
      ctor += wgsl_fmt("vec4<u32>(params[{}], params[{}], params[{}], params[{}])", word, word + 1, word + 2, word + 3);
      word += 4;
    }
  }
  s += "}\n\n" + p.decls;
  s += wgsl_fmt("\n@compute @workgroup_size({}, 1, 1)\n", kGroupSize);
  s += "fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32,\n"
       "        @builtin(num_workgroups) nwg: vec3<u32>) {\n";
  s += "  let dims = Dims(" + ctor + ");\n";
  s += wgsl_fmt("  let n = (wid.x + nwg.x * (wid.y + nwg.y * wid.z)) * {}u + li;\n", kGroupSize);
  s += "  let bx = n % dims.blocks_x;\n"
       "  let rest = n / dims.blocks_x;\n"
       "  let by = rest % dims.blocks_y;\n"
       "  let z = rest / dims.blocks_y;\n"
       "  if (z >= dims.batch) {\n"
       "    return;\n"
       "  }\n";
  s += wgsl_fmt("  let row0 = by * {}u;\n  let col0 = bx * {}u;\n", R, C);
  s += p.setup;
  // Rows of this block that exist: the bound of the row loops below, which
  // the compiler cannot know (block_rows comes from the parameters), so it
  // keeps them as loops instead of writing out every row.
  s += "  let nrows = min(dims.block_rows, " + p.rows + " - min(row0, " + p.rows + "));\n";
  s += p.k_stop.empty() ? std::string("  let k_stop = dims.k_end;\n")
                        : "  let k_stop = min(dims.k_end, " + p.k_stop + ");\n";
  for (unsigned i = 0; i < R; ++i)
    for (unsigned jv = 0; jv < CV; ++jv) s += wgsl_fmt("  var c{}_{} = vec4<f32>(0.0);\n", i, jv);

  // Totals of the previous dispatch, row by row.
  auto load_prev = [&](const std::string& ind) {
    std::string t = ind + "if (dims.k_begin != 0u) {\n";
    t += ind + "  for (var i = 0u; i < nrows; i = i + 1u) {\n";
    t += ind + "    let row = row0 + i;\n";
    for (unsigned jv = 0; jv < CV; ++jv) t += ind + wgsl_fmt("    var r{} = vec4<f32>(0.0);\n", jv);
    for (unsigned j = 0; j < C; ++j) {
      t += ind + wgsl_fmt("    { let col = col0 + {}u;\n", j);
      t += ind + "      if (" + wgsl_at(p.out_valid, j) + ") {\n";
      t += ind + wgsl_fmt("        r{}[{}] = prev[", j / 4, j % 4) + wgsl_at(p.out_index, j) + "];\n";
      t += ind + "      }\n" + ind + "    }\n";
    }
    for (unsigned i = 0; i < R; ++i)
      for (unsigned jv = 0; jv < CV; ++jv)
        t += ind + wgsl_fmt("    c{}_{} = select(c{}_{}, r{}, i == {}u);\n", i, jv, i, jv, jv, i);
    t += ind + "  }\n" + ind + "}\n";
    return t;
  };
  // The k loop.
  auto loop = [&](const std::string& ind) {
    std::string t = p.init_k;
    t += ind + wgsl_fmt("for (var q = dims.k_begin / {}u; q < (k_stop + {}u) / {}u; q = q + 1u) {\n", U, U - 1, U);
    for (unsigned kk = 0; kk < U; ++kk) t += ind + wgsl_fmt("  let kv{} = q * {}u + {}u < k_stop;\n", kk, U, kk);
    t += p.body;
    if (p.skips)
      for (unsigned kk = 0; kk < U; ++kk)
        for (unsigned jv = 0; jv < CV; ++jv)
          t += ind + wgsl_fmt("  let m{}_{} = qkb{}_{} | vec4<bool>(all_terms);\n", kk, jv, kk, jv);
    // Row by row, each accumulator taking its terms in turn (so it stays in
    // a register across them): about 15 % faster than term by term.
    for (unsigned i = 0; i < R; ++i) {
      if (p.skips && p.skips_a)
        for (unsigned kk = 0; kk < U; ++kk)
          t += ind + wgsl_fmt("  let ma{}_{} = vec4<bool>(qka{}_{} || all_terms);\n", i, kk, i, kk);
      for (unsigned jv = 0; jv < CV; ++jv)
        for (unsigned kk = 0; kk < U; ++kk) {
          if (!p.skips)
            t += ind + wgsl_fmt("  c{}_{} = c{}_{} + qa{}_{} * qb{}_{};\n", i, jv, i, jv, i, kk, kk, jv);
          else if (!p.skips_a)
            t += ind + wgsl_fmt("  c{}_{} = select(c{}_{}, c{}_{} + qa{}_{} * qb{}_{}, m{}_{});\n", i, jv, i, jv, i, jv,
                                i, kk, kk, jv, kk, jv);
          else
            t += ind + wgsl_fmt("  c{}_{} = select(c{}_{}, c{}_{} + qa{}_{} * qb{}_{}, m{}_{} & ma{}_{});\n", i, jv, i,
                                jv, i, jv, i, kk, kk, jv, kk, jv, i, kk);
        }
    }
    t += ind + "}\n";
    return t;
  };

  if (!p.skips) {
    s += load_prev("  ");
    s += loop("  ");
  } else {
    // First pass: every term, skipped ones read as 0.0. Second pass (only
    // where a total came out non-finite): skipped terms left out.
    s += "  var all_terms = true;\n"
         "  let expo = vec4<u32>(0x7f800000u);\n"
         "  loop {\n";
    for (unsigned i = 0; i < R; ++i)
      for (unsigned jv = 0; jv < CV; ++jv) s += wgsl_fmt("    c{}_{} = vec4<f32>(0.0);\n", i, jv);
    s += load_prev("    ");
    s += loop("    ");
    s += "    if (!all_terms) {\n      break;\n    }\n";
    s += "    var finite = true;\n";
    for (unsigned i = 0; i < R; ++i)
      for (unsigned jv = 0; jv < CV; ++jv)
        s += wgsl_fmt("    finite = finite && all((bitcast<vec4<u32>>(c{}_{}) & expo) != expo);\n", i, jv);
    s += "    if (finite) {\n      break;\n    }\n";
    s += "    all_terms = false;\n  }\n";
  }
  // The results, row by row.
  const std::string value = p.store_value.empty() ? std::string("v") : p.store_value;
  s += "  for (var i = 0u; i < nrows; i = i + 1u) {\n";
  s += "    let row = row0 + i;\n";
  for (unsigned jv = 0; jv < CV; ++jv) {
    s += wgsl_fmt("    var r{} = c0_{};\n", jv, jv);
    for (unsigned i = 1; i < R; ++i) s += wgsl_fmt("    r{} = select(r{}, c{}_{}, i == {}u);\n", jv, jv, i, jv, i);
  }
  for (unsigned j = 0; j < C; ++j) {
    s += wgsl_fmt("    { let col = col0 + {}u;\n", j);
    s += "      if (" + wgsl_at(p.out_valid, j) + ") {\n";
    s += wgsl_fmt("        let v = r{}[{}];\n", j / 4, j % 4);
    s += "        out[" + wgsl_at(p.out_index, j) + "] = " + value + ";\n";
    s += "      }\n    }\n";
  }
  s += "  }\n}\n";
  return s;
}

}  // namespace ozmir::ops::detail
