//===- T4VisitorTest.cpp - The T4 visitor's passes, guards and cores ------===//
#include "../../tests/EmitTesting.h"

#include <onnc/IR/CodeEmit.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/FusedOperators.h>
#include <qelv/emit/t4/QELVRegisterEmitVisitorT4.h>
#include <qelv/emit/t4/T4Emitters.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <cstring>
#include <functional>

using namespace qelv;
using namespace qelv::testing;
using namespace qelv::t4;

namespace {


/// A quantised int8 convolution of a 16-channel 8 x 8 feature (not a model
/// input), 3 x 3 kernels, unit strides, pads 1.
struct ConvFixture {
  Graph g;
  onnc::Tensor* x;
  onnc::Tensor* w;
  onnc::Tensor* b;
  onnc::Tensor* y;
  onnc::Conv* conv;

  explicit ConvFixture(int pStrides = 1, bool pBias = true) {
    onnc::Tensor* src = g.input("src", onnc::Value::kInt8, {1, 16, 8, 8});
    x = g.tensor("x", onnc::Value::kInt8, {1, 16, 8, 8});
    g.op<onnc::Relu>({src}, {x});
    w = g.weight("w", onnc::Value::kInt8, {16, 16, 3, 3});
    b = g.weight("b", onnc::Value::kInt32, {16});
    y = g.tensor("y", onnc::Value::kInt8, {1, 16, 8 / pStrides, 8 / pStrides});
    conv = g.op<onnc::Conv>(pBias ? std::vector<onnc::Tensor*>{x, w, b}
                                  : std::vector<onnc::Tensor*>{x, w},
                            {y});
    conv->pads = onnc::IntsAttr({1, 1, 1, 1});
    conv->strides = onnc::IntsAttr({pStrides, pStrides});
    for (onnc::Tensor* t : {x, w, y, b}) {
      t->quantized = true;
      t->zeroPoint = {0};
    }
    x->scale = {0.25f};
    w->scale = {0.001f};
    b->scale = {0.5f};
    y->scale = {0.1f};
    setTensorData(b, std::vector<float>(16, 0.0f));
  }

  ConvParams params(const QELVTargetContext& pContext) const {
    ConvParams p;
    p.hasBias = conv->getNumOfInputs() > 2;
    p.weightBanks = 1;
    p.inputShape = {1, 16, 8, 8};
    p.inputLineWidth = 8;
    p.taskInput = {0, 16, 8, 8};
    p.kernelShape = {16, 16, 3, 3};
    p.outputShape = {1, 16, 8, 8};
    p.taskOutput = {8, 16, 8, 8};
    p.dilations = {1, 1};
    p.strides = {1, 1};
    p.pads = {1, 1, 1, 1};
    p.firstRowSegment = 1;
    p.firstKernelGroup = 1;
    p.weightPrecision = precisionValuesOfType(pContext, "int8");
    p.inputPrecision = p.weightPrecision;
    p.outputPrecision = p.weightPrecision;
    return p;
  }
};

} // namespace

TEST(T4Visitor, InstalledForItsGeneration) {
  auto ctx = contextOf("CORVU T4");
  std::unique_ptr<QELVRegisterEmitVisitor> v = createRegisterEmitVisitor(*ctx, true);
  EXPECT_NE(nullptr, dynamic_cast<QELVRegisterEmitVisitorT4*>(v.get()));
  EXPECT_TRUE(v->isQuery());
}

