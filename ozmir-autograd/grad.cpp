// The backward pass and its gradient rules.
//
// Nodes are visited from the output down to 0 (recording order is
// topological, so a node's gradient is complete when it is reached). Each
// node's rule turns its incoming gradient g into one contribution per operand;
// `accumulate(j, c)` reduces c to operand j's shape and adds it into j's
// entry. Rules are written with Result-propagating forms of the plain ops: if
// any step of a contribution fails, the pass stops with that error, since
// dropping the contribution would return a wrong gradient as a right one.
// Failing to create the seed or a constant of ones/twos ends the pass too.
//
// Notation in the rules: g incoming gradient, Y this node's tensor (forward
// result), A B X the operand tensors as recorded, a b x their node indices.
#include "ozmir-autograd/grad.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

namespace ozmir::ag {

namespace {

constexpr const char* kCreateFailed = "Failed to create gradient tensor";

// ---- the plain ops over Results: a failed operand fails the expression ----

// op(*a, *b) when both operands were computed, else the first failure.
template <class Op>
Result<Tensor> binary(Result<Tensor> a, Result<Tensor> b, Op op) {
  if (!a) return a;
  if (!b) return b;
  return op(*a, *b);
}

Result<Tensor> sub(Result<Tensor> a, Result<Tensor> b) { return binary(std::move(a), std::move(b), ops::sub); }
Result<Tensor> mul(Result<Tensor> a, Result<Tensor> b) { return binary(std::move(a), std::move(b), ops::mul); }
Result<Tensor> div(Result<Tensor> a, Result<Tensor> b) { return binary(std::move(a), std::move(b), ops::div); }
Result<Tensor> matmul(Result<Tensor> a, Result<Tensor> b) { return binary(std::move(a), std::move(b), ops::matmul); }
// a · bᵀ and aᵀ · b
Result<Tensor> matmul_nt(Result<Tensor> a, Result<Tensor> b) { return binary(std::move(a), std::move(b), ops::matmul_nt); }
Result<Tensor> matmul_tn(Result<Tensor> a, Result<Tensor> b) { return binary(std::move(a), std::move(b), ops::matmul_tn); }
Result<Tensor> neg(Result<Tensor> x) { return x ? ops::neg(*x) : x; }
Result<Tensor> transpose(Result<Tensor> x) { return x ? ops::transpose(*x) : x; }
Result<Tensor> sum(Result<Tensor> x, std::int64_t dim) { return x ? ops::sum(*x, dim) : x; }
Result<Tensor> reshape_to(Result<Tensor> x, const Shape& s) { return x ? x->reshape_to(s) : x; }
Result<Tensor> full(const Shape& s, float v, Device d) { return Tensor::full(s, v, d); }

// x with a size-1 dimension reinserted at `dim` (negative counts from the end
// of a tensor of `rank` dimensions), unless x already has `rank` dimensions.
Result<Tensor> keep_dim(Result<Tensor> x, std::int64_t dim, std::size_t rank) {
  if (!x || x->ndim() >= rank) return x;
  const std::int64_t d = dim >= 0 ? dim : dim + static_cast<std::int64_t>(rank);
  if (d < 0 || static_cast<std::size_t>(d) > x->ndim()) return fail(TensorError::invalid_axis(dim, rank));
  Shape s;
  for (std::size_t k = 0; k < x->ndim(); ++k) {
    if (k == static_cast<std::size_t>(d)) s.push_back(1);
    s.push_back(x->shape()[k]);
  }
  if (static_cast<std::size_t>(d) == x->ndim()) s.push_back(1);
  return x->reshape_to(s);
}

// As function objects built from bit masks, so the one-pass products inline
// and vectorise them (a visible 1.0 or 0.0 factor turns into a branch).
constexpr std::uint32_t kOneBits = 0x3f800000u;  // 1.0f
// 1 for positives; 0 for zeros, negatives and NaN.
constexpr auto step = [](float v) {
  return std::bit_cast<float>(kOneBits & (0u - static_cast<std::uint32_t>(v > 0.0f)));
};
// 1 or -1 by the sign of a nonzero number; 0 for zeros and NaN.
constexpr auto sign = [](float v) {
  const std::uint32_t nonzero = 0u - static_cast<std::uint32_t>(v > 0.0f || v < 0.0f);
  return std::bit_cast<float>((kOneBits | (std::bit_cast<std::uint32_t>(v) & 0x80000000u)) & nonzero);
};

// f applied to each element of X on the host, as a tensor like X (Relu's
// mask and Abs's sign).
template <class F>
Result<Tensor> host_map(const Tensor& x, F f) {
  OZ_TRY(std::vector<float> v, x.to_vec());
  for (float& e : v) e = f(e);
  return Tensor::from_slice(v, x.shape(), x.device());
}

template <class F>
void mul_mapped(const float* __restrict g, const float* __restrict x, float* __restrict out, std::size_t n, F f) {
  for (std::size_t i = 0; i < n; ++i) out[i] = g[i] * f(x[i]);
}

// mul(g, host_map(X, f)) in one pass when both are host tensors of one shape
// (the same products, without the mask tensor); on a GPU the same products
// in one kernel (`device_op`: ops::relu_mask_mul or ops::abs_sign_mul).
template <class F>
Result<Tensor> mul_map(const Tensor& g, const Tensor& x, F f,
                       Result<Tensor> (*device_op)(const Tensor&, const Tensor&)) {
  if (x.device().is_gpu()) return device_op(g, x);  // routed by the op itself (seam.h)
  if (!(g.device().is_cpu() && g.shape() == x.shape())) return mul(g, host_map(x, f));
  const std::size_t n = static_cast<std::size_t>(g.numel());
  OZ_TRY(Tensor out, Tensor::uninit(g.shape()));
  if (n == 0) return out;
  OZ_TRY(HostView xv, x.host_view());
  HostView gv_own;
  const float* gp = xv.data();
  if (g.storage() != x.storage()) {
    OZ_TRY(gv_own, g.host_view());
    gp = gv_own.data();
  }
  if (xv.size() < n || (g.storage() != x.storage() && gv_own.size() < n))
    return fail(TensorError::invalid_argument("gradient storage is smaller than its shape"));
  mul_mapped(gp, xv.data(), out.mutable_host_data(), n, f);
  return out;
}

Result<Tensor> reduce_to_shape_r(Result<Tensor> c, const Shape& target) { return c ? reduce_to_shape(std::move(*c), target) : c; }

// How many operands each kind records (Conv2d: 2, or 3 with a bias). Every
// kind is listed, so a new kind without an entry fails to compile (-Wswitch).
bool arity_ok(const TapeOp& op, std::size_t n) {
  switch (op.kind) {
#define OZMIR_KIND_CASE(name, Kind, ...) case OpKind::Kind:
    case OpKind::Leaf: return n == 0;
    OZMIR_BINARY_OPS(OZMIR_KIND_CASE)
    case OpKind::MatMulNT: case OpKind::BroadcastAdd: return n == 2;
    OZMIR_UNARY_OPS(OZMIR_KIND_CASE)
    case OpKind::Softmax: case OpKind::Transpose: case OpKind::Reshape: case OpKind::Sum: case OpKind::Mean: return n == 1;
#undef OZMIR_KIND_CASE
    case OpKind::Conv2d: return n == 2 || n == 3;
    case OpKind::External: return op.rule != nullptr && n == op.rule->arity;
  }
  return false;
}

class Pass {
 public:
  // Only nodes in `wanted`, and the nodes on a path from them to the output,
  // receive contributions (all nodes when `wanted` is empty): other
  // gradients would never be read.
  Pass(const Tape& tape, std::span<const NodeIndex> wanted)
      : nodes_(tape.nodes), grads_(tape.nodes.size()), need_(tape.nodes.size(), wanted.empty()) {
    if (wanted.empty()) return;
    for (NodeIndex w : wanted)
      if (w < need_.size()) need_[w] = true;
    // Operands come before their result on the tape (a malformed reference
    // keeps the node in, so its rule reports it).
    for (NodeIndex i = 0; i < nodes_.size(); ++i)
      for (NodeIndex j : nodes_[i].inputs)
        if (j >= i || need_[j]) need_[i] = true;
  }

