//===- LiteRecurrentStepsTest.cpp - Rebinding of the Lite recurrent steps --===//
//
// One table of worked values: a task as a step's emitter left it (the
// offsets it wrote into its own view tensors), rebound for that step, gate
// and time step, against the registers the Lite GRU programme needs.
// Slots of 64 bytes (hidden size 16), sequence length 5 (8 rows a gate's
// block of input projections), input size 8, time step 3, second step.
//
//===----------------------------------------------------------------------===//
#include "EmitTesting.h"
#include "LiteTestSupport.h"
#include "V2RecurrentTestSupport.h"

#include <qelv/QELVOperator.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/lite/Recurrent.h>

#include <onnc/IR/Compute/OutputOperator.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

using namespace qelv;
using namespace qelv::litetest;

namespace {

typedef std::pair<std::string, int32_t> Address;
typedef std::shared_ptr<QELVOperator> Record;

struct Row {
  const char* name;
  int32_t gate;
  bool lbr;
  int32_t stepIndex;
  int32_t seqLength;
  /// The emitter's writes before the rebinding.
  std::function<void(QELVRegisterTask&)> before;
  std::vector<Field> fields;
  std::vector<std::pair<uint16_t, Address>> addresses;
  const char* taskName; ///< the task's name after it ("" to skip)
};

struct LiteRecurrentSteps : public ::testing::Test {
  std::unique_ptr<QELVTargetContext> ctx = qelv::testing::contextOf("CORVU Lite");
  qelv::testing::Graph g;
  onnc::Tensor* x = g.input("X", onnc::Value::kFloat16, {5, 1, 8});
  onnc::Tensor* w = g.weight("W", onnc::Value::kFloat16, {1, 48, 8});
  onnc::Tensor* r = g.weight("R", onnc::Value::kFloat16, {1, 48, 16});
  onnc::Tensor* b = g.weight("B", onnc::Value::kFloat, {1, 96});
  onnc::Tensor* lens = g.weight("lens", onnc::Value::kInt32, {1});
  onnc::Tensor* h0 = g.weight("h0", onnc::Value::kFloat16, {1, 1, 16});
  onnc::Tensor* zone = g.weight("zone", onnc::Value::kFloat16, {1, 1, 66, 16});
  onnc::Tensor* y = g.tensor("Y", onnc::Value::kFloat16, {5, 1, 1, 16});
  onnc::Tensor* yh = g.tensor("Y_h", onnc::Value::kFloat16, {1, 1, 16});
  onnc::GRU* gru = g.op<onnc::GRU>({x, w, r, b, lens, h0, zone}, {y, yh});
  // Proxies: a projection over views of X, W and B into a view of the
  // zone; a sum, a product and a table over zone views.
  onnc::Tensor* pin = g.tensor("px", onnc::Value::kFloat16, {1, 8, 5, 1});
  onnc::Tensor* pw = g.tensor("pw", onnc::Value::kFloat16, {16, 8, 1, 1});
  onnc::Tensor* pb = g.tensor("pb", onnc::Value::kFloat, {16});
  onnc::Tensor* pout = g.tensor("pz", onnc::Value::kFloat16, {1, 16, 5, 1});
  onnc::Conv* conv = g.op<onnc::Conv>({pin, pw, pb}, {pout});
  onnc::Tensor* za = g.tensor("za", onnc::Value::kFloat16, {1, 16, 1, 1});
  onnc::Tensor* zb = g.tensor("zb", onnc::Value::kFloat16, {1, 16, 1, 1});
  onnc::Tensor* zs = g.tensor("zs", onnc::Value::kFloat16, {1, 16, 1, 1});
  onnc::Add* add = g.op<onnc::Add>({za, zb}, {zs});
  onnc::Tensor* zm = g.tensor("zm", onnc::Value::kFloat16, {1, 16, 1, 1});
  onnc::Mul* mul = g.op<onnc::Mul>({za, zb}, {zm});
  onnc::Tensor* zt = g.tensor("zt", onnc::Value::kFloat16, {1, 16, 1, 1});
  onnc::Sigmoid* table = g.op<onnc::Sigmoid>({za}, {zt});

  RNNStepRecord step(int32_t pIndex, int32_t pLength) const {
    RNNStepRecord s;
    s.timeIndex = 3;
    s.weightOffset = 1000;
    s.recurrentWeightOffset = 2000;
    s.biasOffset = 384;
    s.recurrentBiasDistance = 192;
    s.outputOffset = 96;
    s.prevHiddenOffset = 17 * 64;
    s.stepIndex = pIndex;
    s.seqLength = pLength;
    s.hiddenSize = 16;
    s.hiddenBytes = 32;
    s.zoneBytes = 64;
    s.alignedInputSize = 8;
    s.weightBytesPerGate = 256;
    s.recurrentWeightBytesPerGate = 512;
    s.directionIndex = 1;
    s.computeZoneInput = 6;
    return s;
  }

  /// Each row's task, as its emitter left it, through pRebind (one task:
  /// the rebinding returns 1), against the row's fields, addresses and name.
  /// pOutputs renames the layer's outputs in the expected addresses.
  void expectRows(const std::vector<Row>& pRows,
                  const std::function<int32_t(const Row&, const Record&, const RnnSubOpMap&)>& pRebind,
                  const std::map<std::string, std::string>& pOutputs = {}) {
    for (const Row& row : pRows) {
      const std::string what = std::string(row.name) + " gate " + std::to_string(row.gate) + " step " +
                               std::to_string(row.stepIndex);
      auto record = std::make_shared<QELVOperator>();
      record->regTasks.push_back(ctx->createRegisterTask());
      QELVRegisterTask& t = *record->regTasks.back();
      t.name = "_lut";
      row.before(t);
      const RnnSubOpMap map =
          fetchRnnMap(row.lbr ? SubGraphManager::kGruLinearBeforeReset : RNNConfig::kGruKind);
      EXPECT_EQ(1, pRebind(row, record, map)) << what;
      expectFields(t, row.fields, what);
      for (const auto& a : row.addresses) {
        Address want = a.second;
        const auto renamed = pOutputs.find(want.first);
        if (renamed != pOutputs.end())
          want.first = renamed->second;
        EXPECT_EQ(want, patch(t, a.first)) << what << ": 0x" << std::hex << a.first;
      }
      if (*row.taskName) {
        EXPECT_EQ(row.taskName, t.name) << what;
      }
    }
  }

