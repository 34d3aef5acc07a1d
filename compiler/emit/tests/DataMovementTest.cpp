//===- DataMovementTest.cpp - V2 data-movement, layout and upsample tasks -===//
#include "EmitTesting.h"

#include "../v2/EmitCoreV2.h"

#include <qelv/QELVOperator.h>
#include <qelv/emit/v2/V2Emitters.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <climits>
#include <cstring>

using namespace qelv;
using namespace qelv::testing;
using namespace qelv::v2;

namespace {

/// Reads a field at its V2 place.
uint32_t bits(const TaskPtr& pTask, uint16_t pReg, unsigned pLsb, unsigned pWidth) {
  // A register the task has not written reads as 0, so an expectation of 0 also holds when the
  // register is absent from the map.
  auto it = pTask->registers.find(pReg);
  const uint32_t v = it == pTask->registers.end() ? 0 : it->second.value;
  // Width 32 needs its own mask, because shifting a 32-bit one by 32 places is undefined in C++.
  return (v >> pLsb) & (pWidth == 32 ? 0xFFFFFFFFu : ((1u << pWidth) - 1));
}

// Sign-extends what bits() returns: if the field's top bit is set, 2^width is subtracted. A 28-bit
// field holding 0xFFFFFF4 gives 268435444 - 268435456 = -12. The width must stay below 31 so that
// 1 << pWidth fits an int; the tests here pass 13 and 28.
int32_t signedBits(const TaskPtr& pTask, uint16_t pReg, unsigned pLsb, unsigned pWidth) {
  uint32_t v = bits(pTask, pReg, pLsb, pWidth);
  if (v >> (pWidth - 1))
    return static_cast<int32_t>(v) - (1 << pWidth);
  return static_cast<int32_t>(v);
}

// The lookup uses at(), which throws when the task has no patch for the register, so a missing
// address ends the test instead of passing as offset 0.
std::pair<std::string, int32_t> patch(const TaskPtr& pTask, uint16_t pReg) {
  const PatchRecord& p = pTask->patches.at(QELVRegisterTask::patchKey(pReg));
  return {p.tensorName, p.value};
}

std::unique_ptr<QELVTensor> descriptorOf(const char* pName, std::vector<int32_t> pDims,
                                         int pWidthAlign = 1) {
  std::unique_ptr<QELVTensor> t(new QELVTensor());
  t->name = pName;
  t->dims = pDims;
  // Both dimension lists are set alike, so the layout functions see a tensor whose shape no
  // earlier layout step has changed.
  t->preLayoutDims = pDims;
  t->widthAlign = pWidthAlign;
  t->elemType = onnc::Value::kInt8;
  return t;
}

} // namespace

TEST(DataMovement, DefaultsAndStrideOverrides) {
  auto ctx = contextOf("CORVU v2");
  TaskPtr t = ctx->createRegisterTask();
  setDataMoveDefaults(*ctx, t);
  EXPECT_EQ(15u, bits(t, 0x400C, 5, 4));
  EXPECT_EQ(15u, bits(t, 0x5044, 11, 4));
  EXPECT_EQ(2u, bits(t, 0x400C, 1, 2));
  EXPECT_EQ(1u, bits(t, 0x4010, 26, 3)); // int16 formats on both stages
  EXPECT_EQ(1u, bits(t, 0x5044, 15, 3));
  // The setter is named for bit 3 and 29 bits, yet on a V2 task the value is read back below at
  // bit 4 with 28 bits. Expectations follow the place in the register, not the setter's name.
  t->setReg504CBits3_29(static_cast<uint32_t>(-12));
  t->setReg4024Bits3_29(20);
  const RegisterMap before = t->registers;
  TransposeStep step(kDull, {1, 2, 3, 4}, {1, 2, 3, 4}, std::vector<int64_t>(8, 0),
                     std::vector<int64_t>(8, 0));
  EXPECT_FALSE(step.overrideStrides);
  // INT_MIN marks an override as unset. That leaves 0 free as a real stride, which the second half
  // of the test depends on.
  EXPECT_EQ(INT_MIN, step.override504C);
  applyStrideOverrides(t, step.tail());
  EXPECT_EQ(before.at(0x504C).value, t->registers.at(0x504C).value);
  EXPECT_EQ(before.at(0x4024).value, t->registers.at(0x4024).value);
  // The override of 0x504C stays unset here, so the -12 written earlier must survive while the 20
  // in 0x4024 is replaced by 0.
  TransposeStep::StrideOverrides o;
  o.override4024 = 0; // a set value
  o.override4038 = 7;
  applyStrideOverrides(t, o);
  EXPECT_EQ(0u, bits(t, 0x4024, 4, 28));
  // One override value fills both halves of 0x4038, bits 0-12 and bits 16-28.
  EXPECT_EQ(7u, bits(t, 0x4038, 0, 13));
  EXPECT_EQ(7u, bits(t, 0x4038, 16, 13));
  EXPECT_EQ(-12, signedBits(t, 0x504C, 4, 28));
}