  std::expected<Gradients, BackwardFailure> run(NodeIndex output) {
    if (output >= nodes_.size()) return fatal("output node is not on the tape");
    const Tensor& out = nodes_[output].tensor;
    Result<Tensor> seed = Tensor::ones(out.shape(), out.device());
    if (!seed) return fatal(kCreateFailed);
    grads_[output] = std::move(*seed);
    for (NodeIndex i = output + 1; i-- > 0;) {
      if (!grads_[i]) continue;
      const Tensor g = *grads_[i];
      if (auto ok = apply(nodes_[i], g); !ok) return std::unexpected(std::move(ok).error());
    }
    return std::move(grads_);
  }

 private:
  using Status = std::expected<void, BackwardFailure>;

  static std::unexpected<BackwardFailure> fatal(std::string message) {
    return std::unexpected(BackwardFailure{std::move(message), std::nullopt});
  }

  static std::unexpected<BackwardFailure> failed(TensorError error) {
    std::string message = error.message();
    return std::unexpected(BackwardFailure{std::move(message), std::move(error)});
  }

  // Adds contribution c into operand j's entry, after summing it down to the
  // operand's shape. A contribution that failed, or that cannot be reduced or
  // added, fails the pass with its error.
  Status accumulate(NodeIndex j, Result<Tensor> c) {
    if (!c) return failed(std::move(c).error());
    Result<Tensor> fitted = reduce_to_shape(std::move(*c), nodes_[j].tensor.shape());
    if (!fitted) return failed(std::move(fitted).error());
    std::optional<Tensor>& entry = grads_[j];
    if (!entry) {
      entry = std::move(*fitted);
      return {};
    }
    Result<Tensor> total = ops::add(*entry, *fitted);
    if (!total) return failed(std::move(total).error());
    entry = std::move(*total);
    return {};
  }