  /// The LSTM rebinding of each row at pStep (the row's step index) on
  /// pLayer, the cell steps on the product or the sum.
  std::function<int32_t(const Row&, const Record&, const RnnSubOpMap&)> lstmRebinding(
      const onnc::ComputeOperator& pLayer, const RNNStepRecord& pStep) {
    return [this, &pLayer, pStep](const Row& row, const Record& record, const RnnSubOpMap&) {
      const onnc::ComputeOperator* proxy = proxyOf(row.name);
      if (std::string(row.name).compare(0, 5, "cell_") == 0)
        proxy = std::string(row.name) == "cell_s" ? static_cast<const onnc::ComputeOperator*>(add) : mul;
      RNNStepRecord at = pStep;
      at.stepIndex = row.stepIndex;
      return lite::rebindLstmSubTasks(*ctx, record, pLayer, proxy, at, fetchRnnMap(RNNConfig::kLstmKind), 0,
                                      row.gate, row.name);
    };
  }

  const onnc::ComputeOperator* proxyOf(const std::string& pName) const {
    if (pName.compare(0, 3, "fc_") == 0)
      return conv;
    if (pName.compare(0, 4, "add_") == 0)
      return add;
    if (pName.compare(0, 4, "lut_") == 0)
      return table;
    if (pName.compare(0, 7, "linear_") == 0)
      return mul;
    return nullptr;
  }
};

/// A task whose emitter wrote no offsets of its own.
void fresh(QELVRegisterTask&) {}
/// An element-wise task (0x400C bit 0) of the same.
void eltwise(QELVRegisterTask& t) { t.setReg400CBits0_1(1); }

/// The GRU's table; a cxGRU's steps are rebound alike.
std::vector<Row> gruRows() {
  return {
      // Input projections: float32 results at 2 x the proxy's offset, gate g's
      // block at slot 18 + 2 g T; the input column scaled by the aligned input.
      {"fc_iz", 0, false, 1, 5,
       [](QELVRegisterTask& t) {
         t.setReg4020TensorAddress("pz", 32, 0, 0, 0);
         t.setReg1070TensorAddress("px", 3, 0, 0, 0);
         t.setReg5020TensorAddress("pb", 8, 0, 0, 0);
       },
       {{0x1080, 0, 28, 1}, {0x107C, 0, 28, 2}, {0x4010, 29, 3, 5}},
       {{0x4020, {"pz", 2 * 32 + 64 * 18}}, {0x1070, {"px", 6}}, {0x1110, {"pw", 1000}}, {0x5020, {"pb", 392}}},
       ""},
      {"fc_ih", 2, false, 1, 5, fresh, {},
       {{0x4020, {"pz", 64 * (8 * 4 + 18)}}, {0x1110, {"pw", 2 * 256 + 1000}}, {0x5020, {"pb", 2 * 16 * 4 + 384}}},
       ""},
      // A sequence of one step is not rounded up: the r block starts at slot 20.
      {"fc_ir", 1, false, 1, 1, fresh, {}, {{0x4020, {"pz", 64 * (2 + 18)}}}, ""},
      // Recurrent projections: three gates' weights (one bank each) fit the
      // seven weight banks, so gate g's take the banks behind gate g-1's.
      {"fc_rr", 1, false, 1, 5,
       [](QELVRegisterTask& t) {
         t.setReg1040Bits4_3(7);
         t.setReg1040Bits0_3(0);
         t.setReg1030Bits0_32(1000);
       },
       {{0x1040, 0, 3, 1}, {0x1040, 4, 3, 6}, {0x1040, 13, 1, 1}, {0x1040, 12, 1, 0}, {0x4010, 29, 3, 5}},
       {{0x1070, {"px", 17 * 64}}, {0x1110, {"pw", 512 + 2000}}, {0x5020, {"pb", 64 + 384 + 192}},
        {0x4020, {"pz", 8 * 64}}},
       ""},
      {"fc_rr", 1, false, 0, 5,
       [](QELVRegisterTask& t) {
         t.setReg1040Bits4_3(7);
         t.setReg1030Bits0_32(1000);
       },
       {{0x1040, 13, 1, 0}, {0x1040, 12, 1, 1}}, {}, ""},
      // fc_rh reads r (.) h(t-1) from slot 15; two banks a gate.
      {"fc_rh", 2, false, 1, 5,
       [](QELVRegisterTask& t) {
         t.setReg1040Bits4_3(7);
         t.setReg1030Bits0_32(40000);
       },
       {{0x1040, 0, 3, 4}, {0x1040, 4, 3, 3}}, {{0x1070, {"px", 15 * 64}}, {0x4020, {"pz", 10 * 64}}}, ""},
      // Weights of three gates that do not fit leave the banks alone.
      {"fc_rz", 0, false, 1, 5,
       [](QELVRegisterTask& t) {
         t.setReg1040Bits4_3(5);
         t.setReg1040Bits0_3(2);
         t.setReg1030Bits0_32(65536);
       },
       {{0x1040, 0, 3, 2}, {0x1040, 4, 3, 5}, {0x1040, 13, 1, 0}}, {}, ""},
      // linear_before_reset: the combined product reuses its banks when they hold it.
      {"fc_rz", 0, true, 1, 5,
       [](QELVRegisterTask& t) {
         t.setReg1040Bits4_3(7);
         t.setReg1030Bits0_32(7 * 32768);
       },
       {{0x1040, 13, 1, 1}, {0x1040, 4, 3, 7}}, {}, ""},
      // Gate sums: float32 in, float16 out; the step's column of the input
      // projections (16 bytes a time step), the recurrent part twice.
      {"add_ir", 1, false, 1, 5,
       [](QELVRegisterTask& t) {
         eltwise(t);
         t.setReg5038TensorAddress("zb", 8, 0, 0, 0);
         t.setReg403CBits0_13(3);
       },
       {{0x5048, 19, 13, 7}, {0x504C, 3, 29, 7}, {0x5044, 15, 3, 5}, {0x5044, 5, 2, 2}, {0x4010, 26, 3, 5},
        {0x4010, 0, 2, 2}, {0x4010, 29, 3, 2}, {0x4070, 0, 1, 1}, {0x5034, 0, 1, 1}, {0x4040, 2, 2, 2},
        {0x4040, 8, 1, 1}, {0x501C, 1, 3, 1}, {0x5024, 0, 32, 4 * 32 / 64 - 1}},
       {{0x5018, {"za", 4 * 4 * 3 + 64 * (8 * 2 + 18)}}, {0x5038, {"zb", 8 + 8 * 64}}, {0x5020, {"zb", 8 + 8 * 64}},
        {0x4020, {"zs", 2 * 64}}},
       ""},
      // Tables: read the gate's sum, write its activated slot.
      {"lut_iz", 0, false, 1, 5, fresh, {}, {{0x5018, {"za", 0}}, {0x4020, {"zt", 12 * 64}}}, "sigmoid"},
      {"lut_ir", 1, false, 1, 5, fresh, {}, {{0x5018, {"za", 2 * 64}}, {0x4020, {"zt", 13 * 64}}}, "_lut"},
      {"lut_ih", 2, false, 1, 5, fresh, {}, {{0x5018, {"za", 4 * 64}}, {0x4020, {"zt", 14 * 64}}}, "tanh"},
      // r (.) h(t-1) into slot 15; with linear_before_reset r scales slot 10 in place.
      {"linear_r", 1, false, 1, 5, fresh, {},
       {{0x5018, {"zb", 17 * 64}}, {0x5038, {"za", 13 * 64}}, {0x4020, {"zm", 15 * 64}}}, ""},
      {"linear_br", 1, true, 1, 5, eltwise, {{0x4010, 26, 3, 5}, {0x4010, 29, 3, 5}},
       {{0x5018, {"za", 10 * 64}}, {0x5038, {"zb", 13 * 64}}, {0x4020, {"zm", 10 * 64}}}, ""},
      // Copies of h(t) (slot 17) into Y at the step's offset and into Y_h at
      // the direction's hidden vector.
      {"copy_o", 2, false, 1, 5, fresh, {{0x400C, 25, 1, 1}, {0x400C, 9, 16, 4}},
       {{0x5018, {"zone", 17 * 64}}, {0x4020, {"Y", 96}}}, ""},
      {"copy_h", 2, false, 4, 5, fresh, {{0x400C, 25, 1, 1}},
       {{0x5018, {"zone", 17 * 64}}, {0x4020, {"Y_h", 32}}}, ""},
  };
}

TEST_F(LiteRecurrentSteps, WorkedValues) {
  expectRows(gruRows(), [&](const Row& row, const Record& record, const RnnSubOpMap& map) {
    return lite::rebindGruSubTasks(*ctx, record, *gru, row.lbr, proxyOf(row.name),
                                   step(row.stepIndex, row.seqLength), map, 0, row.gate, row.name);
  });
}

// The cxGRU entry takes linear_before_reset from its own layer: the same
// rows, the layer's attribute set as each row has it.
TEST_F(LiteRecurrentSteps, CxGruWorkedValues) {
  onnc::Tensor* cy = g.tensor("cY", onnc::Value::kFloat16, {5, 1, 16});
  onnc::Tensor* cyh = g.tensor("cY_h", onnc::Value::kFloat16, {1, 1, 16});
  onnc::cxGRU* cx = g.op<onnc::cxGRU>({x, w, r, b, lens, h0, zone}, {cy, cyh});
  expectRows(
      gruRows(),
      [&](const Row& row, const Record& record, const RnnSubOpMap& map) {
        cx->linear_before_reset.value() = row.lbr ? 1 : 0;
        return lite::emitCxGruGates(*ctx, record, *cx, proxyOf(row.name), step(row.stepIndex, row.seqLength),
                                    map, 0, row.gate, row.name);
      },
      {{"Y", "cY"}, {"Y_h", "cY_h"}});
}

TEST_F(LiteRecurrentSteps, OnlyTheTasksFromTheFirstAreRebound) {
  auto record = std::make_shared<QELVOperator>();
  for (int i = 0; i < 3; ++i) {
    record->regTasks.push_back(ctx->createRegisterTask());
    record->regTasks.back()->setReg4020TensorAddress("zt", 0, 0, 0, 0);
  }
  const RnnSubOpMap map = fetchRnnMap(RNNConfig::kGruKind);
  EXPECT_EQ(3, lite::rebindGruSubTasks(*ctx, record, *gru, false, table, step(1, 5), map, 1, 0, "lut_iz"));
  EXPECT_EQ(Address("zt", 0), patch(*record->regTasks[0], 0x4020));
  EXPECT_EQ(Address("zt", 12 * 64), patch(*record->regTasks[2], 0x4020));
  // A first task at the end rebinds nothing.
  EXPECT_EQ(3, lite::rebindGruSubTasks(*ctx, record, *gru, false, table, step(1, 5), map, 3, 0, "lut_iz"));
  EXPECT_EQ(Address("zt", 12 * 64), patch(*record->regTasks[2], 0x4020));
}

TEST_F(LiteRecurrentSteps, UpdateTasksBlendTheGatesInTheZone) {
  auto record = std::make_shared<QELVOperator>();
  onnc::Tensor zone16(onnc::Value::kFloat16);
  recurrent::makeView(zone16, *zone, onnc::Value::kFloat16, {1, 16, 1, 1});
  onnc::Tensor initial(onnc::Value::kFloat16);
  recurrent::makeView(initial, *h0, onnc::Value::kFloat16, {1, 16, 1, 1});
  RNNStepRecord first = step(0, 5);
  first.prevHiddenOffset = 32;
  lite::emitGruScaleTask(*ctx, record, zone16, first);
  lite::emitGruEwTask(*ctx, record, zone16, initial, first);
  ASSERT_EQ(2u, record->regTasks.size());
  const QELVRegisterTask& scale = *record->regTasks[0];
  // (1 - z) x h~: -1.0 added and multiplied in unit 1, slot 14 in unit 2.
  expectFields(scale, {{0x4044, 0, 32, 0xBF800000u}, {0x4048, 16, 16, 0xBC00}, {0x4068, 0, 1, 1},
                       {0x5028, 1, 3, 4}, {0x5030, 0, 32, 16 / 4 - 1}},
               "scale");
  EXPECT_EQ(Address("zone", 12 * 64), patch(scale, 0x5018));
  EXPECT_EQ(Address("zone", 14 * 64), patch(scale, 0x502C));
  EXPECT_EQ(Address("zone", 16 * 64), patch(scale, 0x4020));
  const QELVRegisterTask& blend = *record->regTasks[1];
  expectFields(blend, {{0x4048, 0, 1, 1}, {0x4070, 3, 2, 2}, {0x4070, 6, 1, 1}, {0x4070, 28, 2, 1},
                       {0x501C, 1, 3, 4}, {0x5024, 0, 32, 3}, {0x5034, 2, 1, 1}, {0x5034, 30, 2, 1}},
               "update");
  EXPECT_EQ(field(blend, 0x4024, 3, 29), field(blend, 0x5040, 3, 29));
  EXPECT_EQ(field(blend, 0x4024, 3, 29) - 1, field(blend, 0x503C, 3, 29));
  EXPECT_EQ(Address("h0", 32), patch(blend, 0x5020));
  EXPECT_EQ(Address("zone", 17 * 64), patch(blend, 0x4020));
}

} // namespace

