//===- V2ElementwiseOpsTest.cpp - Add, Mul, Sub, Div, Max, Min emitters ---===//
#include <qelv/emit/v2/Activation.h>
#include <qelv/emit/v2/QELVRegisterEmitVisitorV2.h>
#include <qelv/emit/v2/V2Elementwise.h>

#include "EmitTesting.h"
#include "V2TestSupport.h"

#include <qelv/Float16.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/FusedOperators.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace qelv;
using namespace qelv::v2;
using namespace qelv::v2test;
using onnc::Value;

namespace {

// Builds small operator graphs and checks the hardware tasks emitted for Add, Mul, Sub, Div, Max
// and Min. A test creates features, constants and an output in the fixture's graph, joins them
// with an operator and hands it to visit, which runs the V2 visitor and returns the record filed
// under that operator. Assertions then decode register fields and address patches, or push int8
// samples through runStage and compare with float arithmetic. Visiting can rewrite a constant in
// place as int32, so tests keep the pointer to inspect it afterwards and build a fresh constant
// for the next visit.
typedef std::vector<int64_t> Dims;

// Copies the bytes instead of casting the pointer, so neither alignment nor aliasing matters. The
// tensor must hold at least four bytes, and the result means something only once the emitter has
// turned the constant into int32.
int32_t firstWordOf(const onnc::Tensor& pTensor) {
  int32_t v = 0;
  std::memcpy(&v, pTensor.data->bytes(), sizeof(v));
  return v;
}

// The index counts float elements, not bytes, and is not checked against the tensor's size.
float floatAt(const onnc::Tensor* pTensor, size_t pIndex) {
  float v;
  std::memcpy(&v, pTensor->data->bytes() + pIndex * sizeof(float), sizeof(v));
  return v;
}

// GoogleTest constructs a new fixture for each test, so the context, graph and name counter start
// fresh there. Within one test they are shared: records and registered tensors from an earlier
// visit are still present during a later one.
struct V2ElementwiseOpsTest : public ::testing::Test {
  std::unique_ptr<QELVTargetContext> ctx = makeV2Context();
  qelv::testing::Graph g;
  // One counter serves features, constants and outputs, so generated names differ even across
  // prefixes. This matters because address patches and findTensor identify a tensor by its name.
  int count = 0;

