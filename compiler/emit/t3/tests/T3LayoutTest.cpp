//===- T3LayoutTest.cpp - Worked values of the T3 layout programmes ---------===//
//
// One table of the layout tasks' fields (the data-move defaults, the unpack
// piece, the step overrides) and the unpack's cut into pieces, plus the
// after-processing node's input count check.
//
//===----------------------------------------------------------------------===//
#include "../../tests/EmitTesting.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <functional>

using namespace qelv;
using namespace qelv::testing;

namespace {

struct Field {
  uint16_t reg;
  unsigned lsb, width;
  uint32_t value;
};

std::shared_ptr<QELVTensor> tensor(const std::string& pName, int pKind, std::vector<int32_t> pDims) {
  auto t = std::make_shared<QELVTensor>();
  t->name = pName;
  t->elemType = static_cast<uint8_t>(pKind);
  t->dims = pDims;
  t->preLayoutDims = pDims;
  return t;
}

struct Case {
  const char* name;
  std::function<void(QELVTargetContext&, const t3::Task&)> program;
  std::vector<Field> fields;
};

/// 3 int8 channels: eqC 4 words, C1 1; a surface of 12 positions.
void unpackPiece(QELVTargetContext& pContext, const t3::Task& pTask, int32_t pPositions) {
  auto x = tensor("x", onnc::Value::kInt8, {1, 3, 1, 11});
  auto y = tensor("y", onnc::Value::kInt8, {1, 3, 1, 11});
  t3::emitUnpackRegtask(pContext, pTask, *x, *y, t3::TransposeStep(), pPositions, 4, 12, 0, 0);
}

const std::vector<Case>& cases() {
  static const std::vector<Case> s_Cases = {
      // The int32 record (class 4, type 4), stage mode 2, line count 0.
      {"data-move defaults",
       [](QELVTargetContext& c, const t3::Task& t) { t3::setDataMoveDefaults(c, t); },
       {{0x400C, 1, 3, 2}, {0x400C, 7, 2, 3}, {0x5044, 15, 3, 4}, {0x5044, 5, 2, 0},
        {0x5044, 18, 3, 4}, {0x5044, 21, 3, 4}, {0x4030, 16, 16, 16}, {0x4084, 16, 1, 1}}},
      // n = 3: m 3, one line of 8.
      {"an unpack piece of 3 positions",
       [](QELVTargetContext& c, const t3::Task& t) { unpackPiece(c, t, 3); },
       {{0x500C, 0, 13, 2}, {0x5014, 0, 13, 3}, {0x405C, 16, 13, 0}, {0x5010, 0, 13, 0},
        {0x5048, 19, 13, 9}, {0x4050, 2, 3, 2}, {0x40C0, 4, 28, 3}, {0x4038, 0, 13, 2}}},
      // n = 8: m 8; n = 16: two lines of 8.
      {"an unpack piece of 8 positions",
       [](QELVTargetContext& c, const t3::Task& t) { unpackPiece(c, t, 8); },
       {{0x500C, 0, 13, 7}, {0x5014, 0, 13, 3}, {0x4050, 2, 3, 7}, {0x4050, 5, 3, 7}, {0x4050, 8, 3, 7}}},
      {"an unpack piece of 16 positions",
       [](QELVTargetContext& c, const t3::Task& t) { unpackPiece(c, t, 16); },
       {{0x500C, 0, 13, 7}, {0x5014, 0, 13, 7}, {0x405C, 16, 13, 1}, {0x4030, 0, 13, 7},
        {0x403C, 0, 13, 7}, {0x403C, 16, 13, 7}}},
      // Overrides: unset ones rewrite the field with its own value, 0 is
      // written as 0.
      {"step overrides",
       [](QELVTargetContext& c, const t3::Task& t) {
         unpackPiece(c, t, 8);
         t3::TransposeStep::Overrides o;
         o.set = true;
         t3::applyStepOverrides(t, o);
         o.override4038 = 0;
         o.override4024 = 5;
         t3::applyStepOverrides(t, o);
       },
       {{0x4038, 0, 13, 0}, {0x4038, 16, 13, 0}, {0x4024, 4, 28, 5}, {0x5048, 19, 13, 4},
        {0x40C0, 4, 28, 8}}},
  };
  return s_Cases;
}

} // namespace