TEST(T4Visitor, GuardsStopOnlyInTheEmitPass) {
  auto ctx = contextOf("CORVU T4");
  QELVRegisterEmitVisitorT4 query(*ctx, true), emit(*ctx, false);
  Graph g;
  onnc::Tensor* five = g.tensor("five", onnc::Value::kFloat, {1, 2, 3, 4, 5});
  onnc::Tensor* out = g.tensor("out", onnc::Value::kFloat, {1});
  auto* mean = g.op<onnc::ReduceMean>({five}, {out});
  query.visit(*mean);
  expectFatal([&] { emit.visit(*mean); }, "Meet unsupported dims in reducemean, dims: 5");

  onnc::Tensor* a = g.tensor("a", onnc::Value::kFloat, {1, 3, 4, 4});
  onnc::Tensor* rowB = g.tensor("rowB", onnc::Value::kFloat, {1, 3, 1, 4});
  onnc::Tensor* colB = g.tensor("colB", onnc::Value::kFloat, {1, 3, 4, 1});
  onnc::Tensor* one = g.tensor("one", onnc::Value::kFloat, {1});
  auto quotient = [&](const char* pName) {
    return g.tensor(pName, onnc::Value::kFloat, {1, 3, 4, 4});
  };
  emit.visit(*g.op<onnc::Div>({a, rowB}, {quotient("q1")}));
  emit.visit(*g.op<onnc::Div>({a, one}, {quotient("q2")}));
  auto* bad = g.op<onnc::Div>({a, colB}, {quotient("q3")});
  expectFatal([&] { emit.visit(*bad); }, "Div: unsupport input elems: 48 vs 12");

  onnc::Tensor* p0 = g.tensor("p0", onnc::Value::kFloat, {1, 4});
  onnc::Tensor* p1 = g.tensor("p1", onnc::Value::kFloat, {2, 4});
  auto* proposal = g.op<onnc::cxProposal>({p0, p1}, {g.tensor("rois", onnc::Value::kFloat, {1})});
  expectFatal([&] { emit.visit(*proposal); },
              "Meet unsupported input batch in cxProposal, batch: 1, 2");

  auto* unpool = g.op<onnc::MaxUnpool>({a, a}, {quotient("u")}, onnc::IntsAttr({2, 2}));
  emit.visit(*unpool); // no pads: passes
  unpool->pads = onnc::IntsAttr({0, 1, 0, 0});
  expectFatal([&] { emit.visit(*unpool); }, "MaxUnPool: unsupport non-zero pads!");
  EXPECT_TRUE(ctx->operatorMap.empty());
}

TEST(T4Visitor, ResizeSupport) {
  auto ctx = contextOf("CORVU T4");
  struct Row {
    const char* mode;
    std::vector<float> scales;
    std::vector<int64_t> sizes;
    int64_t outW;
    bool supported;
  };
  const std::vector<Row> rows = {
      {"nearest", {1, 1, 2, 2}, {}, 64, true},
      {"nearest", {1, 1, 2, 2.5f}, {}, 80, false},
      {"nearest", {2, 1, 2, 2}, {}, 64, false},
      {"linear", {1, 1, 2, 2}, {}, 64, false},
      {"nearest", {}, {1, 3, 64, 64}, 64, true},
      {"nearest", {}, {1, 3, 64, 48}, 48, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.scales) + ::testing::PrintToString(r.sizes));
    Graph g;
    onnc::Tensor* x = g.tensor("x", onnc::Value::kFloat, {1, 3, 32, 32});
    onnc::Tensor* roi = g.weight("roi", onnc::Value::kFloat, {0});
    onnc::Tensor* sc = g.weight("sc", onnc::Value::kFloat, {static_cast<int64_t>(r.scales.size())});
    onnc::Tensor* sz = g.weight("sz", onnc::Value::kInt64, {static_cast<int64_t>(r.sizes.size())});
    if (!r.scales.empty())
      setTensorData(sc, r.scales);
    if (!r.sizes.empty())
      setTensorData(sz, r.sizes);
    onnc::Tensor* y = g.tensor("y", onnc::Value::kFloat, {1, 3, 64, r.outW});
    auto* resize = g.op<onnc::Resize>({x, roi, sc, sz}, {y});
    resize->mode = onnc::StringAttr(r.mode);
    EXPECT_EQ(r.supported, isResizeSupported(*ctx, *resize));
  }
}

