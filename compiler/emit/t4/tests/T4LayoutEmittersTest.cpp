//===- T4LayoutEmittersTest.cpp - The T4 re-layout steps and their plans --===//
//
// How the step emitters cut a tensor into tasks (counts, runs, offsets),
// what they refuse and say, and the Transpose plan that chains them through
// the output's buffer.
//
//===----------------------------------------------------------------------===//
#include "../../tests/EmitTesting.h"

#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/t4/QELVRegisterEmitVisitorT4.h>
#include <qelv/emit/t4/T4Emitters.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <functional>
#include <memory>

using namespace qelv;
using namespace qelv::testing;
using namespace qelv::t4;

namespace {

std::shared_ptr<QELVTensor> buffer(const char* pName, int pKind, std::vector<int32_t> pDims) {
  auto t = std::make_shared<QELVTensor>();
  t->name = pName;
  t->elemType = static_cast<uint8_t>(pKind);
  t->dims = pDims;
  t->preLayoutDims = pDims;
  return t;
}

const PatchRecord& patch(const TaskPtr& pTask, uint16_t pReg) {
  return pTask->patches.at(QELVRegisterTask::patchKey(pReg));
}

/// The source (0x5018) and destination (0x4018) offsets of every task.
std::vector<std::pair<int32_t, int32_t>> offsets(const QELVOperator& pRecord) {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (const TaskPtr& t : pRecord.regTasks)
    out.emplace_back(patch(t, 0x5018).value, patch(t, 0x4018).value);
  return out;
}

typedef std::vector<std::pair<int32_t, int32_t>> Offsets;

enum class Step { Unpack, UnpackTransposed, Pack, ChwToC1hwc2, C1hwc2ToChw };

struct StepCase {
  const char* name;
  Step step;
  int kind;                   ///< element kind of both tensors
  std::vector<int32_t> in, out;
  uint8_t lane;               ///< lane flag of the CHW steps
  bool accepted;
  Offsets expected;     ///< source and destination offset of each task
  const char* message;  ///< on standard error when refused (or null)
};

bool runStep(const StepCase& pCase, QELVOperator& pRecord, const QELVTargetContext& pContext) {
  const auto x = buffer("x", pCase.kind, pCase.in);
  const auto y = buffer("y", pCase.kind, pCase.out);
  switch (pCase.step) {
  case Step::Unpack:
    return emitUnpackRegtasks(pRecord, pContext, *x, *y, TransposeStep());
  case Step::UnpackTransposed:
    return emitUnpackTransposedRegtasks(pRecord, pContext, *x, *y, TransposeStep());
  case Step::Pack:
    return emitPackRegtasks(pRecord, pContext, *x, *y, TransposeStep());
  case Step::ChwToC1hwc2:
    return emitCHW_C1HWC2_regtasks(pRecord, pContext, *x, *y, TransposeStep(), pCase.lane);
  case Step::C1hwc2ToChw:
    return emitC1HWC2_CHW_regtasks(pRecord, pContext, *x, *y, TransposeStep(), pCase.lane);
  }
  return false;
}

} // namespace