TEST(T3Layout, WorkedRegisterValues) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
    t3::Task task = t3::newTask(*ctx);
    c.program(*ctx, task);
    for (const Field& f : c.fields)
      EXPECT_EQ(f.value, t3::getField(*task, f.reg, f.lsb, f.width))
          << std::hex << "0x" << f.reg << " bits " << std::dec << f.lsb << "+" << f.width;
  }
}

TEST(T3Layout, UnpackCutsEveryBatchEntryIntoPieces) {
  std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
  struct Cut {
    std::vector<int32_t> dims;
    std::vector<int32_t> pieces;
  };
  // Empty pieces: the unpack refuses the source (its aligned surface above
  // the notch limit of 8192) before it makes a task.
  const std::vector<Cut> cuts = {
      {{1, 16, 1, 8190}, {8184, 6}}, // the tile width 8188 rounded down to 8s
      {{2, 16, 1, 17}, {16, 1, 16, 1}},
      {{1, 16, 1, 1}, {1}},
      {{0, 16, 4, 4}, {}},           // no batch entry: no task
      {{1, 16, 1, 20000}, {}},
      {{1, 16, 1, 8195}, {}},
  };
  for (const Cut& c : cuts) {
    auto rec = std::make_shared<QELVOperator>();
    auto x = tensor("x", onnc::Value::kInt8, c.dims);
    auto y = tensor("y", onnc::Value::kInt8, c.dims);
    if (c.dims[3] > 8192) {
      EXPECT_THROW(t3::emitUnpackRegtasks(rec, *ctx, x, y, t3::TransposeStep()), t3::Refusal);
      EXPECT_TRUE(rec->regTasks.empty());
      continue;
    }
    t3::emitUnpackRegtasks(rec, *ctx, x, y, t3::TransposeStep());
    std::vector<int32_t> got;
    for (const t3::Task& t : rec->regTasks) {
      const int32_t lines = static_cast<int32_t>(t3::getField(*t, 0x5014, 0, 13) + 1) / 4;
      got.push_back(static_cast<int32_t>(t3::getField(*t, 0x500C, 0, 13) + 1) * lines);
    }
    EXPECT_EQ(c.pieces, got);
  }
}

TEST(T3Layout, UnpackRefusesWhatItCannotMove) {
  std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
  auto wide = tensor("x", onnc::Value::kFloat16, {1, 16400, 1, 1}); // 8200 words a position
  EXPECT_NE(std::string::npos, t3::unpackRefusal(*ctx, *wide).find("equiv_channels(8200) > limitations(8192)"));
  auto tall = tensor("x", onnc::Value::kInt8, {1, 3, 8193, 1}); // aligned surface 8196
  EXPECT_NE(std::string::npos, t3::unpackRefusal(*ctx, *tall).find("align_surf(8196) > notch_limit(8192)"));
  auto ok = tensor("x", onnc::Value::kFloat16, {1, 8193, 90, 91});
  EXPECT_EQ("", t3::unpackRefusal(*ctx, *ok)); // 4100 words a position, 8192 positions
  // A step with a mode gives the source its shape first.
  auto rec = std::make_shared<QELVOperator>();
  auto x = tensor("x", onnc::Value::kInt8, {1, 16, 100, 100});
  auto y = tensor("y", onnc::Value::kInt8, {1, 16, 10, 10});
  t3::TransposeStep step(2, {1, 16, 10, 10}, {1, 10, 10, 16}, t3::TransposeStep::Overrides());
  t3::emitUnpackRegtasks(rec, *ctx, x, y, step);
  EXPECT_EQ((std::vector<int32_t>{1, 16, 10, 10}), x->dims);
  EXPECT_EQ(x->dims, x->preLayoutDims);
  EXPECT_EQ(2u, rec->regTasks.size()); // 100 positions: 96 and 4
}

TEST(T3Layout, AfterProcessingTakesOneInput) {
  std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
  Graph g;
  auto* a = g.tensor("a", onnc::Value::kInt8, {1, 16, 2, 2});
  auto* b = g.tensor("b", onnc::Value::kInt8, {1, 16, 2, 2});
  auto* two = g.op<onnc::cxAfterProc>({a, b}, {g.tensor("y", onnc::Value::kFloat, {1, 16, 2, 2})});
  expectFatal([&] { t3::isAfterProcSupported(*ctx, *two); },
              "OutputOperator[cxAfterProc]: has illegal num of inputs(2).");
  auto* one = g.op<onnc::cxAfterProc>({a}, {g.tensor("z", onnc::Value::kFloat, {1, 16, 2, 2})});
  EXPECT_TRUE(t3::isAfterProcSupported(*ctx, *one));
}