TEST(T4Visitor, QueryPassFilesSliceAndResizeAnswers) {
  // The branches the emit pass reads run in the support-query pass.
  auto ctx = contextOf("CORVU T4");
  Graph g;
  onnc::Tensor* x = g.tensor("x", onnc::Value::kInt8, {1, 32, 8, 10});
  onnc::Tensor* y = g.tensor("y", onnc::Value::kInt8, {1, 16, 8, 10});
  onnc::Tensor* st = g.weight("st", onnc::Value::kInt64, {1});
  onnc::Tensor* en = g.weight("en", onnc::Value::kInt64, {1});
  onnc::Tensor* ax = g.weight("ax", onnc::Value::kInt64, {1});
  setTensorData(st, std::vector<int64_t>{16});
  setTensorData(en, std::vector<int64_t>{32});
  setTensorData(ax, std::vector<int64_t>{1});
  auto* slice = g.op<onnc::Slice>({x, st, en, ax}, {y});
  onnc::Tensor* y2 = g.tensor("y2", onnc::Value::kInt8, {1, 24, 8, 10});
  onnc::Tensor* st2 = g.weight("st2", onnc::Value::kInt64, {1});
  setTensorData(st2, std::vector<int64_t>{8}); // inside a channel group of 16
  auto* inner = g.op<onnc::Slice>({x, st2, en, ax}, {y2});
  // A nearest Resize by 2 x 2 and a linear one.
  onnc::Tensor* rx = g.tensor("rx", onnc::Value::kFloat, {1, 3, 32, 32});
  onnc::Tensor* roi = g.weight("roi", onnc::Value::kFloat, {0});
  onnc::Tensor* sc = g.weight("sc", onnc::Value::kFloat, {4});
  setTensorData(sc, std::vector<float>{1, 1, 2, 2});
  auto* nearest =
      g.op<onnc::Resize>({rx, roi, sc}, {g.tensor("ry", onnc::Value::kFloat, {1, 3, 64, 64})});
  nearest->mode = onnc::StringAttr("nearest");
  auto* linear =
      g.op<onnc::Resize>({rx, roi, sc}, {g.tensor("rz", onnc::Value::kFloat, {1, 3, 64, 64})});
  linear->mode = onnc::StringAttr("linear");
  QELVRegisterEmitVisitorT4 query(*ctx, true), emit(*ctx, false);
  query.visit(*slice);
  query.visit(*inner);
  query.visit(*nearest);
  query.visit(*linear);
  EXPECT_TRUE(ctx->isOperatorSupported(slice));
  ASSERT_EQ(1u, ctx->supportMap.count(inner));
  EXPECT_FALSE(ctx->isOperatorSupported(inner));
  EXPECT_TRUE(ctx->isOperatorSupported(nearest));
  ASSERT_EQ(1u, ctx->supportMap.count(linear));
  EXPECT_FALSE(ctx->isOperatorSupported(linear));
  EXPECT_TRUE(ctx->operatorMap.empty());
  emit.visit(*slice);
  emit.visit(*inner);
  emit.visit(*nearest);
  ASSERT_EQ(1u, ctx->operatorMap.count(slice));
  EXPECT_FALSE(ctx->operatorMap.at(slice)->regTasks.empty());
  EXPECT_EQ(0u, ctx->operatorMap.count(inner));
  // No up-sampling programme: the Resize stays on the CPU.
  EXPECT_EQ(0u, ctx->operatorMap.count(nearest));
}

TEST(T4Visitor, PadSupport) {
  struct Row {
    const char* mode;
    std::vector<int64_t> pads;
    bool supported;
  };
  const std::vector<Row> rows = {
      {"", {0, 0, 1, 1, 0, 0, 1, 1}, true},
      {"reflect", {0, 0, 1, 1, 0, 0, 1, 1}, false},
      {"edge", {0, 1, 0, 0, 0, 1, 0, 0}, false},
      {"constant", {1, 0, 0, 0, 1, 0, 0, 0}, true},
      {"constant", {0, 1, 0, 0, 0, 0, 0, 0}, false},
      {"constant", {0, 0, -1, 0, 0, 0, 0, 0}, false}, // a crop stays on the CPU
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    Graph g;
    onnc::Tensor* x = g.tensor("x", onnc::Value::kFloat, {1, 3, 4, 4});
    onnc::Tensor* p = g.weight("p", onnc::Value::kInt64, {8});
    setTensorData(p, r.pads);
    onnc::Tensor* y = g.tensor("y", onnc::Value::kFloat, {1, 3, 6, 6});
    auto* pad = g.op<onnc::Pad>({x, p}, {y});
    pad->mode = onnc::StringAttr(r.mode);
    EXPECT_EQ(r.supported, isPadSupported(*pad));
  }
}

TEST(T4Visitor, IgnoredKindsLeaveTheContextAlone) {
  auto ctx = contextOf("CORVU T4");
  Graph g;
  onnc::Tensor* x = g.tensor("x", onnc::Value::kFloat, {1, 3, 4, 4});
  onnc::Tensor* y = g.tensor("y", onnc::Value::kFloat, {1, 3, 4, 4});
  auto* softmax = g.op<onnc::Softmax>({x}, {y});
  auto* lp = g.op<onnc::LpNormalization>({x}, {g.tensor("z", onnc::Value::kFloat, {1, 3, 4, 4})});
  for (bool pass : {true, false}) {
    QELVRegisterEmitVisitorT4 v(*ctx, pass);
    v.visit(*softmax);
    v.visit(*lp);
  }
  EXPECT_TRUE(ctx->operatorMap.empty());
  EXPECT_TRUE(ctx->supportMap.empty());
}

