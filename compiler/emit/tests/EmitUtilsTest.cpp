//===- EmitUtilsTest.cpp - Emission utilities and sub-operation graphs ----===//
#include "EmitTesting.h"

#include <qelv/QELVOperator.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/emit/TaskFields.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <cstring>

using namespace qelv;
using namespace qelv::testing;

TEST(EmitUtils, SplitPlans) {
  auto ctx = contextOf("CORVU v2");
  const QELVPrecisionInfo int8 = ctx->getPrecisionInfo(3);
  EXPECT_EQ(kSplitNone, ctx->planSplit(7, 9, 64, 1, int8).mode);
  SplitPlan h = ctx->planSplit(7, 9, 64, 2, int8);
  EXPECT_EQ(kSplitHeight, h.mode);
  EXPECT_EQ(3, h.pieceSize);
  EXPECT_EQ(1, h.remainder);
  SplitPlan c = ctx->planSplit(1, 9, 64, 2, int8);
  EXPECT_EQ(kSplitChannels, c.mode);
  EXPECT_EQ(32, c.pieceSize);
  EXPECT_EQ(0, c.remainder);
  SplitPlan w = ctx->planSplit(1, 9, 16, 3, int8);
  EXPECT_EQ(kSplitWidth, w.mode);
  EXPECT_EQ(3, w.pieceSize);
  // A height piece beyond the task limit does not fall through to channels.
  EXPECT_EQ(kSplitNone, ctx->planSplit(3 * 8200, 9, 1024, 2, int8).mode);
}

TEST(EmitUtils, FeatureBytesAndSizes) {
  auto ctx = contextOf("CORVU v2");
  FeaturePosition p;
  p.bits = 8;
  p.bytes = 1;
  p.N = 1;
  p.C = 20;
  p.H = 3;
  p.W = 3;
  p.c = 16;
  p.h = 1;
  p.w = 2;
  EXPECT_EQ(272, ctx->getFeatureBytes(p));
  p.n = 1;
  p.c = p.h = p.w = 0;
  EXPECT_EQ(384, ctx->getFeatureBytes(p));
  EXPECT_EQ(64, getPaddedElementCount(std::vector<int64_t>{1, 2, 3, 4}, 2, 4));
  expectFatal([] { getPaddedElementCount(std::vector<int32_t>{1, 0, 3}, 1, 0); },
              "orig_size equals 0, illegal");
  std::vector<int64_t> five{2, 3, 4, 5, 6}, four{1, 2, 3, 4}, three{2, 3, 4};
  foldDimsTo4d(five);
  foldDimsTo4d(four);
  foldDimsTo4d(three);
  EXPECT_EQ((std::vector<int64_t>{6, 4, 5, 6}), five);
  EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4}), four);
  EXPECT_EQ((std::vector<int64_t>{6, 4, 1, 1}), three);
  int32_t s, l;
  splitIntoFactors(12, s, l);
  EXPECT_EQ(3, s);
  EXPECT_EQ(4, l);
  splitIntoFactors(13, s, l);
  EXPECT_EQ(1, s);
  EXPECT_EQ(13, l);
  EXPECT_EQ(12, lcm(4, 6));
  EXPECT_EQ(48, alignedSplitSize(100, 2, 16));
}

TEST(EmitUtils, OperatorAndTensorQuestions) {
  Graph g;
  auto* x = g.input("x", onnc::Value::kInt8, {1, 1, 4, 4});
  auto* w1 = g.weight("w1", onnc::Value::kInt8, {1, 1, 3, 3});
  auto* y1 = g.tensor("y1", onnc::Value::kInt8, {1, 1, 4, 4});
  auto* conv = g.op<onnc::Conv>({x, w1}, {y1});
  EXPECT_FALSE(isDepthwiseConv(*conv)); // a single channel with group 1
  auto* ct = g.op<onnc::ConvTranspose>({x, w1}, {g.tensor("y2", onnc::Value::kInt8, {1, 1, 8, 8})});
  EXPECT_TRUE(isDepthwiseConvTranspose(*ct)); // one channel in and out, group 1
  EXPECT_FALSE(isGroupConv(*conv));

  // Recurrent-layer tensors have 3 or 5 dims.
  auto* seq = g.input("seq", onnc::Value::kFloat16, {5, 1, 16});
  auto* wg = g.weight("wg", onnc::Value::kFloat16, {1, 48, 16});
  auto* rg = g.weight("rg", onnc::Value::kFloat16, {1, 48, 16});
  auto* yl = g.tensor("yl", onnc::Value::kFloat16, {5, 1, 1, 16});
  g.op<onnc::GRU>({seq, wg, rg}, {yl});
  EXPECT_TRUE(usesRnnLayout(*seq));
  EXPECT_FALSE(usesRnnLayout(*yl)); // 4-D even as output 0
  EXPECT_TRUE(isUsedByRnnOperator(*seq));

  // Constness follows the definer, or the buffer's category without one.
  auto* relu = g.tensor("r", onnc::Value::kInt8, {1});
  g.op<onnc::Relu>({x}, {relu});
  relu->data->category = 4;
  EXPECT_FALSE(isConstTensor(*relu));
  EXPECT_TRUE(isConstTensor(*w1));
  onnc::Tensor loose("loose", onnc::Value::kInt8);
  loose.data->category = 3;
  EXPECT_FALSE(isConstTensor(loose));
  loose.data->category = 4;
  EXPECT_TRUE(isConstTensor(loose));

  // Use records.
  g.op<onnc::Relu>({x}, {});
  g.op<onnc::Relu>({x}, {});
  const size_t uses = x->getUses().size();
  removeLastUses(*x, 2);
  EXPECT_EQ(uses - 2, x->getUses().size());
  removeLastUses(*x, 50);
  EXPECT_EQ(0u, x->getUses().size());
}