// The LSTM rebinding on the same slots: rows of 64 bytes (one batch item),
// gate g's sum at row 2 g, its float32 product at 8 + 2 g, its table at
// 16 + g, the input projections from row 24 (8 rows a gate).
TEST_F(LiteRecurrentSteps, LstmWorkedValues) {
  onnc::Tensor* c0 = g.weight("c0", onnc::Value::kFloat16, {1, 1, 16});
  onnc::Tensor* lzone = g.weight("lzone", onnc::Value::kFloat16, {1, 1, 56, 16});
  onnc::Tensor* yc = g.tensor("Y_c", onnc::Value::kFloat16, {1, 1, 16});
  onnc::Tensor* ly = g.tensor("LY", onnc::Value::kFloat16, {5, 1, 1, 16});
  onnc::Tensor* lyh = g.tensor("LY_h", onnc::Value::kFloat16, {1, 1, 16});
  onnc::Tensor* none = g.weight("", onnc::Value::kFloat, {0});
  onnc::LSTM* lstm = g.op<onnc::LSTM>({x, w, r, b, lens, h0, c0, none, lzone}, {ly, lyh, yc});
  RNNStepRecord s = step(1, 5);
  s.computeZoneInput = 8;
  s.prevCellOffset = 21 * 64;
  s.prevHiddenOffset = 22 * 64;
  s.precision = ctx->getPrecisionInfo(onnc::Value::kFloat16);
  const std::vector<Row> rows = {
      {"fc_io", 1, false, 1, 5, fresh, {{0x1080, 0, 28, 1}, {0x107C, 0, 28, 2}},
       {{0x4020, {"pz", (8 * 2 + 24) * 64}}, {0x1110, {"pw", 256 + 1000}}, {0x5020, {"pb", 4 * 16 + 384}}}, ""},
      // Four gates' weights of one bank each fit seven banks: gate 1 takes
      // the second; both reuse flags from the second step on.
      {"fc_ro", 1, false, 1, 5,
       [](QELVRegisterTask& t) {
         t.setReg1040Bits4_3(7);
         t.setReg1030Bits0_32(1000);
         t.setReg1070TensorAddress("px", 4, 0, 0, 0);
       },
       {{0x1040, 0, 3, 1}, {0x1040, 4, 3, 6}, {0x1040, 12, 1, 1}, {0x1040, 13, 1, 1}, {0x107C, 0, 28, 4},
        {0x4038, 0, 13, 2 * 16 / 4 - 2}, {0x4024, 3, 29, 2}},
       {{0x1070, {"px", 22 * 64 + 16 * 4 / 4}}, {0x1110, {"pw", 512 + 2000}}, {0x4020, {"pz", 10 * 64}}}, ""},
      {"add_io", 1, false, 1, 5, eltwise,
       {{0x5048, 19, 13, 7}, {0x4060, 0, 1, 1}, {0x5028, 0, 1, 1}, {0x4010, 29, 3, 2}},
       {{0x5018, {"za", (8 * 2 + 24) * 64 + 4 * 4 * 3}}, {0x5038, {"zb", 10 * 64}}, {0x5020, {"zb", 10 * 64}},
        {0x4020, {"zs", 2 * 64}}},
       ""},
      {"lut_ii", 0, false, 1, 5, fresh, {}, {{0x5018, {"za", 0}}, {0x4020, {"zt", 16 * 64}}}, "_sigmoid"},
      {"lut_h", 3, false, 1, 5, fresh, {}, {{0x5018, {"za", 21 * 64}}, {0x4020, {"zt", 22 * 64}}}, ""},
      // c = f (.) c_prev + i (.) c~, h = o (.) tanh(c).
      {"cell_f", 2, false, 1, 5, fresh, {{0x4070, 0, 1, 1}, {0x501C, 1, 3, 4}, {0x5024, 0, 32, 16 * 16 / 64 - 1}},
       {{0x5018, {"za", 21 * 64}}, {0x5038, {"zb", 18 * 64}}, {0x4020, {"zm", 4 * 64}}}, ""},
      {"cell_s", 3, false, 1, 5, fresh, {},
       {{0x5018, {"za", 6 * 64}}, {0x5038, {"zb", 4 * 64}}, {0x4020, {"zs", 21 * 64}}}, ""},
      {"cell_h", 1, false, 1, 5, fresh, {},
       {{0x5018, {"za", 17 * 64}}, {0x5038, {"zb", 22 * 64}}, {0x4020, {"zm", 22 * 64}}}, ""},
      {"copy_c", 1, false, 4, 5, [](QELVRegisterTask& t) { t.setReg403CBits0_13(15); }, {{0x403C, 16, 13, 15}},
       {{0x5018, {"lzone", 21 * 64}}, {0x4020, {"Y_c", 16 * 2}}}, ""},
  };
  expectRows(rows, lstmRebinding(*lstm, s));
}