TEST(T4ConvCore, TruncationAndBiasScales) {
  auto ctx = contextOf("CORVU T4");
  ConvFixture f;
  TaskPtr t = ctx->createRegisterTask();
  ConvParams p = f.params(*ctx);
  const CoreRefusal r = emitConvCore(*ctx, operandsOf(*f.conv), p, t);
  ASSERT_FALSE(r) << r.reason;
  // round(log2(0.5 / (0.001 x 0.25))) = round(log2(2000)) = 11
  EXPECT_EQ(11u, fieldOf(t, 0x3024, 0, 5));
  EXPECT_FLOAT_EQ(0.25f * 0.001f * 2048.0f, f.b->scale[0]);
  EXPECT_EQ(4u, fieldOf(t, 0x108C, 12, 3));
  EXPECT_EQ(1u, fieldOf(t, 0x1078, 0, 32) == 0 && (t->registers.at(0x1078).target & 1));
}

TEST(T4ConvCore, RefusalsLeaveTheConvolutionToTheCpu) {
  auto ctx = contextOf("CORVU T4");
  {
    ConvFixture f;
    f.b->scale = {1e-6f}; // below weight scale x input scale
    TaskPtr t = ctx->createRegisterTask();
    const CoreRefusal r = emitConvCore(*ctx, operandsOf(*f.conv), f.params(*ctx), t);
    EXPECT_NE(std::string::npos, r.reason.find("clip_truncate must >=0")) << r.reason;
  }
  {
    ConvFixture f;
    ConvParams p = f.params(*ctx);
    p.weightBanks = 9; // more than the eight banks
    TaskPtr t = ctx->createRegisterTask();
    const CoreRefusal r = emitConvCore(*ctx, operandsOf(*f.conv), p, t);
    EXPECT_NE(std::string::npos, r.reason.find("banks num invalid")) << r.reason;
  }
  {
    ConvFixture f;
    ConvParams p = f.params(*ctx);
    p.kernelsSplit = 1, p.firstKernelGroup = 0, p.weightsResident = 1, p.firstRowSegment = 0;
    TaskPtr t = ctx->createRegisterTask();
    const CoreRefusal r = emitConvCore(*ctx, operandsOf(*f.conv), p, t);
    EXPECT_EQ("Invalid reuse strategy!", r.reason);
  }
  {
    // Through the visit: the refused convolution is not recorded and the
    // compilation goes on.
    ConvFixture f;
    f.b->scale = {1e-6f};
    QELVRegisterEmitVisitorT4 emit(*ctx, false);
    emit.visit(*f.conv);
    EXPECT_EQ(0u, ctx->operatorMap.count(f.conv));
    EXPECT_FLOAT_EQ(1e-6f, f.b->scale[0]);
  }
}

TEST(T4ConvCore, Int32OutputKeepsItsAccumulator) {
  // The convolution core leaves an int32 output unrequantised; the
  // transposed core requantises every integer-input tile.
  auto ctx = contextOf("CORVU T4");
  ConvFixture f;
  ConvParams p = f.params(*ctx);
  p.outputPrecision = precisionValues(ctx->getPrecisionInfo(onnc::Value::kInt32));
  const TaskPtr fresh = ctx->createRegisterTask();
  TaskPtr t = ctx->createRegisterTask();
  ASSERT_FALSE(emitConvCore(*ctx, operandsOf(*f.conv), p, t));
  for (uint16_t reg : {0x40AC, 0x40B0, 0x40B4})
    EXPECT_EQ(fieldOf(fresh, reg, 0, 32), fieldOf(t, reg, 0, 32)) << std::hex << reg;
  p.auxFlag = 1;
  TaskPtr u = ctx->createRegisterTask();
  ASSERT_FALSE(emitConvTransposeCore(*ctx, operandsOf(*f.conv), p, u));
  EXPECT_NE(fieldOf(fresh, 0x40B0, 0, 16), fieldOf(u, 0x40B0, 0, 16));
}