TEST(DataMovement, ConcatAndSliceTiles) {
  auto ctx = contextOf("CORVU v2");
  Graph g;
  auto* s = g.tensor("s", onnc::Value::kInt8, {1, 20, 4, 4});
  auto* d = g.tensor("d", onnc::Value::kInt8, {4, 40, 4, 9000});
  TaskPtr t = ctx->createRegisterTask();
  // A destination row wider than the tile by more than 8192: one-row cube.
  emitConcatLayout(*ctx, *s, *d, 3, 100, t, Region{{0, 0, 1, 2, 1, 20, 3, 4}});
  // Size fields hold the count minus one: 4 columns give 3. In 0x403C the 20 channels give 31 in
  // the low half, rounded up to 32, and 19 in the high half, the true count.
  EXPECT_EQ(3u, bits(t, 0x4030, 0, 13));
  EXPECT_EQ(0u, bits(t, 0x4034, 0, 13));
  EXPECT_EQ(31u, bits(t, 0x403C, 0, 13));
  EXPECT_EQ(19u, bits(t, 0x403C, 16, 13));
  // The source plane has 4 x 4 = 16 positions and the one-row cube covers 4 of them, leaving 12 to
  // skip. A cube of several rows would subtract the further rows as well, as the slice below does.
  EXPECT_EQ(16 - 4, signedBits(t, 0x504C, 4, 28)); // no row term
  EXPECT_EQ(0, signedBits(t, 0x5048, 19, 13));
  // The source has one batch: batch 3 of the destination reads batch 0.
  EXPECT_EQ(std::make_pair(std::string("s"), (1 * 4 + 2) * 16), patch(t, 0x5018));
  const int32_t dplane = 4 * 9000;
  // The 40 destination channels occupy 48, so each batch takes 48 x 36000 bytes. Batch 3, row 1,
  // column 2 and the base of 100 give 100 + 144032 + 5184000 = 5328132.
  EXPECT_EQ(100 + (1 * 9000 + 2) * 16 + 48 * dplane * 3, patch(t, 0x4020).second);

  auto* x = g.tensor("x", onnc::Value::kInt8, {2, 32, 8, 6});
  auto* y = g.tensor("y", onnc::Value::kInt8, {1, 16, 4, 6});
  SliceParams sp;
  sp.starts = {1, 16, 2, 0};
  TaskPtr u = ctx->createRegisterTask();
  setupSliceTile(*ctx, *x, *y, u, sp, 1, 0, 16, 2, 0, 16, 4, 6);
  EXPECT_EQ(15u, bits(u, 0x403C, 0, 13));
  EXPECT_EQ(3u, bits(u, 0x4034, 0, 13));
  // The skip to the next surface is the plane of 8 x 6 = 48 positions less the tile's own width
  // and its 3 further row steps: 48 - 6 - 18 = 24.
  EXPECT_EQ(48 - 6 - 6 * 3, signedBits(u, 0x504C, 4, 28));
  // The source starts at batch 1, channel 16, row 2: 48 x (32 + 16) bytes for the batch and
  // channels, then 16 x 12 for two rows of 6, which is 2496. The slice starts do not move the
  // destination, which stays at 0.
  EXPECT_EQ(48 * (16 + 32) + 16 * (2 * 6), patch(u, 0x5018).second);
  EXPECT_EQ(0, patch(u, 0x4020).second);
  // The reversed slice keeps the aligned count low and the unaligned high.
  auto* z = g.tensor("z", onnc::Value::kInt8, {1, 20, 2, 4});
  TaskPtr r = ctx->createRegisterTask();
  setupReverseSliceTile(*ctx, *z, *z, r, SliceParams(), 0, 0, 0, 3, 0, 20, 2, 4);
  EXPECT_EQ(31u, bits(r, 0x403C, 0, 13));
  EXPECT_EQ(19u, bits(r, 0x403C, 16, 13));
  EXPECT_EQ(3u, bits(r, 0x4038, 0, 13));
}

