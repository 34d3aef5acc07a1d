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
// position and writes them one after the other.
//
//===----------------------------------------------------------------------===//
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
  setMoveDefaults(pContext, *pTask, onnc::Value::kInt32);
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

void emitUnpackRegtask(const QELVTargetContext& pContext, const Task& pTask, const QELVTensor& pSource,
                       const QELVTensor& pDestination, const TransposeStep& pStep, int32_t pPositions,
                       int32_t pEquivChannels, int32_t pSurface, int32_t pSourceOffset,
                       int32_t pDestinationOffset) {
  const int32_t w4 = wordsPerAtom(pContext);
  const int32_t c1 = pEquivChannels / w4;
  const int32_t m = std::min(pPositions, 8);
  const int32_t lines = (pPositions + 7) >> 3;
  QELVRegisterTask& t = *pTask;
  setDataMoveDefaults(pContext, pTask);
  t.setReg400CBits30_1(1);
  t.setReg4058Bits27_1(1);
  // Source: per line up to 8 positions of the C1 groups, group after group.
  t.setReg5010Bits0_13(static_cast<uint32_t>(c1 - 1));
  t.setReg500CBits0_13(static_cast<uint32_t>(m - 1));
  t.setReg5014Bits0_13(static_cast<uint32_t>(w4 * lines - 1));
  t.setReg504CBits3_29(static_cast<uint32_t>((1 - c1) * pSurface));
  t.setReg5048Bits19_13(static_cast<uint32_t>(pSurface - m));
  t.setReg4034Bits0_13(t.getReg5010Bits0_13());
  t.setReg4030Bits0_13(t.getReg500CBits0_13());
  t.setReg403CBits0_13(t.getReg5014Bits0_13());
  t.setReg403CBits16_13(t.getReg5014Bits0_13());
  t.setReg4058Bits0_13(static_cast<uint32_t>(w4 * lines - 1));
  // Destination: the positions' words one after the other.
  t.setReg405CBits0_13(static_cast<uint32_t>(c1 - 1));
  t.setReg405CBits16_13(static_cast<uint32_t>(lines - 1));
  t.setReg4024Bits3_29(static_cast<uint32_t>(c1));
  t.setReg4050Bits2_3(static_cast<uint32_t>(m - 1));
  t.setReg4050Bits5_3(static_cast<uint32_t>(m - 1));
  t.setReg4050Bits8_3(static_cast<uint32_t>(m - 1));
  t.setReg40C0Bits3_29(static_cast<uint32_t>(m * c1));
  t.setReg4038Bits0_13(static_cast<uint32_t>(c1 * (m - 1)));
  t.setReg4038Bits16_13(static_cast<uint32_t>(c1 * (m - 1)));
  t.setReg5018TensorAddress(pSource.name, static_cast<uint32_t>(pSourceOffset), 0, 0, 0);
  t.setReg4020TensorAddress(pDestination.name, static_cast<uint32_t>(pDestinationOffset), 0, 0, 0);
  if (pStep.overrides.set)
    applyStepOverrides(pTask, pStep.overrides);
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

} // namespace t3
} // namespace qelv