TEST(T4ConvCore, LineReuseOfALaterRowSegment) {
  auto ctx = contextOf("CORVU T4");
  ConvFixture f;
  ConvParams p = f.params(*ctx);
  p.firstRowSegment = 0;
  p.firstInputRow = 4;
  p.inputOffset = 4 * 8 * 16;
  TaskPtr t = ctx->createRegisterTask();
  ASSERT_FALSE(emitConvCore(*ctx, operandsOf(*f.conv), p, t));
  EXPECT_EQ(1u, fieldOf(t, 0x1018, 31, 1));
  // (kh - sh) = 2 lines of 8 pixels of one atom further.
  EXPECT_EQ(4 * 8 * 16 + 2 * 8 * 16,
            t->patches.at(QELVRegisterTask::patchKey(0x1088)).value);
  const int32_t e = ctx->getDatainEntries(8, 16, 8);
  const int32_t ring = 7 * ctx->cbuf_bank_entries;
  EXPECT_EQ(static_cast<uint32_t>((4 * e) % ring), fieldOf(t, 0x103C, 0, 14));
  EXPECT_EQ(static_cast<uint32_t>((6 * e) % ring), fieldOf(t, 0x1040, 0, 14));
}

TEST(T4ConvCore, MultiSurfaceCodes) {
  for (int32_t s : {2, 4, 8}) {
    auto ctx = contextOf("CORVU T4");
    ctx->multiSurface = true;
    ConvFixture f;
    f.x->surfaceCount = s;
    TaskPtr t = ctx->createRegisterTask();
    ASSERT_FALSE(emitConvCore(*ctx, operandsOf(*f.conv), f.params(*ctx), t));
    EXPECT_EQ(s == 2 ? 2u : (s == 4 ? 3u : 0u), fieldOf(t, 0x1034, 22, 2)) << s;
  }
}

TEST(T4ConvTransposeCore, ZeroInsertionBanksAndZeroPoints) {
  auto ctx = contextOf("CORVU T4");
  ConvFixture f;
  f.w->zeroPoint = {3};
  ConvParams p = f.params(*ctx);
  p.strides = {2, 2};
  p.weightBanks = 3;
  p.auxFlag = 1;
  TaskPtr t = ctx->createRegisterTask();
  ASSERT_FALSE(emitConvTransposeCore(*ctx, operandsOf(*f.conv), p, t));
  EXPECT_EQ(1u, fieldOf(t, 0x1014, 0, 3));
  EXPECT_EQ(1u, fieldOf(t, 0x1014, 3, 3));
  EXPECT_EQ(1u, fieldOf(t, 0x1014, 8, 3));
  EXPECT_EQ(1u, fieldOf(t, 0x1014, 11, 3));
  EXPECT_EQ(0u, fieldOf(t, 0x1014, 16, 5));
  EXPECT_EQ(5u, fieldOf(t, 0x1018, 0, 5));
  EXPECT_EQ(5u, fieldOf(t, 0x1018, 8, 5));
  EXPECT_EQ(2560u, fieldOf(t, 0x1040, 16, 14));
  EXPECT_EQ(65021u, fieldOf(t, 0x1074, 0, 17));
  // -3 in the register's sixteen bits.
  EXPECT_EQ(0xFFFDu, fieldOf(t, 0x4054, 0, 16));
  // The output requantisation is written (the multiplier leaves its default).
  EXPECT_NE(fieldOf(ctx->createRegisterTask(), 0x40B0, 0, 16), fieldOf(t, 0x40B0, 0, 16));
}

TEST(T4ConvTransposeCore, ZeroInsertionKeepsRowsAndColumnsApart) {
  // Strides {rows, columns}: the zeros between columns (bits 8-10) follow
  // the column stride, those between rows (bits 11-13) the row stride.
  for (const std::vector<int32_t>& s : {std::vector<int32_t>{2, 1}, {1, 3}, {4, 2}}) {
    auto ctx = contextOf("CORVU T4");
    ConvFixture f;
    ConvParams p = f.params(*ctx);
    p.strides = s;
    p.weightBanks = 3;
    p.auxFlag = 1;
    TaskPtr t = ctx->createRegisterTask();
    ASSERT_FALSE(emitConvTransposeCore(*ctx, operandsOf(*f.conv), p, t));
    EXPECT_EQ(static_cast<uint32_t>(s[1] - 1), fieldOf(t, 0x1014, 8, 3)) << s[0] << " x " << s[1];
    EXPECT_EQ(static_cast<uint32_t>(s[0] - 1), fieldOf(t, 0x1014, 11, 3)) << s[0] << " x " << s[1];
  }
}