// An int8 cxLSTM of two batch items that projects h (8 values) and reads a
// per-time-step operand: rows of 2 x 64 bytes, the integer biases in
// blocks of the hidden size rounded up to the kernel atom.
TEST_F(LiteRecurrentSteps, IntegerProjectingLstmWorkedValues) {
  onnc::Tensor* c0 = g.weight("c0", onnc::Value::kInt8, {1, 2, 16});
  onnc::Tensor* none = g.weight("", onnc::Value::kFloat, {0});
  onnc::Tensor* drop = g.weight("drop", onnc::Value::kInt8, {5, 2, 16});
  onnc::Tensor* wp = g.weight("Wp", onnc::Value::kInt8, {1, 8, 16});
  onnc::Tensor* bp = g.weight("Bp", onnc::Value::kInt32, {1, 8});
  onnc::Tensor* czone = g.weight("czone", onnc::Value::kInt16, {1, 1, 112, 16});
  onnc::Tensor* cy = g.tensor("cY", onnc::Value::kInt8, {5, 2, 8});
  onnc::Tensor* cyh = g.tensor("cY_h", onnc::Value::kInt8, {1, 2, 8});
  onnc::Tensor* cyc = g.tensor("cY_c", onnc::Value::kInt8, {1, 2, 16});
  onnc::cxLSTM* lstm =
      g.op<onnc::cxLSTM>({x, w, r, b, lens, h0, c0, none, drop, wp, bp, czone}, {cy, cyh, cyc});
  RNNStepRecord s = step(1, 5);
  s.computeZoneInput = 11;
  s.precision = ctx->getPrecisionInfo(onnc::Value::kInt8);
  s.quantized = true;
  s.batch = s.batchCount = 2;
  s.hasProjection = true;
  s.projectionSize = 8;
  s.projectionWeightOffset = 3000;
  s.projectionBiasOffset = 640;
  s.hasDropout = true;
  s.dropoutOffset = 48;
  s.requantScales[0] = 1.0f / 32768; // the gate sums' 2^-15 over 2^-12
  s.requantScales[1] = 1.0f / 4096;
  const uint32_t hK = (16 + ctx->getAtomicK(8) - 1) / ctx->getAtomicK(8) * ctx->getAtomicK(8);
  const uint32_t int16 = static_cast<uint32_t>(ctx->getPrecisionInfo(onnc::Value::kInt16).prec_code);
  const int32_t bs = 2 * 64;
  auto banks = [](QELVRegisterTask& t) {
    t.setReg1040Bits4_3(7);
    t.setReg1030Bits0_32(1000);
    t.setReg4034Bits0_13(4);
  };
  const std::vector<Row> rows = {
      // The input bias of gate 2 behind two blocks of hK words.
      {"fc_if", 2, false, 1, 5, [](QELVRegisterTask& t) { t.setReg5020TensorAddress("pb", 8, 0, 0, 0); }, {},
       {{0x5020, {"pb", static_cast<int32_t>(384 + 4 * hK * 2 + 8)}}}, ""},
      // Gate 1's recurrent product adds the recurrent half of the bias; the
      // projection's bank lies behind the four gates' (4 + 1 < 7 banks); the
      // step operand streams in at the step's offset.
      {"fc_ro", 1, false, 1, 5, banks,
       {{0x1040, 0, 3, 1}, {0x1040, 4, 3, 6}, {0x1040, 12, 1, 1}, {0x1040, 13, 1, 1}, {0x5008, 0, 1, 1},
        {0x5010, 0, 13, 4}, {0x4068, 0, 1, 1}, {0x5028, 1, 3, 4}, {0x5030, 0, 32, 16 * 16 / 64 - 1}},
       {{0x5020, {"pb", static_cast<int32_t>(384 + 192 + 4 * hK)}}, {0x502C, {"drop", 48}}}, ""},
      {"fc_proj", 0, false, 1, 5,
       [&](QELVRegisterTask& t) {
         banks(t);
         t.setReg5020TensorAddress("pb", 4, 0, 0, 0);
       },
       {{0x1040, 0, 3, 4}, {0x1040, 4, 3, 3}, {0x1040, 12, 1, 0}, {0x1040, 13, 1, 1}, {0x4010, 29, 3, 0}},
       // Rows 23 and 22 of both items: where prec_yh writes h and fc_ri
       // reads h(t - 1).
       {{0x5020, {"pb", 644}}, {0x1070, {"px", 23 * bs}}, {0x1110, {"pw", 3000}}, {0x4020, {"pz", 22 * bs}}}, ""},
      // Ten time rows (2 x 5) round up to 12 (the surface alignment 4); the
      // sum leaves at 2^-15 / 2^-12
      // = 16384 / 2^17.
      {"add_io", 1, false, 1, 5, eltwise,
       {{0x5048, 19, 13, 11}, {0x4084, 0, 16, 16384}, {0x4088, 0, 12, 17}, {0x4080, 0, 32, 0}},
       {{0x5018, {"za", (12 * 2 + 24 * 2) * 64 + 4 * 4 * (3 * 2)}}, {0x4020, {"zs", 2 * bs}}}, ""},
      // int8: h = o (.) tanh(c) into row 20, requantised into row 23 (the
      // projection's input); c requantised into Y_c.
      {"cell_h", 1, false, 1, 5, fresh,
       {{0x4084, 0, 16, 16384}, {0x4088, 0, 12, 14}, {0x4040, 2, 2, 2}, {0x5030, 0, 32, 3}},
       {{0x5018, {"za", 17 * bs}}, {0x5038, {"zb", 22 * bs}}, {0x4020, {"zm", 20 * bs}}, {0x502C, {"drop", 48}}},
       ""},
      {"prec_yh", 0, false, 1, 5, fresh, {},
       {{0x4020, {"czone", 23 * bs}}, {0x5018, {"czone", 20 * bs}}, {0x5038, {"czone", 20 * bs}}}, ""},
      {"prec_yc", 0, false, 4, 5, fresh, {},
       {{0x4020, {"cY_c", 2 * 16}}, {0x5018, {"czone", 21 * bs}}, {0x5038, {"czone", 21 * bs}}}, ""},
      // The first step reads the int8 initial cell state as int16.
      {"cell_f", 2, false, 0, 5, fresh, {{0x4010, 29, 3, int16}}, {{0x4020, {"zm", 4 * bs}}}, ""},
  };
  expectRows(rows, lstmRebinding(*lstm, s));
  // The LSTM instance never streams a step operand.
  onnc::Tensor* lzone = g.weight("lzone", onnc::Value::kInt16, {1, 1, 112, 16});
  onnc::Tensor* ly = g.tensor("LY", onnc::Value::kInt8, {5, 1, 2, 16});
  onnc::LSTM* plain = g.op<onnc::LSTM>({x, w, r, b, lens, h0, c0, none, lzone}, {ly});
  s.computeZoneInput = 8;
  expectRows({{"fc_ro", 1, false, 1, 5, banks, {{0x5028, 1, 3, 0}, {0x4068, 0, 1, 0}}, {}, ""}},
             lstmRebinding(*plain, s));
}