TEST(EmitUtils, Broadcasts) {
  auto ctx = contextOf("CORVU v2");
  Graph g;
  auto feature = [&](const char* n, onnc::Tensor::Dimensions d) {
    return g.input(n, onnc::Value::kInt8, d);
  };
  auto constant = [&](const char* n, onnc::Tensor::Dimensions d) {
    return g.weight(n, onnc::Value::kInt8, d);
  };
  auto check = [&](onnc::Tensor* a, onnc::Tensor* b) {
    return ctx->checkBroadcast(*g.op<onnc::Add>({a, b}, {}));
  };
  EXPECT_FALSE(check(feature("a", {1, 64, 8, 8}), feature("b", {1, 1, 8, 8})));
  EXPECT_TRUE(check(feature("c", {1, 64, 1, 1}), feature("d", {1, 64, 8, 8})));
  // A [C] lies along the last axis: the channels of [N, C] only.
  EXPECT_FALSE(check(feature("e", {1, 64, 8, 64}), constant("f", {64})));
  EXPECT_TRUE(check(feature("e2", {1, 64}), constant("f2", {64})));
  EXPECT_TRUE(check(feature("e3", {1, 64, 8, 64}), constant("f3", {64, 1, 1})));
  EXPECT_FALSE(check(constant("g", {1, 64, 1, 8}), feature("h", {1, 64, 8, 8})));
  EXPECT_FALSE(check(constant("i", {1, 64, 1, 8}), constant("j", {1, 1, 8, 1})));
  EXPECT_TRUE(check(constant("k", {1, 64}), constant("l", {1, 64})));
}

TEST(EmitUtils, ReserveTensorMemory) {
  auto ctx = contextOf("CORVU v2");
  Graph g;
  auto* x = g.input("x", onnc::Value::kInt8, {1, 20, 3, 3});
  auto* y = g.tensor("y", onnc::Value::kInt8, {1, 20, 3, 3});
  g.op<onnc::Relu>({x}, {y});
  // 20 channels in groups of 16 (2 groups), a 3 x 3 plane padded to 12.
  EXPECT_EQ(2 * 16 * 12 + 100, ctx->reserveTensorMemory(*y, 100));
  EXPECT_LE(uint64_t(2 * 16 * 12 + 100), y->data->capacity);
}

TEST(SubGraph, CreateBindAndWire) {
  Graph g;
  auto ctx = contextOf("CORVU v2");
  auto* y = g.tensor("Y", onnc::Value::kInt16, {1, 8, 4, 4});
  y->scale = {0.5f};
  y->zeroPoint = {3};
  ASSERT_EQ(0, y->data->allocate(8192, kCpuMemory, 0));
  SubGraphManager m(SubGraphManager::kSqrt);
  m.subOpShapes["sqrt"] = {{1}, {1, 1, 4, 4}};
  m.initComputeZoneMap({{"sqrt", 40}});
  std::unique_ptr<onnc::Tensor> sub(m.createSubTensor(*y, "sqrt", onnc::Value::kInt16));
  EXPECT_EQ("Y_sqrt", sub->getName());
  EXPECT_EQ((std::vector<int64_t>{1, 1, 4, 4}), sub->dims);
  EXPECT_EQ("int16", sub->dtype);
  EXPECT_EQ("layer", sub->qmethod);
  EXPECT_TRUE(sub->quantized);
  EXPECT_EQ(y->zeroPoint, sub->zeroPoint);
  std::unique_ptr<onnc::Tensor> f16(m.createSubTensor(*y, "sqrt", onnc::Value::kFloat16));
  EXPECT_EQ("", f16->dtype);
  EXPECT_FALSE(f16->quantized);

  // Patches on "Y_sqrt" move to Y at the zone; others stay.
  SubGraphManager lstm(SubGraphManager::kSoftmax);
  std::map<std::string, int32_t> sizes;
  for (const std::string& n : lstm.subOpOrder)
    sizes[n] = 16;
  sizes["max"] = 32;
  lstm.initComputeZoneMap(sizes); // "sub" at 32 + 16 = 48
  lstm.computeZoneSize = lstm.getComputeZoneSize();
  lstm.reservedSize = 4096 + lstm.computeZoneSize;
  auto task = ctx->createRegisterTask();
  task->setReg5018TensorAddress("Y_sub", 8, 0, 0, 0);
  task->setReg4020TensorAddress("Y_subx", 8, 0, 0, 0);
  lstm.bindSubTensors({task}, *y);
  EXPECT_EQ("Y", task->patches.at(QELVRegisterTask::patchKey(0x5018)).tensorName);
  EXPECT_EQ(4096 + 48 + 8, task->patches.at(QELVRegisterTask::patchKey(0x5018)).value);
  EXPECT_EQ(uint32_t(4096 + 48 + 8), task->registers.at(0x5018).value);
  EXPECT_EQ("Y_subx", task->patches.at(QELVRegisterTask::patchKey(0x4020)).tensorName);
  // A negative shift renames only.
  lstm.reservedSize = 0;
  auto t2 = ctx->createRegisterTask();
  t2->setReg5018TensorAddress("Y_sub", 8, 0, 0, 0);
  lstm.bindSubTensors({t2}, *y);
  EXPECT_EQ("Y", t2->patches.at(QELVRegisterTask::patchKey(0x5018)).tensorName);
  EXPECT_EQ(8, t2->patches.at(QELVRegisterTask::patchKey(0x5018)).value);

  // Wiring leaves the graph's use lists as they were, unless asked.
  auto* a = g.input("a", onnc::Value::kInt8, {1, 8, 4, 4});
  auto* b = g.input("b", onnc::Value::kInt8, {1, 8, 4, 4});
  onnc::Tensor out("out", onnc::Value::kInt8);
  const size_t ua = a->getUses().size();
  {
    onnc::Add add;
    setupSubAdd(add, *a, *b, out, false);
    EXPECT_EQ(2u, add.getNumOfInputs());
    EXPECT_EQ(&out, add.getOutput(0));
    EXPECT_EQ(ua, a->getUses().size());
    onnc::Mul mul;
    setupSubMul(mul, *a, *b, out, true);
    EXPECT_EQ(ua + 1, a->getUses().size());
    removeLastUses(*a, 1);
    removeLastUses(*b, 1);
  }
  onnc::cxDataConvert dc;
  onnc::Tensor half("h", onnc::Value::kFloat16);
  setupSubDataConvert(dc, *a, half, false);
  EXPECT_EQ("int8", dc.input_type.value());
  EXPECT_EQ("float16", dc.output_type.value());
}