TEST(T4Eltwise, EveryOutputScaleIsSetBeforeUse) {
  auto ctx = contextOf("CORVU T4");
  Graph g;
  onnc::Tensor* a = g.tensor("a", onnc::Value::kInt8, {1, 16, 4, 4});
  onnc::Tensor* b = g.tensor("b", onnc::Value::kInt8, {1, 16, 4, 4});
  g.op<onnc::Relu>({g.input("src", onnc::Value::kInt8, {1, 16, 4, 4})}, {b}); // computed, no constant
  onnc::Tensor* plain = g.tensor("plain", onnc::Value::kFloat, {1, 16, 4, 4});
  a->quantized = b->quantized = true;
  a->scale.assign(16, 0.25f);
  b->scale = {0.5f};
  EltwiseConfigurator cfg(*ctx, ctx->createRegisterTask());

  // Per-channel A (16 scales) and per-layer B: 16 elements, none left unset.
  onnc::Tensor s(onnc::Value::kInt8);
  EXPECT_EQ(0, cfg.computeOutputScale(*a, *b, s));
  EXPECT_FALSE(s.quantized);
  EXPECT_EQ(onnc::Value::kFloat, s.kind());
  ASSERT_EQ(std::vector<int64_t>{16}, s.dims);
  for (size_t i = 0; i < 16; ++i)
    EXPECT_FLOAT_EQ(0.5f / 16384.0f, reinterpret_cast<const float*>(s.data->bytes())[i]) << i;

  // B not quantised: S stays as it was.
  onnc::Tensor untouched(onnc::Value::kInt8);
  cfg.computeOutputScale(*a, *plain, untouched);
  EXPECT_EQ(onnc::Value::kInt8, untouched.kind());
  EXPECT_TRUE(untouched.dims.empty());

  // The scale choice alone gets a buffer when S has none; a float B keeps
  // its own scale.
  onnc::Tensor bare(onnc::Value::kFloat);
  bare.data.reset();
  plain->scale = {0.125f};
  selectEltwiseOutputScale(*a, *plain, bare);
  ASSERT_TRUE(bare.data && bare.data->bytes());
  EXPECT_FLOAT_EQ(0.125f, *reinterpret_cast<const float*>(bare.data->bytes()));
  EXPECT_EQ(std::vector<int64_t>{1}, bare.dims);
}

namespace {

/// The tasks of a quantised int8 3 x 3 convolution (pads 1) of x into
/// 16 kernels, emitted alone.
std::vector<TaskPtr> tilesOf(Graph& pGraph, onnc::Tensor* pX, int64_t pKernels = 16) {
  auto ctx = contextOf("CORVU T4");
  const std::vector<int64_t> d = pX->dims;
  onnc::Tensor* w = pGraph.weight("w", onnc::Value::kInt8, {pKernels, d[1], 3, 3});
  onnc::Tensor* y = pGraph.tensor("y", onnc::Value::kInt8, {1, pKernels, d[2], d[3]});
  auto* conv = pGraph.op<onnc::Conv>({pX, w}, {y});
  conv->pads = onnc::IntsAttr({1, 1, 1, 1});
  for (onnc::Tensor* t : {pX, w, y}) {
    t->quantized = true;
    t->zeroPoint = {0};
    t->scale = {0.05f};
  }
  QELVRegisterEmitVisitorT4 emit(*ctx, false);
  emit.visit(*conv);
  if (ctx->operatorMap.count(conv) == 0)
    return {};
  return ctx->operatorMap.at(conv)->regTasks;
}

} // namespace

TEST(T4ConvTiles, ColumnPlanCoversAWideOutputOnce) {
  Graph g;
  onnc::Tensor* x = g.tensor("x", onnc::Value::kInt8, {1, 16, 3, 6000});
  g.op<onnc::Relu>({g.input("src", onnc::Value::kInt8, {1, 16, 3, 6000})}, {x});
  const std::vector<TaskPtr> tasks = tilesOf(g, x);
  // The data banks do not hold 6000 columns: several tiles, side by side,
  // each output column in exactly one.
  ASSERT_GT(tasks.size(), 1u);
  int64_t columns = 0;
  for (const TaskPtr& t : tasks)
    columns += t->getReg4030Bits0_13() + 1;
  EXPECT_EQ(6000, columns);
}