TEST(DataMovement, PadTileAndFill) {
  auto ctx = contextOf("CORVU v2");
  Graph g;
  auto* x = g.tensor("x", onnc::Value::kInt8, {1, 16, 2, 20000});
  auto* y = g.tensor("y", onnc::Value::kInt8, {1, 16, 4, 20004});
  const int64_t pads[8] = {0, 0, 1, 2, 0, 0, 1, 2};
  TaskPtr t = ctx->createRegisterTask();
  // The 20000 columns are cut into tiles of 8176, so the tile at column 16352 keeps the remaining
  // 3648 and its width field holds 3647.
  setupPadTileCopy(*ctx, t, *x, *y, 0, 0, 2 * 8176, 0, pads);
  EXPECT_EQ(20000u - 2 * 8176 - 1, bits(t, 0x4030, 0, 13)); // the right-edge tile
  TaskPtr w = ctx->createRegisterTask();
  setupPadTileCopy(*ctx, w, *x, *y, 0, 0, 0, 0, pads);
  EXPECT_EQ(8175u, bits(w, 0x4030, 0, 13));
  // The leading pads shift the copy by one row of the padded width and two columns: 16 x (20004 +
  // 2) = 320096 bytes.
  EXPECT_EQ(16 * (0 + 2 + 20004 * 1), patch(w, 0x4020).second);
  TaskPtr f = ctx->createRegisterTask();
  setupConstantFill(f, true, 0, 1.5f);
  uint32_t one5;
  const float v = 1.5f;
  // The fill register takes the raw float32 bits, so the expected value is copied byte for byte; a
  // numeric cast would turn 1.5 into 1.
  std::memcpy(&one5, &v, 4);
  EXPECT_EQ(one5, bits(f, 0x4064, 0, 32));
  EXPECT_EQ(2u, bits(f, 0x4060, 16, 4));
}

TEST(DataMovement, UpsamplePlansAndTask) {
  auto ctx = contextOf("CORVU v2");
  // Sizes 2 -> 4 repeat every row twice (ONNX nearest: r0, r0, r1, r1).
  UpsampleTile s = planUpsampleBySizes(*ctx, {1, 8, 2, 3}, {1, 8, 4, 9})[0];
  // The output height is factor x (rows - 1) + last repeat, here 2 x 1 + 2 = 4. The width follows
  // the same rule: 3 x 2 + 3 = 9.
  EXPECT_EQ(2, s.lastRepeatH);
  EXPECT_EQ(2, s.factorH);
  EXPECT_EQ(3, s.lastRepeatW);
  EXPECT_EQ(3, s.factorW);
  // A size that is no whole ratio takes the largest last repeat that fits.
  UpsampleTile o = planUpsampleBySizes(*ctx, {1, 8, 3, 3}, {1, 8, 5, 3})[0];
  // Three rows to five: 1 x 2 + 3 = 5. A factor of 2 would also reach 5 with a last repeat of 1,
  // but the plan prefers the larger last repeat.
  EXPECT_EQ(3, o.lastRepeatH);
  EXPECT_EQ(1, o.factorH);
  UpsampleTile c = planUpsampleByScales(*ctx, {1, 8, 2, 3}, {1, 1, 2, 2})[0];
  EXPECT_EQ(2, c.lastRepeatH);
  EXPECT_EQ(2, c.factorH);
  // One input row: the last row's repeat in all three repeat fields.
  UpsampleTile one = planUpsampleByScales(*ctx, {1, 8, 1, 5}, {1, 1, 3, 2})[0];
  TaskPtr t = ctx->createRegisterTask();
  setupUpsampleTask(*ctx, t, ctx->getPrecisionInfo(onnc::Value::kFloat16), one);
  // Repeat fields hold the repeat minus one, so 3 is stored as 2.
  EXPECT_EQ(2u, bits(t, 0x4050, 2, 3));
  EXPECT_EQ(2u, bits(t, 0x4050, 5, 3));
  EXPECT_EQ(2u, bits(t, 0x4050, 8, 3));
  // One row of 5 scaled by 3 and 2 gives 3 rows of 10: width field 9, line stride 10, surface 30.
  // The two repeated rows account for 2 x 10 in 0x4038, and the source row of 5 padded to 8 leaves
  // a gap of 3.
  EXPECT_EQ(9u, bits(t, 0x4030, 0, 13));
  EXPECT_EQ(10u, bits(t, 0x4024, 4, 28));
  EXPECT_EQ(30u, bits(t, 0x40C0, 4, 28));
  EXPECT_EQ(2 * 10u, bits(t, 0x4038, 0, 13));
  EXPECT_EQ(8u - 5u, bits(t, 0x504C, 4, 28));
}