  bool need(NodeIndex j) const { return need_[j]; }

  Status apply(const TapeNode& node, const Tensor& g) {
    const NodeInputs& in = node.inputs;
    if (!arity_ok(node.op, in.size())) return fatal("tape node has the wrong number of operands");
    for (NodeIndex j : in)
      if (j >= nodes_.size()) return fatal("tape node refers to a node that does not exist");
    const TapeOp& op = node.op;
    const Tensor& Y = node.tensor;
    const NodeIndex a = in.size() > 0 ? in[0] : 0, b = in.size() > 1 ? in[1] : 0, x = a;
    const Tensor& A = nodes_[a].tensor;  // also X, and the input I of Conv2d
    const Tensor& B = nodes_[b].tensor;
    const Tensor& X = A;
    const std::int64_t softmax_dim = op.dim.value_or(-1);

// A contribution to operand j, evaluated only when j's gradient is needed;
// a failure ends the pass.
#define OZ_CONTRIBUTE(j, expr)                                          \
  if (need(j)) {                                                \
    if (Status added = accumulate((j), (expr)); !added) return added; \
  }                                                             \
  static_assert(true)

// A constant of ones or twos; failing to make one ends the pass.
#define OZ_CONSTANT(name, value, like)                                        \
  Result<Tensor> name##_made = Tensor::full((like).shape(), (value), (like).device());     \
  if (!name##_made) return fatal(kCreateFailed);                              \
  const Tensor& name = *name##_made

    switch (op.kind) {
      case OpKind::Leaf: break;
      case OpKind::Add: OZ_CONTRIBUTE(a, g); OZ_CONTRIBUTE(b, g); break;
      case OpKind::Sub: OZ_CONTRIBUTE(a, g); OZ_CONTRIBUTE(b, neg(g)); break;
      case OpKind::Mul: OZ_CONTRIBUTE(a, mul(g, B)); OZ_CONTRIBUTE(b, mul(g, A)); break;
      case OpKind::Div: OZ_CONTRIBUTE(a, div(g, B)); OZ_CONTRIBUTE(b, div(mul(neg(g), A), mul(B, B))); break;
      case OpKind::MatMul: OZ_CONTRIBUTE(a, matmul_nt(g, B)); OZ_CONTRIBUTE(b, matmul_tn(A, g)); break;
      case OpKind::MatMulNT:  // Y = A · Bᵀ; B's share is (Aᵀ · g)ᵀ, computed as gᵀ · A when A is 2-D
        OZ_CONTRIBUTE(a, matmul(g, B));
        OZ_CONTRIBUTE(b, A.ndim() == 2 ? matmul_tn(g, A)
                               : transpose(reduce_to_shape_r(matmul_tn(A, g), B.shape().transposed())));
        break;
      case OpKind::Neg: OZ_CONTRIBUTE(x, neg(g)); break;
      case OpKind::Exp: OZ_CONTRIBUTE(x, mul(g, Y)); break;
      case OpKind::Log: { OZ_CONSTANT(O, 1.0f, X); OZ_CONTRIBUTE(x, mul(g, div(O, X))); break; }
      case OpKind::Sqrt: { OZ_CONSTANT(T, 2.0f, Y); OZ_CONSTANT(O, 1.0f, Y); OZ_CONTRIBUTE(x, mul(g, div(O, mul(T, Y)))); break; }
      case OpKind::Abs: OZ_CONTRIBUTE(x, mul_map(g, X, sign, ops::abs_sign_mul)); break;
      case OpKind::Relu: OZ_CONTRIBUTE(x, mul_map(g, X, step, ops::relu_mask_mul)); break;  // mask from the operand
      case OpKind::Sigmoid: { OZ_CONSTANT(O, 1.0f, Y); OZ_CONTRIBUTE(x, mul(g, mul(Y, sub(O, Y)))); break; }
      case OpKind::Tanh: { OZ_CONSTANT(O, 1.0f, Y); OZ_CONTRIBUTE(x, mul(g, sub(O, mul(Y, Y)))); break; }
      case OpKind::Softmax: OZ_CONTRIBUTE(x, mul(Y, sub(g, keep_dim(sum(mul(g, Y), softmax_dim), softmax_dim, Y.ndim())))); break;
      case OpKind::Transpose: OZ_CONTRIBUTE(x, transpose(g)); break;
      case OpKind::Reshape: OZ_CONTRIBUTE(x, reshape_to(g, X.shape())); break;
      case OpKind::BroadcastAdd: OZ_CONTRIBUTE(a, g); OZ_CONTRIBUTE(b, g); break;  // the bias's share is g summed over the rows
      case OpKind::Sum: {
        Result<Tensor> g_in = op.dim ? keep_dim(g, *op.dim, op.shape.ndim()) : Result<Tensor>(g);
        OZ_CONTRIBUTE(x, mul(g_in, full(op.shape, 1.0f, g.device())));
        break;
      }
      case OpKind::Mean: {
        const float v = 1.0f / (static_cast<float>(X.numel()) / static_cast<float>(g.numel()));
        Result<Tensor> g_in = op.dim ? keep_dim(g, *op.dim, op.shape.ndim()) : Result<Tensor>(g);
        OZ_CONTRIBUTE(x, mul(g_in, full(op.shape, v, g.device())));
        break;
      }
      case OpKind::Conv2d: {  // A = input I, B = weight W
        OZ_CONTRIBUTE(a, ops::conv2d_input_grad(g, A, B, op.conv));
        OZ_CONTRIBUTE(b, ops::conv2d_weight_grad(g, A, B, op.conv));
        if (in.size() == 3) OZ_CONTRIBUTE(in[2], sum(sum(sum(g, 3), 2), 0));
        break;
      }
      case OpKind::External: {
        const Tensor* operands[3];
        for (std::size_t k = 0; k < in.size(); ++k) operands[k] = &nodes_[in[k]].tensor;
        for (std::size_t k = 0; k < in.size(); ++k)
          if (op.rule->differentiable >> k & 1u)
            OZ_CONTRIBUTE(in[k], op.rule->contribution(k, g, node, std::span<const Tensor* const>(operands, in.size())));
        break;
      }
    }
#undef OZ_CONSTANT
#undef OZ_CONTRIBUTE
    return {};
  }

  const std::vector<TapeNode>& nodes_;
  Gradients grads_;
  std::vector<bool> need_;
};

}  // namespace

Result<Tensor> reduce_to_shape(Tensor c, const Shape& target) {
  if (c.shape() == target) return c;
  const std::size_t rank = c.ndim();
  const std::size_t lead = rank > target.ndim() ? rank - target.ndim() : 0;
  // Aligned dimensions (from the right) where target has size 1: sum them,
  // last first so the positions still to visit stay put.
  for (std::size_t k = rank; k-- > lead;) {
    const std::uint64_t want = target[k + target.ndim() - rank];
    const std::uint64_t have = c.shape()[k];
    if (want == have) continue;
    if (want != 1) return fail(TensorError::incompatible(c.shape().text(), target.text()));
    OZ_TRY(c, ops::sum(c, static_cast<std::int64_t>(k)));
  }
  // The leading dimensions target does not have.
  for (std::size_t k = 0; k < lead; ++k) {
    OZ_TRY(c, ops::sum(c, 0));
  }
  if (c.shape() == target) return c;
  return c.reshape_to(target);  // puts back the size-1 dimensions
}

std::expected<Gradients, BackwardFailure> backward(const Tape& tape, NodeIndex output,
                                                   std::span<const NodeIndex> wanted) {
  return Pass(tape, wanted).run(output);
}

}  // namespace ozmir::ag
