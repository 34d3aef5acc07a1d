//===- DataMovement.cpp - V2 data-movement tasks and small routines -------===//
//
// A data-movement task copies a box of an NC1HWC2 feature between tensors:
// the reading stage (0x5000-0x50FF) walks the source cube (width 0x500C,
// height 0x5010, channels 0x5014; line jump 0x5048, surface jump 0x504C, in
// atoms) and the writing stage (0x4000-0x40FF) scatters into the
// destination cube (0x4030, 0x4034, 0x403C; row gaps 0x4038, surface stride
// 0x4024, its repeat multiple 0x40C0). Addresses name the tensor and a byte
// offset; the model build adds the tensor's device address.
//
//===----------------------------------------------------------------------===//
#include "EmitCoreV2.h"

#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <cstring>

namespace qelv {
namespace v2 {

namespace {

/// W of a rank-4 tensor, else 1.
int32_t widthOf(const onnc::Tensor& pTensor) {
  // Lower ranks have no W axis here, so a rank-3 tensor is treated as one column whose rows are
  // counted by planeOf.
  return pTensor.dims.size() == 4 ? static_cast<int32_t>(pTensor.dims[3]) : 1;
}

/// H x W for rank 4, H for rank 3, else 1.
int32_t planeOf(const onnc::Tensor& pTensor) {
  const std::vector<int64_t>& d = pTensor.dims;
  if (d.size() == 4)
    return static_cast<int32_t>(d[2] * d[3]);
  if (d.size() == 3)
    return static_cast<int32_t>(d[2]);
  return 1;
}

// Missing trailing dims read as 1, which lets the offset formulas below work for lower ranks
// without special cases.
int32_t dimOf(const onnc::Tensor& pTensor, size_t pIndex) {
  return pIndex < pTensor.dims.size() ? static_cast<int32_t>(pTensor.dims[pIndex]) : 1;
}

/// Writes the destination cube into the three source-cube fields.
void copyCubeToSource(const TaskPtr& pTask) {
  // The values are read back from the registers, so a caller must have written 0x4030, 0x4034 and
  // 0x403C before this runs.
  pTask->setReg500CBits0_13(pTask->getReg4030Bits0_13());
  pTask->setReg5010Bits0_13(pTask->getReg4034Bits0_13());
  pTask->setReg5014Bits0_13(pTask->getReg403CBits0_13());
}

/// The line gaps of a tile of pRows rows, the source's (0x5048 bits 19-31)
/// and the destination's (0x4038); a tile of one row steps to no next line
/// and writes them as 0, as a gap past their 13-bit fields (rows of 8192
/// columns and more) cannot be written.
void setLineGaps(const TaskPtr& pTask, int32_t pRows, int32_t pSourceGap, int32_t pDestinationGap) {
  const bool oneRow = pRows == 1;
  pTask->setReg5048Bits19_13(oneRow ? 0u : static_cast<uint32_t>(pSourceGap));
  pTask->setReg4038Bits0_13(oneRow ? 0u : static_cast<uint32_t>(pDestinationGap));
  pTask->setReg4038Bits16_13(oneRow ? 0u : static_cast<uint32_t>(pDestinationGap));
}

/// Line stride (the destination's aligned plane) and the surface stride
/// that follows from it.
void setDestinationStrides(const TaskPtr& pTask, int32_t pPlane) {
  pTask->setReg4024Bits3_29(static_cast<uint32_t>(pPlane));
  // The repeat field of 0x4050 has to be final by now. At 0 the two strides are equal.
  pTask->setReg40C0Bits3_29((pTask->getReg4050Bits2_3() + 1) * pTask->getReg4024Bits3_29());
}

} // namespace

// Unlike dimOf, this keeps 64-bit values. Recurrent layouts are not folded, and dims past the
// fourth are dropped.
std::array<int64_t, 4> dims4Long(const onnc::Tensor& pTensor) {
  std::array<int64_t, 4> d{{1, 1, 1, 1}};
  for (size_t i = 0; i < pTensor.dims.size() && i < 4; ++i)
    d[i] = pTensor.dims[i];
  return d;
}

// Fills only the mode and precision fields, always with the int16 codes whatever the tensors hold.
// Extents, gaps, strides and addresses come from the tile setup functions below, which write other
// registers, so the two may run in either order.
void setDataMoveDefaults(QELVTargetContext& pContext, const TaskPtr& pTask) {
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(onnc::Value::kInt16);
  pTask->setReg4008Bits0_1(1);
  pTask->setReg5008Bits0_1(1);
  pTask->setReg5044Bits4_1(0);
  pTask->setReg400CBits0_1(1);
  pTask->setReg5044Bits0_1(1);
  pTask->setReg400CBits1_3(static_cast<uint32_t>(pContext.dataMoveStageCode()));
  pTask->setReg400CBits7_2(15);
  pTask->setReg5044Bits13_2(15);
  pTask->setReg4010Bits26_3(static_cast<uint32_t>(p.prec_code));
  pTask->setReg4010Bits0_2(static_cast<uint32_t>(p.stage_code));
  pTask->setReg4010Bits29_3(static_cast<uint32_t>(p.prec_code));
  pTask->setReg5044Bits15_3(static_cast<uint32_t>(p.prec_code));
  pTask->setReg5044Bits5_2(static_cast<uint32_t>(p.stage_code));
}

// INT_MIN marks an override as absent, which leaves 0 usable as a real stride. Call this after the
// tile setup, which writes the same fields and would undo it. 0x40C0 is not derived again from an
// overridden 0x4024; it keeps its earlier value unless it has an override of its own.
void applyStrideOverrides(const TaskPtr& pTask, TransposeStep::StrideOverrides pOverrides) {
  auto pick = [](int32_t pOverride, uint32_t pCurrent) {
    return pOverride == INT_MIN ? pCurrent : static_cast<uint32_t>(pOverride);
  };
  pTask->setReg5048Bits19_13(pick(pOverrides.override5048, pTask->getReg5048Bits19_13()));
  pTask->setReg504CBits3_29(pick(pOverrides.override504C, pTask->getReg504CBits3_29()));
  pTask->setReg4024Bits3_29(pick(pOverrides.override4024, pTask->getReg4024Bits3_29()));
  pTask->setReg4038Bits0_13(pick(pOverrides.override4038, pTask->getReg4038Bits0_13()));
  pTask->setReg4038Bits16_13(pick(pOverrides.override4038, pTask->getReg4038Bits16_13()));
  pTask->setReg40C0Bits3_29(pick(pOverrides.override40C0, pTask->getReg40C0Bits3_29()));
}

// Copies one region of a concat input into the output. The region's C, H, W start applies to both
// tensors, and pBaseOffset, in bytes, shifts the destination to where this input belongs.
void emitConcatLayout(QELVTargetContext& pContext, onnc::Tensor& pSource,
                      onnc::Tensor& pDestination, int32_t pBatch, int32_t pBaseOffset,
                      const TaskPtr& pTask, Region pRegion) {
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(pSource.kind());
  const int32_t bytes = p.bytes;
  const int32_t c2 = channelAtom(pContext, bytes);
  const int32_t c0 = pRegion[1], h0 = pRegion[2], w0 = pRegion[3];
  const int32_t ec = pRegion[5], eh = pRegion[6], ew = pRegion[7];
  const int32_t ws = widthOf(pSource), wd = widthOf(pDestination);
  const int32_t aplaneS = alignedSurface(pContext, planeOf(pSource));
  const int32_t aplaneD = alignedSurface(pContext, planeOf(pDestination));
  const int32_t gap = wd - ew;
  // When the gap to the next destination line exceeds the limit, the task shrinks to the region's
  // first row. The caller then has to emit a task for each further row, since nothing here covers
  // them.
  const bool oneRow = gap > pContext.rowGapLimit();

  pTask->setReg4030Bits0_13(ew - 1);
  pTask->setReg4034Bits0_13(oneRow ? 0 : eh - 1);
  pTask->setReg403CBits0_13(alignUp(ec, c2) - 1);
  pTask->setReg403CBits16_13(ec - 1);
  copyCubeToSource(pTask);
  pTask->setReg405CBits0_13(pTask->getReg4030Bits0_13());
  pTask->setReg405CBits16_13(pTask->getReg4034Bits0_13());
  pTask->setReg4058Bits0_13(pTask->getReg403CBits0_13());
  setDestinationStrides(pTask, aplaneD);
  setLineGaps(pTask, oneRow ? 1 : eh, ws - ew, gap);
  // With one row the walk has advanced only ew atoms in the surface, so no full lines are
  // subtracted; keeping them would make the jump fall short of the next surface.
  pTask->setReg504CBits3_29(aplaneS - (oneRow ? 0 : ws * (eh - 1)) - ew);

  // A source of one batch (or of a lower rank) serves every destination batch.
  const int32_t nd = dimOf(pDestination, 0);
  const int32_t nsOwn = pSource.dims.size() == pDestination.dims.size() ? dimOf(pSource, 0) : 1;
  // Destination batches are spread evenly over the source's. With nd = 4 and nsOwn = 2, batches 0
  // and 1 read source batch 0, and 2 and 3 read batch 1. nd must not be smaller than nsOwn, or the
  // divisor becomes 0.
  const int32_t ns = pBatch / (nd / nsOwn);
  const int32_t src = bytes * ((h0 * ws + w0) * c2 + aplaneS * (c0 + ns * alignUp(ec, c2)));
  // The batch step uses the surface stride read back from 0x4024, so setDestinationStrides has to
  // come first.
  const int32_t dst = pBaseOffset + bytes * (aplaneD * c0 + (h0 * wd + w0) * c2) +
                      bytes * alignUp(dimOf(pDestination, 1), c2) *
                          static_cast<int32_t>(pTask->getReg4024Bits3_29()) * pBatch;
  pTask->setReg5018TensorAddress(pSource.getName(), static_cast<uint32_t>(src));
  pTask->setReg4020TensorAddress(pDestination.getName(), static_cast<uint32_t>(dst));
}

// Copies one tile of a forward slice. Channel, row and column are source coordinates, and the
// slice starts are subtracted to get the destination position. The batches are passed separately
// for each side and used as given.
void setupSliceTile(QELVTargetContext& pContext, onnc::Tensor& pSource, onnc::Tensor& pDestination,
                    const TaskPtr& pTask, const SliceParams& pSlice, int32_t pSourceBatch,
                    int32_t pDestinationBatch, int32_t pChannel, int32_t pRow, int32_t pColumn,
                    int32_t pChannels, int32_t pRows, int32_t pColumns) {
  const int32_t bytes = pContext.getPrecisionInfo(pDestination.kind()).bytes;
  const int32_t c2 = channelAtom(pContext, bytes);
  const int32_t ws = dimOf(pSource, 3), wd = dimOf(pDestination, 3);
  const int32_t aplaneS = alignedSurface(pContext, int64_t(dimOf(pSource, 2)) * ws);
  const int32_t aplaneD = alignedSurface(pContext, int64_t(dimOf(pDestination, 2)) * wd);

  // The copy moves whole channel groups: a last group that the slice fills
  // in part is copied with its padding channels.
  pTask->setReg4030Bits0_13(pColumns - 1);
  pTask->setReg4034Bits0_13(pRows - 1);
  pTask->setReg403CBits0_13(alignUp(pChannels, c2) - 1);
  pTask->setReg405CBits0_13(pColumns - 1);
  pTask->setReg405CBits16_13(pRows - 1);
  pTask->setReg4058Bits0_13(alignUp(pChannels, c2) - 1);
  pTask->setReg403CBits16_13(pChannels - 1);
  copyCubeToSource(pTask);
  setDestinationStrides(pTask, aplaneD);
  setLineGaps(pTask, pRows, ws - pColumns, wd - pColumns);
  // Skips what is left of the source surface after the tile: with aplaneS = 64, ws = 8 and a tile
  // of 3 rows by 5 columns, the walk ends at atom 21 and jumps 43.
  pTask->setReg504CBits3_29(aplaneS - pColumns - ws * (pRows - 1));

  const int32_t s1 = static_cast<int32_t>(pSlice.starts[1]);
  const int32_t s2 = static_cast<int32_t>(pSlice.starts[2]);
  const int32_t s3 = static_cast<int32_t>(pSlice.starts[3]);
  const int32_t src = bytes * (aplaneS * (pChannel + pSourceBatch * alignUp(dimOf(pSource, 1), c2)) +
                               c2 * (pColumn + pRow * ws));
  // With starts[3] = 4, source column 10 lands in destination column 6. The channel difference
  // pChannel - s1 must be a multiple of c2, because it is scaled by the surface size and has to
  // hit a group start.
  const int32_t dst =
      bytes * (aplaneD * (pChannel - s1 + pDestinationBatch * alignUp(dimOf(pDestination, 1), c2)) +
               c2 * ((pColumn - s3) + wd * (pRow - s2)));
  pTask->setReg5018TensorAddress(pSource.getName(), static_cast<uint32_t>(src));
  pTask->setReg4020TensorAddress(pDestination.getName(), static_cast<uint32_t>(dst));
}

// Copies a single column, since the walk only moves forward and cannot mirror a line. Reversing a
// row therefore takes one task per column, with the caller pairing the source and destination
// columns. pDestinationColumn is already relative to the destination, while channel and row still
// have the slice starts subtracted.
void setupReverseSliceTile(QELVTargetContext& pContext, onnc::Tensor& pSource,
                           onnc::Tensor& pDestination, const TaskPtr& pTask,
                           const SliceParams& pSlice, int32_t pBatch, int32_t pChannel,
                           int32_t pRow, int32_t pSourceColumn, int32_t pDestinationColumn,
                           int32_t pChannels, int32_t pRows, int32_t pRowLength) {
  const int32_t bytes = pContext.getPrecisionInfo(pDestination.kind()).bytes;
  const int32_t c2 = channelAtom(pContext, bytes);
  const int32_t ws = dimOf(pSource, 3), wd = dimOf(pDestination, 3);
  const int32_t aplaneS = alignedSurface(pContext, int64_t(dimOf(pSource, 2)) * ws);
  const int32_t aplaneD = alignedSurface(pContext, int64_t(dimOf(pDestination, 2)) * wd);

  pTask->setReg4030Bits0_13(0);
  pTask->setReg4034Bits0_13(pRows - 1);
  pTask->setReg403CBits0_13(alignUp(pChannels, c2) - 1);
  pTask->setReg405CBits0_13(0);
  pTask->setReg405CBits16_13(pRows - 1);
  pTask->setReg4058Bits0_13(alignUp(pChannels, c2) - 1);
  pTask->setReg403CBits16_13(pChannels - 1);
  copyCubeToSource(pTask);
  setDestinationStrides(pTask, aplaneD);
  // After one atom the next row is pRowLength - 1 atoms away. The same length steps through both
  // tensors while the addresses use ws and wd, so a tile of several rows needs all three to be
  // equal.
  pTask->setReg4038Bits0_13(pRowLength - 1);
  pTask->setReg4038Bits16_13(pRowLength - 1);
  pTask->setReg504CBits3_29(aplaneS - pRowLength * (pRows - 1) - 1);
  pTask->setReg5048Bits19_13(pRowLength - 1);

  const int32_t s1 = static_cast<int32_t>(pSlice.starts[1]);
  const int32_t s2 = static_cast<int32_t>(pSlice.starts[2]);
  const int32_t src = bytes * (aplaneS * (pChannel + pBatch * alignUp(dimOf(pSource, 1), c2)) +
                               c2 * (pSourceColumn + pRow * ws));
  const int32_t dst =
      bytes * (aplaneD * (pChannel + pBatch * alignUp(dimOf(pDestination, 1), c2) - s1) +
               c2 * (pDestinationColumn + wd * (pRow - s2)));
  pTask->setReg5018TensorAddress(pSource.getName(), static_cast<uint32_t>(src));
  pTask->setReg4020TensorAddress(pDestination.getName(), static_cast<uint32_t>(dst));
}

// Copies one tile of the unpadded source into its place inside the padded destination. Tile
// coordinates are source coordinates, and the task does not write the border around the data. Of
// the pads only top and left are read, so channels and batches keep their index.
void setupPadTileCopy(QELVTargetContext& pContext, const TaskPtr& pTask, onnc::Tensor& pSource,
                      onnc::Tensor& pDestination, int32_t pN, int32_t pH0, int32_t pW0,
                      int32_t pC0, const int64_t* pPads, int32_t pRows) {
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(pSource.kind());
  const int32_t bytes = p.bytes;
  // Element size rounded up to whole bytes, so that 16-bit data with a 128-bit atom gives 8
  // channels per group.
  const int32_t ea = (p.bits + 7) / 8;
  const int32_t atomC = (pContext.atom_bits / 8) / ea;
  const int32_t caligned = alignUp(dimOf(pDestination, 1), atomC);
  std::vector<int64_t> dims = pSource.dims;
  if (usesRnnLayout(pSource))
    foldDimsTo4d(dims);
  const int32_t h = dims.size() > 2 ? static_cast<int32_t>(dims[2]) : 1;
  const int32_t w = dims.size() > 3 ? static_cast<int32_t>(dims[3]) : 1;
  const int32_t hd = dimOf(pDestination, 2), wd = dimOf(pDestination, 3);
  const int32_t tw = std::min(pContext.tileWidth(), w - pW0);
  // A positive pRows replaces the default tile height; 0 or less keeps it. Either way the tile is
  // cut at the source's last row, so pH0 must lie inside the source.
  const int32_t th = std::min(pRows > 0 ? pRows : pContext.tileHeight(), h - pH0);
  const int32_t tc = std::min(pContext.tileChannels(), caligned - pC0);
  const int32_t ss = alignedSurface(pContext, int64_t(h) * w);
  const int32_t ds = alignedSurface(pContext, int64_t(hd) * wd);
  const int32_t e = (pContext.atom_bits / 8) / bytes;

  pTask->setReg4030Bits0_13(tw - 1);
  pTask->setReg4034Bits0_13(th - 1);
  pTask->setReg405CBits0_13(tw - 1);
  pTask->setReg405CBits16_13(th - 1);
  pTask->setReg403CBits0_13(alignUp(tc, (pContext.atom_bits / 8) / ea) - 1);
  pTask->setReg403CBits16_13(tc - 1);
  copyCubeToSource(pTask);
  pTask->setReg504CBits3_29(ss - w * (th - 1) - tw);
  setLineGaps(pTask, th, w - tw, wd - tw);
  setDestinationStrides(pTask, ds);
  const int32_t top = static_cast<int32_t>(pPads[2]);
  const int32_t left = static_cast<int32_t>(pPads[3]);
  // The batch step uses the destination's aligned channel count for both tensors, which requires
  // the source to round up to the same count.
  const int32_t src = bytes * (pC0 * ss + e * (pW0 + pH0 * w)) + caligned * ss * bytes * pN;
  // With top = 1 and left = 2, source row 0, column 0 is written to destination row 1, column 2.
  const int32_t dst =
      bytes * (pC0 * ds + e * (pW0 + left + wd * (pH0 + top))) + caligned * ds * bytes * pN;
  pTask->setReg5018TensorAddress(pSource.getName(), static_cast<uint32_t>(src));
  pTask->setReg4020TensorAddress(pDestination.getName(), static_cast<uint32_t>(dst));
}

// Sets the constant only, not the area it covers. pIntValue is ignored when pIsFloat is set.
void setupConstantFill(const TaskPtr& pTask, bool pIsFloat, int32_t pIntValue, float pFloatValue) {
  pTask->setReg4040Bits0_1(0);
  pTask->setReg4040Bits4_1_lite(0);
  pTask->setReg4048Bits0_1_lite(0);
  pTask->setReg4048Bits16_16_lite(0);
  pTask->setReg4060Bits0_1(0);
  pTask->setReg4060Bits1_1(0);
  pTask->setReg4060Bits2_2(2);
  pTask->setReg4060Bits8_1(0);
  uint32_t bits = static_cast<uint32_t>(pIntValue);
  // The float's bit pattern is kept rather than its numeric value, so 1.0f becomes 0x3F800000; a
  // cast would store 1.
  if (pIsFloat)
    std::memcpy(&bits, &pFloatValue, sizeof(bits));
  pTask->setReg4064Bits0_32(bits);
}

//===----------------------------------------------------------------------===//
// Small routines
//===----------------------------------------------------------------------===//

void setBatchToOne(onnc::Tensor& pTensor) {
  std::vector<int64_t> dims = pTensor.getDimensions();
  // A tensor without dims has no batch entry to change and gets its empty list back.
  if (!dims.empty())
    dims[0] = 1;
  pTensor.setDimensions(dims);
}

// Looks for a channel count and plane size that nest with both shapes: in each pairing one number
// divides the other. pSplit is written only on success. Only dims 1 to 3 count, and the element
// total is taken from pA alone.
bool findChannelSplit(const std::vector<int64_t>& pA, const std::vector<int64_t>& pB,
                      std::pair<int64_t, int64_t>& pSplit, bool pWide) {
  if (pA.size() < 4 || pB.size() < 4)
    return false;
  const int64_t u = pWide ? 16 : 8;
  const int64_t ca = pA[1], cb = pB[1];
  const int64_t pa = pA[2] * pA[3], pb = pB[2] * pB[3];
  const int64_t total = ca * pA[2] * pA[3];
  if (ca % u || cb % u || pa % u || pb % u)
    return false;
  auto fits = [](int64_t pX, int64_t pY) { return (pY % pX == 0) || (pX % pY == 0); };
  // The smallest candidate wins. When both shapes hold the same number of elements, a = u already
  // passes: {1, 16, 8, 8} and {1, 32, 4, 8} with u = 8 give a = 8 and m = 128, which fits planes
  // 64 and 32.
  for (int64_t a = u; a <= total; a += u) {
    if (!fits(a, ca) || !fits(a, cb))
      continue;
    const int64_t m = static_cast<int32_t>(total / a);
    // The test for 0 must come first, because fits takes a remainder by its first argument.
    if (m == 0 || !fits(m, pa) || !fits(m, pb) || m % u)
      continue;
    pSplit = {a, m};
    return true;
  }
  return false;
}

} // namespace v2
} // namespace qelv

// Accepts an output whose first input is an available float16 or int8 tensor of rank 2 to 4 and
// small enough in plane and channels. The batch size is not limited.
bool QELVTargetContext::canEmitOutputOperator(const onnc::ComputeOperator& pOutput) const {
  if (pOutput.getNumOfInputs() == 0)
    return false;
  const auto& x = *static_cast<const onnc::Tensor*>(pOutput.getInput(0));
  const bool available = isTensorAvailable(x);
  if (x.kind() != onnc::Value::kFloat16 && x.kind() != onnc::Value::kInt8)
    return false;
  const size_t rank = x.dims.size();
  if (rank > 4 || rank < 2)
    return false;
  const std::array<int64_t, 4> d = qelv::v2::dims4Long(x);
  // Missing dims count as 1, so a rank-2 tensor has a plane of 1 and its channel count usually
  // decides.
  return available && d[2] * d[3] <= rowGapLimit() + 8 && d[1] <= tileChannels();
}