// A batch of two: the gate sum arrives as one task a batch item; the
// second reads its input projection 4 x (A / 16) bytes on, its recurrent
// product 4 x hK bytes on and writes 2 x h16 bytes on.
TEST_F(LiteRecurrentSteps, LstmGateSumsOfASecondBatchItemMoveOn) {
  onnc::Tensor* c0 = g.weight("c0", onnc::Value::kFloat16, {1, 2, 16});
  onnc::Tensor* none = g.weight("", onnc::Value::kFloat, {0});
  onnc::Tensor* lzone = g.weight("lzone", onnc::Value::kFloat16, {1, 1, 112, 16});
  onnc::Tensor* ly = g.tensor("LY", onnc::Value::kFloat16, {5, 1, 2, 16});
  onnc::LSTM* lstm = g.op<onnc::LSTM>({x, w, r, b, lens, h0, c0, none, lzone}, {ly});
  RNNStepRecord s = step(1, 5);
  s.computeZoneInput = 8;
  s.precision = ctx->getPrecisionInfo(onnc::Value::kFloat16);
  s.batch = s.batchCount = 2;
  auto record = std::make_shared<QELVOperator>();
  for (int i = 0; i < 2; ++i) {
    record->regTasks.push_back(ctx->createRegisterTask());
    eltwise(*record->regTasks.back());
  }
  EXPECT_EQ(2, lite::rebindLstmSubTasks(*ctx, record, *lstm, add, s, fetchRnnMap(RNNConfig::kLstmKind), 0, 1,
                                        "add_io"));
  const uint32_t hK = (16 + ctx->getAtomicK(16) - 1) / ctx->getAtomicK(16) * ctx->getAtomicK(16);
  const QELVRegisterTask& first = *record->regTasks[0];
  const QELVRegisterTask& second = *record->regTasks[1];
  EXPECT_EQ(patch(first, 0x5018).second + 16, patch(second, 0x5018).second);
  EXPECT_EQ(patch(first, 0x5038).second + static_cast<int32_t>(4 * hK), patch(second, 0x5038).second);
  EXPECT_EQ(patch(first, 0x4020).second + 2 * 16, patch(second, 0x4020).second);
  // Both read row 10 of two 64-byte items for gate 1's recurrent product.
  EXPECT_EQ(Address("zb", 10 * 128), patch(first, 0x5038));
}

