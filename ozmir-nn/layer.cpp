/*
 * Dispatches forward, parameter listing and description over the Layer variant, and implements
 * Flatten. Each free function visits the held alternative. Linear, Conv2d and Embedding supply
 * their own parameters, while the activation alternatives and Flatten yield empty lists. describe
 * picks one line per alternative and uses Conv2d's short text. Flatten keeps size 0 and merges the
 * rest through the recorded ag::reshape.
 */
#include "ozmir-nn/layer.h"

#include <cstdint>

namespace ozmir::nn {

namespace {
// Overload merges several lambdas into one visitor, so each alternative in describe gets its own
// call operator.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Only these three alternatives report parameters; any other alternative visited by parameters or
// named_parameters returns an empty list.
template <class L>
constexpr bool has_params = std::is_same_v<L, Linear> || std::is_same_v<L, Conv2d> || std::is_same_v<L, Embedding>;
}  // namespace

Result<Tensor> Flatten::forward(const Tensor& x) const {
  if (x.ndim() == 0) return fail(TensorError::invalid_argument("Flatten requires at least 1 dimension, got a 0-D tensor"));
  // (N, d1, d2, ...) -> (N, d1 * d2 * ...). With N = 0 a -1 would be
  // ambiguous, so the merged size is spelled out.
  const std::uint64_t n = x.shape()[0];
  // -1 leaves the merged size to reshape. For example, (2, 3, 4) gives the request {2, -1}, and
  // (0, 3, 4) gives {0, 12}.
  std::int64_t rest = -1;
  if (n == 0) {
    std::uint64_t p = 1;
    bool overflow = false;
    for (std::size_t i = 1; i < x.ndim(); ++i) overflow |= __builtin_mul_overflow(p, x.shape()[i], &p);
    // If the product overflows or exceeds INT64_MAX, rest stays -1 and reshape decides.
    if (!overflow && p <= static_cast<std::uint64_t>(INT64_MAX)) rest = static_cast<std::int64_t>(p);
  }
  const std::int64_t request[2] = {static_cast<std::int64_t>(n), rest};
  return ag::reshape(x, request);
}

Result<Tensor> forward(const Layer& layer, const Tensor& x) {
  // Every alternative has a const forward, so one generic lambda covers all of them.
  return std::visit([&](const auto& l) { return l.forward(x); }, layer);
}

std::vector<Tensor> parameters(const Layer& layer) {
  return std::visit(
      [](const auto& l) -> std::vector<Tensor> {
        if constexpr (has_params<std::decay_t<decltype(l)>>) return l.parameters();
        else return {};
      },
      layer);
}

std::vector<NamedTensor> named_parameters(const Layer& layer) {
  return std::visit(
      [](const auto& l) -> std::vector<NamedTensor> {
        if constexpr (has_params<std::decay_t<decltype(l)>>) return l.named_parameters();
        else return {};
      },
      layer);
}

std::string describe(const Layer& layer) {
  return std::visit(Overload{
                        [](const Linear& l) { return l.text(); },
                        [](const Conv2d& l) { return l.short_text(); },
                        [](const Embedding& l) { return l.text(); },
                        [](const ReLU&) { return std::string("ReLU()"); },
                        [](const Sigmoid&) { return std::string("Sigmoid()"); },
                        [](const Tanh&) { return std::string("Tanh()"); },
                        [](const Softmax&) { return std::string("Softmax()"); },
                        [](const Flatten&) { return std::string("Flatten()"); },
                    },
                    layer);
}

}  // namespace ozmir::nn
