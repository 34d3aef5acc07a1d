//===- RecurrentArgsTest.cpp - What the recurrent visits hand their kernels ===//
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/interpreter/ShapeKernels.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace qelv;

namespace {

struct Operands {
  std::vector<std::unique_ptr<onnc::Tensor>> all;
  onnc::Tensor* make(const std::string& pName, const onnc::Tensor::Dimensions& pDims) {
    all.emplace_back(new onnc::Tensor(pName, onnc::Value::kFloat16));
    all.back()->setDimensions(pDims);
    return all.back().get();
  }
};

/// Gives pOp pInputs inputs (X [5, 2, 16], W [1, 64, 16], the others [1])
/// and Y, Y_h, Y_c.
template <typename Op>
std::vector<onnc::Tensor*> wire(Op& pOp, Operands& pT, unsigned pInputs) {
  std::vector<onnc::Tensor*> ins;
  for (unsigned i = 0; i < pInputs; ++i) {
    ins.push_back(pT.make("in" + std::to_string(i),
                          i == 0 ? onnc::Tensor::Dimensions{5, 2, 16}
                          : i == 1 ? onnc::Tensor::Dimensions{1, 64, 16}
                                   : onnc::Tensor::Dimensions{1}));
    pOp.addInput(*ins.back());
  }
  for (const char* name : {"y", "yh", "yc"})
    pOp.addOutput(*pT.make(name, {1}));
  return ins;
}

TEST(RecurrentArgs, LstmSizesComeFromXAndW) {
  Operands t;
  onnc::LSTM op;
  op.hidden_size = onnc::IntAttr(16);
  op.direction = onnc::StringAttr("reverse");
  const std::vector<onnc::Tensor*> ins = wire(op, t, 3);
  const RecurrentArgs a = lstmArgs(op, 0x54524548u);
  EXPECT_EQ(a.target, 0x54524548u);
  EXPECT_EQ(a.X, ins[0]);
  EXPECT_EQ(a.R, ins[2]);
  // Three inputs: B, sequence_lens, initial_h, initial_c and P are absent.
  EXPECT_EQ(a.B, nullptr);
  EXPECT_EQ(a.initialC, nullptr);
  EXPECT_EQ(a.P, nullptr);
  EXPECT_EQ(a.extra, nullptr);
  ASSERT_NE(a.Yc, nullptr);
  EXPECT_EQ(a.seqLength, 5);
  EXPECT_EQ(a.batch, 2);
  EXPECT_EQ(a.inputSize, 16);
  EXPECT_EQ(a.hiddenSize, 16);
  EXPECT_EQ(a.stateSize, 16);
  EXPECT_EQ(a.direction, "reverse");
}

TEST(RecurrentArgs, CxLstmLayoutProjectionsAndTenthInput) {
  struct Case {
    const char* layout;
    bool projections;
    unsigned inputs;
    int64_t batch, seq, state;
    bool extra;
  };
  const Case cases[] = {
      // "(sn)c" takes batch_size and sequence_size whatever X's dims are.
      {"(sn)c", false, 9, 3, 7, 16, false},
      {"snc", false, 9, 2, 5, 16, false},
      // With projections the output state is proj_size; input 9, never 8.
      {"snc", true, 10, 2, 5, 4, true},
  };
  for (const Case& c : cases) {
    Operands t;
    onnc::cxLSTM op;
    op.input_layout = onnc::StringAttr(c.layout);
    op.hidden_size = onnc::IntAttr(16);
    op.proj_size = onnc::IntAttr(4);
    op.batch_size = onnc::IntAttr(3);
    op.sequence_size = onnc::IntAttr(7);
    op.has_projections = onnc::BoolAttr(c.projections);
    const std::vector<onnc::Tensor*> ins = wire(op, t, c.inputs);
    const RecurrentArgs a = cxLstmArgs(op, 0);
    EXPECT_EQ(a.batch, c.batch) << c.layout;
    EXPECT_EQ(a.seqLength, c.seq) << c.layout;
    EXPECT_EQ(a.hiddenSize, 16);
    EXPECT_EQ(a.stateSize, c.state);
    EXPECT_EQ(a.extra, c.extra ? ins[9] : nullptr);
    EXPECT_EQ(a.P, ins[7]);
    EXPECT_EQ(a.inputLayout, c.layout);
  }
}

} // namespace
