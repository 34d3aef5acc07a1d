//===- T3CopyTest.cpp - Worked values of the T3 general copies ------------===//
//
// One table of the tiled copy, the channel-group repeat, the unpad copy and
// the softmax's moves (reduce-max, flat copy, window step):
// per case the task count and, of one task, its fields and the byte offsets
// of its source (0x5018) and destination (0x4020) patches.
//
//===----------------------------------------------------------------------===//
#include "../../tests/EmitTesting.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/t3/T3Elementwise.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <functional>

using namespace qelv;
using namespace qelv::testing;
using onnc::Value;

namespace {

struct Field {
  uint16_t reg;
  unsigned lsb, width;
  uint32_t value;
};

typedef std::function<void(QELVTargetContext&, const OperatorRecord&, Graph&)> Program;

struct Case {
  const char* name;
  Program program;
  size_t tasks;
  size_t task; ///< the task whose fields are checked
  uint32_t source, destination;
  std::vector<Field> fields;
};

Program tiled(Value::Type pKind, onnc::Tensor::Dimensions pIn, onnc::Tensor::Dimensions pOut, int32_t pInStride = 0,
              int32_t pOutStride = 0) {
  return [=](QELVTargetContext& c, const OperatorRecord& r, Graph& g) {
    t3::emitTiledCopy(c, r, *g.tensor("x", pKind, pIn), *g.tensor("y", pKind, pOut), pInStride, pOutStride);
  };
}

Program reduceMax(onnc::Tensor::Dimensions pDims) {
  return [=](QELVTargetContext& c, const OperatorRecord& r, Graph& g) {
    onnc::Tensor::Dimensions one = pDims;
    one[1] = 1;
    t3::emitSoftmaxReduceMax(c, r, *g.tensor("x", Value::kFloat16, pDims), *g.tensor("m", Value::kFloat16, one));
  };
}

Program flatCopy(int32_t pCount) {
  return [=](QELVTargetContext& c, const OperatorRecord& r, Graph& g) {
    onnc::Tensor* x = g.tensor("x", Value::kFloat16, {1, 8, 4, 4});
    t3::appendSurfaceCopyTask(r, c, *x, *x, {1, 8, 4, 4}, pCount, c.getPrecisionInfo(Value::kFloat16));
  };
}

const uint32_t kMask28 = (1u << 28) - 1;

const std::vector<Case>& cases() {
  static const std::vector<Case> s_Cases = {
      // C2 16, Ca 32, surfaces 28 (25 up to 4): 28 - 4 x 5 - 5 = 3.
      {"tiled copy of int8 [1, 20, 5, 5]", tiled(Value::kInt8, {1, 20, 5, 5}, {1, 20, 5, 5}), 1, 0, 0, 0,
       {{0x4030, 0, 13, 4}, {0x4034, 0, 13, 4}, {0x403C, 0, 13, 31}, {0x403C, 16, 13, 19}, {0x4058, 16, 11, 1},
        {0x405C, 0, 13, 4}, {0x405C, 16, 13, 4}, {0x500C, 0, 13, 4}, {0x5010, 0, 13, 4}, {0x5014, 0, 13, 31},
        {0x4024, 4, 28, 28}, {0x504C, 4, 28, 3}, {0x5048, 19, 13, 0}}},
      // A one-pixel surface stays 1.
      {"tiled copy of one pixel", tiled(Value::kInt8, {1, 20, 1, 1}, {1, 20, 1, 1}), 1, 0, 0, 0,
       {{0x4024, 4, 28, 1}, {0x504C, 4, 28, 0}}},
      // Strides given are used as they stand: 25 - 4 x 5 - 5 = 0.
      {"tiled copy with surfaces of 25", tiled(Value::kFloat16, {1, 8, 5, 5}, {1, 8, 5, 5}, 25, 25), 1, 0, 0, 0,
       {{0x4024, 4, 28, 25}, {0x504C, 4, 28, 0}, {0x403C, 0, 13, 7}, {0x4058, 16, 11, 0}}},
      // 8189 columns: 8188 and 1; the second tile at 16 x 8188 bytes, one
      // row a task (its row rest of 8188 is beyond the reader's jump), whose
      // line gaps are 0, after the first tile's two rows.
      {"tiled copy 8189 wide", tiled(Value::kInt8, {1, 16, 2, 8189}, {1, 16, 2, 8189}), 3, 1, 16 * 8188,
       16 * 8188, {{0x4030, 0, 13, 0}, {0x4034, 0, 13, 0}, {0x5048, 19, 13, 0}, {0x4038, 0, 13, 0}}},
      // 10000 rows: 8192 and 1808.
      {"tiled copy 10000 high", tiled(Value::kInt8, {1, 16, 10000, 1}, {1, 16, 10000, 1}), 2, 1, 16 * 8192,
       16 * 8192, {{0x4034, 0, 13, 1807}, {0x4030, 0, 13, 0}}},
      // Four output batch entries from one: every task reads entry 0.
      {"tiled copy of one batch entry into four", tiled(Value::kInt8, {1, 16, 2, 2}, {4, 16, 2, 2}), 4, 3, 0,
       3 * 16 * 4, {{0x4024, 4, 28, 4}}},
      // Equal batch counts: entry n from entry n.
      {"tiled copy of two batch entries", tiled(Value::kFloat16, {2, 12, 2, 2}, {2, 12, 2, 2}), 2, 1, 2 * 16 * 4,
       2 * 16 * 4, {{0x403C, 0, 13, 15}, {0x403C, 16, 13, 11}, {0x4058, 16, 11, 1}}},
      // 20 int8 channels, 2 groups: D 31, back by the 3 x 3 surface.
      {"group repeat of 20 int8 channels",
       [](QELVTargetContext& c, const OperatorRecord& r, Graph& g) {
         t3::emitGroupRepeatCopy(c, r, *g.tensor("x", Value::kInt8, {1, 20, 3, 3}),
                                 *g.tensor("y", Value::kInt8, {1, 32, 3, 3}), 0);
       },
       1, 0, 0, 0,
       {{0x403C, 0, 13, 31}, {0x5014, 0, 13, 31}, {0x504C, 4, 28, static_cast<uint32_t>(-9) & kMask28},
        {0x4030, 0, 13, 2}, {0x4034, 0, 13, 2}, {0x4024, 4, 28, 12}}},
      // The window of rows 1-4 and columns 2-6 of a 6 x 7 input: the source
      // at 16 x (7 + 2), its rows 2 apart, 44 - 3 x 7 - 5 = 18 to the next
      // surface.
      {"unpad copy of rows and columns",
       [](QELVTargetContext& c, const OperatorRecord& r, Graph& g) {
         t3::emitUnpadCopy(c, r, *g.tensor("x", Value::kInt8, {1, 16, 6, 7}),
                           *g.tensor("y", Value::kInt8, {1, 16, 4, 5}), {0, 0, 1, 2, 0, 0, 1, 0});
       },
       1, 0, 16 * 9, 0,
       {{0x4030, 0, 13, 4}, {0x4034, 0, 13, 3}, {0x5048, 19, 13, 2}, {0x4038, 0, 13, 0}, {0x504C, 4, 28, 18},
        {0x4024, 4, 28, 20}}},
      // A channel begin of one group: the source a surface further.
      {"unpad copy of a channel group",
       [](QELVTargetContext& c, const OperatorRecord& r, Graph& g) {
         t3::emitUnpadCopy(c, r, *g.tensor("x", Value::kFloat16, {1, 24, 2, 2}),
                           *g.tensor("y", Value::kFloat16, {1, 16, 2, 2}), {0, 8, 0, 0, 0, 0, 0, 0});
       },
       1, 0, 8 * 4 * 2, 0, {{0x403C, 0, 13, 15}, {0x4024, 4, 28, 4}}},
      // One pixel: the lowest float16 to start from, channels 24 - 1 and 19.
      {"reduce-max of [1, 20, 1, 1]", reduceMax({1, 20, 1, 1}), 1, 0, 0, 0,
       {{0x4014, 0, 16, 0xFBFF}, {0x403C, 0, 13, 23}, {0x403C, 16, 13, 19}, {0x5014, 0, 13, 23},
        {0x400C, 9, 16, 1}, {0x4034, 22, 3, 7}, {0x4084, 0, 16, 1}, {0x400C, 25, 1, 1}}},
      // The second batch entry: 2 x 8 bytes in, 2 bytes out.
      {"reduce-max of [2, 8, 1, 1]", reduceMax({2, 8, 1, 1}), 2, 1, 16, 2, {{0x403C, 0, 13, 7}}},
      // 200 pixels: runs of 128 and 72; the pixel count itself, its length
      // in eights.
      {"reduce-max of 200 pixels", reduceMax({1, 8, 10, 20}), 2, 1, 0, 0,
       {{0x4030, 0, 13, 72}, {0x500C, 0, 13, 72}, {0x400C, 9, 16, 9}}},
      // 128 bits a pixel: 16 units, nothing left over; 48 bits: 6 and 6.
      {"flat copy of 8 values a pixel", flatCopy(8), 1, 0, 0, 0,
       {{0x400C, 9, 16, 16}, {0x400C, 26, 4, 0}, {0x400C, 30, 1, 1}, {0x5034, 1, 1, 1}, {0x403C, 0, 13, 3},
        {0x4030, 0, 13, 3}, {0x4034, 0, 13, 3}}},
      {"flat copy of 3 values a pixel", flatCopy(3), 1, 0, 0, 0, {{0x400C, 9, 16, 6}, {0x400C, 26, 4, 6}}},
      // Scales (1, 1, 2, 2): a 2 x 2 window of stride 2, rows 19 + 1 wide,
      // a 20 x 20 output surface, no gap between the input surfaces.
      {"window step of scales 2 x 2",
       [](QELVTargetContext& c, const OperatorRecord& r, Graph& g) {
         t3::emitResizeSteps(r, c, *g.tensor("x", Value::kInt8, {1, 16, 10, 10}),
                             *g.tensor("y", Value::kInt8, {1, 16, 20, 20}), {1, 16, 10, 10}, {1, 1, 2, 2}, true);
       },
       1, 0, 0, 0,
       {{0x5048, 0, 3, 1}, {0x5048, 3, 3, 1}, {0x5048, 6, 3, 1}, {0x5048, 9, 3, 1}, {0x4030, 0, 13, 19},
        {0x4034, 0, 13, 9}, {0x4024, 4, 28, 20}, {0x40C0, 4, 28, 400}, {0x504C, 4, 28, 0}, {0x5014, 0, 13, 3},
        {0x4050, 2, 3, 1}, {0x4038, 0, 13, 20}}},
  };
  return s_Cases;
}

uint32_t offsetOf(const QELVRegisterTask& pTask, uint16_t pReg) {
  return pTask.patches.at(QELVRegisterTask::patchKey(pReg)).value;
}

} // namespace

