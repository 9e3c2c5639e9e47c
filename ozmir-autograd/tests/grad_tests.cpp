// Native checks of the backward pass on hand-built tapes: a contribution
// that cannot be computed or accumulated fails the pass with that operation's
// error, and no gradient is handed out. Exit status 0 when all pass.
//
//   build: cmake -DOZMIR_BUILD_TESTS=ON ...; run: <build>/ozmir-autograd/tests/ozmir-autograd-tests
#include <cstdio>
#include <string>
#include <vector>

#include "ozmir-autograd/grad.h"

using namespace ozmir;

namespace {

int g_failures = 0;

void expect(bool ok, const std::string& what) {
  if (ok) return;
  std::printf("FAIL %s\n", what.c_str());
  ++g_failures;
}

Tensor host(std::vector<float> v, Shape s) { return *Tensor::from_slice(v, s, Device::cpu()); }

ag::TapeNode leaf(Tensor t) { return {std::move(t), {}, {}}; }

ag::TapeNode node(Tensor result, ag::OpKind kind, ag::NodeInputs inputs) {
  ag::TapeOp op;
  op.kind = kind;
  return {std::move(result), std::move(op), inputs};
}

// x (node 0) reaches the output twice: through x + x, which is fine, and
// through a Mul whose other operand cannot meet the incoming gradient. The
// gradient of x would be missing that path's share.
void failing_contribution_fails_the_pass() {
  ag::Tape tape;
  tape.nodes.push_back(leaf(host({1, 2}, Shape{2})));                                // 0: x
  tape.nodes.push_back(leaf(host({1, 2, 3}, Shape{3})));                             // 1: b, wrong shape
  tape.nodes.push_back(node(host({2, 4}, Shape{2}), ag::OpKind::Add, {0, 0}));       // 2: x + x
  tape.nodes.push_back(node(host({1, 2}, Shape{2}), ag::OpKind::Mul, {0, 1}));       // 3: x * b
  tape.nodes.push_back(node(host({3, 6}, Shape{2}), ag::OpKind::Add, {2, 3}));       // 4: output
  for (bool only_x : {false, true}) {
    std::vector<ag::NodeIndex> wanted;
    if (only_x) wanted.push_back(0);
    auto r = ag::backward(tape, 4, wanted);
    expect(!r, "a failed contribution fails the pass");
    if (r) continue;
    expect(r.error().error.has_value(), "the failure carries the operation's error");
    if (r.error().error)
      expect(r.error().error->kind == TensorError::Kind::IncompatibleShapes,
             "the error is the failing multiply's: " + r.error().message);
  }
}

// The same tape with a well-shaped b passes and sums both paths.
void complete_pass_still_succeeds() {
  ag::Tape tape;
  tape.nodes.push_back(leaf(host({1, 2}, Shape{2})));
  tape.nodes.push_back(leaf(host({5, 7}, Shape{2})));
  tape.nodes.push_back(node(host({2, 4}, Shape{2}), ag::OpKind::Add, {0, 0}));
  tape.nodes.push_back(node(host({5, 14}, Shape{2}), ag::OpKind::Mul, {0, 1}));
  tape.nodes.push_back(node(host({7, 18}, Shape{2}), ag::OpKind::Add, {2, 3}));
  auto r = ag::backward(tape, 4);
  expect(r.has_value(), "a well-formed tape passes");
  if (!r) return;
  auto dx = (*r)[0]->to_vec();
  expect(dx && *dx == std::vector<float>{7, 9}, "dx = 1 + 1 + b");
}

}  // namespace

int main() {
  failing_contribution_fails_the_pass();
  complete_pass_still_succeeds();
  if (g_failures) std::printf("%d failures\n", g_failures);
  return g_failures ? 1 : 0;
}