TEST(T4LayoutEmitters, StepsCutTheirTensorsIntoTasks) {
  using K = onnc::Value;
  const std::vector<StepCase> cases = {
      // 8190 pixels of 16 int8 channels: a run of 8184, then the last 6.
      {"unpack int8 1 x 8190", Step::Unpack, K::kInt8, {1, 16, 1, 8190}, {1, 1, 8190, 16}, 0,
       true, {{0, 0}, {8184 * 16, 8184 * 16}}, nullptr},

      // Two float16 images of 20 channels (24 aligned, 12 words a pixel).
      {"unpack float16, two images", Step::Unpack, K::kFloat16, {2, 20, 4, 5}, {2, 4, 5, 20}, 0,
       true, {{0, 0}, {16 * 16, 16 * 48}, {960, 960}, {960 + 16 * 16, 960 + 16 * 48}}, nullptr},
      {"unpack of too many channels", Step::Unpack, K::kInt8, {1, 40000, 2, 2}, {1, 2, 2, 40000}, 0,
       false, {}, "emitUnpackRegtasks: equiv_channels(10000) > limitations(8192)"},
      {"unpack of a surface over the notch limit",
       Step::Unpack, K::kInt8, {1, 16, 100, 100}, {1, 100, 100, 16}, 0,
       false, {}, "emitUnpackRegtasks: align_surf(10000) > notch_limit(8192)"},
      {"transposed unpack, one task an image",
       Step::UnpackTransposed, K::kInt8, {2, 16, 2, 4}, {2, 4, 2, 16}, 0,
       true, {{0, 0}, {128, 128}}, nullptr},
      {"transposed unpack of 6 pixels",
       Step::UnpackTransposed, K::kInt8, {1, 16, 2, 3}, {1, 3, 2, 16}, 0,
       false, {}, "Unpack_T: not support width*height % 8 !=0"},

      // The pack's runs are 8188 pixels; 12 words a pixel in HWC.
      {"pack float16 1 x 8190", Step::Pack, K::kFloat16, {1, 1, 8190, 20}, {1, 20, 1, 8190}, 0,
       true, {{0, 0}, {8188 * 48, 8188 * 16}}, nullptr},

      // 64 float16 channels (8 groups) of 16 pixels (2 strips): strips.
      {"CHW to C1HWC2 by strips", Step::ChwToC1hwc2, K::kFloat16, {1, 64, 4, 4}, {1, 64, 4, 4}, 0,
       true, {{0, 0}, {16, 128}}, nullptr},

      // 16 channels (2 groups) of 64 pixels (8 strips): a task a group.
      {"CHW to C1HWC2 by channel groups",
       Step::ChwToC1hwc2, K::kFloat16, {1, 16, 8, 8}, {1, 16, 8, 8}, 0,
       true, {{0, 0}, {1024, 1024}}, nullptr},
      {"CHW to C1HWC2 of a surface of no whole strips",
       Step::ChwToC1hwc2, K::kFloat16, {1, 8, 3, 3}, {1, 8, 3, 3}, 0,
       false, {}, "emitCHW_C1HWC2_regtasks: not aligned"},
      {"CHW to C1HWC2 of 32-bit elements",
       Step::ChwToC1hwc2, K::kFloat, {1, 8, 4, 4}, {1, 8, 4, 4}, 0,
       false, {}, nullptr},
      {"C1HWC2 to CHW, a task a group",
       Step::C1hwc2ToChw, K::kInt8, {1, 32, 4, 4}, {1, 32, 4, 4}, 1,
       true, {{0, 0}, {16 * 16, 16 * 16}}, nullptr},
      // Lines of 16 int8 positions: 9 have none (the line count would be -1).
      {"C1HWC2 to CHW of a plane of no whole lines",
       Step::C1hwc2ToChw, K::kInt8, {1, 32, 3, 3}, {1, 32, 3, 3}, 1,
       false, {}, "emitC1HWC2_CHW_regtasks: width*height(9) is not a multiple of 16"},
      {"C1HWC2 to CHW of a line and a half",
       Step::C1hwc2ToChw, K::kInt8, {1, 16, 4, 6}, {1, 16, 4, 6}, 1,
       false, {}, "emitC1HWC2_CHW_regtasks: width*height(24) is not a multiple of 16"},
      // The 16-bit count of 0x400C holds 65535 positions: 65528 in lines of 8.
      {"C1HWC2 to CHW of 65528 16-bit positions",
       Step::C1hwc2ToChw, K::kFloat16, {1, 8, 8191, 8}, {1, 8, 8191, 8}, 0,
       true, {{0, 0}}, nullptr},
      {"C1HWC2 to CHW of 65536 16-bit positions",
       Step::C1hwc2ToChw, K::kFloat16, {1, 8, 8192, 8}, {1, 8, 8192, 8}, 0,
       false, {}, "emitC1HWC2_CHW_regtasks: width*height(65536) is above the 65528 positions of a task"},
  };
  for (const StepCase& k : cases) {
    SCOPED_TRACE(k.name);
    auto ctx = contextOf("CORVU T4");
    QELVOperator record;
    bool ok = false;
    const std::string err = stderrOf([&] { ok = runStep(k, record, *ctx); });
    EXPECT_EQ(k.accepted, ok);
    if (!k.accepted) {
      EXPECT_TRUE(record.regTasks.empty());
      if (k.message) {
        EXPECT_NE(std::string::npos, err.find(k.message)) << err;
      }
      continue;
    }
    EXPECT_EQ(k.expected, offsets(record));
  }
}