TEST(DataMovement, LayoutTasks) {
  auto ctx = contextOf("CORVU v2");
  auto srcOwner = descriptorOf("in", {1, 16, 4, 4});
  auto dstOwner = descriptorOf("out", {1, 16, 4, 4});
  QELVTensor& src = *srcOwner;
  QELVTensor& dst = *dstOwner;
  TransposeStep step;
  TaskPtr a = ctx->createRegisterTask();
  setupUnpackTask(*ctx, a, src, dst, step, 3, 16, 16, 0, 0);
  EXPECT_EQ(2u, bits(a, 0x500C, 0, 13));
  EXPECT_EQ(7u, bits(a, 0x5014, 0, 13));
  EXPECT_EQ(2u * 2, bits(a, 0x4038, 0, 13)); // G x (m - 1), G = 2
  EXPECT_EQ(2u, bits(a, 0x4050, 2, 3));
  TaskPtr b = ctx->createRegisterTask();
  // A count of 16 is arranged differently from the 3 above: 0x500C now holds 7 and 0x5014 holds
  // 15, with 0x405C set as well.
  setupUnpackTask(*ctx, b, src, dst, step, 16, 16, 16, 0, 0);
  EXPECT_EQ(7u, bits(b, 0x500C, 0, 13));
  EXPECT_EQ(15u, bits(b, 0x5014, 0, 13));
  EXPECT_EQ(1u, bits(b, 0x405C, 16, 13));

  TaskPtr c = ctx->createRegisterTask();
  setupChwToC1hwc2GroupTask(*ctx, c, src, dst, 64, 0, 32, 0, 0, true);
  EXPECT_EQ(15u, bits(c, 0x5010, 0, 13));
  EXPECT_EQ(15u, bits(c, 0x5014, 0, 13));
  // Going back to an earlier position needs a negative stride, which must be read with signedBits;
  // bits() would return 2^28 - 60.
  EXPECT_EQ(-60, signedBits(c, 0x504C, 4, 28));
  EXPECT_EQ(3, signedBits(c, 0x5048, 19, 13));
  EXPECT_EQ(1u, bits(c, 0x4058, 16, 11));

  TaskPtr d = ctx->createRegisterTask();
  setupAbBaBlockTask(*ctx, d, src, dst, 64, 24, 0, 0, false);
  EXPECT_EQ(23u, bits(d, 0x5014, 0, 13));
  EXPECT_EQ(-23, signedBits(d, 0x504C, 4, 28));
  EXPECT_EQ(2u, bits(d, 0x4058, 16, 11));

  // A surface with alignment gaps (width 5 aligned to 8: 24 positions for
  // 15) makes the C1HWC2 to CWH step fail before it appends a task.
  auto gappyOwner = descriptorOf("g", {1, 16, 3, 5}, 8);
  QELVTensor& gappy = *gappyOwner;
  // The same record takes both refused calls and then the accepted one, so the count of 4 below
  // also shows that the refusals left nothing behind.
  auto record = std::make_shared<QELVOperator>();
  EXPECT_FALSE(appendC1hwc2ToCwhTasks(record, *ctx, gappy, dst, TransposeStep(), true));
  EXPECT_EQ(0u, record->getRegTaskCount());
  // 12 int8 positions are no whole line of 16: the line count would be -1.
  auto shortOwner = descriptorOf("s", {2, 20, 3, 4});
  EXPECT_FALSE(appendC1hwc2ToCwhTasks(record, *ctx, *shortOwner, dst, TransposeStep(), true));
  EXPECT_EQ(0u, record->getRegTaskCount());
  auto plainOwner = descriptorOf("p", {2, 20, 4, 4});
  QELVTensor& plain = *plainOwner;
  EXPECT_TRUE(appendC1hwc2ToCwhTasks(record, *ctx, plain, dst, TransposeStep(), true));
  ASSERT_EQ(4u, record->getRegTaskCount()); // 2 batches x 2 channel groups
  // Each task covers 16 positions of 16 channels, or 256 bytes. Task 3 is batch 1, channel group
  // 1, and so starts at 3 x 256 = 768.
  EXPECT_EQ(16 * 16 * 3, patch(record->regTasks[3], 0x5018).second);
  EXPECT_EQ(0u, bits(record->regTasks[3], 0x4058, 16, 11)); // one line of 16

  // A task a channel group holds whole lines of 16 int8 positions, at most
  // 2048 of them (0x4058 bits 16-26): each limit alone beside what passes.
  struct GroupCase {
    const char* name;
    std::vector<int32_t> dims;
    int64_t lines; ///< 0x4058 bits 16-26 + 1; 0: refused
  };
  const std::vector<GroupCase> groups = {
      {"two whole lines", {1, 16, 4, 8}, 2},
      {"a line and a half", {1, 16, 4, 6}, 0},
      {"2048 lines", {1, 16, 128, 256}, 2048},
      {"2056 lines", {1, 16, 128, 257}, 0},
  };
  for (const GroupCase& k : groups) {
    SCOPED_TRACE(k.name);
    auto owner = descriptorOf("q", k.dims);
    // A new record for each case keeps the task count its own, and the ASSERT on that count guards
    // the access to regTasks[0].
    auto one = std::make_shared<QELVOperator>();
    EXPECT_EQ(k.lines != 0, appendC1hwc2ToCwhTasks(one, *ctx, *owner, dst, TransposeStep(), true));
    ASSERT_EQ(k.lines != 0 ? 1u : 0u, one->getRegTaskCount());
    if (k.lines != 0) {
      EXPECT_EQ(uint32_t(k.lines - 1), bits(one->regTasks[0], 0x4058, 16, 11));
    }
  }
}

