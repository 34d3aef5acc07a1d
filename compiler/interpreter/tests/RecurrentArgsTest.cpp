//===- RecurrentArgsTest.cpp - What the recurrent visits hand their kernels ===//
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Float16.h>
#include <qelv/QELVTensor.h>
#include <qelv/interpreter/KernelSupport.h>
#include <qelv/interpreter/ShapeKernels.h>
#include <qelv/testing/Captured.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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

namespace {

/// Tensors with host buffers: float16 and float ones of given values
/// (float16 ones rounded to nearest even), zeroed outputs.
struct Filled {
  std::vector<std::unique_ptr<onnc::Tensor>> all;
  onnc::Tensor* make(const std::string& pName, onnc::Value::Type pKind,
                     const onnc::Tensor::Dimensions& pDims, const std::vector<float>& pValues) {
    all.emplace_back(new onnc::Tensor(pName, pKind));
    onnc::Tensor& t = *all.back();
    t.setDimensions(pDims);
    const int64_t n = onnc::getElementCount(t);
    const int width = onnc::getElementSize(pKind);
    EXPECT_EQ(0, t.data->allocate(n * width, kCpuMemory, 0));
    std::memset(t.data->bytes(), 0, n * width);
    if (pKind == onnc::Value::kFloat16 && !pValues.empty())
      floatToHalfArray(pValues.data(), reinterpret_cast<uint16_t*>(t.data->bytes()), n);
    else if (pKind == onnc::Value::kFloat && !pValues.empty())
      std::memcpy(t.data->bytes(), pValues.data(), n * 4);
    return &t;
  }
};

std::vector<float> wave(int64_t pCount, float pScale, float pPhase) {
  std::vector<float> v;
  for (int64_t k = 0; k < pCount; ++k)
    v.push_back(pScale * std::sin(0.7f * static_cast<float>(k) + pPhase));
  return v;
}

std::vector<uint8_t> bytesOf(const onnc::Tensor& pT) {
  const uint8_t* p = pT.data->bytes();
  return std::vector<uint8_t>(p, p + onnc::getElementCount(pT) * onnc::getElementSize(pT.kind()));
}

/// The float16 GRU (3 gates) or LSTM (4) of two steps over an input of 3
/// and a state of 4, its initial states of pStateKind (holding values that
/// float16 does not hold exactly), none where pStateKind is 0: the bytes of
/// its outputs, or the run's failure.
struct HalfCellRun {
  std::vector<std::vector<uint8_t>> outputs;
  std::string failure;
};

HalfCellRun runHalfCell(bool pLstm, onnc::Value::Type pStateKind) {
  const int64_t S = 2, I = 3, H = 4, g = pLstm ? 4 : 3;
  const onnc::Value::Type half = onnc::Value::kFloat16;
  Filled t;
  RecurrentArgs a;
  a.X = t.make("X", half, {S, 1, I}, wave(S * I, 0.8f, 0.1f));
  a.W = t.make("W", half, {1, g * H, I}, wave(g * H * I, 0.5f, 0.3f));
  a.R = t.make("R", half, {1, g * H, H}, wave(g * H * H, 0.5f, 0.9f));
  a.B = t.make("B", half, {1, 2 * g * H}, wave(2 * g * H, 0.2f, 1.7f));
  if (pStateKind) {
    // 0.6 sin(...) + 0.0123: none of them a float16 value.
    std::vector<float> h0 = wave(H, 0.6f, 2.1f), c0 = wave(H, 0.6f, 0.4f);
    for (float& v : h0)
      v += 0.0123f;
    for (float& v : c0)
      v += 0.0123f;
    a.initialH = t.make("h0", pStateKind, {1, 1, H}, h0);
    if (pLstm)
      a.initialC = t.make("c0", pStateKind, {1, 1, H}, c0);
  }
  a.Y = t.make("Y", half, {S, 1, 1, H}, {});
  a.Yh = t.make("Y_h", half, {1, 1, H}, {});
  if (pLstm)
    a.Yc = t.make("Y_c", half, {1, 1, H}, {});
  a.direction = "forward";
  a.hiddenSize = a.stateSize = H;
  a.batch = 1;
  a.seqLength = S;
  a.inputSize = I;
  HalfCellRun run;
  run.failure = qelv::testing::fatalMessageOf([&] {
    if (pLstm)
      computeLSTM<float16>(a);
    else
      computeGRU(a);
  });
  for (const onnc::Tensor* y : {a.Y, a.Yh, a.Yc})
    if (y)
      run.outputs.push_back(bytesOf(*y));
  return run;
}

} // namespace

TEST(RecurrentStates, HalfCellsReadAFloatInitialStateAsItsFloat16Rounding) {
  // A Lite build gives a float16 layer without initial states zeroed float
  // ones, which its emitter writes in float16; a float state runs as the
  // float16 one it rounds to, and is read (no state at all differs).
  for (bool lstm : {false, true}) {
    SCOPED_TRACE(lstm ? "LSTM" : "GRU");
    const HalfCellRun f = runHalfCell(lstm, onnc::Value::kFloat);
    const HalfCellRun h = runHalfCell(lstm, onnc::Value::kFloat16);
    const HalfCellRun none = runHalfCell(lstm, static_cast<onnc::Value::Type>(0));
    ASSERT_EQ("(no fatal error)", f.failure);
    ASSERT_EQ("(no fatal error)", h.failure);
    ASSERT_EQ("(no fatal error)", none.failure);
    EXPECT_EQ(h.outputs, f.outputs);
    EXPECT_NE(none.outputs, f.outputs);
  }
}

TEST(RecurrentStates, HalfCellsRefuseAnInitialStateOfAnotherTypeNamingIt) {
  EXPECT_EQ("GRU: initial_h 'h0' holds int8 elements; float16 or float expected",
            runHalfCell(false, onnc::Value::kInt8).failure);
  EXPECT_EQ("LSTM: initial_h 'h0' holds int16 elements; float16 or float expected",
            runHalfCell(true, onnc::Value::kInt16).failure);
}
