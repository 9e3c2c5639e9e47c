// The per-thread tape slot and the five operations on it.
//
// The slot is a plain thread_local: it is only ever touched by its own thread
// and none of the operations calls out while it is half-updated, so it needs
// no lock. Tensors handed in are dropped, and a replaced tape destroyed, only
// after the slot is consistent again.
#include "ozmir-autograd/tape.h"

#include <memory>
#include <utility>

namespace ozmir::ag {

namespace {
thread_local std::unique_ptr<Tape> t_tape;
}

void begin_recording() {
  auto fresh = std::make_unique<Tape>();
  fresh->recording = true;
  std::unique_ptr<Tape> old = std::exchange(t_tape, std::move(fresh));
  // `old` (with every tensor it recorded) goes here, after the swap.
}

std::optional<Tape> take_tape() {
  std::unique_ptr<Tape> taken = std::exchange(t_tape, nullptr);
  if (!taken) return std::nullopt;
  return std::optional<Tape>(std::move(*taken));
}

bool is_recording() { return t_tape && t_tape->recording; }

NodeIndex node_for(Tensor t) {
  Tape* tape = t_tape.get();
  if (!tape) return 0;
  if (auto it = tape->ids.find(t.id()); it != tape->ids.end()) return it->second;
  const NodeIndex next = tape->nodes.size();
  const std::uint64_t id = t.id();
  tape->nodes.push_back(TapeNode{std::move(t), TapeOp{}, NodeInputs{}});
  tape->ids.emplace(id, next);
  return next;
}

NodeIndex record(Tensor t, TapeOp op, NodeInputs inputs) {
  Tape* tape = t_tape.get();
  if (!tape) return 0;
  const NodeIndex next = tape->nodes.size();
  const std::uint64_t id = t.id();
  tape->nodes.push_back(TapeNode{std::move(t), std::move(op), inputs});
  tape->ids.insert_or_assign(id, next);
  return next;
}

}  // namespace ozmir::ag
