//===- LayoutTasks.cpp - T3 layout programmes -------------------------------===//
//
// A layout conversion is a strided copy of 4-byte words through the
// post-processing stage: the reader walks the source in one order, the
// writer scatters into the other. A feature in the NPU layout C1HWC2 holds
// groups of G = 16 / E channels position by position (one 16-byte atom =
// W4 = 4 words a group and position); in HWC every position holds all its
// channels, padded to G, i.e. eqC = E x alignUp(C, G) / 4 words.
//
// The unpack C1HWC2 -> HWC cuts each batch entry into pieces of at most
// the tile width of positions (multiples of 8 but the last); one task a
// piece gathers, for up to 8 positions per line, the C1 atoms of every
// position and writes them one after the other. The pack HWC -> C1HWC2
// reads one atom of every position a group and writes the group's surface.
// Between C1HWC2 and channel planes (CHW, or CWH read column by column)
// the writer transposes blocks of K positions x K channels (K = 16 int8,
// 8 for 16-bit elements), one task a channel group, a chunk of groups, a
// block of positions or a piece of a group's surface.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/GroupTranspose.h>
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>

#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/TaskFields.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cstdio>

namespace qelv {
namespace t3 {

TransposeStep::TransposeStep(int32_t pMode, const std::vector<int64_t>& pIn,
                             const std::vector<int64_t>& pOut, const Overrides& pOverrides)
    : mode(pMode), inShape(pIn), outShape(pOut), overrides(pOverrides) {}

TransposeStep::TransposeStep(int32_t pMode, const std::vector<int64_t>& pIn,
                             const std::vector<int64_t>& pOut, const std::vector<int64_t>& pPads,
                             const std::vector<int64_t>& pUnpads)
    : mode(pMode), inShape(pIn), outShape(pOut), pads(pPads), unpads(pUnpads) {}

void setDataMoveDefaults(const QELVTargetContext& pContext, const Task& pTask) {
  setStageDefaults(pContext, *pTask, onnc::Value::kInt32, false);
}

void applyStepOverrides(const Task& pTask, const TransposeStep::Overrides& pOverrides) {
  QELVRegisterTask& t = *pTask;
  auto pick = [](int32_t pValue, uint32_t pCurrent) {
    return pValue == INT32_MIN ? pCurrent : static_cast<uint32_t>(pValue);
  };
  t.setReg5048Bits19_13(pick(pOverrides.override5048, t.getReg5048Bits19_13()));
  t.setReg504CBits3_29(pick(pOverrides.override504C, t.getReg504CBits3_29()));
  t.setReg4024Bits3_29(pick(pOverrides.override4024, t.getReg4024Bits3_29()));
  t.setReg4038Bits0_13(pick(pOverrides.override4038, t.getReg4038Bits0_13()));
  t.setReg4038Bits16_13(pick(pOverrides.override4038, t.getReg4038Bits16_13()));
  t.setReg40C0Bits3_29(pick(pOverrides.override40C0, t.getReg40C0Bits3_29()));
}

namespace {

/// Words of one atom (4 on T3).
int32_t wordsPerAtom(const QELVTargetContext& pContext) {
  return pContext.atom_bits / 8 / pContext.getPrecisionInfo(onnc::Value::kInt32).bytes;
}

/// The layout figures of a source tensor.
struct LayoutFigures {
  int32_t n = 1, plane = 1, bytes = 1, group = 16, equivChannels = 0, surface = 1;
};

LayoutFigures figuresOf(const QELVTargetContext& pContext, const QELVTensor& pSource) {
  LayoutFigures f;
  const std::vector<int32_t>& d = pSource.dims;
  const std::vector<int32_t>& logical = pSource.preLayoutDims;
  f.n = d.empty() ? 1 : d[0];
  f.plane = d.size() >= 4 ? d[2] * d[3] : (d.size() == 3 ? d[2] : 1);
  f.bytes = getDtypeBytes(pSource.elemType);
  f.group = std::max(1, pContext.atom_bits / 8 / f.bytes);
  const int32_t c = logical.size() == 5 ? logical[2] : (logical.size() > 1 ? logical[1] : 1);
  f.equivChannels = static_cast<int32_t>(static_cast<uint32_t>(f.bytes * alignUp(c, f.group)) >> 2);
  f.surface = alignedSurface(pContext, f.plane);
  return f;
}

/// A step with a mode gives the source its shape (both dimension lists).
void applyStepShape(QELVTensor& pSource, const TransposeStep& pStep) {
  if (pStep.mode == 0)
    return;
  pSource.dims.assign(pStep.inShape.begin(), pStep.inShape.end());
  pSource.preLayoutDims = pSource.dims;
}

} // namespace

namespace {

/// The walks of one layout task: the reader's cube and jumps, the writer's
/// counts and strides, and which of the optional fields the member writes.
struct MoveWalk {
  enum Kind { kUnpack, kPack, kBlock };
  Kind kind = kPack;
  int32_t rows = 0, width = 0, words = 0, surfaceJump = 0, lineJump = 0; // counts minus one but the jumps
  int32_t blockRows = 0, blockHalves = 0, blockCount = -1, stride = 0, lanes = 0, advance = 0;
  int32_t surfLen = -1, rowGap = 0;
  bool sixteenBit = true;                                      ///< 16-bit blocks (0x4058 bit 27)
  int32_t destinationWords = -1;                               ///< 0x4058 bits 0-12 (-1: from the reader)
};

/// The skeleton every member shares: defaults, mode fields, source walk,
/// destination sizes from the source, destination walk, addresses.
void writeMoveTask(const QELVTargetContext& pContext, const Task& pTask, const QELVTensor& pSource,
                   const QELVTensor& pDestination, const MoveWalk& w, int32_t pSourceOffset,
                   int32_t pDestinationOffset) {
  QELVRegisterTask& t = *pTask;
  setDataMoveDefaults(pContext, pTask);
  if (w.kind == MoveWalk::kUnpack) {
    t.setReg400CBits30_1(1);
    t.setReg4058Bits27_1(1);
  } else if (w.kind == MoveWalk::kBlock) {
    t.setReg4050Bits20_2(2);
    t.setReg4058Bits27_1(w.sixteenBit ? 1 : 0);
  }
  t.setReg5010Bits0_13(static_cast<uint32_t>(w.rows));
  t.setReg500CBits0_13(static_cast<uint32_t>(w.width));
  t.setReg5014Bits0_13(static_cast<uint32_t>(w.words));
  t.setReg504CBits3_29(static_cast<uint32_t>(w.surfaceJump));
  t.setReg5048Bits19_13(static_cast<uint32_t>(w.lineJump));
  t.setReg4034Bits0_13(t.getReg5010Bits0_13());
  t.setReg4030Bits0_13(t.getReg500CBits0_13());
  t.setReg403CBits0_13(t.getReg5014Bits0_13());
  t.setReg403CBits16_13(t.getReg5014Bits0_13());
  if (w.destinationWords >= 0)
    t.setReg4058Bits0_13(static_cast<uint32_t>(w.destinationWords));
  t.setReg405CBits0_13(static_cast<uint32_t>(w.blockRows));
  t.setReg405CBits16_13(static_cast<uint32_t>(w.blockHalves));
  if (w.blockCount >= 0)
    t.setReg4058Bits16_11(static_cast<uint32_t>(w.blockCount));
  t.setReg4024Bits3_29(static_cast<uint32_t>(w.stride));
  t.setReg4050Bits2_3(static_cast<uint32_t>(w.lanes));
  t.setReg4050Bits5_3(static_cast<uint32_t>(w.lanes));
  t.setReg4050Bits8_3(static_cast<uint32_t>(w.lanes));
  t.setReg40C0Bits3_29(static_cast<uint32_t>(w.advance));
  if (w.surfLen >= 0)
    t.setReg400CBits9_16(static_cast<uint32_t>(w.surfLen));
  t.setReg4038Bits0_13(static_cast<uint32_t>(w.rowGap));
  t.setReg4038Bits16_13(static_cast<uint32_t>(w.rowGap));
  t.setReg5018TensorAddress(pSource.name, static_cast<uint32_t>(pSourceOffset), 0, 0, 0);
  t.setReg4020TensorAddress(pDestination.name, static_cast<uint32_t>(pDestinationOffset), 0, 0, 0);
}

/// K x K blocks of one channel group's positions (K = 16 int8, else 8):
/// the block count (the writer's 0x4058 bits 16-26) as the task's own
/// read-backs give it, pElements the elements the blocks cover.
int32_t blockCountOf(const Task& pTask, int32_t pElements) {
  QELVRegisterTask& t = *pTask;
  const uint32_t d = 8u * (t.getReg405CBits0_13() + 1) * (t.getReg405CBits16_13() + 1);
  return static_cast<int32_t>(static_cast<uint32_t>(pElements) / d) - 1;
}

/// The walk of a block member: K x K blocks (16-bit or int8), the
/// writer's eight lanes, blocks one atom apart.
MoveWalk blockWalk(bool pInt8) {
  MoveWalk w;
  w.kind = MoveWalk::kBlock;
  w.sixteenBit = !pInt8;
  w.blockHalves = pInt8 ? 1 : 0;
  w.stride = 1, w.lanes = 7, w.rowGap = pInt8 ? 7 : 0;
  return w;
}

} // namespace

void emitUnpackRegtask(const QELVTargetContext& pContext, const Task& pTask, const QELVTensor& pSource,
                       const QELVTensor& pDestination, const TransposeStep& pStep, int32_t pPositions,
                       int32_t pEquivChannels, int32_t pSurface, int32_t pSourceOffset,
                       int32_t pDestinationOffset) {
  const int32_t w4 = wordsPerAtom(pContext);
  const int32_t c1 = pEquivChannels / w4;
  const int32_t m = std::min(pPositions, 8);
  const int32_t lines = (pPositions + 7) >> 3;
  // Source: per line up to 8 positions of the C1 groups, group after group;
  // destination: the positions' words one after the other.
  MoveWalk w;
  w.kind = MoveWalk::kUnpack;
  w.rows = c1 - 1, w.width = m - 1, w.words = w4 * lines - 1;
  w.surfaceJump = (1 - c1) * pSurface, w.lineJump = pSurface - m;
  w.destinationWords = w4 * lines - 1;
  w.blockRows = c1 - 1, w.blockHalves = lines - 1, w.stride = c1, w.lanes = m - 1;
  w.advance = m * c1, w.rowGap = c1 * (m - 1);
  writeMoveTask(pContext, pTask, pSource, pDestination, w, pSourceOffset, pDestinationOffset);
  if (pStep.overrides.set)
    applyStepOverrides(pTask, pStep.overrides);
}

void emitUnpackTRegtask(const QELVTargetContext& pContext, const Task& pTask, const QELVTensor& pSource,
                        const QELVTensor& pDestination, const TransposeStep& pStep, int32_t pH, int32_t pW,
                        int32_t pChannelWords, int32_t pSourceOffset, int32_t pDestinationOffset) {
  const int32_t w4 = wordsPerAtom(pContext);
  const int32_t c1 = pChannelWords / w4;
  const int32_t as = alignedSurface(pContext, static_cast<int64_t>(pH) * pW);
  MoveWalk w;
  w.kind = MoveWalk::kUnpack;
  w.rows = pH * c1 - 1, w.width = 0, w.words = w4 * pW - 1;
  w.surfaceJump = as - pW * (pH + as - 1), w.lineJump = pW - 1;
  w.blockRows = c1 - 1, w.blockHalves = pH * pW / 8 - 1, w.stride = c1, w.lanes = 7;
  w.advance = 8 * c1, w.rowGap = 7 * c1;
  writeMoveTask(pContext, pTask, pSource, pDestination, w, pSourceOffset, pDestinationOffset);
  if (pStep.overrides.set)
    applyStepOverrides(pTask, pStep.overrides);
}

void emitPackRegtask(const QELVTargetContext& pContext, const Task& pTask, const QELVTensor& pSource,
                     const QELVTensor& pDestination, int32_t pEquivChannels, int32_t /*pFirst*/,
                     int32_t pPositions, int32_t pSurface, int32_t pSourceOffset, int32_t pDestinationOffset) {
  const int32_t w4 = wordsPerAtom(pContext);
  const int32_t c1 = pEquivChannels / w4;
  // Source: position after position, one atom of each, group by group;
  // destination: the group's surface.
  MoveWalk w;
  w.rows = pPositions - 1, w.width = 0, w.words = w4 * c1 - 1;
  w.surfaceJump = (1 - pPositions) * c1, w.lineJump = c1 - 1;
  w.destinationWords = w.words;
  w.blockRows = pPositions - 1, w.blockHalves = 0, w.stride = pSurface, w.lanes = 0;
  w.advance = pSurface, w.rowGap = 0;
  writeMoveTask(pContext, pTask, pSource, pDestination, w, pSourceOffset, pDestinationOffset);
}

namespace {

/// The group members: one channel group's H x W positions (read in row
/// order, or column by column for CWH) turned into the group's channel
/// planes, blocks of K positions at a time.
void emitGroupTask(const QELVTargetContext& pContext, const Task& pTask, const QELVTensor& pSource,
                   const QELVTensor& pDestination, int32_t pW, int32_t pH, int32_t pSourceOffset,
                   int32_t pDestinationOffset, bool pInt8, bool pColumns) {
  const int32_t w4 = wordsPerAtom(pContext);
  QELVRegisterTask& t = *pTask;
  MoveWalk w = blockWalk(pInt8);
  if (pColumns) {
    w.rows = pH - 1, w.width = 0, w.words = w4 * pW - 1, w.surfaceJump = (1 - pH) * pW, w.lineJump = pW - 1;
  } else {
    w.rows = pH - 1, w.width = pW - 1, w.words = w4 - 1;
  }
  w.destinationWords = w.words;
  w.advance = 1, w.surfLen = pW * pH;
  // The block count and plane stride follow from what the task holds.
  writeMoveTask(pContext, pTask, pSource, pDestination, w, pSourceOffset, pDestinationOffset);
  t.setReg4058Bits16_11(static_cast<uint32_t>(blockCountOf(pTask, pW * pH)));
  t.setReg4024Bits3_29(t.getReg4058Bits16_11() + 1);
  t.setReg4038Bits0_13(pInt8 ? 8 * t.getReg4024Bits3_29() - 1 : 0);
  t.setReg4038Bits16_13(pInt8 ? 8 * t.getReg4024Bits3_29() - 1 : 0);
}

} // namespace

void emitC1HWC2ToCHWGroupTask(const QELVTargetContext& pContext, const Task& pTask, const QELVTensor& pSource,
                              const QELVTensor& pDestination, int32_t pW, int32_t pH, int32_t pSourceOffset,
                              int32_t pDestinationOffset, bool pInt8) {
  emitGroupTask(pContext, pTask, pSource, pDestination, pW, pH, pSourceOffset, pDestinationOffset, pInt8, false);
}

void emitC1HWC2ToCWHGroupTask(const QELVTargetContext& pContext, const Task& pTask, const QELVTensor& pSource,
                              const QELVTensor& pDestination, int32_t pW, int32_t pH, int32_t pSourceOffset,
                              int32_t pDestinationOffset, bool pInt8) {
  emitGroupTask(pContext, pTask, pSource, pDestination, pW, pH, pSourceOffset, pDestinationOffset, pInt8, true);
}

void emitCHWToC1HWC2ChannelTask(const QELVTargetContext& pContext, const Task& pTask, const QELVTensor& pSource,
                                const QELVTensor& pDestination, int32_t pSurface, int32_t pChannels,
                                int32_t pSourceOffset, int32_t pDestinationOffset, bool pInt8) {
  const int32_t w4 = wordsPerAtom(pContext);
  const int32_t k = pInt8 ? 16 : 8;
  QELVRegisterTask& t = *pTask;
  // Source: one atom (K positions) of each of the c channel planes.
  MoveWalk w = blockWalk(pInt8);
  w.rows = pChannels - 1, w.width = 0, w.words = w4 - 1;
  w.surfaceJump = ((1 - pChannels) * pSurface) / k + 1, w.lineJump = pSurface / k - 1;
  w.destinationWords = w.words, w.advance = pSurface, w.surfLen = pChannels;
  writeMoveTask(pContext, pTask, pSource, pDestination, w, pSourceOffset, pDestinationOffset);
  t.setReg4058Bits16_11(static_cast<uint32_t>(blockCountOf(pTask, pChannels)));
}

void emitCHWToC1HWC2SurfaceTask(const QELVTargetContext& pContext, const Task& pTask, const QELVTensor& pSource,
                                const QELVTensor& pDestination, int32_t pSurface, int32_t pPositions,
                                int32_t pSourceOffset, int32_t pDestinationOffset, bool pInt8) {
  const int32_t w4 = wordsPerAtom(pContext);
  const int32_t k = pInt8 ? 16 : 8;
  QELVRegisterTask& t = *pTask;
  // Source: K channel planes, one atom of each, block after block.
  MoveWalk w = blockWalk(pInt8);
  w.rows = k - 1, w.width = 0, w.words = (pPositions / k) * w4 - 1;
  w.surfaceJump = (pSurface * (1 - k)) / k, w.lineJump = pSurface / k - 1;
  w.destinationWords = w.words, w.surfLen = pPositions;
  writeMoveTask(pContext, pTask, pSource, pDestination, w, pSourceOffset, pDestinationOffset);
  t.setReg4058Bits16_11(static_cast<uint32_t>(blockCountOf(pTask, pPositions)));
  t.setReg40C0Bits3_29((1 + (pInt8 ? 1 : 0)) * 8 * t.getReg4024Bits3_29());
}

void emitC1HWC2_CHW_16(const QELVTargetContext& pContext, const Task& pTask, const QELVTensor& pSource,
                       const QELVTensor& pDestination, int32_t pW, int32_t pH, int32_t pChannelWords,
                       int32_t pSourceOffset, int32_t pDestinationOffset) {
  const int32_t w4 = wordsPerAtom(pContext);
  const int64_t plane = static_cast<int64_t>(pW) * pH;
  const int64_t surfLen = plane * pChannelWords / w4;
  if (surfLen > 0xffff)
    throw Refusal("emitC1HWC2_CHW_16: surf_len overflow!");
  // Blocks of 8 positions: a plane of fewer positions has none.
  if (plane < 8) {
    char why[96];
    std::snprintf(why, sizeof why, "emitC1HWC2_CHW_16: width*height(%lld) below 8",
                  static_cast<long long>(plane));
    throw Refusal(why);
  }
  const int32_t x = static_cast<int32_t>(plane / 8);
  int32_t p = 1, q = 1;
  splitIntoFactors(x, p, q);
  MoveWalk w = blockWalk(false);
  w.rows = pH - 1, w.width = pW - 1, w.words = pChannelWords - 1;
  w.destinationWords = w.words;
  w.blockRows = q - 1, w.blockHalves = p - 1, w.blockCount = pChannelWords / w4 - 1, w.stride = x;
  w.lanes = 7, w.advance = 8 * x, w.surfLen = static_cast<int32_t>(surfLen), w.rowGap = 0;
  writeMoveTask(pContext, pTask, pSource, pDestination, w, pSourceOffset, pDestinationOffset);
}

std::string unpackRefusal(const QELVTargetContext& pContext, const QELVTensor& pSource) {
  const LayoutFigures f = figuresOf(pContext, pSource);
  char why[96];
  if (f.equivChannels > pContext.tileChannels()) {
    std::snprintf(why, sizeof why, "emitUnpackRegtasks: equiv_channels(%d) > limitations(%d)",
                  f.equivChannels, pContext.tileChannels());
    return why;
  }
  if (f.surface > pContext.rowGapLimit()) {
    std::snprintf(why, sizeof why, "emitUnpackRegtasks: align_surf(%d) > notch_limit(%d)", f.surface,
                  pContext.rowGapLimit());
    return why;
  }
  return std::string();
}

void emitUnpackRegtasks(const OperatorRecord& pRecord, const QELVTargetContext& pContext,
                        const std::shared_ptr<QELVTensor>& pSource,
                        const std::shared_ptr<QELVTensor>& pDestination, TransposeStep pStep) {
  applyStepShape(*pSource, pStep);
  const std::string why = unpackRefusal(pContext, *pSource);
  if (!why.empty())
    throw Refusal(why);
  const LayoutFigures f = figuresOf(pContext, *pSource);
  int32_t batchOffset = 0;
  for (int32_t b = 0; b < f.n; ++b) {
    for (int32_t first = 0; first < f.plane;) {
      int32_t n = std::min(pContext.tileWidth(), f.plane - first);
      if (n >= 8)
        n &= ~7;
      Task task = newTask(pContext);
      emitUnpackRegtask(pContext, task, *pSource, *pDestination, pStep, n, f.equivChannels, f.surface,
                        batchOffset + first * f.group * f.bytes,
                        batchOffset + first * f.equivChannels * 4);
      pRecord->regTasks.push_back(task);
      first += n;
    }
    batchOffset += f.equivChannels * f.surface * 4;
  }
}


namespace {

/// S of the programmes: W aligned to the tensor's width alignment, times H,
/// aligned to its surface multiple.
int32_t programmeSurface(const QELVTensor& pSource) {
  const std::vector<int32_t>& d = pSource.dims;
  const int32_t h = d.size() > 2 ? d[2] : 1, w = d.size() > 3 ? d[3] : 1;
  return static_cast<int32_t>(alignUp(static_cast<int64_t>(alignUp(w, std::max(1, pSource.widthAlign))) * h,
                                      std::max(1, pSource.planeAlign)));
}

int32_t dimOf(const QELVTensor& pTensor, size_t pIndex) {
  return pIndex < pTensor.dims.size() ? pTensor.dims[pIndex] : 1;
}

int32_t channelsOf(const QELVTensor& pTensor) {
  const std::vector<int32_t>& logical = pTensor.preLayoutDims;
  return logical.size() == 5 ? logical[2] : (logical.size() > 1 ? logical[1] : 1);
}

[[noreturn]] void refuse(const char* pFormat, int64_t pA, int64_t pB) {
  char why[128];
  std::snprintf(why, sizeof why, pFormat, static_cast<long long>(pA), static_cast<long long>(pB));
  throw Refusal(why);
}

} // namespace

void Unpack_T(const OperatorRecord& pRecord, const QELVTargetContext& pContext,
              const std::shared_ptr<QELVTensor>& pSource, const std::shared_ptr<QELVTensor>& pDestination,
              TransposeStep pStep) {
  applyStepShape(*pSource, pStep);
  const int32_t w = dimOf(*pSource, 3), h = dimOf(*pSource, 2), n = dimOf(*pSource, 0);
  const int32_t e = getDtypeBytes(pSource->elemType);
  const int32_t cw = static_cast<int32_t>(static_cast<uint32_t>(e * channelsOf(*pSource)) >> 2);
  if ((w * h) & 7)
    throw Refusal("Unpack_T: not support width*height % 8 !=0");
  const int32_t batchBytes = programmeSurface(*pSource) * cw * 4;
  int32_t offset = 0;
  for (int32_t b = 0; b < n; ++b, offset += batchBytes) {
    Task task = newTask(pContext);
    emitUnpackTRegtask(pContext, task, *pSource, *pDestination, pStep, h, w, cw, offset, offset);
    pRecord->regTasks.push_back(task);
  }
}

void emitPackRegtasks(const OperatorRecord& pRecord, const QELVTargetContext& pContext,
                      const std::shared_ptr<QELVTensor>& pSource, const std::shared_ptr<QELVTensor>& pDestination,
                      TransposeStep pStep) {
  applyStepShape(*pSource, pStep);
  const int32_t h = dimOf(*pSource, 2), w = dimOf(*pSource, 3), n = dimOf(*pSource, 0);
  const int32_t e = getDtypeBytes(pSource->elemType);
  const int32_t g = std::max(1, pContext.atom_bits / 8 / e);
  const int32_t s = programmeSurface(*pSource);
  const int32_t alignedC = alignUp(channelsOf(*pSource), g);
  const int32_t eqC = static_cast<int32_t>(static_cast<uint32_t>(e * alignedC) >> 2);
  const int32_t cap = static_cast<int32_t>(static_cast<uint32_t>(g * pContext.rowGapLimit() * e) >> 2);
  const int32_t wordsPerAtomLine = pContext.atom_bits / 32;
  if (eqC > cap) {
    if (s * wordsPerAtomLine > pContext.tileChannels())
      refuse("emitUnpackRegtasks: equiv_channels(%lld) > limitations(%lld)", s * wordsPerAtomLine,
             pContext.tileChannels());
    if (pContext.rowGapLimit() < eqC / wordsPerAtomLine)
      refuse("emitUnpackRegtasks: align_surf(%lld) > notch_limit(%lld)", s, pContext.rowGapLimit());
    refuse("emitPackRegtasks: equiv_channels(%lld) > notch_limit(%lld)", eqC, cap);
  }
  const int32_t positions = w * h, limit = pContext.tileWidth();
  int32_t batchOffset = 0;
  for (int32_t b = 0; b < n; ++b, batchOffset += e * alignedC * s) {
    int32_t src = batchOffset, dst = batchOffset;
    for (int32_t first = 0; first < positions; first += limit) {
      Task task = newTask(pContext);
      emitPackRegtask(pContext, task, *pSource, *pDestination, eqC, first, std::min(limit, positions - first), s,
                      src, dst);
      pRecord->regTasks.push_back(task);
      src += limit * alignedC * e;
      dst += limit * g * e;
    }
  }
}

void emitC1HWC2ToCHW(const OperatorRecord& pRecord, const QELVTargetContext& pContext,
                     const std::shared_ptr<QELVTensor>& pSource, const std::shared_ptr<QELVTensor>& pDestination,
                     TransposeStep pStep, bool pInt8) {
  applyStepShape(*pSource, pStep);
  const int32_t n = dimOf(*pSource, 0), h = dimOf(*pSource, 2), w = dimOf(*pSource, 3);
  const int32_t e = getDtypeBytes(pSource->elemType);
  const int32_t g = std::max(1, pContext.atom_bits / 8 / e);
  const int32_t alignedC = alignUp(channelsOf(*pSource), g), c1 = alignedC / g;
  const int32_t s = programmeSurface(*pSource);
  // The writer turns blocks of K positions into channel planes: a plane of
  // other than whole blocks has no such form.
  const int32_t k = pInt8 ? 16 : 8;
  if ((w * h) % k != 0)
    refuse("emitC1HWC2ToCHW: width*height(%lld) is not a multiple of %lld", static_cast<int64_t>(w) * h, k);
  const int32_t batchBytes = g * s * c1 * e;
  if (s > 0xffff || pInt8) {
    // A task a channel group: its positions must be one task's.
    const std::string why = groupTransposeRefusal(int64_t(w) * h, pInt8, 11);
    if (!why.empty() && n > 0 && c1 > 0)
      throw Refusal("emitC1HWC2ToCHW: " + why);
    for (int32_t i = 0; i < n; ++i) {
      int32_t offset = i * batchBytes;
      for (int32_t j = 0; j < c1; ++j, offset += s * e * g) {
        Task task = newTask(pContext);
        emitC1HWC2ToCHWGroupTask(pContext, task, *pSource, *pDestination, w, h, offset, offset, pInt8);
        pRecord->regTasks.push_back(task);
      }
    }
    return;
  }
  const int32_t chunk = std::min(pContext.tileChannels(), g * ((g * 0xffff / s) / g));
  const int32_t chunkBytes = s * chunk * e;
  for (int32_t i = 0; i < n && alignedC > 0; ++i) {
    int32_t offset = i * batchBytes;
    for (int32_t covered = 0; covered < alignedC; covered += chunk, offset += chunkBytes) {
      Task task = newTask(pContext);
      const int32_t cw = static_cast<int32_t>(static_cast<uint32_t>(e * std::min(chunk, alignedC - covered)) >> 2);
      emitC1HWC2_CHW_16(pContext, task, *pSource, *pDestination, w, h, cw, offset, offset);
      pRecord->regTasks.push_back(task);
    }
  }
}

void emitCHW_C1HWC2_regtasks(const OperatorRecord& pRecord, const QELVTargetContext& pContext,
                             const std::shared_ptr<QELVTensor>& pSource,
                             const std::shared_ptr<QELVTensor>& pDestination, TransposeStep pStep, bool pInt8) {
  applyStepShape(*pSource, pStep);
  const int32_t n = dimOf(*pSource, 0);
  const int32_t e = getDtypeBytes(pSource->elemType);
  const int32_t g = std::max(1, pContext.atom_bits / 8 / e);
  const int32_t m = alignUp(channelsOf(*pSource), g), c1 = m / g;
  const int32_t s = programmeSurface(*pSource);
  const int32_t o = g * (pContext.tileChannels() / g), wc = g * (pContext.tileHeight() / g), a = s / g;
  if (s % g != 0 && s > 1)
    throw Refusal("emitCHW_C1HWC2_regtasks: not aligned");
  if (a > pContext.rowGapLimit())
    throw Refusal("emitCHW_C1HWC2_regtasks: align_surf overflow!");
  // A surface of fewer positions than a block: no task could carry it.
  if (a == 0 && n > 0)
    refuse("emitCHW_C1HWC2_regtasks: surface(%lld) below one block of %lld", s, g);
  const int32_t batchBytes = s * m * e;
  for (int32_t b = 0, batchOffset = 0; b < n; ++b, batchOffset += batchBytes) {
    if (c1 < a) {
      for (int32_t grp = 0; grp < c1; ++grp) {
        int32_t src = batchOffset + grp * e * g * s, dst = src;
        for (int32_t covered = 0; covered < s; covered += o, src += o * e, dst += o * e * g) {
          Task task = newTask(pContext);
          emitCHWToC1HWC2SurfaceTask(pContext, task, *pSource, *pDestination, s, std::min(o, s - covered), src,
                                     dst, pInt8);
          pRecord->regTasks.push_back(task);
        }
      }
      continue;
    }
    for (int32_t p = 0; p < a; ++p) {
      int32_t src = batchOffset + p * e * g;
      const int32_t shift = p * (e * g * g - e * g);
      for (int32_t covered = 0; covered < m; covered += wc, src += s * wc * e) {
        Task task = newTask(pContext);
        emitCHWToC1HWC2ChannelTask(pContext, task, *pSource, *pDestination, s, std::min(wc, m - covered), src,
                                   src + shift, pInt8);
        pRecord->regTasks.push_back(task);
      }
    }
  }
}

//===----------------------------------------------------------------------===//
// Plan entries: the operator's tensors as the programmes' buffers
//===----------------------------------------------------------------------===//

void emitUnpackStep(const QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                    const onnc::Tensor& pOut, const TransposeStep& pStep, bool /*pInt8*/) {
  emitUnpackRegtasks(pRecord, pContext, toQelvTensor(pIn), toQelvTensor(pOut), pStep);
}

void emitUnpackTStep(const QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                     const onnc::Tensor& pOut, const TransposeStep& pStep, bool /*pInt8*/) {
  Unpack_T(pRecord, pContext, toQelvTensor(pIn), toQelvTensor(pOut), pStep);
}

void emitC1HWC2ToCHWStep(const QELVTargetContext& pContext, const OperatorRecord& pRecord,
                         const onnc::Tensor& pIn, const onnc::Tensor& pOut, const TransposeStep& pStep,
                         bool pInt8) {
  emitC1HWC2ToCHW(pRecord, pContext, toQelvTensor(pIn), toQelvTensor(pOut), pStep, pInt8);
}

void emitPackStep(const QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                  const onnc::Tensor& pOut, const TransposeStep& pStep, bool /*pInt8*/) {
  emitPackRegtasks(pRecord, pContext, toQelvTensor(pIn), toQelvTensor(pOut), pStep);
}

void emitCHWToC1HWC2Step(const QELVTargetContext& pContext, const OperatorRecord& pRecord,
                         const onnc::Tensor& pIn, const onnc::Tensor& pOut, const TransposeStep& pStep,
                         bool pInt8) {
  emitCHW_C1HWC2_regtasks(pRecord, pContext, toQelvTensor(pIn), toQelvTensor(pOut), pStep, pInt8);
}

} // namespace t3
} // namespace qelv