TEST(T4LayoutEmitters, RunFieldsOfTheUnpack) {
  auto ctx = contextOf("CORVU T4");
  QELVOperator record;
  ASSERT_TRUE(emitUnpackRegtasks(record, *ctx, *buffer("x", onnc::Value::kInt8, {1, 16, 1, 8190}),
                                 *buffer("y", onnc::Value::kInt8, {1, 1, 8190, 16}),
                                 TransposeStep()));
  ASSERT_EQ(2u, record.regTasks.size());
  // The long run: 8 pixels a line, 1023 lines; the last: 6 pixels.
  EXPECT_EQ(7u, fieldOf(record.regTasks[0], 0x500C, 0, 13));
  EXPECT_EQ(1022u, fieldOf(record.regTasks[0], 0x4034, 16, 13));
  EXPECT_EQ(5u, fieldOf(record.regTasks[1], 0x500C, 0, 13));
  EXPECT_EQ(8192u, fieldOf(record.regTasks[1], 0x5078, 0, 28) + 6);
}

TEST(T4LayoutEmitters, UnpadPiecesAndTheirRefusal) {
  auto ctx = contextOf("CORVU T4");
  Graph g;
  onnc::Tensor* big = g.tensor("big", onnc::Value::kInt8, {1, 16, 10, 10});
  onnc::Tensor* small = g.tensor("small", onnc::Value::kInt8, {1, 16, 8, 8});
  QELVOperator record;
  EXPECT_TRUE(emitUnpadPieces(record, *ctx, *big, *small, {0, 0, -1, -1, 0, 0, -1, -1}));
  ASSERT_EQ(1u, record.regTasks.size());
  // Row 1, column 1 of the source; the destination from its start.
  EXPECT_EQ(16 * 11, patch(record.regTasks[0], 0x5018).value);
  EXPECT_EQ(0, patch(record.regTasks[0], 0x4018).value);
  // A batch unpad: refused, and the call takes its tasks back.
  EXPECT_FALSE(emitUnpadPieces(record, *ctx, *big, *small, {1, 0, -1, -1, 0, 0, -1, -1}));
  EXPECT_EQ(1u, record.regTasks.size());

  QELVOperator pad;
  relayoutConstTensor(pad, *ctx, *small, *big, {0, 0, 1, 1, 0, 0, 1, 1});
  ASSERT_EQ(1u, pad.regTasks.size());
  EXPECT_EQ(16 * 11, patch(pad.regTasks[0], 0x4018).value);
}

TEST(T4LayoutEmitters, AfterProcessingUnpack) {
  auto ctx = contextOf("CORVU T4");
  Graph g;
  onnc::Tensor* x = g.tensor("feat", onnc::Value::kFloat16, {1, 20, 4, 4});
  onnc::Tensor* y = g.tensor("result", onnc::Value::kFloat, {1, 4, 4, 20});
  QELVOperator record;
  ASSERT_TRUE(emitAfterProcUnpack(record, *ctx, *x, *y));
  ASSERT_EQ(1u, record.regTasks.size());
  EXPECT_EQ("feat", patch(record.regTasks[0], 0x5018).tensorName);
  EXPECT_EQ("result", patch(record.regTasks[0], 0x4018).tensorName);
  // 24 aligned float16 channels: 12 words, 3 atoms a pixel.
  EXPECT_EQ(2u, fieldOf(record.regTasks[0], 0x5010, 0, 13));
}