// The 128-bit multiply-add of a value past 36 bits or a shift past 46 with a
// negative zero point: m x value / 2^s plus the zero point, ties to even.
TEST(FixedPoint, WideMultiplyAddOfANegativeZeroPoint) {
  struct Case {
    int64_t value;
    int32_t zeroPoint;
    int16_t mantissa;
    int32_t shift;
    int32_t want;
  };
  const Case cases[] = {
      {int64_t(1) << 40, -5, 3, 50, -5},               // 3 / 1024 rounds to 0
      {int64_t(3) << 46, -20, 1, 47, -18},                   // -18.5 to -18
      {int64_t(5) << 46, -20, 1, 47, -18},                   // -17.5 to -18
      {-(int64_t(5) << 46), -20, 1, 47, -22},                // -22.5 to -22
      {int64_t(12345678901), -20, 16384, 47, -19},           // -18.56 to -19
      {int64_t(1) << 50, INT32_MIN + 3, -4, 50, INT32_MIN},  // held at the least
      {int64_t(7) << 60, -1000, 16384, 75, -996},            // -996.5 to -996
  };
  for (const Case& c : cases) {
    NpuFactor f;
    f.zero = false;
    f.mantissa = c.mantissa;
    f.shift = c.shift;
    EXPECT_EQ(c.want, npuMultiplyAddWide(c.value, c.zeroPoint, f)) << c.value << " " << c.shift;
  }
}

// A field written by register and bits takes two's-complement values where
// the generation's register table gives the field so (the pad values of a
// pool and of a T3 convolution), and no others.
TEST(TaskFields, ASignedFieldOfTheTableTakesNegativeValues) {
  struct Case {
    const char* generation;
    uint16_t reg;
    unsigned lsb, width;
    uint32_t value;
    bool fits;
  };
  const Case cases[] = {
      {"t3", 0x6044, 0, 19, 0u - 128u, true},    // a maximum pool's pad of int8
      {"t4", 0x6050, 0, 19, 0u - 32768u, true},  // ... of int16
      {"t3", 0x1184, 0, 16, 0u - 3u, true},      // a convolution's pad value
      {"t3", 0x6044, 0, 19, 0x80000u, false},    // past the field
      {"t3", 0x118C, 0, 16, 0u - 1u, false},     // an unsigned row count
      {"v2", 0x6044, 0, 19, 0u - 128u, false},   // a 32-bit field on V2
  };
  for (const Case& c : cases) {
    std::shared_ptr<QELVRegisterTask> t = createRegisterTask(c.generation, false);
    setField(*t, c.reg, c.lsb, c.width, c.value);
    EXPECT_EQ(c.value & ((1u << c.width) - 1u), t->registers[c.reg].value) << c.reg;
    std::vector<RegEntry> list;
    const std::string message = fatalMessageOf([&] { t->emitRegCommands(list); });
    EXPECT_EQ(c.fits, message == "(no fatal error)") << c.generation << " " << c.reg << ": " << message;
  }
}