TEST(T3Copy, WorkedRegisterValues) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
    auto record = std::make_shared<QELVOperator>();
    Graph g;
    c.program(*ctx, record, g);
    ASSERT_EQ(c.tasks, record->regTasks.size());
    QELVRegisterTask& t = *record->regTasks[c.task];
    EXPECT_EQ(c.source, offsetOf(t, 0x5018));
    EXPECT_EQ(c.destination, offsetOf(t, 0x4020));
    for (const Field& f : c.fields)
      EXPECT_EQ(f.value, t3::getField(t, f.reg, f.lsb, f.width))
          << std::hex << "0x" << f.reg << " bits " << std::dec << f.lsb << "+" << f.width;
  }
}

TEST(T3Copy, UnpadsOfTheBatchOrOffAChannelGroupAreRefused) {
  for (std::vector<int64_t> unpads : {std::vector<int64_t>{1, 0, 0, 0, 0, 0, 0, 0},
                                      std::vector<int64_t>{0, 3, 0, 0, 0, 0, 0, 0}}) {
    std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
    auto record = std::make_shared<QELVOperator>();
    Graph g;
    onnc::Tensor* x = g.tensor("x", Value::kInt8, {2, 32, 2, 2});
    onnc::Tensor* y = g.tensor("y", Value::kInt8, {1, 16, 2, 2});
    EXPECT_THROW(t3::emitUnpadCopy(*ctx, record, *x, *y, unpads), t3::Refusal);
  }
}