TEST(T4ConvTiles, ImageRowsAreReadInPairs) {
  Graph g;
  const std::vector<TaskPtr> tasks = tilesOf(g, g.input("img", onnc::Value::kInt8, {1, 3, 100, 2048}));
  ASSERT_GT(tasks.size(), 1u);
  // Each segment's height field counts row pairs: together they give
  // every output row.
  int64_t rows = 0;
  for (const TaskPtr& t : tasks)
    rows += 2 * (static_cast<int64_t>(t->getReg4034Bits0_13()) + 1);
  EXPECT_EQ(100, rows);
}

TEST(T4ConvTiles, RowPairKernelCount) {
  // A model-input image read in row pairs counts 2K kernels rounded up
  // to 32: K = 17 gives 63, K = 48 gives 95.
  for (const std::pair<int64_t, uint32_t> k : {std::make_pair(17, 63u), std::make_pair(48, 95u)}) {
    Graph g;
    const std::vector<TaskPtr> tasks =
        tilesOf(g, g.input("img", onnc::Value::kInt8, {1, 3, 8, 16}), k.first);
    ASSERT_FALSE(tasks.empty()) << k.first;
    for (const TaskPtr& t : tasks)
      EXPECT_EQ(k.second, fieldOf(t, 0x3020, 0, 13)) << k.first;
  }
}

namespace {

/// A computed float16 feature x (1 x 16 x 8 x 8, the Relu of an input), a
/// zero 3 x 3 weight w of 16 kernels for it, and the output y of their
/// convolution (returned).
onnc::Tensor* halfConvOperands(Graph& g, onnc::Tensor*& x, onnc::Tensor*& w) {
  const auto kind = onnc::Value::kFloat16;
  x = g.tensor("x", kind, {1, 16, 8, 8});
  g.op<onnc::Relu>({g.input("src", kind, {1, 16, 8, 8})}, {x});
  w = g.weight("w", kind, {16, 16, 3, 3});
  setTensorData(w, std::vector<uint16_t>(16 * 16 * 9, 0));
  return g.tensor("y", kind, {1, 16, 8, 8});
}

/// The fused operator F of pOp and pAct as the fusion pass makes it: the
/// activation works in place on the pair's output z, and the fused
/// operator reads x and w and writes z (the caller points the kept pair's
/// output at z).
template <typename F, typename P>
F* fusedPair(Graph& g, P& pOp, onnc::ComputeOperator& pAct, onnc::Tensor* x, onnc::Tensor* w,
             onnc::Tensor* z) {
  pAct.replaceInput(0, *z);
  std::string name;
  F* fused = g.cg->addOperator<F>(pOp, pAct, name);
  for (onnc::ComputeOperator* op : {static_cast<onnc::ComputeOperator*>(&pOp), &pAct}) {
    op->removeAllInputs();
    op->removeAllOutputs();
  }
  fused->addInput(*x);
  fused->addInput(*w);
  fused->addOutput(*z);
  return fused;
}

/// The tasks of a float16 3 x 3 transposed convolution (16 to 16 channels,
/// pads 1, 8 x 8) of a computed feature, emitted alone or fused with
/// pActivation, which reads its output y and writes z; empty when the
/// visitor records nothing.
std::vector<TaskPtr> convTransposeTasks(const std::function<onnc::ComputeOperator*(Graph&, onnc::Tensor*,
                                                                                 onnc::Tensor*)>& pActivation) {
  auto ctx = contextOf("CORVU T4");
  Graph g;
  const auto kind = onnc::Value::kFloat16;
  onnc::Tensor *x, *w;
  onnc::Tensor* y = halfConvOperands(g, x, w);
  auto* ct = g.op<onnc::ConvTranspose>({x, w}, {y});
  ct->pads = onnc::IntsAttr({1, 1, 1, 1});
  ct->kernel_shape = onnc::IntsAttr({3, 3});
  QELVRegisterEmitVisitorT4 emit(*ctx, false);
  const onnc::ComputeOperator* key = ct;
  if (!pActivation) {
    emit.visit(*ct);
  } else {
    // As the fusion of a Conv: the activation works in place on the pair's
    // output, which the kept transposed convolution writes.
    onnc::Tensor* z = g.tensor("z", kind, {1, 16, 8, 8});
    auto* fused = fusedPair<ConvTransposeActivation>(g, *ct, *pActivation(g, y, z), x, w, z);
    fused->convTranspose.replaceOutput(0, *z);
    emit.visit(*static_cast<const ConvTransposeActivation*>(fused));
    key = fused;
  }
  return ctx->operatorMap.count(key) ? ctx->operatorMap.at(key)->regTasks : std::vector<TaskPtr>{};
}

} // namespace

