/*
 * Holds an ordered list of layers guarded by mu_. add and load_state_dict lock it exclusively,
 * while forward, parameters, state_dict, describe, layers and size lock it shared. forward threads
 * one tensor through the layers in order and stops at the first error. state_dict names each
 * parameter by layer position and name, such as 0.weight. load_state_dict parses those keys back,
 * skips keys it cannot place, and fails on a name the layer lacks.
 */
#include "ozmir-nn/sequential.h"

#include <mutex>
#include <optional>
#include <string_view>

namespace ozmir::nn {

namespace {

// "+12" or "12" -> 12; no sign other than a leading '+', at least one digit,
// no overflow of 64 bits.
std::optional<std::uint64_t> parse_position(std::string_view s) {
  // For example, "+12" gives 12, while "", "+" and "-1" give nullopt.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // A value above 2^64 - 1 is refused at the digit that would overflow, not wrapped.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

Status unknown_parameter(std::string_view name) {
  return fail(TensorError::custom("Unknown parameter: " + std::string(name)));
}

// Puts `t` into the layer under `name`.
template <class L>
Status replace_weight_or_bias(L& layer, std::string_view name, const Tensor& t) {
  // Any name other than weight or bias is an error for Linear and Conv2d, not a skip.
  if (name == "weight") layer.set_weight(t.clone());
  else if (name == "bias") layer.set_bias(t.clone());
  else return unknown_parameter(name);
  return {};
}

}  // namespace

void Sequential::add(Layer layer) {
  std::unique_lock lock(mu_);
  layers_.push_back(std::move(layer));
}

Result<Tensor> Sequential::forward(const Tensor& x) const {
  std::shared_lock lock(mu_);
  // With no layers, the result is this clone of x.
  Tensor cur = x.clone();
  for (const Layer& layer : layers_) {
    OZ_TRY(cur, nn::forward(layer, cur));
  }
  return cur;
}

std::vector<Tensor> Sequential::parameters() const {
  std::shared_lock lock(mu_);
  std::vector<Tensor> out;
  for (const Layer& layer : layers_)
    for (Tensor& t : nn::parameters(layer)) out.push_back(std::move(t));
  return out;
}

StateDict Sequential::state_dict() const {
  std::shared_lock lock(mu_);
  StateDict out;
  // Keys use the layer's position, so parameterless layers leave gaps: Linear, ReLU, Linear gives
  // 0.weight, 0.bias, 2.weight, 2.bias.
  for (std::size_t i = 0; i < layers_.size(); ++i)
    for (auto& [name, t] : nn::named_parameters(layers_[i]))
      out.emplace(std::to_string(i) + "." + std::string(name), std::move(t));
  return out;
}

Status Sequential::load_state_dict(const StateDict& map) {
  std::unique_lock lock(mu_);
  for (const auto& [key, tensor] : map) {
    const std::size_t dot = key.find('.');
    // Keys without a dot or with more than one, such as weight or 0.a.b, are skipped rather than
    // refused.
    if (dot == std::string::npos || key.find('.', dot + 1) != std::string::npos) continue;  // not two parts
    const std::string_view k(key);
    auto pos = parse_position(k.substr(0, dot));
    // Positions that are non-numeric or past the last layer are also skipped.
    if (!pos || *pos >= layers_.size()) continue;
    const std::string_view name = k.substr(dot + 1);
    Layer& layer = layers_[static_cast<std::size_t>(*pos)];
    Status st = std::visit(
        [&](auto& l) -> Status {
          using L = std::decay_t<decltype(l)>;
          if constexpr (std::is_same_v<L, Linear> || std::is_same_v<L, Conv2d>) {
            return replace_weight_or_bias(l, name, tensor);
          } else if constexpr (std::is_same_v<L, Embedding>) {
            // Embedding has only a weight, so 0.bias on an Embedding is an error.
            if (name != "weight") return unknown_parameter(name);
            l.set_weight(tensor.clone());
            return {};
          } else {
            // A key aimed at a parameterless layer, such as 1.weight on a ReLU, is accepted and
            // ignored.
            return {};  // parameterless layers take nothing
          }
        },
        layer);
    // The load stops at the first unknown name, and the entries already applied stay replaced.
    if (!st) return st;
  }
  return {};
}

std::string Sequential::describe() const {
  std::shared_lock lock(mu_);
  std::string out = "Sequential(\n";
  for (std::size_t i = 0; i < layers_.size(); ++i)
    out += "  (" + std::to_string(i) + ") " + nn::describe(layers_[i]) + "\n";
  out += ")";
  return out;
}

std::vector<Layer> Sequential::layers() const {
  std::shared_lock lock(mu_);
  // The vector is returned by value, so the caller's copy is independent of later add or load
  // calls.
  return layers_;
}

std::size_t Sequential::size() const {
  std::shared_lock lock(mu_);
  return layers_.size();
}

}  // namespace ozmir::nn
