//===- LayoutTasks.cpp - T4 copy defaults and layout-conversion tasks ------===//
//
// Every T4 copy task starts from the post-processing defaults of a 32-bit
// (or 8-bit) move; the layout conversions then program one block of a
// re-layout (C1HWC2 to and from HWC, WHC, CHW, CWH) in 32-bit words.
//
//===----------------------------------------------------------------------===//
#include <qelv/Logging.h>
#include <qelv/emit/GroupTranspose.h>
#include <qelv/emit/t4/T4Emitters.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/TaskFields.h>
#include <qelv/regtask/QELVRegisterTask.h>

namespace qelv {
namespace t4 {

// Programs copy tasks that each move one block of a tensor between layouts, by filling register
// fields with extents and strides counted in 32-bit words and atoms. A set-up function turns its
// block into a row of values, ChunkRows or LaneRows, and hands it to programChunk or programLane.
// Those two write the 32-bit move defaults first, then the block's fields, then the two addresses,
// so a caller's own field changes must come after the set-up. The set-ups return no status and
// check no limits; the emitters cut the blocks and refuse what does not fit, as
// emitC1hwc2ToCwhTasks does here for its own conversion.
const char* const kTransposeModeNames[11] = {
    "dull",         "C1HWC2_T_HWC", "C1HWC2_T_WHC", "C1HWC2_T_CHW", "C1HWC2_T_CWH", "HWC_T_C1HWC2",
    "CHW_T_C1HWC2", "CHW_T_HWC",    "HWC_T_CHW",    "TP_Pad",       "TP_Unpad"};

// Planes of 0 or 1 pixels keep their size; from 2 pixels on the count is rounded up to
// surface_align. With an alignment of 8, 1 stays 1 but 2 becomes 8, so code that assumes an
// aligned surface must allow for the single-pixel plane.
int32_t surfaceOf(const QELVTargetContext& pContext, int64_t pPixels) {
  return pPixels < 2 ? static_cast<int32_t>(pPixels) : alignUp(pPixels, pContext.surface_align);
}

// This form carries stride overrides and leaves extra1 and extra2 as default-constructed; the
// other constructor does the reverse.
TransposeStep::TransposeStep(int32_t pMode, const std::vector<int64_t>& pIn,
                             const std::vector<int64_t>& pOut, const StrideOverrides& pOverrides)
    : mode(pMode), inShape(pIn), outShape(pOut), overrides(pOverrides) {}

TransposeStep::TransposeStep(int32_t pMode, const std::vector<int64_t>& pIn,
                             const std::vector<int64_t>& pOut, const std::vector<int64_t>& pExtra1,
                             const std::vector<int64_t>& pExtra2)
    : mode(pMode), inShape(pIn), outShape(pOut), extra1(pExtra1), extra2(pExtra2) {}

//===----------------------------------------------------------------------===//
// Defaults
//===----------------------------------------------------------------------===//

void setDataMoveDefaults(const QELVTargetContext& pContext, const TaskPtr& pTask) {
  setMoveStageDefaults(pContext, pTask, onnc::Value::kInt32);
}

void setMoveStageDefaults(const QELVTargetContext& pContext, const TaskPtr& pTask, int pKind) {
  setMoveDefaults(pContext, *pTask, pKind);
}

// Writes the 8-bit precision and stage codes field by field instead of going through
// setMoveDefaults. The CHW to C1HWC2 emitter calls it before the lane set-ups, whose programLane
// then applies the 32-bit defaults to the same task, so wherever both write a field the 32-bit
// value stands.
void setInt8DataMoveDefaults(const QELVTargetContext& pContext, const TaskPtr& pTask) {
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(onnc::Value::kInt8);
  const uint32_t lines = static_cast<uint32_t>(pContext.getCbufLineCount(false, -1, p));
  QELVRegisterTask& t = *pTask;
  setMoveStageEnables(pContext, t);
  t.setReg4010Bits26_3(p.prec_code);
  t.setReg4010Bits0_2(p.stage_code);
  t.setReg4010Bits29_3(p.prec_code);
  t.setReg5044Bits15_3(p.prec_code);
  t.setReg5044Bits5_2(p.stage_code);
  t.setReg4058Bits0_4(lines);
  t.setReg5034Bits1_1(0);
  t.setReg4084Bits16_1(1);
  t.setReg5044Bits3_1(1);
}

// Must run after programChunk: a field without an override is read back from the task and
// rewritten unchanged, so an earlier call would have its values overwritten by the chunk's own
// strides.
void applyStepStrideOverrides(const TaskPtr& pTask, const StrideOverrides& pOverrides) {
  QELVRegisterTask& t = *pTask;
  auto pick = [](int32_t pValue, uint32_t pCurrent) {
    // INT_MIN alone means "keep the current value"; 0 and other negative numbers are real
    // overrides, since operand strides can be negative.
    return pValue == INT_MIN ? pCurrent : static_cast<uint32_t>(pValue);
  };
  t.setReg5048Bits19_13(pick(pOverrides.value[1], t.getReg5048Bits19_13()));
  t.setReg504CBits3_29(pick(pOverrides.value[0], t.getReg504CBits3_29()));
  t.setReg4024Bits3_29(pick(pOverrides.value[3], t.getReg4024Bits3_29()));
  // One override feeds both halves of 0x4038, matching programChunk, which also gives the two line
  // skips a single value.
  t.setReg4038Bits0_13(pick(pOverrides.value[2], t.getReg4038Bits0_13()));
  t.setReg4038Bits16_13(pick(pOverrides.value[2], t.getReg4038Bits16_13()));
  t.setReg40C0Bits3_29(pick(pOverrides.value[4], t.getReg40C0Bits3_29()));
}

//===----------------------------------------------------------------------===//
// Layout conversions
//===----------------------------------------------------------------------===//

namespace {

/// Words of one atom (4 on T4).
int32_t wordsPerAtom(const QELVTargetContext& pContext) {
  return pContext.atom_bits / 8 / pContext.getPrecisionInfo(onnc::Value::kInt32).bytes;
}

/// The operand cube and its two strides, copied into the destination cube.
void setOperandCube(QELVRegisterTask& pTask, int32_t pHeight, int32_t pWidth, int32_t pChannels,
                    int32_t pStride1, int32_t pStride2) {
  // The three extents arrive already reduced by one, so 0 stands for a single row, column or word.
  // The strides may be negative and wrap when cast to unsigned.
  pTask.setReg5010Bits0_13(static_cast<uint32_t>(pHeight));
  pTask.setReg500CBits0_13(static_cast<uint32_t>(pWidth));
  pTask.setReg5014Bits0_13(static_cast<uint32_t>(pChannels));
  pTask.setReg504CBits3_29(static_cast<uint32_t>(pStride1));
  pTask.setReg5048Bits19_13(static_cast<uint32_t>(pStride2));
  // The destination cube is copied from the fields just written, so these lines must follow the
  // operand writes; the channel extent goes into both halves of 0x403C.
  pTask.setReg4034Bits0_13(pTask.getReg5010Bits0_13());
  pTask.setReg4030Bits0_13(pTask.getReg500CBits0_13());
  pTask.setReg403CBits0_13(pTask.getReg5014Bits0_13());
  pTask.setReg403CBits16_13(pTask.getReg5014Bits0_13());
}

void setAddresses(QELVRegisterTask& pTask, const QELVTensor& pSrc, const QELVTensor& pDst,
                  uint32_t pSrcOffset, uint32_t pDstOffset) {
  // Addresses are given as a tensor name and a byte offset, unlike the strides, which count atoms.
  pTask.setReg5018TensorAddress(pSrc.name, pSrcOffset, 0, 0, 0);
  pTask.setReg4020TensorAddress(pDst.name, pDstOffset, 0, 0, 0);
}

/// The rows of one word-chunk member (in call order).
struct ChunkRows {
  // The set-ups fill this struct by position and nearly all members are int32_t, so reordering or
  // inserting one would still compile while sending values to the wrong registers.
  bool unpack;          ///< the 0x400C bit 30 and 0x4050 bits 22-24 writes
  // Extents are held less one. The strides are jumps from where the previous line ended, not from
  // where it began: stride2 leads to the next line, stride1 back to the start of the next pass.
  int32_t opHeight, opWidth, opChannels, opStride1, opStride2;
  bool lineChannels;    ///< write setReg4058Bits0_13
  int32_t lineChannelValue; ///< its value (-1: copy of the operand channels)
  int32_t dstWidth, dstHeight, surface, ratio, planeStride, lineSkip;
};

void programChunk(const QELVTargetContext& pContext, const TaskPtr& pTask, const ChunkRows& pRows,
                  const QELVTensor& pSrc, const QELVTensor& pDst, uint32_t pSrcOffset,
                  uint32_t pDstOffset) {
  // The defaults come first because the writes below replace some of the fields they set.
  setDataMoveDefaults(pContext, pTask);
  QELVRegisterTask& t = *pTask;
  // True for both unpack set-ups; the pack leaves these two bits as the defaults set them.
  if (pRows.unpack) {
    t.setReg400CBits30_1(1);
    t.setReg4058Bits27_1(1);
  }
  setOperandCube(t, pRows.opHeight, pRows.opWidth, pRows.opChannels, pRows.opStride1,
                 pRows.opStride2);
  // The transposed unpack skips this write and keeps the default. The pack passes -1 to copy the
  // operand channels, which is why setOperandCube has to run before this point.
  if (pRows.lineChannels)
    t.setReg4058Bits0_13(pRows.lineChannelValue < 0 ? t.getReg5014Bits0_13()
                                                    : static_cast<uint32_t>(pRows.lineChannelValue));
  t.setReg405CBits0_13(static_cast<uint32_t>(pRows.dstWidth));
  t.setReg405CBits16_13(static_cast<uint32_t>(pRows.dstHeight));
  t.setReg4024Bits3_29(static_cast<uint32_t>(pRows.surface));
  // The same ratio goes into three neighbouring fields: the run width less one for an unpack (7
  // for a full run of 8), 0 for a pack.
  t.setReg4050Bits2_3(static_cast<uint32_t>(pRows.ratio));
  t.setReg4050Bits5_3(static_cast<uint32_t>(pRows.ratio));
  t.setReg4050Bits8_3(static_cast<uint32_t>(pRows.ratio));
  t.setReg40C0Bits3_29(static_cast<uint32_t>(pRows.planeStride));
  t.setReg4038Bits0_13(static_cast<uint32_t>(pRows.lineSkip));
  t.setReg4038Bits16_13(static_cast<uint32_t>(pRows.lineSkip));
  setAddresses(t, pSrc, pDst, pSrcOffset, pDstOffset);
}

/// The values one lane member differs by.
struct LaneRows {
  // Filled by position like ChunkRows, with extents less one and the same end-of-line strides.
  int32_t opHeight, opWidth, opChannels, opStride1, opStride2;
  int32_t x;           ///< numerator of the 0x4030 line count
  int32_t surface;     ///< -1: F + 1
  int32_t planeStride; ///< -1: (2 if lane else 1) x 8 x R
  int32_t count;       ///< setReg400CBits9_16
  bool chwSource;      ///< the two CHW-to-C1HWC2 members (line skip 7)
};

// Several fields are derived from ones written just before and read back from the task, so the
// order of the writes matters: line count, then surface, then plane stride and line skip. pLane is
// nonzero for 8-bit elements and zero for 16-bit ones.
void programLane(const QELVTargetContext& pContext, const TaskPtr& pTask, const LaneRows& pRows,
                 const QELVTensor& pSrc, const QELVTensor& pDst, uint32_t pSrcOffset,
                 uint32_t pDstOffset, uint8_t pLane) {
  setDataMoveDefaults(pContext, pTask);
  QELVRegisterTask& t = *pTask;
  const uint32_t f = pLane ? 1u : 0u;
  t.setReg4050Bits20_2(2);
  t.setReg4058Bits27_1(f ^ 1u);
  setOperandCube(t, pRows.opHeight, pRows.opWidth, pRows.opChannels, pRows.opStride1,
                 pRows.opStride2);
  t.setReg4058Bits0_13(t.getReg5014Bits0_13());
  t.setReg405CBits0_13(0);
  t.setReg405CBits16_13(f);
  const int32_t m = static_cast<int32_t>(t.getReg405CBits0_13());
  const int32_t h = static_cast<int32_t>(t.getReg405CBits16_13());
  // With m = 0 and h = f the divisor is 16 for 8-bit and 8 for 16-bit elements, the same as
  // laneElements. For x = 64 and 8-bit elements the field is 64 / 16 - 1 = 3. A remainder is
  // dropped, and an x below the divisor would give -1, so x must hold at least one whole run.
  t.setReg4058Bits16_11(static_cast<uint32_t>(pRows.x / (8 * (m + 1) * (h + 1)) - 1));
  const int32_t fRead = static_cast<int32_t>(t.getReg4058Bits16_11());
  // The -1 marker takes the line count itself: a field of 3 gives a surface of 4.
  t.setReg4024Bits3_29(static_cast<uint32_t>(pRows.surface < 0 ? fRead + 1 : pRows.surface));
  t.setReg4050Bits2_3(7);
  t.setReg4050Bits5_3(7);
  t.setReg4050Bits8_3(7);
  const int32_t r = static_cast<int32_t>(t.getReg4024Bits3_29());
  // The -1 marker gives laneElements times the surface: for 8-bit elements and a surface of 4, 2 x
  // 8 x 4 = 64.
  t.setReg40C0Bits3_29(static_cast<uint32_t>(pRows.planeStride < 0 ? (pLane ? 2 : 1) * 8 * r
                                                                   : pRows.planeStride));
  // Unlike the extents, this count is written as it is, without taking one off.
  t.setReg400CBits9_16(static_cast<uint32_t>(pRows.count));
  int32_t skip = 0;
  // 16-bit elements need no skip. For 8-bit ones a CHW source uses a fixed 7, other sources 8
  // times the surface less one: a surface of 4 gives 31.
  if (pLane)
    skip = pRows.chwSource ? 7 : 8 * static_cast<int32_t>(t.getReg4024Bits3_29()) - 1;
  t.setReg4038Bits0_13(static_cast<uint32_t>(skip));
  t.setReg4038Bits16_13(static_cast<uint32_t>(skip));
  setAddresses(t, pSrc, pDst, pSrcOffset, pDstOffset);
}

// Elements in one 16-byte atom, by which the set-ups turn element counts into atom strides.
int32_t laneElements(uint8_t pLane) { return pLane ? 16 : 8; }

} // namespace

// Takes either whole runs of 8 pixels or a single run of fewer than 8, which is how
// emitUnpackRegtasks cuts the plane; a count such as 12 would mix a full and a partial run in one
// task.
void setupUnpackChunkTask(const QELVTargetContext& pContext, const TaskPtr& pTask,
                          const QELVTensor& pSrc, const QELVTensor& pDst, const TransposeStep& pStep,
                          int32_t pPixels, int32_t pWordsPerPixel, int32_t pSurface,
                          uint32_t pSrcOffset, uint32_t pDstOffset) {
  const int32_t g = wordsPerAtom(pContext);
  const int32_t na = pWordsPerPixel / g;
  const int32_t w = std::min(pPixels, 8);
  const int32_t q = (pPixels + 7) / 8;
  // For 64 pixels of 8 words on a surface of 64: na = 2, w = 8, q = 8. A line reads 8 atoms,
  // stride2 = 64 - 8 = 56 moves to the same run in the next channel group, and stride1 = -64
  // returns to the following run. The destination gets a surface of 2, a plane stride of 16 and a
  // line skip of 14.
  const ChunkRows rows{true,         na - 1,  w - 1,      g * q - 1, (1 - na) * pSurface,
                       pSurface - w, true,    g * q - 1,  na - 1,    q - 1,
                       na,           w - 1,   w * na,     na * (w - 1)};
  programChunk(pContext, pTask, rows, pSrc, pDst, pSrcOffset, pDstOffset);
  if (pStep.overrides.active)
    applyStepStrideOverrides(pTask, pStep.overrides);
}

void setupUnpackTransposedTask(const QELVTargetContext& pContext, const TaskPtr& pTask,
                               const QELVTensor& pSrc, const QELVTensor& pDst,
                               const TransposeStep& pStep, int32_t pHeight, int32_t pWidth,
                               int32_t pWordsPerPixel, uint32_t pSrcOffset, uint32_t pDstOffset) {
  const int32_t g = wordsPerAtom(pContext);
  const int32_t na = pWordsPerPixel / g;
  const int32_t s = surfaceOf(pContext, static_cast<int64_t>(pHeight) * pWidth);
  // The ratio, plane stride and line skip are those of setupUnpackChunkTask with w fixed at 8. The
  // run count pHeight * pWidth / 8 drops a remainder, so the plane must be a multiple of 8;
  // emitUnpackTransposedRegtasks refuses others.
  const ChunkRows rows{true,
                       pHeight * na - 1,
                       0,
                       pWidth * g - 1,
                       s - pWidth * (pHeight + s - 1),
                       pWidth - 1,
                       false,
                       0,
                       na - 1,
                       pHeight * pWidth / 8 - 1,
                       na,
                       7,
                       8 * na,
                       7 * na};
  programChunk(pContext, pTask, rows, pSrc, pDst, pSrcOffset, pDstOffset);
  if (pStep.overrides.active)
    applyStepStrideOverrides(pTask, pStep.overrides);
}

// Takes no TransposeStep, so a step's stride overrides have no effect on a pack.
void setupPackChunkTask(const QELVTargetContext& pContext, const TaskPtr& pTask,
                        const QELVTensor& pSrc, const QELVTensor& pDst, int32_t pWordsPerPixel,
                        int32_t pFirstPixel, int32_t pPixels, int32_t pSurface, uint32_t pSrcOffset,
                        uint32_t pDstOffset) {
  (void)pFirstPixel; // the offsets already point at the run
  const int32_t g = wordsPerAtom(pContext);
  const int32_t na = pWordsPerPixel / g;
  // Reads one atom of each pixel, then starts again at the next atom. With 4 pixels of 2 atoms,
  // stride2 = 1 visits atoms 0, 2, 4 and 6; the read ends at 7, and stride1 = -6 brings it to atom
  // 1.
  const ChunkRows rows{false, pPixels - 1, 0, g * na - 1, (1 - pPixels) * na, na - 1, true, -1,
                       pPixels - 1, 0, pSurface, 0, pSurface, 0};
  programChunk(pContext, pTask, rows, pSrc, pDst, pSrcOffset, pDstOffset);
}

void setupC1hwc2ToChwTask(const QELVTargetContext& pContext, const TaskPtr& pTask,
                          const QELVTensor& pSrc, const QELVTensor& pDst, int32_t pWidth,
                          int32_t pHeight, uint32_t pSrcOffset, uint32_t pDstOffset, uint8_t pLane) {
  const int32_t g = wordsPerAtom(pContext);
  // Both strides are 0 because a channel group's pixels lie one after another in the source.
  const LaneRows rows{pHeight - 1, pWidth - 1, g - 1, 0, 0, pWidth * pHeight, -1, 1,
                      pWidth * pHeight, false};
  programLane(pContext, pTask, rows, pSrc, pDst, pSrcOffset, pDstOffset, pLane);
}

void setupC1hwc2ToCwhTask(const QELVTargetContext& pContext, const TaskPtr& pTask,
                          const QELVTensor& pSrc, const QELVTensor& pDst, int32_t pWidth,
                          int32_t pHeight, uint32_t pSrcOffset, uint32_t pDstOffset, uint8_t pLane) {
  const int32_t g = wordsPerAtom(pContext);
  // Walks down a column instead of along a row: stride2 = pWidth - 1 reaches the pixel below, and
  // stride1 returns from the bottom to the top of the next column. This is what swaps width and
  // height compared with setupC1hwc2ToChwTask.
  const LaneRows rows{pHeight - 1, 0, pWidth * g - 1, (1 - pHeight) * pWidth, pWidth - 1,
                      pWidth * pHeight, -1, 1, pWidth * pHeight, false};
  programLane(pContext, pTask, rows, pSrc, pDst, pSrcOffset, pDstOffset, pLane);
}

void setupChwToC1hwc2StripTask(const QELVTargetContext& pContext, const TaskPtr& pTask,
                               const QELVTensor& pSrc, const QELVTensor& pDst, int32_t pSurface,
                               int32_t pChannels, uint32_t pSrcOffset, uint32_t pDstOffset,
                               uint8_t pLane) {
  const int32_t g = wordsPerAtom(pContext);
  const int32_t l = laneElements(pLane);
  // Reads one atom from each channel plane, the planes being pSurface / l atoms apart. pSurface
  // must be a multiple of l for these divisions to be exact, which emitCHW_C1HWC2_regtasks checks.
  const LaneRows rows{pChannels - 1, 0, g - 1, (1 - pChannels) * pSurface / l + 1,
                      pSurface / l - 1, pChannels, 1, pSurface, pChannels, true};
  programLane(pContext, pTask, rows, pSrc, pDst, pSrcOffset, pDstOffset, pLane);
}

void setupChwToC1hwc2ChunkTask(const QELVTargetContext& pContext, const TaskPtr& pTask,
                               const QELVTensor& pSrc, const QELVTensor& pDst, int32_t pSurface,
                               int32_t pPixels, uint32_t pSrcOffset, uint32_t pDstOffset,
                               uint8_t pLane) {
  const int32_t g = wordsPerAtom(pContext);
  const int32_t l = laneElements(pLane);
  // Covers one channel group, l planes, over a run of pixels. For 16-bit elements with surface and
  // run both 64, stride2 = 7 visits atoms 0, 8 up to 56, and stride1 = -56 goes from 57 back to
  // atom 1. pPixels must be a multiple of l, or the tail is dropped.
  const LaneRows rows{l - 1, 0, (pPixels / l) * g - 1, (1 - l) * pSurface / l, pSurface / l - 1,
                      pPixels, 1, -1, pPixels, true};
  programLane(pContext, pTask, rows, pSrc, pDst, pSrcOffset, pDstOffset, pLane);
}

void setupC1hwc2PixelStripTask(const QELVTargetContext& pContext, const TaskPtr& pTask,
                               const QELVTensor& pSrc, const QELVTensor& pDst, int32_t pWidth,
                               int32_t pHeight, int32_t pChannelWords, uint32_t pSrcOffset,
                               uint32_t pDstOffset, uint8_t pLane) {
  const int32_t g = wordsPerAtom(pContext);
  const int32_t l = laneElements(pLane);
  const int32_t p = pWidth * pHeight;
  const int32_t sp = surfaceOf(pContext, p);
  const int32_t ng = alignUp(pChannelWords, g) / g;
  // Reads l pixels of one channel group, then jumps sp - l atoms to the same pixels in the next.
  // The unsigned division keeps the surface from going negative, so it cannot be mistaken for the
  // -1 marker.
  const LaneRows rows{0, l - 1, pChannelWords - 1, sp - l, 0, l * ng,
                      static_cast<int32_t>(static_cast<uint32_t>(p) / static_cast<uint32_t>(l)), -1,
                      l * ng, false};
  programLane(pContext, pTask, rows, pSrc, pDst, pSrcOffset, pDstOffset, pLane);
}

void setupAbBaStripTask(const QELVTargetContext& pContext, const TaskPtr& pTask,
                        const QELVTensor& pSrc, const QELVTensor& pDst, int32_t pSurface,
                        int32_t pChannels, uint32_t pSrcOffset, uint32_t pDstOffset, uint8_t pLane) {
  const int32_t g = wordsPerAtom(pContext);
  const int32_t l = laneElements(pLane);
  const int32_t f = pLane ? 1 : 0;
  // The operand is 8 words deep in both cases, 16 / 2 or 8 / 1. The surface shrinks with the lane
  // instead: 64 channels give 8 for 8-bit and 16 for 16-bit elements.
  const LaneRows rows{pChannels - 1, 0, l / (f + 1) - 1, (1 - pChannels) * pSurface / l + 1,
                      pSurface / l - 1, pChannels, (pChannels / g) / (f + 1), 1, pChannels, false};
  programLane(pContext, pTask, rows, pSrc, pDst, pSrcOffset, pDstOffset, pLane);
}

void setupAbBaGroupTask(const QELVTargetContext& pContext, const TaskPtr& pTask,
                        const QELVTensor& pSrc, const QELVTensor& pDst, int32_t pSurface,
                        int32_t pChannels, uint32_t pSrcOffset, uint32_t pDstOffset, uint8_t pLane) {
  const int32_t g = wordsPerAtom(pContext);
  const int32_t f = pLane ? 1 : 0;
  // The same quotient that setupAbBaStripTask writes as its destination surface, used here as the
  // source step; change the two together.
  const int32_t b = (pChannels / g) / (f + 1);
  const LaneRows rows{pSurface - 1, 0, g - 1, 1 - pSurface * b, b - 1, pSurface, -1, 1, pSurface,
                      false};
  programLane(pContext, pTask, rows, pSrc, pDst, pSrcOffset, pDstOffset, pLane);
}

bool emitC1hwc2ToCwhTasks(QELVOperator& pRecord, const QELVTargetContext& pContext,
                          QELVTensor& pInput, const QELVTensor& pOutput, const TransposeStep& pStep,
                          uint8_t pLane) {
  // Overwrites the caller's input tensor, so later users see the step's shape. This happens before
  // the refusal check and so remains even when the function returns false.
  if (pStep.mode != 0) {
    std::vector<int32_t> shape(pStep.inShape.begin(), pStep.inShape.end());
    pInput.dims = shape;
    pInput.preLayoutDims = shape;
  }
  auto dim = [&](size_t i) { return i < pInput.dims.size() ? pInput.dims[i] : 1; };
  const int32_t n = dim(0), h = dim(2), w = dim(3);
  // Channels come from the shape before layout, at index 2 if it has five dimensions and index 1
  // otherwise. With fewer than two entries the count is 1; unlike layoutGeometry there is no
  // fallback to dims.
  const int32_t c = pInput.preLayoutDims.size() == 5 ? pInput.preLayoutDims[2]
                                                     : (pInput.preLayoutDims.size() > 1
                                                            ? pInput.preLayoutDims[1]
                                                            : 1);
  const int32_t b = std::max<int32_t>(1, getDtypeBytes(pInput.elemType));
  const int32_t c2 = 16 / b;
  const int32_t groups = alignUp(c, c2) / c2;
  // The floor of 1 on both alignments keeps an unset 0 from reaching alignUp.
  const int32_t wAligned = alignUp(w, std::max(1, pInput.widthAlign));
  const int32_t group = c2 * b * alignUp(static_cast<int64_t>(wAligned) * h,
                                          std::max(1, pInput.planeAlign));
  // Bytes from one image to the next. With 20 one-byte channels on an 8 x 8 plane and no extra
  // alignment there are 2 groups of 16 x 64 = 1024 bytes, so an image takes 2048 and group 1 of
  // image 1 starts at 3072.
  const int32_t image = groups * group;
  // A task a channel group: its positions must be one task's.
  const std::string why = groupTransposeRefusal(int64_t(w) * h, pLane != 0, 16);
  // Checked before the first task is created, so a refusal leaves the record's task list
  // untouched. An empty tensor is not refused: it returns true with no tasks.
  if (!why.empty() && n > 0 && groups > 0) {
    QELV_LOG_E("emitC1hwc2ToCwhTasks: %s", why.c_str());
    return false;
  }
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < groups; ++j) {
      const uint32_t offset = static_cast<uint32_t>(i * image + j * group);
      TaskPtr task = pContext.createRegisterTask();
      // Source and destination share one offset, as a channel group fills the same bytes in both
      // layouts. No defaults are set beforehand because programLane applies them.
      setupC1hwc2ToCwhTask(pContext, task, pInput, pOutput, w, h, offset, offset, pLane);
      pRecord.regTasks.push_back(task);
    }
  return true;
}

} // namespace t4
} // namespace qelv