  std::string next(const char* pPrefix) { return pPrefix + std::to_string(count++); }
  // A scale of zero leaves the tensor unquantised, which is how the float16 cases are made.
  // Another value gives one per-tensor scale with zero point 0; tests that need a different zero
  // point overwrite it before visiting.
  onnc::Tensor* feature(Value::Type pKind, const Dims& pDims, float pScale = 0.0f) {
    onnc::Tensor* t = g.input(next("f"), pKind, pDims);
    if (pScale != 0.0f) {
      t->scale = {pScale};
      t->zeroPoint = {0};
      t->quantized = true;
    }
    return t;
  }
  // The constant starts as host float data, whatever type the feature has. pValues must not be
  // empty, since its first element is read below, and its length should equal the product of
  // pDims.
  onnc::Tensor* constant(const Dims& pDims, const std::vector<float>& pValues) {
    onnc::Tensor* t = g.weight(next("c"), Value::kFloat, pDims);
    setData(*t, pValues);
    // Starting from the first value rather than zero keeps the range exact when the values share a
    // sign: a lone 0.75 gives min = max = 0.75.
    float lo = pValues[0], hi = pValues[0];
    for (float v : pValues) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    t->min = {lo};
    t->max = {hi};
    return t;
  }
  // Follows the same scale convention as feature, but the tensor is created as an ordinary graph
  // value and not as a graph input.
  onnc::Tensor* output(Value::Type pKind, const Dims& pDims, float pScale = 0.0f) {
    onnc::Tensor* t = g.tensor(next("y"), pKind, pDims);
    if (pScale != 0.0f) {
      t->scale = {pScale};
      t->zeroPoint = {0};
      t->quantized = true;
    }
    return t;
  }
  /// Visits the operator; the recorded operator's tasks (null: not recorded).
  std::shared_ptr<QELVOperator> visit(onnc::ComputeOperator& pOp) {
    QELVRegisterEmitVisitorV2 visitor(*ctx, false);
    static_cast<const onnc::ComputeOperator&>(pOp).accept(visitor); // as the code-emit pass
    // The record is looked up by operator address. A null result is how the tests recognise an
    // operator that was refused or left to the CPU, so callers assert on it before touching
    // regTasks.
    auto it = ctx->operatorMap.find(&pOp);
    return it == ctx->operatorMap.end() ? nullptr : it->second;
  }
  // Yields one row per task in emission order: core, surface mask, surface index and height. The
  // height field stores rows minus one, so a stored 55 is reported as 56.
  static std::vector<std::vector<int32_t>> coresAndRows(const QELVOperator& pOp) {
    std::vector<std::vector<int32_t>> v;
    for (const auto& t : pOp.regTasks)
      v.push_back({t->core, t->surfaceMask, t->surfaceIndex,
                   static_cast<int32_t>(field(*t, 0x4034, 0, 13) + 1)});
    return v;
  }
};

//===----------------------------------------------------------------------===//
// Add and Mul
//===----------------------------------------------------------------------===//

TEST_F(V2ElementwiseOpsTest, AddTaskSetsForOneTwoAndThreeCores) {
  // Both settings must be in place before visit, because the visitor works from this context. With
  // them the operator gets separate task sets for one, two and three cores, 1 + 2 + 3 = 6 tasks in
  // one record.
  ctx->useCoreMode = true;
  ctx->modelCoreMode = 7;
  auto* add = g.op<onnc::Add>({feature(Value::kInt8, {1, 64, 56, 56}, 0.5f),
                               feature(Value::kInt8, {1, 64, 56, 56}, 0.5f)},
                              {output(Value::kInt8, {1, 64, 56, 56}, 0.5f)});
  auto op = visit(*add);
  ASSERT_TRUE(op);
  // Within a set the heights add up to the full 56 rows: 56, then 28 + 28, then 19 + 19 + 18. The
  // uneven three-way split leaves the shorter part for last.
  const std::vector<std::vector<int32_t>> expected = {
      {1, 1, 0, 56}, {2, 3, 0, 28}, {2, 3, 1, 28}, {3, 7, 0, 19}, {3, 7, 1, 19}, {3, 7, 2, 18}};
  EXPECT_EQ(expected, coresAndRows(*op));
  // The three-core parts start at rows 0, 19 and 38.
  EXPECT_EQ(19 * 56 * 16, patch(*op->regTasks[4], 0x4020).second);
  // The patch offset is start row x width x 16 bytes per pixel, so the last part begins at 38 x 56
  // x 16 = 34048.
  EXPECT_EQ(38 * 56 * 16, patch(*op->regTasks[5], 0x4020).second);
}

TEST_F(V2ElementwiseOpsTest, ScalarConstantAddIsAnInt32Operand) {
  // Held in a variable because the visit changes this very tensor: it goes in as float and is
  // expected back as int32 with a new scale.
  onnc::Tensor* b = constant({1}, {0.75f});
  auto* add = g.op<onnc::Add>({feature(Value::kInt8, {1, 16, 4, 4}, 0.1f), b},
                              {output(Value::kInt8, {1, 16, 4, 4}, 0.1f)});
  auto op = visit(*add);
  ASSERT_TRUE(op);
  ASSERT_EQ(1u, op->regTasks.size());
  EXPECT_EQ(Value::kInt32, b->kind());
  EXPECT_EQ("int32", b->dtype);
  // The larger of two candidate scales wins. The first, |value| / (2^31 - 1), keeps the quantised
  // word inside int32; the second ties it to the feature's scale. Here they are about 3.5e-10 and
  // 3.05e-6, so the second is used and 0.75 becomes roughly 245752.
  const float scale = std::max(0.75f * 4.656613e-10f, 0.1f * 3.0518509e-05f);
  EXPECT_FLOAT_EQ(scale, b->scale.at(0));
  int32_t q;
  std::memcpy(&q, b->data->bytes(), sizeof(q));
  EXPECT_EQ(static_cast<int32_t>(std::lround(0.75f / scale)), q);
  // Placed as a per-layer operand of the first stage behind -zpA... the
  // addition of B's word sits in a stage ALU.
  const QELVRegisterTask& t = *op->regTasks[0];
  EXPECT_TRUE(reg(t, 0x4044) == static_cast<uint32_t>(q) || reg(t, 0x4064) == static_cast<uint32_t>(q));
}

TEST_F(V2ElementwiseOpsTest, ScalarConstantsOnInt8MatchFloat) {
  // Each task, run through the scalar model of the stage over every int8
  // input, stays within one step of the float result.
  struct Case {
    const char* op;
    bool constantFirst;
    float value;
  };
  // Both operand orders appear for each operator. For sub they differ in meaning: constantFirst
  // computes k - x instead of x - k.
  const Case cases[] = {{"add", false, 0.75f}, {"add", true, -1.3f}, {"sub", false, 1.0f},
                        {"sub", true, 0.4f},   {"mul", false, 3.0f}, {"mul", true, -0.5f},
                        {"max", false, 0.5f},  {"max", true, -2.0f}, {"min", false, 0.5f},
                        {"min", true, -2.0f}};
  // Input and output differ in scale and both zero points are non-zero, so a dropped offset or a
  // swapped scale shifts the result by more than the one step allowed.
  const float sx = 0.05f, sy = 0.06f;
  const int32_t zx = 3, zy = -2;
  for (const Case& c : cases) {
    const std::string op = c.op;
    onnc::Tensor* x = feature(Value::kInt8, {1, 16, 2, 2}, sx);
    // Replaces the zero point 0 that feature sets. It has to happen before visit, which derives
    // the task's offsets from it.
    x->zeroPoint = {zx};
    onnc::Tensor* k = constant({1}, {c.value});
    onnc::Tensor* y = output(Value::kInt8, {1, 16, 2, 2}, sy);
    y->zeroPoint = {zy};
    std::vector<onnc::Tensor*> in = c.constantFirst ? std::vector<onnc::Tensor*>{k, x}
                                                    : std::vector<onnc::Tensor*>{x, k};
    // The base pointer lets the branches below create different operator types and still share a
    // single call to visit.
    onnc::ComputeOperator* o;
    if (op == "add")
      o = g.op<onnc::Add>(in, {y});
    else if (op == "sub")
      o = g.op<onnc::Sub>(in, {y});
    else if (op == "mul")
      o = g.op<onnc::Mul>(in, {y});
    else if (op == "max")
      o = g.op<onnc::Max>(in, {y});
    else
      o = g.op<onnc::Min>(in, {y});
    auto record = visit(*o);
    ASSERT_TRUE(record) << op;
    // The scalar model runs a single task, so the result must not have been split over several.
    ASSERT_EQ(1u, record->regTasks.size()) << op;
    const QELVRegisterTask& t = *record->regTasks[0];
    int worst = 0;
    for (int q = -128; q <= 127; ++q) {
      // Dequantises the sample: q = -128 gives (-128 - 3) x 0.05 = -6.55. The arithmetic is in
      // double so that the reference adds no noticeable rounding of its own.
      const double fx = (q - zx) * double(sx), v = c.value;
      const double a = c.constantFirst ? v : fx, b = c.constantFirst ? fx : v;
      const double f = op == "add"   ? a + b
                       : op == "sub" ? a - b
                       : op == "mul" ? a * b
                       : op == "max" ? std::max(a, b)
                                     : std::min(a, b);
      // Requantises with saturation to int8. For q = -128 and add 0.75, -5.8 / 0.06 = -96.67
      // rounds to -97, and the zero point makes it -99. Multiplying by 3 instead gives about -327
      // before the clamp, hence -128.
      const int want =
          static_cast<int>(std::max(-128.0, std::min(127.0, std::nearbyint(f / sy) + zy)));
      // The last argument is the second feature's sample; it is zero because the other operand is
      // a constant already held in the task. Keeping the worst error gives one assertion per case
      // rather than 256.
      worst = std::max(worst, std::abs(want - runStage(t, q, 0)));
    }
    // One step of slack covers the difference between the task's fixed-point rounding and
    // nearbyint.
    EXPECT_LE(worst, 1) << op << (c.constantFirst ? " (constant first)" : "");
  }
}

TEST_F(V2ElementwiseOpsTest, PerChannelConstantsOnInt8MatchFloat) {
  // A [1, C, 1, 1] constant streams one int32 per channel into a stage ALU.
  const float sx = 0.05f, sy = 0.06f;
  const int32_t zx = 3, zy = -2;
  // The values run from -1.5 to 1.5 in steps of 0.2, so channels of both signs are covered and
  // neighbouring channels differ.
  std::vector<float> values(16);
  for (int i = 0; i < 16; ++i)
    values[i] = -1.5f + 0.2f * static_cast<float>(i);
  for (const char* op : {"add", "sub", "max", "min"})
    for (bool constantFirst : {false, true}) {
      const std::string name = op;
      onnc::Tensor* x = feature(Value::kInt8, {1, 16, 2, 2}, sx);
      x->zeroPoint = {zx};
      // A new constant is needed in each pass, since the visit converts it to int32 in place; the
      // float originals stay in values for the reference.
      onnc::Tensor* k = constant({1, 16, 1, 1}, values);
      onnc::Tensor* y = output(Value::kInt8, {1, 16, 2, 2}, sy);
      y->zeroPoint = {zy};
      std::vector<onnc::Tensor*> in = constantFirst ? std::vector<onnc::Tensor*>{k, x}
                                                    : std::vector<onnc::Tensor*>{x, k};
      onnc::ComputeOperator* o;
      if (name == "add")
        o = g.op<onnc::Add>(in, {y});
      else if (name == "sub")
        o = g.op<onnc::Sub>(in, {y});
      else if (name == "max")
        o = g.op<onnc::Max>(in, {y});
      else
        o = g.op<onnc::Min>(in, {y});
      auto record = visit(*o);
      ASSERT_TRUE(record) << name;
      const QELVRegisterTask& t = *record->regTasks[0];
      // Checked before the loop because the words read there are taken as int32; float data would
      // be misread without an error.
      ASSERT_EQ(Value::kInt32, k->kind()) << name;
      int worst = 0;
      // Visits channels 0, 5, 10 and 15, which includes both ends and the constants -1.5, -0.5,
      // 0.5 and 1.5.
      for (int c = 0; c < 16; c += 5) {
        int32_t stream;
        // Words lie one after another by channel, four bytes apart, so channel 5 is at byte 20.
        std::memcpy(&stream, k->data->bytes() + 4 * c, 4);
        for (int q = -128; q <= 127; ++q) {
          const double fx = (q - zx) * double(sx), v = values[c];
          const double a = constantFirst ? v : fx, b = constantFirst ? fx : v;
          const double f = name == "add"   ? a + b
                           : name == "sub" ? a - b
                           : name == "max" ? std::max(a, b)
                                           : std::min(a, b);
          const int want =
              static_cast<int>(std::max(-128.0, std::min(127.0, std::nearbyint(f / sy) + zy)));
          // The channel's word is passed as the streamed operand, in place of what the hardware
          // would fetch for that channel.
          worst = std::max(worst, std::abs(want - runStage(t, q, 0, stream)));
        }
      }
      EXPECT_LE(worst, 1) << name << (constantFirst ? " (constant first)" : "");
    }
}

TEST_F(V2ElementwiseOpsTest, MulByAPlainScalarFoldsIntoTheOutputScale) {
  auto* mul = g.op<onnc::Mul>({feature(Value::kInt8, {1, 16, 4, 4}, 0.5f), constant({1}, {3.0f})},
                              {output(Value::kInt8, {1, 16, 4, 4}, 0.25f)});
  auto op = visit(*mul);
  ASSERT_TRUE(op);
  ASSERT_EQ(1u, op->regTasks.size());
  const QELVRegisterTask& t = *op->regTasks[0];
  // These two fields are bypass bits, so 1 means the unit is off. Together they show that the
  // constant occupies no operand slot and acts through the output multiplier alone.
  EXPECT_EQ(1u, field(t, 0x4070, 1, 1)); // no third-stage operand
  EXPECT_EQ(1u, field(t, 0x4040, 4, 1)); // no first-stage multiplier
  // Output multiplier: 0.5 x 3 / 0.25 = 6.
  int16_t m;
  int32_t s;
  // Splits the factor into a 16-bit multiplier and a right shift; 6 is 24576 x 2^-12. The expected
  // fields come from the same helper, and the casts match the unsigned values that field returns.
  floatToFixed16(m, s, 6.0f);
  EXPECT_EQ(static_cast<uint16_t>(m), field(t, 0x4084, 0, 16));
  EXPECT_EQ(static_cast<uint32_t>(s), field(t, 0x4088, 0, 12));
}

TEST_F(V2ElementwiseOpsTest, MulBroadcastingBothWaysIsLeftToTheCpu) {
  onnc::Tensor* y = output(Value::kFloat16, {1, 8, 4, 4});
  // The first input has to be stretched along rows and the second along channels and columns, so
  // neither has the output's shape and no single operand can be the one broadcast.
  auto* mul = g.op<onnc::Mul>(
      {feature(Value::kFloat16, {1, 8, 1, 4}), feature(Value::kFloat16, {1, 1, 4, 1})}, {y});
  EXPECT_FALSE(visit(*mul));
  // Being left to the CPU does not skip the output: it still receives a device size, and that size
  // agrees with what reserveTensorMemory returns.
  EXPECT_GT(y->data->npuByteSize, 0);
  EXPECT_EQ(ctx->reserveTensorMemory(*y, 0), y->data->npuByteSize);
}

TEST_F(V2ElementwiseOpsTest, FusedAddReluMergesTheActivationIntoEachTask) {
  onnc::Tensor* a = feature(Value::kFloat16, {1, 16, 4, 4});
  onnc::Tensor* b = feature(Value::kFloat16, {1, 16, 4, 4});
  onnc::Tensor* mid = output(Value::kFloat16, {1, 16, 4, 4});
  onnc::Tensor* out = output(Value::kFloat16, {1, 16, 4, 4});
  auto* add = g.op<onnc::Add>({a, b}, {mid});
  auto* relu = g.op<onnc::Relu>({mid}, {out});
  // As the fusion leaves it: the fused operator reads the Add's inputs and
  // defines the Relu's output.
  std::string name = "fused";
  // Created without outputs because the Relu still defines out at this point. The Relu gives it up
  // first, and the fused operator takes it over afterwards.
  auto& fused = *g.op<ArithActivation>({a, b}, {}, *add, *relu, name);
  relu->removeAllOutputs();
  fused.addOutput(*out);
  // The plain Add has to be visited now, while its inputs and output are still attached; the lines
  // below strip them.
  auto plain = visit(*add);
  // The fusion takes the Add, the Relu and the value between them out.
  add->removeAllInputs();
  add->removeAllOutputs();
  relu->removeAllInputs();
  // The slots were emptied first so that nothing refers to the operators or to mid when they are
  // erased. The value goes last, after both its producer and its reader.
  g.cg->erase(*add);
  g.cg->erase(*relu);
  g.cg->erase(*mid);
  auto merged = visit(fused);
  ASSERT_TRUE(plain && merged);
  ASSERT_EQ(plain->regTasks.size(), merged->regTasks.size());
  // The plain Add's task with the Relu applied equals the fused task.
  TaskPtr expected = ctx->createRegisterTask();
  *expected = *plain->regTasks[0];
  // The tile covers the full 16 x 4 x 4 output, matching the first task, which is the one
  // compared.
  ActivationTile tile;
  tile.hExtent = 4;
  tile.wExtent = 4;
  tile.cExtent = 16;
  // The original Relu has been erased, so emitFusedActivation is given a new one attached to out.
  onnc::Relu reluOfOut;
  reluOfOut.addInput(*out);
  reluOfOut.addOutput(*g.tensor("out2", Value::kFloat16, {1, 16, 4, 4}));
  emitFusedActivation(*ctx, reluOfOut, expected, tile);
  EXPECT_EQ(entries(*expected), entries(*merged->regTasks[0]));
  // Guards the equality above: if the Relu changed no register, the plain and fused tasks would
  // match and the test would prove nothing.
  EXPECT_NE(entries(*plain->regTasks[0]), entries(*merged->regTasks[0]));
  // The merged task must write to the fused operator's output, not to the intermediate value.
  EXPECT_EQ(out->getName(), patch(*merged->regTasks[0], 0x4020).first);
}

TEST_F(V2ElementwiseOpsTest, FusedArithTasksDoNotReadTheValueTheFusionFreed) {
  // Fused as the fusion pass leaves it: the pair's slots emptied, the pair
  // erased, and the value between the two freed with the unused values.
  for (bool mul : {false, true}) {
    onnc::Tensor* a = feature(Value::kFloat16, {1, 16, 4, 6});
    onnc::Tensor* b = feature(Value::kFloat16, {1, 16, 4, 6});
    onnc::Tensor* mid = output(Value::kFloat16, {1, 16, 4, 6});
    onnc::Tensor* out = output(Value::kFloat16, {1, 16, 4, 6});
    // The cast gives both arms of the conditional a common type; Add and Mul pointers do not
    // convert to one another.
    onnc::ComputeOperator* arith = mul ? static_cast<onnc::ComputeOperator*>(g.op<onnc::Mul>({a, b}, {mid}))
                                       : g.op<onnc::Add>({a, b}, {mid});
    auto* relu = g.op<onnc::Relu>({mid}, {out});
    std::string name = next("fused");
    auto& fused = *g.op<ArithActivation>({a, b}, {}, *arith, *relu, name);
    for (onnc::ComputeOperator* o : {arith, static_cast<onnc::ComputeOperator*>(relu)}) {
      o->removeAllInputs();
      o->removeAllOutputs();
    }
    fused.addOutput(*out);
    g.cg->erase(*arith);
    g.cg->erase(*relu);
    // First visit, with mid detached from the pair but still allocated and holding its true shape.
    // Its entries are the reference for the second visit.
    auto intact = visit(fused);
    ASSERT_TRUE(intact);
    const auto reference = entries(*intact->regTasks[0]);
    // visit reports whatever the map holds, so without this a second visit that recorded nothing
    // would return the first record and pass.
    ctx->operatorMap.erase(&fused);
    // What the freed memory may hold by the time the tasks are written.
    mid->dims = {1, 3, 1, 1};
    mid->setKind(Value::kUndefined);
    // The changes to mid must come before this call, since the pointer dangles afterwards.
    g.module.eraseUnusedValues();
    auto again = visit(fused);
    ASSERT_TRUE(again);
    EXPECT_EQ(reference, entries(*again->regTasks[0])) << (mul ? "Mul" : "Add");
  }
}

//===----------------------------------------------------------------------===//
// Sub, Div
//===----------------------------------------------------------------------===//

TEST_F(V2ElementwiseOpsTest, SubOfAUnitConstantOnInt8) {
  // The constant in int32 at the feature's factor, negated as a second
  // input (the stage adds it): q = 0.5 x 32769 x 2^-30, 1 / q = 65534.
  const float q = 0.5f * 3.0518509e-05f;
  onnc::Tensor* second = constant({1}, {1.0f});
  auto* plain = g.op<onnc::Sub>({feature(Value::kInt8, {1, 16, 2, 2}, 0.5f), second},
                                {output(Value::kInt8, {1, 16, 2, 2}, 0.5f)});
  ASSERT_TRUE(visit(*plain));
  EXPECT_EQ(-65534, firstWordOf(*second));
  EXPECT_FLOAT_EQ(q, second->scale.at(0));

  // With the constant first the result is c - x, so the constant is added with its own sign and
  // its word is +65534 instead of -65534.
  onnc::Tensor* first = constant({1}, {1.0f});
  onnc::Tensor* x = feature(Value::kInt8, {1, 16, 2, 2}, 0.5f);
  auto* reversed = g.op<onnc::Sub>({first, x}, {output(Value::kInt8, {1, 16, 2, 2}, 0.5f)});
  auto op = visit(*reversed);
  ASSERT_TRUE(op);
  EXPECT_EQ(65534, firstWordOf(*first));
  EXPECT_EQ(x->getName(), patch(*op->regTasks[0], 0x5018).first); // the feature is the main input
}

TEST_F(V2ElementwiseOpsTest, SubOfFloat16SubtractsTheConstantAsItIs) {
  // A full-size constant is the third stage's operand, the last of the
  // pipeline: x - c subtracts it (ALU code 4); c - x multiplies x by -1.0
  // in the first stage and adds c (ALU code 2).
  for (bool constantFirst : {false, true}) {
    onnc::Tensor* c = constant({1, 16, 2, 2}, std::vector<float>(64, 2.0f));
    onnc::Tensor* x = feature(Value::kFloat16, {1, 16, 2, 2});
    auto op = visit(*g.op<onnc::Sub>(constantFirst ? std::vector<onnc::Tensor*>{c, x}
                                                   : std::vector<onnc::Tensor*>{x, c},
                                     {output(Value::kFloat16, {1, 16, 2, 2})}));
    ASSERT_TRUE(op);
    // Float16 arithmetic needs no common scale, so the host constant must still read 2.0. Element
    // 5 is looked at so that more than the first word is covered.
    EXPECT_EQ(2.0f, floatAt(c, 5)) << constantFirst;
    EXPECT_TRUE(ctx->findTensor(c->getName()));
    const QELVRegisterTask& t = *op->regTasks[0];
    EXPECT_EQ(constantFirst ? 2u : 4u, field(t, 0x4070, 16, 4)) << constantFirst;
    // 0xBC00 is -1.0 in half precision, the first-stage multiplier that turns x into -x for c - x.
    EXPECT_EQ(constantFirst ? 0xBC00u : 0u, field(t, 0x4048, 16, 16)) << constantFirst;
    EXPECT_EQ(constantFirst ? 0u : 1u, field(t, 0x4040, 0, 1)) << constantFirst; // stage 1 on
  }
}

TEST_F(V2ElementwiseOpsTest, SubForms) {
  struct Case {
    Dims a, b;
    bool constA, constB;
    bool recorded;
    const char* message;
  };
  // The third and fourth rows differ in channel count: a non-constant one-element operand is
  // accepted for C = 1 and refused for C = 16. The last row stretches both inputs and is refused
  // too.
  const Case cases[] = {
      {{1, 16, 4, 4}, {1, 16, 4, 4}, false, false, true, ""},
      {{1, 16, 1, 1}, {1, 16, 4, 4}, false, false, true, ""}, // reversed form
      {{1, 1, 4, 4}, {1}, false, false, true, ""},            // C = 1: one value is fine
      {{1, 16, 4, 4}, {1}, false, false, false,
       "Meet unsupported sub operator with per-layer parameter is a feature for corvu!"},
      {{1, 16, 4, 4}, {1, 16, 4, 4}, true, true, false,
       "Meet unsupported sub operator with two constant inputs for corvu!"},
      {{1, 16, 4, 1}, {1, 16, 1, 4}, false, false, false,
       "Meet unsupported sub operator with multidirectional broadcasting!"},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Produces either a float constant of ones, sized by the product of the dimensions, or a
    // float16 feature of the same shape.
    auto make = [&](const Dims& pDims, bool pConst) {
      int64_t n = 1;
      for (int64_t d : pDims)
        n *= d;
      return pConst ? constant(pDims, std::vector<float>(n, 1.0f))
                    : feature(Value::kFloat16, pDims);
    };
    onnc::Tensor* a = make(c.a, c.constA);
    onnc::Tensor* b = make(c.b, c.constB);
    // Takes the shape of higher rank, or a's when ranks are equal. That is wrong for the two cases
    // where a itself is broadcast, so the next lines give those the full 4 x 4 plane.
    Dims y = c.a.size() >= c.b.size() ? c.a : c.b;
    if (c.a == Dims{1, 16, 1, 1} || c.a == Dims{1, 16, 4, 1})
      y = {1, 16, 4, 4};
    auto* sub = g.op<onnc::Sub>({a, b}, {output(Value::kFloat16, y)});
    std::shared_ptr<QELVOperator> op;
    // The lambda stores the record through the captured op, so one visit supplies both the log
    // text and the result.
    const std::string log = logOf([&] { op = visit(*sub); }, 1);
    EXPECT_EQ(c.recorded, op != nullptr) << "case " << i;
    EXPECT_TRUE(contains(log, c.message)) << "case " << i << ": " << log;
    if (op) {
      EXPECT_FALSE(op->regTasks.empty()) << "case " << i;
    }
    ++i;
  }
}

TEST_F(V2ElementwiseOpsTest, SubAndDivRegions) {
  auto* deep = g.op<onnc::Sub>({feature(Value::kFloat16, {1, 20000, 1, 1}),
                                feature(Value::kFloat16, {1, 20000, 1, 1})},
                               {output(Value::kFloat16, {1, 20000, 1, 1})});
  auto op = visit(*deep);
  ASSERT_TRUE(op);
  ASSERT_EQ(3u, op->regTasks.size());
  // Sizes are stored minus one in 13 bits, so a task can cover at most 8192 channels. 20000 splits
  // into 8192 + 8192 + 3616, and the last is stored as 3615.
  EXPECT_EQ(3615u, field(*op->regTasks[2], 0x403C, 16, 13));

  onnc::Tensor* c = constant({1}, {2.0f});
  auto* wide = g.op<onnc::Div>({feature(Value::kFloat16, {1, 8, 1, 9000}), c},
                               {output(Value::kFloat16, {1, 8, 1, 9000})});
  op = visit(*wide);
  ASSERT_TRUE(op);
  ASSERT_EQ(2u, op->regTasks.size());
  // The 9000 columns are cut as 8176 + 824, stored as 8175 and 823.
  EXPECT_EQ(8175u, field(*op->regTasks[0], 0x4030, 0, 13));
  EXPECT_EQ(823u, field(*op->regTasks[1], 0x4030, 0, 13));

  auto* flat = g.op<onnc::Sub>({feature(Value::kFloat16, {2, 24}), feature(Value::kFloat16, {2, 24})},
                               {output(Value::kFloat16, {2, 24})});
  op = visit(*flat);
  ASSERT_TRUE(op);
  ASSERT_EQ(2u, op->regTasks.size()); // one whole region per batch item
  // [2, 24] is cut as [2, 24, 1, 1]: one pixel of 24 channels, not a
  // region of none.
  for (const auto& t : op->regTasks) {
    EXPECT_EQ(0u, field(*t, 0x4030, 0, 13));
    EXPECT_EQ(0u, field(*t, 0x4034, 0, 13));
    EXPECT_EQ(23u, field(*t, 0x403C, 0, 13));
    EXPECT_EQ(23u, field(*t, 0x403C, 16, 13));
  }
}

// The refusal depends on the data type: the float16 Div by the same constant 2.0 in
// SubAndDivRegions is recorded.
TEST_F(V2ElementwiseOpsTest, DivOfInt8IsLeftToTheCpu) {
  auto* div = g.op<onnc::Div>({feature(Value::kInt8, {1, 16, 4, 4}, 0.5f), constant({1}, {2.0f})},
                              {output(Value::kInt8, {1, 16, 4, 4}, 0.5f)});
  EXPECT_FALSE(visit(*div));
}

//===----------------------------------------------------------------------===//
// Max, Min
//===----------------------------------------------------------------------===//

TEST_F(V2ElementwiseOpsTest, MaxConstantsPackOrStay) {
  onnc::Tensor* full = constant({1, 12, 2, 3}, std::vector<float>(72, 0.5f));
  ASSERT_TRUE(visit(*g.op<onnc::Max>({feature(Value::kFloat16, {1, 12, 2, 3}), full},
                                     {output(Value::kFloat16, {1, 12, 2, 3})})));
  auto packed = ctx->findTensor(full->getName());
  ASSERT_TRUE(packed);
  // Twelve channels fill two groups of eight float16 values, giving groups, rows, columns and
  // group width as 2, 2, 3 and 8.
  EXPECT_EQ((std::vector<int32_t>{1, 2, 2, 3, 8}), packed->dims);
  EXPECT_EQ(0x40, packed->layout);
  EXPECT_EQ(10, packed->elemType);
  // The 2 x 3 plane of six pixels is rounded up to eight, so the buffer takes 2 groups x 8 pixels
  // x 8 channels x 2 bytes = 256 bytes.
  EXPECT_EQ(2u * 8 * 8 * 2, packed->size); // 16 channels x aligned 8-pixel planes

  onnc::Tensor* perChannel = constant({1, 12, 1, 1}, std::vector<float>(12, 0.5f));
  ASSERT_TRUE(visit(*g.op<onnc::Max>({feature(Value::kFloat16, {1, 12, 2, 3}), perChannel},
                                     {output(Value::kFloat16, {1, 12, 2, 3})})));
  auto own = ctx->findTensor(perChannel->getName());
  ASSERT_TRUE(own);
  // The registered record is a copy: the runtime's placement of it in device
  // memory leaves the graph's constant on the host.
  EXPECT_NE(perChannel->data, own);
  // Must stop the test on a mismatch, because the memcmp below reads own->size bytes from both
  // buffers.
  ASSERT_EQ(perChannel->data->size, own->size);
  EXPECT_EQ(0, std::memcmp(perChannel->data->bytes(), own->bytes(), own->size));
  EXPECT_EQ(Value::kFloat, perChannel->kind());
}

TEST_F(V2ElementwiseOpsTest, MaxOfABatchWithPerItemConstantsFolds) {
  onnc::Tensor* y = output(Value::kFloat16, {4, 12, 2, 2});
  auto* max = g.op<onnc::Max>(
      {feature(Value::kFloat16, {4, 12, 2, 2}), constant({4, 12, 1, 1}, std::vector<float>(48, 1.0f))},
      {y});
  auto op = visit(*max);
  ASSERT_TRUE(op);
  ASSERT_EQ(1u, op->regTasks.size()); // one pass of 4 x 16 channels
  // Each item's 12 channels are padded to 16 and the four items are laid end to end as channels: 4
  // x 16 = 64, stored as 63.
  EXPECT_EQ(63u, field(*op->regTasks[0], 0x403C, 16, 13));
  EXPECT_EQ((Dims{4, 12, 2, 2}), y->dims); // the folding stays on the copies

  // Without per-item constants the batch is not folded, and the two items become two tasks of 24
  // channels.
  auto* flat = g.op<onnc::Max>({feature(Value::kFloat16, {2, 24}), feature(Value::kFloat16, {2, 24})},
                               {output(Value::kFloat16, {2, 24})});
  op = visit(*flat);
  ASSERT_TRUE(op);
  EXPECT_EQ(2u, op->regTasks.size()); // tiles of the padded [2, 24, 1, 1]
  EXPECT_EQ(23u, field(*op->regTasks[1], 0x403C, 16, 13));
}

} // namespace
