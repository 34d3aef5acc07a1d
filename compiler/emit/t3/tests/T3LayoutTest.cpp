//===- T3LayoutTest.cpp - Worked values of the T3 layout programmes ---------===//
//
// One table of the layout tasks' fields (the data-move defaults, every
// member of the task family, the step overrides), the programmes' cuts into
// tasks and their refusals, the plain copy step's tiles, the reshape
// factors, the bulb copies, and the after-processing node's input count check.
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

/// A signed value as the bits of a 28-bit field.
uint32_t s28(int32_t pValue) { return static_cast<uint32_t>(pValue) & 0x0FFFFFFFu; }

const std::vector<Case>& cases() {
  static const auto x = tensor("x", onnc::Value::kInt8, {1, 16, 4, 4});
  static const auto y = tensor("y", onnc::Value::kInt8, {1, 16, 4, 4});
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
      // H 2, W 4, 8 channel words: C1 2, aligned surface 8.
      {"transposed unpack",
       [](QELVTargetContext& c, const t3::Task& t) {
         t3::emitUnpackTRegtask(c, t, *x, *y, t3::TransposeStep(), 2, 4, 8, 0, 0);
       },
       {{0x5010, 0, 13, 3}, {0x5014, 0, 13, 15}, {0x504C, 4, 28, s28(-28)}, {0x5048, 19, 13, 3},
        {0x405C, 16, 13, 0}, {0x40C0, 4, 28, 16}, {0x4038, 0, 13, 14}, {0x4038, 16, 13, 14}}},
      // W x H 64: x 8 = 2 x 4 blocks; 8 float16 channels are 4 words.
      {"16-bit channel planes of 64 positions",
       [](QELVTargetContext& c, const t3::Task& t) { t3::emitC1HWC2_CHW_16(c, t, *x, *y, 8, 8, 4, 0, 0); },
       {{0x405C, 0, 13, 3}, {0x405C, 16, 13, 1}, {0x4024, 4, 28, 8}, {0x40C0, 4, 28, 64},
        {0x4058, 16, 11, 0}, {0x400C, 9, 16, 64}, {0x4050, 20, 2, 2}, {0x4058, 27, 2, 1}, {0x5014, 0, 13, 3}}},
      // Group members: 16-bit blocks of 8 (flag clear), int8 blocks of 16.
      {"channel planes of one 16-bit group",
       [](QELVTargetContext& c, const t3::Task& t) { t3::emitC1HWC2ToCHWGroupTask(c, t, *x, *y, 4, 4, 0, 0, false); },
       {{0x4058, 27, 2, 1}, {0x4038, 0, 13, 0}, {0x4038, 16, 13, 0}, {0x4058, 16, 11, 1}, {0x4024, 4, 28, 2},
        {0x40C0, 4, 28, 1}, {0x400C, 9, 16, 16}, {0x500C, 0, 13, 3}, {0x5010, 0, 13, 3}}},
      {"channel planes of one int8 group",
       [](QELVTargetContext& c, const t3::Task& t) { t3::emitC1HWC2ToCHWGroupTask(c, t, *x, *y, 4, 4, 0, 0, true); },
       {{0x4058, 27, 2, 0}, {0x405C, 16, 13, 1}, {0x4058, 16, 11, 0}, {0x4024, 4, 28, 1}, {0x4038, 0, 13, 7},
        {0x4038, 16, 13, 7}}},
      // CWH reads column by column: H rows a W-atom stride apart.
      {"CWH planes of one int8 group",
       [](QELVTargetContext& c, const t3::Task& t) { t3::emitC1HWC2ToCWHGroupTask(c, t, *x, *y, 8, 4, 0, 0, true); },
       {{0x5010, 0, 13, 3}, {0x500C, 0, 13, 0}, {0x5014, 0, 13, 31}, {0x504C, 4, 28, s28(-24)},
        {0x5048, 19, 13, 7}, {0x4058, 16, 11, 1}, {0x4024, 4, 28, 2}, {0x4038, 0, 13, 15}}},
      // CHW -> C1HWC2: 32 int8 channels of one block of 16 positions, S 64.
      {"a block of positions of 32 int8 channels",
       [](QELVTargetContext& c, const t3::Task& t) { t3::emitCHWToC1HWC2ChannelTask(c, t, *x, *y, 64, 32, 0, 0, true); },
       {{0x5010, 0, 13, 31}, {0x504C, 4, 28, s28(-123)}, {0x5048, 19, 13, 3}, {0x4058, 16, 11, 1},
        {0x4024, 4, 28, 1}, {0x40C0, 4, 28, 64}, {0x400C, 9, 16, 32}, {0x4038, 0, 13, 7}}},
      // 64 positions of one 16-bit group: 8 blocks of 8 channels.
      {"a 16-bit group's surface",
       [](QELVTargetContext& c, const t3::Task& t) { t3::emitCHWToC1HWC2SurfaceTask(c, t, *x, *y, 64, 64, 0, 0, false); },
       {{0x5010, 0, 13, 7}, {0x5014, 0, 13, 31}, {0x504C, 4, 28, s28(-56)}, {0x5048, 19, 13, 7},
        {0x4058, 16, 11, 7}, {0x4024, 4, 28, 1}, {0x40C0, 4, 28, 8}, {0x400C, 9, 16, 64}, {0x4038, 0, 13, 0}}},
      // 5 positions of 8 words (C1 2) into surfaces of 12.
      {"a pack piece",
       [](QELVTargetContext& c, const t3::Task& t) { t3::emitPackRegtask(c, t, *x, *y, 8, 0, 5, 12, 0, 0); },
       {{0x5010, 0, 13, 4}, {0x500C, 0, 13, 0}, {0x5014, 0, 13, 7}, {0x504C, 4, 28, s28(-8)},
        {0x5048, 19, 13, 1}, {0x405C, 0, 13, 4}, {0x4024, 4, 28, 12}, {0x40C0, 4, 28, 12},
        {0x4050, 2, 3, 0}, {0x4050, 20, 2, 0}}},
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

TEST(T3LayoutMembers, PackIgnoresItsFirstPosition) {
  std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
  auto x = tensor("x", onnc::Value::kInt8, {1, 16, 4, 4});
  t3::Task a = t3::newTask(*ctx), b = t3::newTask(*ctx);
  t3::emitPackRegtask(*ctx, a, *x, *x, 8, 0, 5, 12, 16, 32);
  t3::emitPackRegtask(*ctx, b, *x, *x, 8, 77, 5, 12, 16, 32);
  for (const auto& r : a->registers)
    EXPECT_EQ(r.second.value, t3::getField(*b, r.first, 0, 32)) << std::hex << r.first;
}

TEST(T3LayoutMembers, PlanesWithoutWholeBlocksAreRefused) {
  std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
  auto x = tensor("x", onnc::Value::kFloat16, {1, 8, 3, 2});
  t3::Task task = t3::newTask(*ctx);
  // W x H = 6: no block of 8 positions (the factor split would divide by 0).
  try {
    t3::emitC1HWC2_CHW_16(*ctx, task, *x, *x, 2, 3, 4, 0, 0);
    FAIL() << "no refusal";
  } catch (const t3::Refusal& r) {
    EXPECT_STREQ("emitC1HWC2_CHW_16: width*height(6) below 8", r.what());
  }
  EXPECT_THROW(t3::emitC1HWC2_CHW_16(*ctx, task, *x, *x, 256, 256, 8, 0, 0), t3::Refusal); // surf_len 131072
  // The programme refuses such planes before any task.
  auto rec = std::make_shared<QELVOperator>();
  EXPECT_THROW(t3::emitC1HWC2ToCHW(rec, *ctx, x, x, t3::TransposeStep(), false), t3::Refusal);
  EXPECT_TRUE(rec->regTasks.empty());
}

namespace {

struct Cut {
  const char* name;
  int kind;
  std::vector<int32_t> dims;
  std::function<void(const OperatorRecord&, QELVTargetContext&, const std::shared_ptr<QELVTensor>&,
                     const std::shared_ptr<QELVTensor>&)>
      programme;
  int tasks; ///< -1: refused
  std::vector<Field> last; ///< fields of the last task
};

void unpackT(const OperatorRecord& r, QELVTargetContext& c, const std::shared_ptr<QELVTensor>& x,
             const std::shared_ptr<QELVTensor>& y) {
  t3::Unpack_T(r, c, x, y, t3::TransposeStep());
}
void pack(const OperatorRecord& r, QELVTargetContext& c, const std::shared_ptr<QELVTensor>& x,
          const std::shared_ptr<QELVTensor>& y) {
  t3::emitPackRegtasks(r, c, x, y, t3::TransposeStep());
}
void toChw(const OperatorRecord& r, QELVTargetContext& c, const std::shared_ptr<QELVTensor>& x,
           const std::shared_ptr<QELVTensor>& y) {
  t3::emitC1HWC2ToCHW(r, c, x, y, t3::TransposeStep(), x->elemType == onnc::Value::kInt8);
}
void fromChw(const OperatorRecord& r, QELVTargetContext& c, const std::shared_ptr<QELVTensor>& x,
             const std::shared_ptr<QELVTensor>& y) {
  t3::emitCHW_C1HWC2_regtasks(r, c, x, y, t3::TransposeStep(), x->elemType == onnc::Value::kInt8);
}

} // namespace

TEST(T3LayoutProgrammes, CutsAndRefusals) {
  const int i8 = onnc::Value::kInt8, f16 = onnc::Value::kFloat16;
  const std::vector<Cut> cuts = {
      {"transposed unpack of 12 positions", i8, {1, 16, 3, 4}, unpackT, -1, {}},
      {"transposed unpack, a task a batch entry", i8, {2, 16, 4, 4}, unpackT, 2, {}},
      // 8188 x 2 + 1 positions: the last piece one position.
      {"pack of 16377 positions", i8, {1, 16, 1, 16377}, pack, 3, {{0x5010, 0, 13, 0}}},
      {"pack of no batch entry", i8, {0, 16, 4, 4}, pack, 0, {}},
      // S 4096, 40 float16 channels: chunks of 120 channels, one task of 20 words.
      {"16-bit planes in one chunk", f16, {1, 40, 64, 64}, toChw, 1, {{0x5014, 0, 13, 19}}},
      {"int8 planes a task a group", i8, {2, 40, 4, 4}, toChw, 6, {{0x4058, 27, 2, 0}}},
      // A task a group holds at most 2048 lines of K positions (0x4058 bits
      // 16-26) and 65535 positions (0x400C bits 9-24): no 16-bit surface
      // above 65535 has one, an int8 one of up to 32768 positions has.
      {"16-bit surface above 65535", f16, {1, 16, 280, 256}, toChw, -1, {}},
      {"int8 planes of 32768 positions: a task a group", i8, {1, 16, 128, 256}, toChw, 1, {{0x4058, 16, 11, 2047}}},
      {"int8 planes of 32896 positions", i8, {1, 16, 128, 257}, toChw, -1, {}},
      {"a plane of 12 16-bit positions is not whole blocks", f16, {1, 8, 3, 4}, fromChw, -1, {}},
      {"a single position has no block", f16, {1, 8, 1, 1}, fromChw, -1, {}},
      // 16 int8 channels over 64 positions: the surface form.
      {"one int8 group's surface", i8, {1, 16, 8, 8}, fromChw, 1, {{0x5014, 0, 13, 15}}},
      // 256 int8 channels: a task a block of 16 positions, all channels.
      {"256 int8 channels", i8, {1, 256, 8, 8}, fromChw, 4, {{0x5010, 0, 13, 255}}},
      {"planes of no batch entry", i8, {0, 256, 8, 8}, fromChw, 0, {}},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
    auto rec = std::make_shared<QELVOperator>();
    auto x = tensor("x", c.kind, c.dims), y = tensor("y", c.kind, c.dims);
    if (c.tasks < 0) {
      EXPECT_THROW(c.programme(rec, *ctx, x, y), t3::Refusal);
      EXPECT_TRUE(rec->regTasks.empty());
      continue;
    }
    c.programme(rec, *ctx, x, y);
    ASSERT_EQ(static_cast<size_t>(c.tasks), rec->regTasks.size());
    for (const Field& f : c.last)
      EXPECT_EQ(f.value, t3::getField(*rec->regTasks.back(), f.reg, f.lsb, f.width)) << std::hex << f.reg;
  }
}

TEST(T3LayoutCopies, PlainStepTiles) {
  std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
  Graph g;
  auto* x = g.tensor("x", onnc::Value::kInt8, {2, 3, 5, 5});
  auto* y = g.tensor("y", onnc::Value::kInt8, {2, 3, 5, 5});
  auto rec = std::make_shared<QELVOperator>();
  t3::emitDullStep(*ctx, rec, *x, *y, t3::TransposeStep(1, {2, 3, 5, 5}, {2, 3, 5, 5}, t3::TransposeStep::Overrides()),
                   true);
  ASSERT_EQ(2u, rec->regTasks.size());
  EXPECT_EQ(15u, t3::getField(*rec->regTasks[1], 0x403C, 0, 13)); // 3 channels in a group of 16
  EXPECT_EQ(2u, t3::getField(*rec->regTasks[1], 0x403C, 16, 13));
  EXPECT_EQ(448u, rec->regTasks[1]->getReg4020Bits0_32()); // 16 x 28
  EXPECT_EQ(28u, t3::getField(*rec->regTasks[1], 0x4024, 4, 28));
  // 9000 columns: tiles of 8188 and 812, the second 8188 atoms into the row.
  auto* wx = g.tensor("wx", onnc::Value::kInt8, {1, 16, 1, 9000});
  auto* wy = g.tensor("wy", onnc::Value::kInt8, {1, 16, 1, 9000});
  auto wide = std::make_shared<QELVOperator>();
  t3::emitDullStep(*ctx, wide, *wx, *wy,
                   t3::TransposeStep(1, {1, 16, 1, 9000}, {1, 16, 1, 9000}, t3::TransposeStep::Overrides()), true);
  ASSERT_EQ(2u, wide->regTasks.size());
  EXPECT_EQ(811u, t3::getField(*wide->regTasks[1], 0x4030, 0, 13));
  EXPECT_EQ(8188u * 16, wide->regTasks[1]->getReg5018Bits0_32());
  EXPECT_EQ(8188u * 16, wide->regTasks[1]->getReg4020Bits0_32());
  EXPECT_EQ(0u, t3::getField(*wide->regTasks[0], 0x4038, 0, 13)); // one row: no line gap to skip
}

TEST(T3ReshapeFactors, WorkedCases) {
  std::vector<int32_t> f;
  EXPECT_TRUE(t3::findReshapeFactors({1, 16, 8, 8}, {1, 32, 4, 8}, f, true));
  EXPECT_EQ((std::vector<int32_t>{16, 64}), f);
  EXPECT_FALSE(t3::findReshapeFactors({1, 16, 4, 4}, {1, 32, 2, 4}, f, true)); // Sout 8
  EXPECT_FALSE(t3::findReshapeFactors({1, 24, 4, 4}, {1, 24, 4, 4}, f, true)); // Cin 24
  EXPECT_TRUE(t3::findReshapeFactors({1, 24, 4, 4}, {1, 48, 2, 4}, f, false)); // K 8
  EXPECT_FALSE(t3::dividesEitherWay(0, 4));
  EXPECT_TRUE(t3::dividesEitherWay(4, 16) && t3::dividesEitherWay(16, 4));
}

TEST(T3Bulb, WorkedSqueezeAndInsert) {
  std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
  auto x = tensor("x", onnc::Value::kInt8, {1, 16, 4, 4}), y = tensor("y", onnc::Value::kInt8, {1, 16, 4, 4});
  // Rows of 48 squeezed to 40: one chunk of 100 rows.
  auto rec = std::make_shared<QELVOperator>();
  t3::emitBulbSqueeze(rec, *ctx, *x, *y, {100, 48}, {100, 40});
  ASSERT_EQ(1u, rec->regTasks.size());
  const t3::Task& s = rec->regTasks[0];
  EXPECT_EQ(250u, t3::getField(*s, 0x400C, 9, 16));
  EXPECT_EQ(2u, t3::getField(*s, 0x4030, 0, 13));
  EXPECT_EQ(99u, t3::getField(*s, 0x4034, 0, 13));
  EXPECT_EQ(8u, t3::getField(*s, 0x400C, 26, 4));
  EXPECT_EQ(1u, t3::getField(*s, 0x4050, 20, 2));
  // Rows of 9 into rows of 16 over 10 rows: d 90, e 10, surface 10, 2 x 3.
  auto ins = std::make_shared<QELVOperator>();
  t3::emitBulbInsert(ins, *ctx, *x, *y, {10, 9}, {10, 16});
  ASSERT_EQ(1u, ins->regTasks.size());
  const t3::Task& i = ins->regTasks[0];
  EXPECT_EQ(10u, t3::getField(*i, 0x400C, 9, 16));
  EXPECT_EQ(10u, t3::getField(*i, 0x40C4, 16, 16));
  EXPECT_EQ(9u, t3::getField(*i, 0x4030, 16, 16));
  EXPECT_EQ(2u, t3::getField(*i, 0x4030, 0, 13)); // w 3
  EXPECT_EQ(1u, t3::getField(*i, 0x4034, 0, 13)); // h 2
  // Both read and write through the move stage with the bias, activation
  // and output-scale stages bypassed, as every other T3 copy.
  for (const t3::Task* t : {&s, &i})
    for (const uint16_t reg : {0x4008, 0x5008, 0x4040, 0x4060, 0x4070})
      EXPECT_EQ(1u, t3::getField(**t, reg, 0, 1)) << std::hex << reg;
  // A squeeze dropping 18 of 48 bytes a row, an unaligned squeeze row.
  auto bad = std::make_shared<QELVOperator>();
  EXPECT_THROW(t3::emitBulbSqueeze(bad, *ctx, *x, *y, {10, 48}, {10, 30}), t3::Refusal);
  EXPECT_THROW(t3::emitBulbSqueeze(bad, *ctx, *x, *y, {10, 40}, {10, 32}), t3::Refusal);
  EXPECT_THROW(t3::emitBulbInsert(bad, *ctx, *x, *y, {10, 9}, {10, 12}), t3::Refusal);
  EXPECT_TRUE(bad->regTasks.empty());
}

TEST(T3Bulb, AChunkOfNoRowsIsRefusedNotLooped) {
  std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
  auto x = tensor("x", onnc::Value::kInt8, {1, 16, 4, 4}), y = tensor("y", onnc::Value::kInt8, {1, 16, 4, 4});
  auto rec = std::make_shared<QELVOperator>();
  // Rows of 65521 (prime) into rows of 65536: lcm(16, 65521) is beyond the
  // raw chunk 16 x 65535 x 65521 / 65536, so no chunk of whole rows exists.
  try {
    t3::emitBulbInsert(rec, *ctx, *x, *y, {2, 65521}, {2, 65536});
    FAIL() << "no refusal";
  } catch (const t3::Refusal& r) {
    EXPECT_NE(std::string::npos, std::string(r.what()).find("do not fit one task")) << r.what();
  }
  EXPECT_TRUE(rec->regTasks.empty());
}

TEST(T3Bulb, ReshapeCheck) {
  std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
  Graph g;
  auto* x = g.tensor("x", onnc::Value::kInt8, {1, 16, 3, 3});
  auto* y = g.tensor("y", onnc::Value::kInt8, {1, 16, 9, 1});
  auto* ok = g.op<onnc::Reshape>({x}, {y});
  EXPECT_TRUE(t3::isReshapeBulbSupported(*ctx, *ok));
  auto* hx = g.tensor("hx", onnc::Value::kFloat16, {1, 8, 200, 200});
  auto* hy = g.tensor("hy", onnc::Value::kFloat16, {1, 8, 40000, 1});
  auto* wide = g.op<onnc::Reshape>({hx}, {hy}); // 80000 bytes a dense output row
  EXPECT_FALSE(t3::isReshapeBulbSupported(*ctx, *wide));
  EXPECT_FALSE(t3::checkBulbSupport(*ctx, {1, 16}, {1, 32}, t3::kBulbInsert, ctx->getPrecisionInfo(onnc::Value::kInt8)));
}

TEST(T3Bulb, ReshapeCheckRefusesTheSqueezeWithoutAnNpuForm) {
  // Channels off the group squeeze only as whole planes (the plane needs no
  // alignment); unaligned planes, or one-pixel planes of several batch
  // entries, are refused by the verdict itself.
  struct Case {
    onnc::Value::Type kind;
    std::vector<int64_t> x, y;
    bool supported;
  };
  const Case cases[] = {
      {onnc::Value::kInt8, {1, 3, 5, 5}, {1, 75}, false},
      {onnc::Value::kInt8, {1, 20, 3, 3}, {1, 180}, false},
      {onnc::Value::kInt8, {2, 3, 5, 5}, {2, 75}, false},
      {onnc::Value::kInt8, {2, 20, 1, 1}, {2, 20}, false},
      {onnc::Value::kFloat16, {1, 5, 3, 3}, {1, 45}, false},
      {onnc::Value::kInt8, {1, 20, 4, 4}, {1, 320}, true},  // whole planes of 16
      {onnc::Value::kFloat16, {1, 12, 2, 4}, {1, 96}, true}, // whole planes of 8
      {onnc::Value::kInt8, {1, 20, 1, 1}, {1, 20}, true},    // no squeeze: one pixel, one entry
      {onnc::Value::kInt8, {1, 16, 5, 5}, {1, 400}, true},   // aligned channels squeeze by rows
  };
  std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
  Graph g;
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = std::to_string(n++);
    auto* op = g.op<onnc::Reshape>({g.tensor("x" + id, c.kind, c.x)}, {g.tensor("y" + id, c.kind, c.y)});
    EXPECT_EQ(c.supported, t3::isReshapeBulbSupported(*ctx, *op)) << "case " << id;
  }
}