namespace {

// The scales and chunks of an integer layer's steps.
TEST(LiteIntegerLstmSteps, ScalesAndChunks) {
  EXPECT_EQ(1.0f / 4096, recurrent::lstmGateScale());
  onnc::Tensor yc("Y_c", onnc::Value::kInt8);
  yc.scale = {0.05f};
  yc.zeroPoint = {0};
  struct Case {
    const onnc::Tensor* cell;
    int32_t bits, steps;
    float scale;
  };
  for (const Case& c : {Case{&yc, 8, 10, 6.4f / 32768}, Case{nullptr, 8, 10, 10.0f / 32768},
                        Case{nullptr, 16, 3, 3.0f / 32768}})
    EXPECT_FLOAT_EQ(c.scale, recurrent::lstmCellScale(c.cell, c.bits, c.steps)) << c.steps;
  auto ctx = qelv::testing::contextOf("CORVU Lite");
  for (const auto& c : std::vector<std::pair<int32_t, int32_t>>{{1, 8192}, {2, 8192}, {3, 8184}})
    EXPECT_EQ(c.second, recurrent::lstmRequantChunk(*ctx, c.first)) << "batch " << c.first;
}

/// An int8 (or int16) cxLSTM of hidden size 16 over 8 inputs with its
/// initial states, Y (in "snc" rows), Y_h and Y_c, per-layer scales: X 2^-4, W 2^-6, R 2^-5, the
/// bias's input half at twice the product of X's and W's scales and its
/// recurrent half at the hidden grid's product with R's.
struct LiteIntegerLstmLayer {
  std::unique_ptr<QELVTargetContext> ctx = qelv::testing::contextOf("CORVU Lite");
  std::shared_ptr<QELVOperator> record = std::make_shared<QELVOperator>();
  /// An omitted output (no name, outside the graph's values, which hold one
  /// tensor a name); it outlives the graph.
  std::unique_ptr<onnc::Tensor> omitted;
  qelv::testing::Graph g;
  onnc::cxLSTM* lstm = nullptr;
  onnc::Tensor* b = nullptr;

  /// pReadStates: Y and Y_h feed outputs too; pHiddenOutput: the layer
  /// gives Y_h (else its output is omitted).
  void build(onnc::Value::Type pKind, int64_t pSteps, bool pCellOutput = true, int64_t pBatch = 1,
             bool pReadStates = true, bool pHiddenOutput = true) {
    using v2test::zeroed;
    const float grid = pKind == onnc::Value::kInt8 ? 1.0f / 128 : 1.0f / 32768;
    auto quantised = [](onnc::Tensor* pT, float pScale) {
      pT->quantized = true;
      pT->scale = {pScale};
      pT->zeroPoint = {0};
      return pT;
    };
    onnc::Tensor* x = quantised(g.input("X", pKind, {pSteps, pBatch, 8}), 1.0f / 16);
    onnc::Tensor* w = quantised(zeroed(g.weight("W", pKind, {1, 64, 8})), 1.0f / 64);
    onnc::Tensor* r = quantised(zeroed(g.weight("R", pKind, {1, 64, 16})), 1.0f / 32);
    b = zeroed(g.weight("B", onnc::Value::kInt32, {1, 128}));
    b->quantized = true;
    b->scale = {2.0f / 16 / 64, grid / 32};
    b->zeroPoint = {0, 0};
    int32_t* v = reinterpret_cast<int32_t*>(b->data->bytes());
    for (int i = 0; i < 128; ++i)
      v[i] = i;
    onnc::Tensor* h0 = quantised(zeroed(g.weight("h0", pKind, {1, pBatch, 16})), grid);
    onnc::Tensor* c0 = quantised(zeroed(g.weight("c0", pKind, {1, pBatch, 16})), 1.0f / 64);
    onnc::Tensor* p = g.weight("P", onnc::Value::kFloat16, {0});
    onnc::Tensor* lens = g.weight("", onnc::Value::kInt32, {0});
    onnc::Tensor* zone = zeroed(g.weight("zone", onnc::Value::kInt16, {1, pBatch, 88, 64}));
    onnc::Tensor* y = quantised(g.tensor("Y", pKind, {pSteps, pBatch, 16}), grid);
    onnc::Tensor* yh = nullptr;
    if (pHiddenOutput) {
      yh = quantised(g.tensor("Y_h", pKind, {1, pBatch, 16}), grid);
    } else {
      omitted.reset(new onnc::Tensor("", pKind));
      yh = omitted.get();
    }
    std::vector<onnc::Tensor*> outs = {y, yh};
    if (pCellOutput) {
      outs.push_back(quantised(g.tensor("Y_c", pKind, {1, pBatch, 16}), 0.05f));
      g.cg->addOperator<onnc::OutputOperator>()->addInput(*outs.back());
    }
    lstm = g.op<onnc::cxLSTM>({x, w, r, b, lens, h0, c0, p, lens, lens, lens, zone}, outs);
    lstm->hidden_size.value() = 16;
    lstm->output_layout.value() = "snc";
    if (!pReadStates)
      return;
    g.cg->addOperator<onnc::OutputOperator>()->addInput(*y);
    if (pHiddenOutput)
      g.cg->addOperator<onnc::OutputOperator>()->addInput(*yh);
  }