TEST(T4ConvTransposeTiles, FusedActivationIsTheSecondSubStage) {
  const std::vector<TaskPtr> plain = convTransposeTasks(nullptr);
  ASSERT_FALSE(plain.empty());
  // A LeakyRelu: sub-stage 2 on, one float16 slope for the layer.
  const std::vector<TaskPtr> leaky = convTransposeTasks([](Graph& g, onnc::Tensor* y, onnc::Tensor* z) {
    auto* a = g.op<onnc::LeakyRelu>({y}, {z});
    a->alpha = onnc::FloatAttr(0.125f);
    return a;
  });
  ASSERT_EQ(plain.size(), leaky.size());
  // A Clip to [0, 6]: sub-stage 2 bounded by the float bits of 6 and 0.
  const std::vector<TaskPtr> clip = convTransposeTasks([](Graph& g, onnc::Tensor* y, onnc::Tensor* z) {
    onnc::Tensor* lo = g.weight("lo", onnc::Value::kFloat, {});
    onnc::Tensor* hi = g.weight("hi", onnc::Value::kFloat, {});
    setTensorData(lo, std::vector<float>{0.0f});
    setTensorData(hi, std::vector<float>{6.0f});
    return g.op<onnc::Clip>({y, lo, hi}, {z});
  });
  ASSERT_EQ(plain.size(), clip.size());
  uint32_t six;
  const float f6 = 6.0f;
  std::memcpy(&six, &f6, 4);
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(1u, fieldOf(plain[i], 0x4060, 0, 1)) << i; // bypassed alone
    EXPECT_EQ(0u, fieldOf(leaky[i], 0x4060, 0, 1)) << i;
    EXPECT_EQ(1u, fieldOf(leaky[i], 0x4060, 5, 1)) << i;
    EXPECT_EQ(0u, fieldOf(leaky[i], 0x4068, 0, 1)) << i;
    EXPECT_EQ(0x3000u, fieldOf(leaky[i], 0x4068, 16, 16)) << i;
    EXPECT_EQ(0u, fieldOf(clip[i], 0x4060, 0, 1)) << i;
    // 0x4070 and 0x4078: the upper bound, 0x406C and 0x4074 the lower.
    EXPECT_EQ(six, fieldOf(clip[i], 0x4070, 0, 32)) << i;
    EXPECT_EQ(six, fieldOf(clip[i], 0x4078, 0, 32)) << i;
    EXPECT_EQ(0u, fieldOf(clip[i], 0x406C, 0, 32)) << i;
    EXPECT_EQ(0u, fieldOf(clip[i], 0x4074, 0, 32)) << i;
    // The fused task writes the activation's output.
    EXPECT_EQ("z", patchOf(*clip[i], 0x4018).first) << i;
    EXPECT_EQ("y", patchOf(*plain[i], 0x4018).first) << i;
  }
}

TEST(T4ConvTiles, FusedTableActivationStaysOnTheCpuAndSaysWhy) {
  // The fused records hold one table activation, Elu, which the road fuses
  // into Lite's float16 convolutions only; handed to T4 fused, the pair
  // stays on the CPU with the reason in the log.
  auto ctx = contextOf("CORVU T4");
  Graph g;
  const auto kind = onnc::Value::kFloat16;
  onnc::Tensor *x, *w;
  onnc::Tensor* y = halfConvOperands(g, x, w);
  onnc::Tensor* z = g.tensor("z", kind, {1, 16, 8, 8});
  auto* conv = g.op<onnc::Conv>({x, w}, {y});
  conv->pads = onnc::IntsAttr({1, 1, 1, 1});
  auto* fused = fusedPair<ConvActivation>(g, *conv, *g.op<onnc::Elu>({y}, {z}), x, w, z);
  fused->conv.replaceOutput(0, *z);
  QELVRegisterEmitVisitorT4 emit(*ctx, false);
  const std::string log =
      qelv::testing::logOf([&] { emit.visit(*static_cast<const ConvActivation*>(fused)); });
  EXPECT_EQ(0u, ctx->operatorMap.count(fused));
  EXPECT_NE(std::string::npos,
            log.find("T4 " + fused->getTypeName().str() +
                     " 'z' stays on the CPU: its fused activation has no stage programme"))
      << log;
}