TEST(DataMovement, SupportTestsAndSplits) {
  auto ctx = contextOf("CORVU v2");
  Graph g;
  auto out = [&](const char* n, onnc::Value::Type k, onnc::Tensor::Dimensions d) {
    auto* t = g.input(n, k, d);
    return g.op<onnc::OutputOperator>({t}, {});
  };
  EXPECT_FALSE(ctx->canEmitOutputOperator(*out("f32", onnc::Value::kFloat, {1, 16, 4, 4})));
  EXPECT_TRUE(ctx->canEmitOutputOperator(*out("vec", onnc::Value::kInt8, {1, 64})));
  // Both planes exceed 8192 positions, 91 x 91 = 8281 here and 100 x 82 = 8200 next, yet the
  // second is accepted. Size above 8192 is therefore not enough by itself to refuse an output.
  EXPECT_FALSE(ctx->canEmitOutputOperator(*out("big", onnc::Value::kInt8, {1, 16, 91, 91})));
  EXPECT_TRUE(ctx->canEmitOutputOperator(*out("edge", onnc::Value::kInt8, {1, 16, 100, 82})));

  std::pair<int64_t, int64_t> split;
  EXPECT_TRUE(findChannelSplit({1, 16, 4, 8}, {1, 16, 4, 8}, split, false));
  // The two factors multiply to the element count: 8 x 64 = 16 x 4 x 8 = 512.
  EXPECT_EQ(8, split.first);
  EXPECT_EQ(64, split.second);
  EXPECT_FALSE(findChannelSplit({1, 12, 4, 8}, {1, 16, 4, 8}, split, false));
  // The remainder goes to the last parts: 10 / 4 is 2 with 2 left over, so the final two parts get
  // 3. With more parts than items the leading parts are 0, as in the last case, and a caller must
  // expect empty parts.
  EXPECT_EQ((std::vector<int32_t>{2, 2, 3, 3}), splitEvenly(10, 4));
  EXPECT_EQ((std::vector<int32_t>(7, 1)), splitEvenly(7, 7));
  EXPECT_EQ((std::vector<int32_t>{0, 0, 1, 1, 1}), splitEvenly(3, 5));
}