  std::vector<std::string> steps() const {
    return v2test::stepRuns(*record, {"fc_ii", "fc_io", "fc_if", "fc_ic", "fc_ri", "fc_ro", "fc_rf", "fc_rc",
                                      "add_ii", "add_io", "add_if", "add_ic", "lut_ii", "lut_io", "lut_if",
                                      "lut_ic", "lut_h", "cell_f", "cell_c", "cell_s", "cell_h", "prec_yh",
                                      "prec_yc", "copy_o", "copy_h", "copy_c"});
  }
  std::vector<std::shared_ptr<QELVRegisterTask>> tasksOf(const std::string& pPrefix) const {
    return v2test::tasksNamed(*record, pPrefix);
  }
};

struct LiteIntegerLstm : public ::testing::Test, public LiteIntegerLstmLayer {};

// A plain LSTM's Y [S, D, N, H] is four-dimensional. The chain writes a Y
// of one item as rows of H, which the output conversion reads: a layer whose
// Y the outputs alone read keeps the chain, each step's copy at its row. One
// whose Y also feeds another operator, or whose steps hold several items,
// stays on the CPU with none of its tasks; one whose Y_h alone is read keeps
// the chain.
TEST_F(LiteIntegerLstm, APlainLayerWhoseYIsReadKeepsTheChainWhereTheOutputsAloneReadItsRows) {
  build(onnc::Value::kInt8, 2);
  std::vector<onnc::Tensor*> in;
  for (unsigned i : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 11u})
    in.push_back(static_cast<onnc::Tensor*>(lstm->getInput(i)));
  const struct {
    const char* tag;
    bool output, reader;
    int64_t items;
    bool emitted;
  } cases[] = {{"unread", false, false, 1, true},
               {"output", true, false, 1, true},
               {"output and reader", true, true, 1, false},
               {"output of two items", true, false, 2, false}};
  for (const auto& c : cases) {
    auto on = [](onnc::Tensor* pT) {
      pT->quantized = true;
      pT->scale = {1.0f / 128};
      pT->zeroPoint = {0};
      return pT;
    };
    const std::string tag = c.tag;
    onnc::Tensor* y = on(g.tensor("PY_" + tag, onnc::Value::kInt8, {2, 1, c.items, 16}));
    onnc::Tensor* yh = on(g.tensor("PY_h_" + tag, onnc::Value::kInt8, {1, c.items, 16}));
    onnc::LSTM* plain = g.op<onnc::LSTM>(in, {y, yh});
    plain->hidden_size.value() = 16;
    g.cg->addOperator<onnc::OutputOperator>()->addInput(*yh);
    if (c.output)
      g.cg->addOperator<onnc::OutputOperator>()->addInput(*y);
    if (c.reader)
      g.op<onnc::Relu>({y}, {on(g.tensor("PR_" + tag, onnc::Value::kInt8, {2, 1, 1, 16}))});
    auto layer = std::make_shared<QELVOperator>();
    EXPECT_EQ(c.emitted, lite::prepareLstm(*ctx, layer, *plain)) << tag;
    EXPECT_EQ(c.emitted, !layer->regTasks.empty()) << tag;
    if (c.emitted && c.output) {
      // Step t's row of 16 int8 values at 16 t.
      for (int t = 0; t < 2; ++t) {
        const auto copies = v2test::tasksNamed(*layer, "_seq" + std::to_string(t) + "_copy_o");
        ASSERT_FALSE(copies.empty()) << t;
        EXPECT_EQ(Address("PY_" + tag, 16 * t), patch(*copies.back(), 0x4020)) << t;
      }
    }
  }
}

TEST_F(LiteIntegerLstm, Int8ChainRequantisesHEveryStepAndTheLastCell) {
  build(onnc::Value::kInt8, 2);
  ASSERT_TRUE(lite::prepareCxLstm(*ctx, record, *lstm));
  std::vector<std::string> expected = {"_seq0_fc_ii", "_seq0_fc_io", "_seq0_fc_if", "_seq0_fc_ic"};
  for (const char* s : {"_seq0_", "_seq1_"}) {
    for (const char* gate : {"i", "o", "f", "c"})
      for (const char* step : {"fc_r", "add_i", "lut_i"})
        expected.push_back(std::string(s) + step + gate);
    for (const char* step : {"cell_f", "cell_c", "cell_s", "lut_h", "cell_h", "prec_yh", "copy_o"})
      expected.push_back(std::string(s) + step);
  }
  // Y_c: the requantised cell in place of its copy.
  expected.push_back("_seq1_copy_h");
  expected.push_back("_seq1_prec_yc");
  EXPECT_EQ(expected, steps());
  // The gate sums narrow 2^-15 onto 2^-12: 16384 / 2^17.
  const auto sum = tasksOf("_seq1_add_io");
  ASSERT_FALSE(sum.empty());
  EXPECT_EQ(16384u, qelv::testing::fieldOf(sum[0], 0x4084, 0, 16));
  EXPECT_EQ(17u, qelv::testing::fieldOf(sum[0], 0x4088, 0, 12));
  // h of row 20 into row 22 (int8), every step.
  const auto yh = tasksOf("_seq0_prec_yh");
  ASSERT_FALSE(yh.empty());
  EXPECT_EQ(Address("zone", 22 * 64), patch(*yh[0], 0x4020));
  EXPECT_EQ(Address("zone", 20 * 64), patch(*yh[0], 0x5018));
  EXPECT_EQ(Address("Y_c", 0), patch(*tasksOf("_seq1_prec_yc")[0], 0x4020));
  // The recurrent products add the bias's recurrent half, 8 blocks of hK
  // words behind the input half (hK: 16 rounded up to the kernel atom).
  const int32_t hK = (16 + ctx->getAtomicK(8) - 1) / ctx->getAtomicK(8) * ctx->getAtomicK(8);
  EXPECT_EQ(Address("B", 4 * hK * 4 + 4 * hK * 1), patch(*tasksOf("_seq1_fc_ro")[0], 0x5020));
  EXPECT_EQ(Address("h0", 0), patch(*tasksOf("_seq0_fc_ri")[0], 0x1070));
}

// The cell of an int8 layer with Y_c (int8 at 0.05) is on the cell scale
// its range gives, 6.4 x 2^-15, whether or not the layer gives Y_h, as the
// compiled run's integer LSTM takes it: the last step requantises it into
// Y_c by 6.4 x 2^-15 / 0.05 = 2^-8. A layer without Y_h was on 2 x 2^-15,
// the scale of a layer without Y_c.
TEST_F(LiteIntegerLstm, TheCellIsOnTheScaleOfYcWithOrWithoutYh) {
  const std::pair<int16_t, int32_t> want = floatToFixed16(std::ldexp(1.0f, -8));
  for (bool hidden : {true, false}) {
    LiteIntegerLstmLayer layer;
    layer.build(onnc::Value::kInt8, 2, true, 1, true, hidden);
    ASSERT_TRUE(lite::prepareCxLstm(*layer.ctx, layer.record, *layer.lstm)) << hidden;
    const auto yc = layer.tasksOf("_seq1_prec_yc");
    ASSERT_EQ(1u, yc.size()) << hidden;
    EXPECT_EQ(static_cast<uint16_t>(want.first), qelv::testing::fieldOf(yc[0], 0x4084, 0, 16)) << hidden;
    EXPECT_EQ(static_cast<uint32_t>(want.second), qelv::testing::fieldOf(yc[0], 0x4088, 0, 12)) << hidden;
  }
}