TEST(T4LayoutEmitters, TransposePlanChainsItsStepsThroughTheOutput) {
  auto ctx = contextOf("CORVU T4");
  Graph g;
  onnc::Tensor* x = g.input("x", onnc::Value::kFloat16, {1, 16, 4, 8});
  onnc::Tensor* y = g.tensor("y", onnc::Value::kFloat16, {1, 16, 8, 4});
  auto* swap = g.op<onnc::Transpose>({x}, {y});
  swap->perm = onnc::IntsAttr({0, 1, 3, 2});
  onnc::Tensor* z = g.tensor("z", onnc::Value::kFloat16, {1, 4, 8, 16});
  auto* toLast = g.op<onnc::Transpose>({y}, {z});
  toLast->perm = onnc::IntsAttr({0, 2, 3, 1});
  onnc::Tensor* q = g.tensor("q", onnc::Value::kFloat, {1, 16, 8, 4});
  onnc::Tensor* wide = g.input("wide", onnc::Value::kFloat, {1, 16, 4, 8});
  auto* word = g.op<onnc::Transpose>({wide}, {q});
  word->perm = onnc::IntsAttr({0, 1, 3, 2});

  std::string why;
  const std::vector<TransposeStep> steps = buildTransposeSteps(*ctx, *swap, why);
  ASSERT_EQ(2u, steps.size());
  EXPECT_STREQ("C1HWC2_T_CWH", kTransposeModeNames[steps[0].mode - 1]);
  EXPECT_STREQ("CHW_T_C1HWC2", kTransposeModeNames[steps[1].mode - 1]);
  // The planes are unpacked turned into the Transpose's own output shape
  // (4 x 8 planes into 8 x 4), which the pack keeps.
  EXPECT_EQ(x->dims, steps[0].inShape);
  EXPECT_EQ(y->dims, steps[0].outShape);
  EXPECT_EQ(y->dims, steps[1].inShape);
  EXPECT_EQ(y->dims, steps[1].outShape);
  EXPECT_TRUE(buildTransposeSteps(*ctx, *toLast, why).empty());
  EXPECT_EQ("perm [0, 2, 3, 1]: the lane steps swap height and width only ([0, 1, 3, 2])", why);
  EXPECT_TRUE(buildTransposeSteps(*ctx, *word, why).empty());
  EXPECT_EQ("the lane steps move 8- and 16-bit elements of one type only", why);

  QELVRegisterEmitVisitorT4 query(*ctx, true), emit(*ctx, false);
  for (auto* op : {swap, toLast, word}) {
    query.visit(*op);
    emit.visit(*op);
  }
  ASSERT_EQ(1u, ctx->operatorMap.count(swap));
  EXPECT_EQ(0u, ctx->operatorMap.count(toLast));
  EXPECT_EQ(0u, ctx->operatorMap.count(word));
  const QELVOperator& r = *ctx->operatorMap.at(swap);
  // Two channel groups turned, then two groups packed again.
  ASSERT_EQ(4u, r.regTasks.size());
  const int32_t slot = transposeStepBytes(*ctx, *swap);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ("_C1HWC2_T_CWH", r.regTasks[i]->name);
    EXPECT_EQ("x", patch(r.regTasks[i], 0x5018).tensorName);
    EXPECT_EQ("y", patch(r.regTasks[i], 0x4018).tensorName);
    EXPECT_EQ(slot + 512 * static_cast<int32_t>(i), patch(r.regTasks[i], 0x4018).value);
  }
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_EQ("_CHW_T_C1HWC2", r.regTasks[i]->name);
    EXPECT_EQ("y", patch(r.regTasks[i], 0x5018).tensorName);
    EXPECT_EQ(slot + 512 * static_cast<int32_t>(i - 2), patch(r.regTasks[i], 0x5018).value);
    EXPECT_EQ(512 * static_cast<int32_t>(i - 2), patch(r.regTasks[i], 0x4018).value);
  }
}