// Two batch items: the steps of one item, each task over both items' rows
// of 2 x 64 bytes, one gate sum task an item. The items' cells of 16 values
// (four 16-bit atoms) are held in columns by the sums and tables and in one
// line by the products and requantisations, which disagree: with Y, Y_h or
// Y_c read the layer is left to the CPU; read by nothing, it runs.
TEST_F(LiteIntegerLstm, ABatchOfTwoRunsOneChainOverBothItems) {
  for (bool states : {true, false}) {
    LiteIntegerLstmLayer read;
    read.build(onnc::Value::kInt8, 2, true, 2, states);
    EXPECT_FALSE(lite::prepareCxLstm(*read.ctx, read.record, *read.lstm)) << states;
    EXPECT_TRUE(read.record->regTasks.empty()) << states;
  }
  LiteIntegerLstmLayer one;
  one.build(onnc::Value::kInt8, 2, false, 1, false);
  ASSERT_TRUE(lite::prepareCxLstm(*one.ctx, one.record, *one.lstm));
  build(onnc::Value::kInt8, 2, false, 2, false);
  ASSERT_TRUE(lite::prepareCxLstm(*ctx, record, *lstm));
  EXPECT_EQ(one.steps(), steps());
  using qelv::testing::fieldOf;
  for (const char* name : {"_seq1_fc_ro", "_seq1_lut_io", "_seq1_cell_f", "_seq1_cell_s", "_seq1_lut_h",
                           "_seq1_cell_h", "_seq1_prec_yh"}) {
    const auto tasks = tasksOf(name);
    ASSERT_EQ(1u, tasks.size()) << name;
    // Lines x channels of the task: both items' 16 values.
    EXPECT_EQ(2u * 16, (fieldOf(tasks[0], 0x4030, 0, 13) + 1) * (fieldOf(tasks[0], 0x4034, 0, 13) + 1) *
                           (fieldOf(tasks[0], 0x403C, 0, 13) + 1))
        << name;
  }
  const int32_t bs = 2 * 64;
  const int32_t hK = (16 + ctx->getAtomicK(8) - 1) / ctx->getAtomicK(8) * ctx->getAtomicK(8);
  const auto sums = tasksOf("_seq1_add_io");
  ASSERT_EQ(2u, sums.size());
  EXPECT_EQ(patch(*sums[0], 0x5018).second + 4 * 4, patch(*sums[1], 0x5018).second);
  EXPECT_EQ(patch(*sums[0], 0x5038).second + 4 * hK, patch(*sums[1], 0x5038).second);
  EXPECT_EQ(patch(*sums[0], 0x4020).second + 2 * 16, patch(*sums[1], 0x4020).second);
  EXPECT_EQ(Address("zone", 2 * bs), patch(*sums[0], 0x4020));
  const auto yh = tasksOf("_seq1_prec_yh");
  EXPECT_EQ(Address("zone", 22 * bs), patch(*yh[0], 0x4020));
  EXPECT_EQ(Address("zone", 20 * bs), patch(*yh[0], 0x5018));
  EXPECT_TRUE(tasksOf("_seq1_copy_o").empty());
  EXPECT_TRUE(tasksOf("_seq1_prec_yc").empty());
  // The second step reads h of row 22 of both items.
  EXPECT_EQ(Address("zone", 22 * bs), patch(*tasksOf("_seq1_fc_ri")[0], 0x1070));
}

TEST_F(LiteIntegerLstm, MergedBiasIsRequantisedOntoItsProducts) {
  build(onnc::Value::kInt8, 1);
  ASSERT_TRUE(lite::prepareCxLstm(*ctx, record, *lstm));
  const int32_t hK = (16 + ctx->getAtomicK(8) - 1) / ctx->getAtomicK(8) * ctx->getAtomicK(8);
  const std::shared_ptr<QELVTensor> merged = ctx->findTensor("B");
  ASSERT_TRUE(merged);
  ASSERT_EQ(static_cast<uint64_t>(8 * hK * 4), merged->size);
  const int32_t* v = reinterpret_cast<const int32_t*>(merged->bytes());
  // Input half at twice its product's scale: doubled; recurrent half on its
  // product's: kept; each gate's block padded with zeros to hK words.
  for (int g = 0; g < 8; ++g)
    for (int h = 0; h < hK; ++h)
      EXPECT_EQ(h < 16 ? (g < 4 ? 2 : 1) * (16 * g + h) : 0, v[g * hK + h]) << g << " " << h;
  // The layer's own bias is unchanged (the CPU reads it).
  EXPECT_EQ(127, reinterpret_cast<const int32_t*>(b->data->bytes())[127]);
}

TEST_F(LiteIntegerLstm, Int16ChainCopiesItsStates) {
  build(onnc::Value::kInt16, 2);
  ASSERT_TRUE(lite::prepareCxLstm(*ctx, record, *lstm));
  const std::vector<std::string> runs = steps();
  EXPECT_EQ(0, std::count(runs.begin(), runs.end(), "_seq0_prec_yh"));
  EXPECT_EQ("_seq1_copy_c", runs.back());
}

// What the integer chain does not take stays on the CPU with no task.
TEST_F(LiteIntegerLstm, UnsupportedIntegerLayersStayOnTheCpu) {
  const std::vector<std::function<void(LiteIntegerLstmLayer&)>> changes = {
      [](LiteIntegerLstmLayer& t) { static_cast<onnc::Tensor*>(t.lstm->getInput(1))->qmethod = "channel"; },
      [](LiteIntegerLstmLayer& t) { t.b->scale = {1.0f}; },
      [](LiteIntegerLstmLayer& t) { static_cast<onnc::Tensor*>(t.lstm->getInput(5))->scale = {0.01f}; },
      [](LiteIntegerLstmLayer& t) { static_cast<onnc::Tensor*>(t.lstm->getOutput(2))->scale.clear(); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    LiteIntegerLstmLayer t;
    t.build(onnc::Value::kInt8, 2);
    changes[i](t);
    EXPECT_FALSE(lite::prepareCxLstm(*t.ctx, t.record, *t.lstm)) << i;
    EXPECT_TRUE(t.record->regTasks.empty()) << i;
  }
}

} // namespace
