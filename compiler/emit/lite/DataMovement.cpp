//===- DataMovement.cpp - Lite copies tile by tile ------------------------===//
//
// Concat, Split, Slice, Pad and plain copies move features that already lie
// in NPU memory (NC1HWC2: channel groups of C2 elements, planes of H x W
// pixels aligned to surface_align) with tasks whose output stage reads one
// operand cube and writes it elsewhere. The 13-bit cube fields bound every
// task, so each move is cut into tiles of at most the cube limits.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/lite/EltwiseConfigurator.h>
#include <qelv/emit/lite/LiteEmitters.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/Float16.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/OperatorTests.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/PadFill.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qelv {
namespace lite {

namespace {

// The cast is unchecked and the pointer is dereferenced at once, so the operand at pIdx must exist
// and be a Tensor. Callers that read an optional operand test getInput(pIdx) first, as
// buildSliceParams does for inputs 3 and 4.
const onnc::Tensor& inputOf(const onnc::ComputeOperator& pOp, unsigned pIdx) {
  return *static_cast<const onnc::Tensor*>(pOp.getInput(pIdx));
}

const onnc::Tensor& outputOf(const onnc::ComputeOperator& pOp, unsigned pIdx) {
  return *static_cast<const onnc::Tensor*>(pOp.getOutput(pIdx));
}

// Precision follows from the element kind alone, so two tensors of one kind get the same codes,
// bit width and byte size.
QELVPrecisionInfo precisionOf(const QELVTargetContext& pContext, const onnc::Tensor& pTensor) {
  return pContext.getPrecisionInfo(pTensor.kind());
}

// The emitters step their loops by these limits and several tile routines clamp to the same ones.
// Both must keep using one source, or tiles would overlap or leave holes.
int32_t maxRows(const QELVTargetContext& pContext) { return pContext.tileHeight(); }
int32_t maxCols(const QELVTargetContext& pContext) { return pContext.tileWidth(); }
int32_t maxChannels(const QELVTargetContext& pContext) { return pContext.tileChannels(); }
// The widest gap between rows that a tile of several rows may have. Where a loop tests it and the
// gap is larger, the move goes row by row, because setTileCube writes gaps of 0 for a single row.
int32_t strideLimit(const QELVTargetContext& pContext) { return lineGapLimit(pContext); }

/// The 64-bit values of a constant input (empty without host data).
std::vector<int64_t> int64Values(const onnc::Tensor& pTensor) {
  std::vector<int64_t> v;
  // An empty result stands for both "no host data" and "not int64". Callers rely on that:
  // isPadSupported rejects it by size, and buildSliceParams then loops over nothing.
  if (!pTensor.data || !pTensor.data->bytes() || pTensor.kind() != onnc::Value::kInt64)
    return v;
  // The division drops a trailing partial element, so the copy below reads no more than the
  // tensor's own bytes.
  v.resize(pTensor.data->size / sizeof(int64_t));
  std::memcpy(v.data(), pTensor.data->bytes(), v.size() * sizeof(int64_t));
  return v;
}

/// Writes the operand-read cube as a copy of the output cube.
void mirrorCube(QELVRegisterTask& pTask) {
  // Copies the encoded fields (size minus one) as they stand, so it has to run after the output
  // cube is written. Code that changes width or height later must call it again, as emitSplitBatch
  // does, or the two cubes would disagree.
  pTask.setReg500CBits0_13(pTask.getReg4030Bits0_13());
  pTask.setReg5010Bits0_13(pTask.getReg4034Bits0_13());
  pTask.setReg5014Bits0_13(pTask.getReg403CBits0_13());
}

// pPlane is a plane size in pixels. The second register is a multiple of it, scaled by a field of
// register 4050 that must already hold its final value when this runs.
void setSurface(QELVRegisterTask& pTask, int32_t pPlane) {
  pTask.setReg4024Bits3_29(static_cast<uint32_t>(pPlane));
  // Reads the plane back from the register just written, so the line above has to come first.
  pTask.setReg40C0Bits3_29((pTask.getReg4050Bits2_3() + 1) * pTask.getReg4024Bits3_29());
}

// Both halves of the register get the same gap: the pixels skipped from the end of one tile row to
// the start of the next. A tile 4 wide in a row of 10 has a gap of 6.
void setRowGap(QELVRegisterTask& pTask, int32_t pGap) {
  pTask.setReg4038Bits0_13(static_cast<uint32_t>(pGap));
  pTask.setReg4038Bits16_13(static_cast<uint32_t>(pGap));
}

/// The cube of one copy tile (width, height, channel fields of the output
/// stage, the operand cube read back), the destination plane and row gap,
/// and the source's surface and line jumps.
void setTileCube(QELVRegisterTask& pTask, int64_t pWidth, int64_t pHeight, int64_t pAlignedChannels,
                 int64_t pChannels, int32_t pPlane, int64_t pRowGap, int64_t pSurfaceJump,
                 int64_t pLineJump) {
  // The cube fields hold size minus one, so 13 bits reach 8192. Sizes must be at least 1, since a
  // 0 would wrap around in the unsigned cast.
  pTask.setReg4030Bits0_13(static_cast<uint32_t>(pWidth - 1));
  pTask.setReg4034Bits0_13(static_cast<uint32_t>(pHeight - 1));
  // Two channel counts are kept: the one rounded up to whole groups and the real one. With groups
  // of 8, 20 channels are written as 23 here and 19 in the next field.
  pTask.setReg403CBits0_13(static_cast<uint32_t>(pAlignedChannels - 1));
  pTask.setReg403CBits16_13(static_cast<uint32_t>(pChannels - 1));
  // Must follow the width, height and aligned channel writes above, because it reads them back.
  mirrorCube(pTask);
  setSurface(pTask, pPlane);
  // A tile of one row never steps to a next line: its gaps are 0, as a gap
  // past the 13-bit fields (rows of 8192 columns and more) cannot be written.
  setRowGap(pTask, pHeight == 1 ? 0 : static_cast<int32_t>(pRowGap));
  // The jump runs from the end of the tile's last row in one plane to the tile's start in the
  // next. For a plane of 32, rows of 10 and a 4 by 3 tile, callers pass 32 - 2 * 10 - 4 = 8, and
  // 24 + 8 gives one full plane.
  pTask.setReg504CBits3_29(static_cast<uint32_t>(pSurfaceJump));
  pTask.setReg5048Bits19_13(pHeight == 1 ? 0u : static_cast<uint32_t>(pLineJump));
}

} // namespace

//===----------------------------------------------------------------------===//
// Task set-up
//===----------------------------------------------------------------------===//

void setTaskPrecision(const QELVTargetContext& pContext, QELVRegisterTask& pTask,
                      const QELVPrecisionInfo& pInfo) {
  // The same prec_code goes into three fields and the same stage_code into two, so the task names
  // one element type for what it reads and what it writes.
  pTask.setReg400CBits0_1(0);
  pTask.setReg5044Bits0_1(0);
  pTask.setReg400CBits1_3(static_cast<uint32_t>(pContext.dataMoveStageCode()));
  pTask.setReg4010Bits26_3(static_cast<uint32_t>(pInfo.prec_code));
  pTask.setReg4010Bits0_2(static_cast<uint32_t>(pInfo.stage_code));
  pTask.setReg4010Bits29_3(static_cast<uint32_t>(pInfo.prec_code));
  pTask.setReg5044Bits15_3(static_cast<uint32_t>(pInfo.prec_code));
  pTask.setReg5044Bits5_2(static_cast<uint32_t>(pInfo.stage_code));
}

// pFloat selects which of the two values counts; the other is ignored. emitPad calls this on a
// task that beginCopyTask has already returned, so these operand settings are written after the
// configurator has finished.
void setConstantOperand(QELVRegisterTask& pTask, bool pFloat, int32_t pInt, float pFloatValue) {
  uint32_t value = static_cast<uint32_t>(pInt);
  // The bits of the float are copied, not its value converted: 1.0f is stored as 0x3F800000, while
  // an integer 1 is stored as 1 and -1 as 0xFFFFFFFF.
  if (pFloat)
    std::memcpy(&value, &pFloatValue, sizeof(value));
  pTask.setReg4040Bits0_1(0);
  pTask.setReg4040Bits4_1_lite(0);
  pTask.setReg4048Bits0_1_lite(0);
  pTask.setReg4048Bits16_16_lite(0);
  pTask.setReg4060Bits0_1(0);
  pTask.setReg4060Bits1_1(0);
  pTask.setReg4060Bits2_2(2);
  pTask.setReg4060Bits8_1(0);
  pTask.setReg4064Bits0_32(value);
}

// Tile callers pass 0 for the channel count and both offsets and then write cube and addresses
// themselves. The batch emitters pass a real count and byte offsets instead. A null result means
// the configurator refused this pair of tensors, and nothing has been added to a record yet.
TaskPtr beginCopyTask(QELVTargetContext& pContext, const onnc::Tensor& pSource,
                      const onnc::Tensor& pDestination, int32_t pChannels, int32_t pInOffset,
                      int32_t pOutOffset) {
  TaskPtr task = pContext.createRegisterTask();
  // The configurator's end completes the stage; the tile routines that
  // follow touch no operand channel, so completing it first is the same.
  EltwiseConfigurator config(pContext, task);
  config.inputOffset = static_cast<uint32_t>(pInOffset);
  config.outputOffset = static_cast<uint32_t>(pOutOffset);
  if (config.setRequantize(&pSource, &pDestination, pChannels) != 0) {
    // The configurator lets go of the task before it goes out of scope, so its end has no refused
    // task left to complete.
    config.task.reset();
    return nullptr;
  }
  return task;
}

// Tasks are appended in emission order. The emitters depend on that to undo a failure: they
// remember the list's size on entry and shrink it back to that size.
void finishCopyTask(const OperatorRecord& pRecord, const TaskPtr& pTask) {
  pRecord->regTasks.push_back(pTask);
}

//===----------------------------------------------------------------------===//
// Tile routines
//===----------------------------------------------------------------------===//

void emitConcatLayout(QELVTargetContext& pContext, const onnc::Tensor& pSource,
                      const onnc::Tensor& pDestination, int32_t pBatch, int32_t pRow,
                      int32_t pColumn, int32_t pChannel, int32_t pOffset, QELVRegisterTask& pTask) {
  // The tile's origin (batch, row, column, channel) is given in source coordinates. pOffset is the
  // byte position in the destination where this source begins, so the same pixel formula serves
  // both sides.
  const QELVPrecisionInfo p = precisionOf(pContext, pSource);
  const std::array<int64_t, 4> S = dims4(pSource), D = dims4(pDestination);
  // Rounded up to whole bytes, so an element of fewer than 8 bits counts as one byte and the
  // division below cannot be by zero. With an atom of 128 bits, 16-bit elements give 128 / 8 / 2 =
  // 8 per atom.
  const int32_t eb = (p.bits + 7) / 8;
  const int32_t ea = pContext.atom_bits / 8 / eb;
  const int32_t g = addressGroup(pContext, p);
  const int32_t w = std::min<int64_t>(maxCols(pContext), S[3] - pColumn);
  // If the gap in the destination row is past the limit, the tile shrinks to one row.
  // emitConcatTiled tests the same condition for its row step; if the two differed, rows would be
  // skipped or copied twice.
  const int32_t h = D[3] - w > strideLimit(pContext)
                        ? 1
                        : std::min<int64_t>(maxRows(pContext), S[2] - pRow);
  const int32_t ch = std::min<int64_t>(maxChannels(pContext), S[1] - pChannel);
  const int32_t DP = alignedPlane(pContext, D[2], D[3]), SP = alignedPlane(pContext, S[2], S[3]);
  setTileCube(pTask, w, h, alignUp(ch, ea), ch, DP, D[3] - w, SP - (h - 1) * S[3] - w, S[3] - w);
  // A source whose rank differs from the destination's counts as a single batch item.
  const int64_t sn = pSource.getNumOfDimensions() == pDestination.getNumOfDimensions() ? S[0] : 1;
  // Says how many destination items share one source item. With 4 destination items and 2 source
  // items the ratio is 2, so items 0 and 1 read source item 0 and items 2 and 3 read item 1. Both
  // max calls guard against a zero divisor.
  const int64_t ratio = std::max<int64_t>(1, D[0] / std::max<int64_t>(sn, 1));
  const int64_t sb = pBatch / ratio;
  const int64_t sca = alignUp(S[1], ea), dca = alignUp(D[1], ea);
  // A pixel step is g elements, a row step S[3] pixels, and a channel step SP elements, so g
  // channels make one plane. With g 8 and SP 32, channel 16 starts at 512 elements, which is two
  // planes of 256.
  const int64_t src = p.bytes * ((S[3] * pRow + pColumn) * g + SP * pChannel) + sb * sca * SP * p.bytes;
  pTask.setReg5018TensorAddress(pSource.getName(), static_cast<uint32_t>(src));
  // The plane is read back from the register that setTileCube filled, so that call has to come
  // before this line. The factors are widened to 64 bits before they are multiplied.
  const int64_t dst = pOffset + p.bytes * ((D[3] * pRow + pColumn) * g +
                                           int64_t(pTask.getReg4024Bits3_29()) * pChannel) +
                      pBatch * dca * p.bytes * int64_t(pTask.getReg4024Bits3_29());
  pTask.setReg4020TensorAddress(pDestination.getName(), static_cast<uint32_t>(dst));
}

// Channel, row and column are source coordinates; the destination position is found by subtracting
// pStarts. Batches come in separately for the two sides. SP * pChannel falls on the start of a
// plane only when pChannel is a multiple of the group g.
void setupSliceTile(QELVTargetContext& pContext, const onnc::Tensor& pSource,
                    const onnc::Tensor& pDestination, QELVRegisterTask& pTask,
                    const std::array<int64_t, 4>& pStarts, int32_t pSrcBatch, int32_t pDstBatch,
                    int32_t pChannel, int32_t pRow, int32_t pColumn, int32_t pChannels,
                    int32_t pHeight, int32_t pWidth) {
  const QELVPrecisionInfo p = precisionOf(pContext, pDestination);
  const int32_t g = addressGroup(pContext, p);
  const std::array<int64_t, 4> S = dims4(pSource), D = dims4(pDestination);
  const int32_t SP = alignedPlane(pContext, S[2], S[3]), DP = alignedPlane(pContext, D[2], D[3]);
  // The channel count is not rounded here.
  setTileCube(pTask, pWidth, pHeight, pChannels, pChannels, DP, D[3] - pWidth,
              SP - ((pHeight - 1) * S[3] + pWidth), S[3] - pWidth);
  // One batch item takes its channel count rounded up to whole groups. With 20 channels and g 8,
  // item 1 starts 24 * SP elements after item 0.
  const int64_t src = p.bytes * (SP * (pChannel + pSrcBatch * alignUp(S[1], g)) +
                                 g * (pColumn + pRow * S[3]));
  pTask.setReg5018TensorAddress(pSource.getName(), static_cast<uint32_t>(src));
  // The slice's first element lands at the destination's origin. With starts of 2 on the width
  // axis, source column 5 goes to column 3.
  const int64_t dst = p.bytes * (DP * (pChannel - pStarts[1] + pDstBatch * alignUp(D[1], g)) +
                                 g * (D[3] * (pRow - pStarts[2]) + (pColumn - pStarts[3])));
  pTask.setReg4020TensorAddress(pDestination.getName(), static_cast<uint32_t>(dst));
}

// Source and destination columns are separate arguments because they run in opposite directions in
// a reversal. The hardware cube only walks forward, so a mirrored width has to be built from
// single columns.
void setupReverseSliceTile(QELVTargetContext& pContext, const onnc::Tensor& pSource,
                           const onnc::Tensor& pDestination, QELVRegisterTask& pTask,
                           const std::array<int64_t, 4>& pStarts, int32_t pBatch, int32_t pChannel,
                           int32_t pRow, int32_t pSrcColumn, int32_t pDstColumn, int32_t pChannels,
                           int32_t pHeight, int32_t pPitch) {
  const QELVPrecisionInfo p = precisionOf(pContext, pDestination);
  const int32_t g = addressGroup(pContext, p);
  const std::array<int64_t, 4> S = dims4(pSource), D = dims4(pDestination);
  const int32_t SP = alignedPlane(pContext, S[2], S[3]), DP = alignedPlane(pContext, D[2], D[3]);
  // One column a task.
  setTileCube(pTask, 1, pHeight, alignUp(pChannels, g), pChannels, DP, pPitch - 1,
              SP - (pHeight - 1) * pPitch - 1, pPitch - 1);
  // The row term uses the source's own width, while the line jump above comes from pPitch. The two
  // describe the same row, so pPitch has to equal S[3]; emitSliceReverseWidth passes the input
  // width.
  const int64_t src = p.bytes * (SP * (pChannel + pBatch * alignUp(S[1], g)) +
                                 g * (pSrcColumn + pRow * S[3]));
  pTask.setReg5018TensorAddress(pSource.getName(), static_cast<uint32_t>(src));
  const int64_t dst = p.bytes * (DP * (pChannel + pBatch * alignUp(D[1], g) - pStarts[1]) +
                                 g * (pDstColumn + D[3] * (pRow - pStarts[2])));
  pTask.setReg4020TensorAddress(pDestination.getName(), static_cast<uint32_t>(dst));
}

// Copies one tile of the unpadded source into the padded destination, moved down by the top pad
// and right by the left pad. Only those two entries of pPads are read. Batch and channel positions
// are the same on both sides, which fits isPadSupported turning down pads on these axes.
void setupPadTile(QELVTargetContext& pContext, QELVRegisterTask& pTask, const onnc::Tensor& pSource,
                  const onnc::Tensor& pDestination, int32_t pBatch, int32_t pRow, int32_t pColumn,
                  int32_t pChannel, const std::array<int64_t, 8>& pPads) {
  const QELVPrecisionInfo p = precisionOf(pContext, pSource);
  const int32_t eb = (p.bits + 7) / 8;
  const int32_t ea = pContext.atom_bits / 8 / eb;
  const int32_t g = addressGroup(pContext, p);
  // A copy is taken because foldDimsTo4d changes the list in place and the tensor's own dims must
  // stay as they are.
  std::vector<int64_t> sd = pSource.dims;
  if (usesRnnLayout(pSource))
    foldDimsTo4d(sd);
  // Axes that the source does not have count as 1.
  std::array<int64_t, 4> S{1, 1, 1, 1};
  for (size_t i = 0; i < 4 && i < sd.size(); ++i)
    S[i] = sd[i];
  const std::array<int64_t, 4> D = dims4(pDestination);
  const int64_t top = pPads[2], left = pPads[3];
  const int32_t w = std::min<int64_t>(maxCols(pContext), S[3] - pColumn);
  const int32_t h = std::min<int64_t>(maxRows(pContext), S[2] - pRow);
  // The destination's aligned channel count also serves as the source's batch stride below. That
  // holds because padding leaves the channel count unchanged.
  const int64_t dca = alignUp(D[1], ea);
  // Counts up to the aligned channel total, so the filler channels of the last group are copied
  // along with the real ones.
  const int32_t ch = std::min<int64_t>(maxChannels(pContext), dca - pChannel);
  const int32_t SP = alignedPlane(pContext, S[2], S[3]), DP = alignedPlane(pContext, D[2], D[3]);
  setTileCube(pTask, w, h, alignUp(ch, ea), ch, DP, D[3] - w, SP - (h - 1) * S[3] - w, S[3] - w);
  const int64_t src = dca * SP * p.bytes * pBatch + p.bytes * (pChannel * SP + (S[3] * pRow + pColumn) * g);
  pTask.setReg5018TensorAddress(pSource.getName(), static_cast<uint32_t>(src));
  // With a top pad of 2, a left pad of 1 and a destination width of 6, source pixel (0, 0) goes to
  // pixel 1 + 6 * 2 = 13 of its plane.
  const int64_t dst = dca * DP * p.bytes * pBatch +
                      p.bytes * (pChannel * DP + (pColumn + left + D[3] * (top + pRow)) * g);
  pTask.setReg4020TensorAddress(pDestination.getName(), static_cast<uint32_t>(dst));
}

// pRegion holds the tile relative to the output: batch, channel, row and column in entries 0 to 3,
// then channel, row and column counts in entries 5 to 7. Entry 4 is not read. pSrcOffset is the
// byte position in the input where this output's batch item begins.
void setupSplitTile(QELVTargetContext& pContext, const onnc::Tensor& pInput,
                    const onnc::Tensor& pOutput, int32_t pSrcOffset, QELVRegisterTask& pTask,
                    const std::array<int32_t, 8>& pRegion) {
  const QELVPrecisionInfo p = precisionOf(pContext, pInput);
  const int32_t c2 = addressGroup(pContext, p);
  const std::array<int64_t, 4> I = dims4(pInput), O = dims4(pOutput);
  // As in the concat layout, an input of another rank counts as one batch item, and the output
  // must then have exactly one as well.
  const int64_t nin = pInput.getNumOfDimensions() == pOutput.getNumOfDimensions() ? I[0] : 1;
  if (nin != O[0])
    fatal(1, "Split: input_batches != output_batches");
  const int32_t Si = alignedPlane(pContext, I[2], I[3]), So = alignedPlane(pContext, O[2], O[3]);
  const int32_t n = pRegion[0], c0 = pRegion[1], h0 = pRegion[2], w0 = pRegion[3];
  const int32_t cc = pRegion[5], hc = pRegion[6], wc = pRegion[7];
  setTileCube(pTask, wc, hc, alignUp(cc, c2), cc, So, O[3] - wc, Si - (hc - 1) * I[3] - wc, I[3] - wc);
  // The batch index does not appear here because pSrcOffset already includes it. Channel, row and
  // column are steps within the part, measured with the input's plane and row width.
  const int64_t src = pSrcOffset + p.bytes * (int64_t(c0) * Si + c2 * (h0 * I[3] + w0));
  pTask.setReg5018TensorAddress(pInput.getName(), static_cast<uint32_t>(src));
  // The destination address comes from getFeatureBytes, the same helper emitSplitTiled uses to
  // find where a part begins in the input.
  FeaturePosition at;
  at.bits = p.bits, at.bytes = p.bytes;
  at.N = static_cast<int32_t>(O[0]), at.C = static_cast<int32_t>(O[1]);
  at.H = static_cast<int32_t>(O[2]), at.W = static_cast<int32_t>(O[3]);
  at.n = n, at.c = c0, at.h = h0, at.w = w0;
  pTask.setReg4020TensorAddress(pOutput.getName(), static_cast<uint32_t>(pContext.getFeatureBytes(at)));
}

//===----------------------------------------------------------------------===//
// Emitters
//===----------------------------------------------------------------------===//

bool emitTiledCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   const onnc::Tensor& pInput, const onnc::Tensor& pOutput) {
  // Remembered so that a refused task can be undone: the record ends up with the whole copy or
  // with just what it held on entry.
  const size_t before = pRecord->regTasks.size();
  const QELVPrecisionInfo p = precisionOf(pContext, pInput);
  const int32_t c2 = addressGroup(pContext, p), lanes = atomElements(pContext, p);
  // In the RNN layout the channels are dims[2] and the batch items are dims[0] * dims[1].
  // Otherwise they are dims[1] and dims[0].
  const bool inRnn = usesRnnLayout(pInput), outRnn = usesRnnLayout(pOutput);
  std::vector<int64_t> geo = pOutput.dims;
  int32_t channels;
  // Stays 1 when the input's rank does not match the output's, so that each output item reads the
  // same single source item.
  int64_t nin = 1;
  if (outRnn) {
    channels = static_cast<int32_t>(pOutput.dims.size() > 2 ? pOutput.dims[2] : 1);
    foldDimsTo4d(geo);
    if (inRnn)
      nin = pInput.dims[0] * pInput.dims[1];
    else if (pInput.getNumOfDimensions() == 4)
      nin = pInput.dims[0];
  } else {
    channels = static_cast<int32_t>(pOutput.dims.size() > 1 ? pOutput.dims[1] : 1);
    const size_t inRank = inRnn ? 4 : pInput.getNumOfDimensions();
    if (inRank == pOutput.getNumOfDimensions())
      nin = inRnn ? pInput.dims[0] * pInput.dims[1] : (pInput.dims.empty() ? 1 : pInput.dims[0]);
  }
  // Axes missing from the folded geometry count as 1.
  auto geoAt = [&](size_t i) { return i < geo.size() ? geo[i] : 1; };
  const std::array<int64_t, 4> out = dims4(pOutput);
  const int64_t Hg = geoAt(2), Wg = geoAt(3);
  // One plane size and one aligned channel count serve both source and destination, so the two
  // must share plane geometry. Only their batch counts may differ.
  const int32_t S = alignedPlane(pContext, Hg, Wg);
  const int32_t Cal = alignUp(channels, lanes);
  const int64_t nout = out[0];
  // With 6 output items and 2 input items the ratio is 3: outputs 0 to 2 read input item 0 and
  // outputs 3 to 5 read item 1. If there are more input items than output items, the ratio stays
  // at 1.
  const int64_t ratio = std::max<int64_t>(1, nout / std::max<int64_t>(nin, 1));
  const int64_t batchStride = int64_t(S) * Cal * p.bytes;
  for (int64_t n = 0; n < out[0]; ++n)
    for (int64_t h0 = 0; h0 < out[2]; h0 += maxRows(pContext))
      for (int64_t w0 = 0; w0 < out[3]; w0 += maxCols(pContext))
        for (int64_t c0 = 0; c0 < channels; c0 += maxChannels(pContext)) {
          const int32_t hc = std::min<int64_t>(maxRows(pContext), out[2] - h0);
          const int32_t wc = std::min<int64_t>(maxCols(pContext), out[3] - w0);
          const int32_t cc = std::min<int64_t>(maxChannels(pContext), channels - c0);
          TaskPtr task = beginCopyTask(pContext, pInput, pOutput, 0, 0, 0);
          if (!task) {
            pRecord->regTasks.resize(before);
            return false;
          }
          QELVRegisterTask& t = *task;
          const int32_t M = std::min<int64_t>(cc, Cal - c0);
          setTileCube(t, wc, hc, alignUp(M, lanes), M, S, Wg - wc, S - Wg * (hc - 1) - wc, Wg - wc);
          // The offset inside a batch item is the same on both sides. The two addresses differ
          // just in the batch term, n / ratio for the source and n for the destination.
          const int64_t base = (int64_t(S) * c0 + (w0 + Wg * h0) * c2) * p.bytes;
          t.setReg5018TensorAddress(pInput.getName(),
                                    static_cast<uint32_t>(base + batchStride * (n / ratio)));
          t.setReg4020TensorAddress(pOutput.getName(), static_cast<uint32_t>(base + batchStride * n));
          finishCopyTask(pRecord, task);
        }
  return true;
}

namespace {

// Batch items lie one after another, so an input is one unbroken run of planes and is copied as a
// single tall stack of channels, without splitting rows or columns.
bool emitConcatBatch(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                     const onnc::ComputeOperator& pConcat) {
  const onnc::Tensor& y = outputOf(pConcat, 0);
  const QELVPrecisionInfo p = precisionOf(pContext, y);
  const int32_t c2 = addressGroup(pContext, p);
  int64_t offset = 0;
  for (unsigned i = 0; i < pConcat.getNumOfInputs(); ++i) {
    const onnc::Tensor& x = inputOf(pConcat, i);
    const std::array<int64_t, 4> d = dims4(x);
    const int32_t S = alignedPlane(pContext, d[2], d[3]);
    // Channels are rounded up per item before multiplying, because each item ends on a whole
    // group. Two items of 20 channels with c2 8 give 48, not 40.
    const int64_t rows = alignUp(d[1], c2) * d[0];
    // Cuts the stack at the channel limit. If the limit were 32, 48 channels would become tasks of
    // 32 and 16, the second one starting 32 * S * p.bytes further on both sides.
    for (int64_t k = 0; k * maxChannels(pContext) < rows; ++k) {
      const int32_t count = std::min<int64_t>(maxChannels(pContext), rows - k * maxChannels(pContext));
      const int64_t step = k * maxChannels(pContext) * S * p.bytes;
      TaskPtr task = beginCopyTask(pContext, x, y, count, static_cast<int32_t>(step),
                                   static_cast<int32_t>(offset + step));
      // Tasks already added for earlier pieces stay in the record here; emitConcat removes them.
      if (!task)
        return false;
      finishCopyTask(pRecord, task);
    }
    // The next input begins right after this one's last plane, filler channels included.
    offset += rows * S * p.bytes;
  }
  return true;
}

// Places the inputs side by side on the channel, height or width axis. Each input is tiled in its
// own coordinates, and offset carries the byte position where it starts in the output.
bool emitConcatTiled(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                     const onnc::ComputeOperator& pConcat, int32_t pAxis) {
  const onnc::Tensor& y = outputOf(pConcat, 0);
  const QELVPrecisionInfo p = precisionOf(pContext, y);
  const int32_t c2 = addressGroup(pContext, p);
  const int64_t wout = dims4(y)[3];
  int64_t offset = 0;
  for (unsigned i = 0; i < pConcat.getNumOfInputs(); ++i) {
    const onnc::Tensor& x = inputOf(pConcat, i);
    const std::array<int64_t, 4> d = dims4(x);
    for (int64_t n = 0; n < d[0]; ++n)
      for (int64_t c0 = 0; c0 < d[1]; c0 += maxChannels(pContext))
        for (int64_t w0 = 0; w0 < d[3]; w0 += maxCols(pContext)) {
          const int64_t wc = std::min<int64_t>(maxCols(pContext), d[3] - w0);
          // The gap is measured in the output row, which on the width axis is wider than the
          // input's. With an output 9000 wide, a tile of 500 and a limit of 8191, the gap of 8500
          // forces single rows.
          const int32_t hStep = strideLimit(pContext) < wout - wc ? 1 : maxRows(pContext);
          for (int64_t h0 = 0; h0 < d[2]; h0 += hStep) {
            TaskPtr task = beginCopyTask(pContext, x, y, 0, 0, 0);
            if (!task)
              return false;
            emitConcatLayout(pContext, x, y, static_cast<int32_t>(n), static_cast<int32_t>(h0),
                             static_cast<int32_t>(w0), static_cast<int32_t>(c0),
                             static_cast<int32_t>(offset), *task);
            finishCopyTask(pRecord, task);
          }
        }
    const int32_t S = alignedPlane(pContext, d[2], d[3]);
    // On the height axis an input of 4 rows by 10 columns with c2 8 and one byte per element moves
    // the next one by 8 * 4 * 10 = 320 bytes, which is 4 rows. On the width axis it moves by one
    // row's worth of this input, 80 bytes.
    if (pAxis == 1)
      offset += int64_t(S) * d[1] * p.bytes;
    else if (pAxis == 2)
      offset += c2 * d[2] * d[3] * p.bytes;
    else if (pAxis == 3)
      offset += c2 * d[3] * p.bytes;
  }
  return true;
}

// The reverse of the batch concat: each output is a run of whole planes in the input, starting
// after the batch items of the outputs before it.
bool emitSplitBatch(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                    const onnc::ComputeOperator& pSplit) {
  const onnc::Tensor& x = inputOf(pSplit, 0);
  const QELVPrecisionInfo p = precisionOf(pContext, x);
  const int32_t c2 = addressGroup(pContext, p);
  int64_t position = 0;
  for (unsigned i = 0; i < pSplit.getNumOfOutputs(); ++i) {
    const onnc::Tensor& y = outputOf(pSplit, i);
    const std::array<int64_t, 4> d = dims4(y);
    const int32_t S = alignedPlane(pContext, d[2], d[3]);
    // An output that nobody reads gets no tasks, but position still advances below, so later
    // outputs keep their place in the input.
    if (!y.getUses().empty()) {
      const int64_t rows = d[0] * alignUp(d[1], c2);
      // position counts batch items. After 3 items of 20 channels with c2 8, the run starts 24 * 3
      // = 72 channels into the input, times the plane and the element size.
      const int64_t base = alignUp(d[1], c2) * position * S * p.bytes;
      for (int64_t k = 0; k * maxChannels(pContext) < rows; ++k) {
        const int32_t count = std::min<int64_t>(maxChannels(pContext), rows - k * maxChannels(pContext));
        const int64_t step = k * maxChannels(pContext) * S * p.bytes;
        TaskPtr task = beginCopyTask(pContext, x, y, count, static_cast<int32_t>(base + step),
                                     static_cast<int32_t>(step));
        if (!task)
          return false;
        // The cube is the output's planes: count rows of the output's plane.
        QELVRegisterTask& t = *task;
        t.setReg4030Bits0_13(static_cast<uint32_t>(d[3] - 1));
        t.setReg4034Bits0_13(static_cast<uint32_t>(d[2] - 1));
        // Width and height were just overwritten, so the operand cube has to be copied again to
        // match them.
        mirrorCube(t);
        finishCopyTask(pRecord, task);
      }
    }
    position += d[0];
  }
  return true;
}

// Cuts each output from the input on the channel, height or width axis. cOff, hOff and wOff hold
// the part's origin in the input; just the one for pAxis moves, and the others stay 0.
bool emitSplitTiled(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                    const onnc::ComputeOperator& pSplit, int32_t pAxis) {
  const onnc::Tensor& x = inputOf(pSplit, 0);
  const QELVPrecisionInfo p = precisionOf(pContext, x);
  const int32_t c2 = addressGroup(pContext, p);
  const std::array<int64_t, 4> in = dims4(x);
  int32_t cOff = 0, hOff = 0, wOff = 0;
  for (unsigned i = 0; i < pSplit.getNumOfOutputs(); ++i) {
    const onnc::Tensor& y = outputOf(pSplit, i);
    const std::array<int64_t, 4> d = dims4(y);
    const int32_t Cal = alignUp(d[1], c2);
    for (int64_t j = 0; j < d[0]; ++j) {
      // Finds the byte position of the part's first element in the input for batch item j. The
      // tiles below add their own steps to it in setupSplitTile.
      FeaturePosition at;
      at.bits = p.bits, at.bytes = p.bytes;
      at.N = static_cast<int32_t>(in[0]), at.C = static_cast<int32_t>(in[1]);
      at.H = static_cast<int32_t>(in[2]), at.W = static_cast<int32_t>(in[3]);
      at.n = static_cast<int32_t>(j), at.c = cOff, at.h = hOff, at.w = wOff;
      const int32_t srcOffset = pContext.getFeatureBytes(at);
      // Runs to the aligned channel count, so the filler channels of the last group are copied
      // too.
      for (int32_t c0 = 0; c0 < Cal; c0 += maxChannels(pContext))
        for (int64_t w0 = 0; w0 < d[3]; w0 += maxCols(pContext)) {
          const int32_t wc = std::min<int64_t>(maxCols(pContext), d[3] - w0);
          // The input's row is the wide one in a split, so its gap decides whether rows must go
          // one at a time. The output is no wider and its gap is no larger.
          const int32_t rows = in[3] - wc > strideLimit(pContext) ? 1 : maxRows(pContext);
          for (int64_t h0 = 0; h0 < d[2]; h0 += rows) {
            // Just the tasks are skipped for an output without uses. The offsets after the loops
            // still advance, so the next output reads from its own place.
            if (y.getUses().empty())
              continue;
            std::array<int32_t, 8> region{static_cast<int32_t>(j), c0, static_cast<int32_t>(h0),
                                          static_cast<int32_t>(w0), 1,
                                          std::min(maxChannels(pContext), Cal - c0),
                                          static_cast<int32_t>(std::min<int64_t>(rows, d[2] - h0)), wc};
            TaskPtr task = beginCopyTask(pContext, x, y, 0, 0, 0);
            if (!task)
              return false;
            setupSplitTile(pContext, x, y, srcOffset, *task, region);
            finishCopyTask(pRecord, task);
          }
        }
    }
    if (pAxis == 1)
      cOff += Cal;
    else if (pAxis == 2)
      hOff += static_cast<int32_t>(d[2]);
    else if (pAxis == 3)
      wOff += static_cast<int32_t>(d[3]);
  }
  return true;
}

} // namespace

// The batch axis has its own path because whole planes can be moved there. Other axes need tiles
// placed inside the output's planes.
bool emitConcat(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                const onnc::ComputeOperator& pConcat, int32_t pAxis) {
  const size_t before = pRecord->regTasks.size();
  const bool done = pAxis == 0 ? emitConcatBatch(pContext, pRecord, pConcat)
                               : emitConcatTiled(pContext, pRecord, pConcat, pAxis);
  // The helpers return at the first refused task and leave earlier ones behind. Shrinking the list
  // here means a caller that gets false finds the record as it was.
  if (!done)
    pRecord->regTasks.resize(before);
  return done;
}

// Follows the same contract as emitConcat: false means that no task of this split remains in the
// record.
bool emitSplit(QELVTargetContext& pContext, const OperatorRecord& pRecord,
               const onnc::ComputeOperator& pSplit, int32_t pAxis) {
  const size_t before = pRecord->regTasks.size();
  const bool done = pAxis == 0 ? emitSplitBatch(pContext, pRecord, pSplit)
                               : emitSplitTiled(pContext, pRecord, pSplit, pAxis);
  if (!done)
    pRecord->regTasks.resize(before);
  return done;
}

// Turns the Slice operands into one start, end and step for each of four axes. Starts and ends
// have to be constant int64 tensors; if either yields no values, the loop below does not run and
// the defaults of SliceParams go to the last loop.
SliceParams buildSliceParams(const onnc::ComputeOperator& pSlice) {
  SliceParams params;
  const onnc::Tensor& data = inputOf(pSlice, 0);
  const std::vector<int64_t>& dims = data.dims;
  const int64_t rank = static_cast<int64_t>(dims.size());
  const std::vector<int64_t> starts = int64Values(inputOf(pSlice, 1));
  const std::vector<int64_t> ends = int64Values(inputOf(pSlice, 2));
  std::vector<int64_t> axes, steps;
  if (pSlice.getNumOfInputs() > 3 && pSlice.getInput(3))
    axes = int64Values(inputOf(pSlice, 3));
  if (pSlice.getNumOfInputs() > 4 && pSlice.getInput(4))
    steps = int64Values(inputOf(pSlice, 4));
  // Pairs starts with ends; surplus entries in the longer list are ignored.
  for (size_t i = 0; i < starts.size() && i < ends.size(); ++i) {
    // Without an axes entry, the i-th start belongs to axis i. Negative axes count from the back,
    // so -1 with rank 4 is axis 3.
    int64_t ax = i < axes.size() ? axes[i] : static_cast<int64_t>(i);
    if (ax < 0)
      ax += rank;
    // The result arrays are indexed by axis and hold four entries, so the axis must be below 4 as
    // well as below the rank.
    if (ax < 0 || ax > 3 || ax >= rank)
      fatal(1, "Meet unsupported Slice axis %d", static_cast<int>(ax));
    int64_t s = starts[i], e = ends[i];
    // A start before the axis's first element starts at it.
    if (s < 0)
      s = std::max<int64_t>(s + dims[ax], 0);
    // On an axis of 10, an end of -2 becomes 8. Unlike a start, an end that is still negative
    // after this is not raised to 0 but kept for the last loop.
    if (e < 0)
      e += dims[ax];
    // The start is capped at the last element, the end at the axis length. On an axis of 4, a
    // start of 10 becomes 3, which is where a reversed slice begins; an end of 10 becomes 4.
    params.starts[ax] = std::min(s, dims[ax] - 1);
    params.ends[ax] = std::min(dims[ax], e);
    params.steps[ax] = i < steps.size() ? steps[i] : 1;
  }
  // Resolves values that are still negative, among them those left on axes the operator did not
  // name. Here -1 means the full length: on an axis of 4 it becomes -1 + 4 + 1 = 4.
  // emitSliceReverseWidth relies on this form of an end before column 0.
  for (size_t k = 0; k < 4; ++k) {
    const int64_t d = k < dims.size() ? dims[k] : 1;
    if (params.starts[k] < 0)
      params.starts[k] += d + 1;
    if (params.ends[k] < 0)
      params.ends[k] += d + 1;
  }
  return params;
}

// Copies the half-open box from starts to ends. The steps in pParams are not read, so the caller
// must send only slices of step 1 here. An empty range on an axis emits no task and still returns
// true.
bool emitSliceForward(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                      const onnc::ComputeOperator& pSlice, const SliceParams& pParams) {
  const size_t before = pRecord->regTasks.size();
  const onnc::Tensor& x = inputOf(pSlice, 0);
  const onnc::Tensor& y = outputOf(pSlice, 0);
  const int64_t win = dims4(x)[3];
  const auto& st = pParams.starts;
  const auto& en = pParams.ends;
  for (int64_t n = st[0]; n < en[0]; ++n)
    for (int64_t c = st[1]; c < en[1]; c += maxChannels(pContext)) {
      const int32_t cc = std::min<int64_t>(maxChannels(pContext), en[1] - c);
      for (int64_t w = st[3]; w < en[3]; w += maxCols(pContext)) {
        const int32_t wc = std::min<int64_t>(maxCols(pContext), en[3] - w);
        // The gap test uses the input width. The output of a slice is no wider, so its row gap
        // fits whenever the input's does.
        const int32_t hStep = strideLimit(pContext) < win - wc ? 1 : maxRows(pContext);
        for (int64_t h = st[2]; h < en[2]; h += hStep) {
          // Takes the step, not the tile limit, as the upper bound, so a tile in single-row mode
          // is one row high.
          const int32_t hc = std::min<int64_t>(hStep, en[2] - h);
          TaskPtr task = beginCopyTask(pContext, x, y, 0, 0, 0);
          if (!task) {
            pRecord->regTasks.resize(before);
            return false;
          }
          // The source batch index is n, while the destination counts from 0. The other
          // coordinates are passed as source positions and setupSliceTile subtracts their starts
          // itself.
          setupSliceTile(pContext, x, y, *task, st, static_cast<int32_t>(n),
                         static_cast<int32_t>(n - st[0]), static_cast<int32_t>(c),
                         static_cast<int32_t>(h), static_cast<int32_t>(w), cc, hc, wc);
          finishCopyTask(pRecord, task);
        }
      }
    }
  return true;
}

// Reverses the width and walks the other axes forward as emitSliceForward does. It needs one task
// per column for each channel and row tile, so the task count grows with the width. The steps are
// not read, so choosing this path is up to the caller.
bool emitSliceReverseWidth(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                           const onnc::ComputeOperator& pSlice, const SliceParams& pParams) {
  const size_t before = pRecord->regTasks.size();
  const onnc::Tensor& x = inputOf(pSlice, 0);
  const onnc::Tensor& y = outputOf(pSlice, 0);
  const int64_t win = dims4(x)[3];
  const auto& st = pParams.starts;
  const auto& en = pParams.ends;
  // An end equal to the width is how buildSliceParams leaves an end of -1. It stands for running
  // through column 0, so the exclusive bound becomes -1.
  const int64_t stop = en[3] < win ? en[3] : -1;
  // Tiles are one column wide, so the gap between rows is the width minus 1 and is the same for
  // the whole slice. The step can be worked out once, outside the loops.
  const int32_t hStep = strideLimit(pContext) < win - 1 ? 1 : maxRows(pContext);
  for (int64_t n = st[0]; n < en[0]; ++n)
    for (int64_t c = st[1]; c < en[1]; c += maxChannels(pContext)) {
      const int32_t cc = std::min<int64_t>(maxChannels(pContext), en[1] - c);
      for (int64_t h = st[2]; h < en[2]; h += hStep) {
        const int32_t hc = std::min<int64_t>(hStep, en[2] - h);
        // For a width of 4, a start of 3 and a stop of -1, k runs from 0 to 3. Destination columns
        // 3, 2, 1, 0 then take source columns 0, 1, 2, 3.
        for (int64_t k = 0; st[3] - k > stop; ++k) {
          const int64_t d = st[3] - k, s = win - 1 - st[3] + k;
          TaskPtr task = beginCopyTask(pContext, x, y, 0, 0, 0);
          if (!task) {
            pRecord->regTasks.resize(before);
            return false;
          }
          setupReverseSliceTile(pContext, x, y, *task, st, static_cast<int32_t>(n),
                                static_cast<int32_t>(c), static_cast<int32_t>(h),
                                static_cast<int32_t>(s), static_cast<int32_t>(d), cc, hc,
                                static_cast<int32_t>(win));
          finishCopyTask(pRecord, task);
        }
      }
    }
  return true;
}

// Decides whether emitPad may handle this operator. emitPad does not repeat these checks: it
// copies eight pads without looking at the count, so this has to return true first.
bool isPadSupported(const onnc::ComputeOperator& pPad) {
  const auto& pad = static_cast<const onnc::Pad&>(pPad);
  const std::string mode = pad.mode.value();
  if (pPad.getNumOfInputs() < 2)
    return false;
  // Pads that are not constant int64 data come back as an empty list and fail the size test below.
  const std::vector<int64_t> pads = int64Values(inputOf(pPad, 1));
  // Eight values are four begins followed by four ends in batch, channel, height, width order.
  // Entries 1 and 5 are therefore the channel pads, 0 and 4 the batch pads.
  if (pads.size() != 8)
    return false;
  for (int64_t v : pads)
    if (v < 0)
      fatal(1, "Pad: unsupport pads < 0");
  const bool channelPads = pads[1] != 0 || pads[5] != 0;
  // An empty mode is treated as constant.
  if (mode == "constant" || mode.empty()) {
    if (channelPads) {
      QELV_LOG_I("Pad: mode %s only support 2 dims pads!", mode.c_str());
      return false;
    }
    // The batch pads have no copy that places them.
    if (pads[0] != 0 || pads[4] != 0)
      return false;
    // A float32 fill that has no code in an integer output (not finite, or
    // no quantisation) would be written as its bit pattern: the CPU pads.
    const onnc::Value::Type kind = inputOf(pPad, 0).kind();
    if ((kind == onnc::Value::kInt8 || kind == onnc::Value::kInt16) && !fillValueOf(pad).held) {
      QELV_LOG_W("Pad: %s: the NPU cannot hold its fill value in the output's element type, "
                 "fallback CPU implement.", qelv::quoted(pPad.getInstanceName()).c_str());
      return false;
    }
    return true;
  }
  // This branch only logs. These modes, and others not named here, all reach the false below.
  if (mode == "edge" || mode == "reflect") {
    QELV_LOG_I("Pad: CORVU not support mode %s, fallback CPU implement.", mode.c_str());
    if (channelPads)
      QELV_LOG_I("Pad: mode %s only support 2 dims pads!", mode.c_str());
  }
  return false;
}

// Fills the border first, with up to four constant tasks per batch item that run on the output
// alone, then copies the input into the middle. Expects an operator that isPadSupported has
// accepted.
bool emitPad(QELVTargetContext& pContext, const OperatorRecord& pRecord,
             const onnc::ComputeOperator& pPad) {
  const size_t before = pRecord->regTasks.size();
  const onnc::Tensor& x = inputOf(pPad, 0);
  const onnc::Tensor& y = outputOf(pPad, 0);
  const std::vector<int64_t> v = int64Values(inputOf(pPad, 1));
  std::array<int64_t, 8> pads{};
  // Reads exactly eight values, which the size test in isPadSupported guarantees.
  std::copy(v.begin(), v.begin() + 8, pads.begin());
  // The pad value.
  bool isFloat = true;
  int32_t intValue = 0;
  // With isFloat true, this 0.0 is also the fallback when a value operand is present but has no
  // host data or an element type that is not handled below.
  float floatValue = 0.0f;
  if (pPad.getNumOfInputs() > 2 && pPad.getInput(2)) {
    const onnc::Tensor& c = inputOf(pPad, 2);
    const uint8_t* b = c.data ? c.data->bytes() : nullptr;
    const bool integer = x.kind() == onnc::Value::kInt8 || x.kind() == onnc::Value::kInt16;
    const FillValue f = fillValueOf(static_cast<const onnc::Pad&>(pPad));
    if (b && (c.kind() == onnc::Value::kInt8 ||
              (integer && (c.kind() == onnc::Value::kFloat16 || c.kind() == onnc::Value::kFloat)))) {
      // An int8 value, or a float value of an integer output: the code the
      // shared fill value gives it in the output's quantisation, saturated
      // (what the quantised model computes; the support check leaves a
      // value without one to the CPU).
      isFloat = false;
      intValue = f.intValue;
    } else if (b && c.kind() == onnc::Value::kFloat16) {
      // Copied through memcpy because the byte buffer need not be aligned for a 16-bit read.
      uint16_t bits;
      std::memcpy(&bits, b, sizeof(bits));
      floatValue = halfBitsToFloat(bits);
    } else if (b && c.kind() == onnc::Value::kFloat) {
      std::memcpy(&floatValue, b, sizeof(floatValue));
    } else {
      QELV_LOG_W("not support pad value, set default to 0.");
    }
  } else if (x.kind() != onnc::Value::kFloat16) {
    // With no value operand, a float16 input keeps the float zero and other types take the integer
    // fill from fillValueOf.
    isFloat = false;
    intValue = fillValueOf(static_cast<const onnc::Pad&>(pPad)).intValue;
  }
  // The border, one task per side with a pad.
  const std::array<int64_t, 4> out = dims4(y), in = dims4(x);
  const int64_t H = out[2], W = out[3], Hx = in[2];
  const int64_t Hb = pads[2], Wb = pads[3], He = pads[6], We = pads[7];
  // One pixel of a plane takes one atom, so this turns pixel positions into byte offsets.
  const int32_t A = pContext.atom_bits / 8;
  const int32_t P = alignedPlane(pContext, H, W);
  // amount is the pad width, and 0 skips the side. rows and cols size the cube, with cols -1
  // meaning the full row. line and jump are the source's line and surface jumps, gap is the
  // destination row gap, and at is the byte offset of the side's first pixel.
  struct Side {
    int64_t amount, rows, cols, line, jump, gap, at;
  };
  // Top and bottom span the full width and so own the corners; left and right cover just the Hx
  // input rows. For H 6, W 8, pads top 1, left 1, bottom 2, right 3 and A 16, the sides start at
  // bytes 0, 512, 128 and 208. The last is row 1, column 5: (8 + 5) * 16.
  const Side sides[] = {
      {Hb, Hb, -1, -1, P - W * Hb, -1, 0},
      {He, He, -1, -1, P - W * He, -1, (H - He) * W * A},
      {Wb, Hx, Wb, W - Wb, P - (Hx - 1) * W - Wb, W - Wb, W * Hb * A},
      {We, Hx, We, W - We, P - (Hx - 1) * W - We, W - We, ((Hb + 1) * W - We) * A},
  };
  // Every batch item gets its border (the item's planes follow each other).
  const QELVPrecisionInfo p = precisionOf(pContext, y);
  // The channel count is rounded up to whole atoms, so this is the distance from one batch item to
  // the next.
  const int64_t item = int64_t(alignUp(out[1], atomElements(pContext, p))) * P * p.bytes;
  for (int64_t n = 0; n < out[0]; ++n) {
    for (const Side& s : sides) {
      // A side without a pad would give rows - 1 or cols - 1 of -1, which would wrap in the
      // unsigned cube fields.
      if (s.amount == 0)
        continue;
      const int64_t at = s.at + n * item;
      // The output is both source and destination, at the same address, so the task touches no
      // input data. The value to write comes from setConstantOperand below.
      TaskPtr task = beginCopyTask(pContext, y, y, 0, 0, 0);
      QELVRegisterTask& t = *task;
      // The fields of the output cube and the operand cube are written by hand here, and the two
      // must stay equal.
      t.setReg4034Bits0_13(static_cast<uint32_t>(s.rows - 1));
      t.setReg5010Bits0_13(static_cast<uint32_t>(s.rows - 1));
      // Top and bottom leave the width and the row gaps as beginCopyTask set them up for the whole
      // output.
      if (s.cols > 0) {
        t.setReg4030Bits0_13(static_cast<uint32_t>(s.cols - 1));
        t.setReg500CBits0_13(static_cast<uint32_t>(s.cols - 1));
        t.setReg5048Bits19_13(static_cast<uint32_t>(s.line));
        setRowGap(t, static_cast<int32_t>(s.gap));
      }
      t.setReg504CBits3_29(static_cast<uint32_t>(s.jump));
      t.setReg5018TensorAddress(y.getName(), static_cast<uint32_t>(at));
      t.setReg4020TensorAddress(y.getName(), static_cast<uint32_t>(at));
      setConstantOperand(t, isFloat, intValue, floatValue);
      finishCopyTask(pRecord, task);
    }
  }
  // The interior.
  if (!emitPadCopy(pContext, pRecord, x, y, pads)) {
    // emitPadCopy has already removed its own tasks. This also drops the border tasks, so a failed
    // pad leaves nothing behind.
    pRecord->regTasks.resize(before);
    return false;
  }
  return true;
}

// Copies the input into the interior of the padded output and writes no border. If a task is
// refused, just the tasks added by this call are removed.
bool emitPadCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                 const onnc::Tensor& pInput, const onnc::Tensor& pOutput,
                 const std::array<int64_t, 8>& pPads) {
  const size_t before = pRecord->regTasks.size();
  const std::array<int64_t, 4> in = dims4(pInput);
  // The loops run over the input's extent, as the pads only move the destination. setupPadTile
  // works out each tile's size from the same limits, so the steps here must stay equal to the
  // limits it clamps to.
  for (int64_t n = 0; n < in[0]; ++n)
    for (int64_t h0 = 0; h0 < in[2]; h0 += maxRows(pContext))
      for (int64_t w0 = 0; w0 < in[3]; w0 += maxCols(pContext))
        for (int64_t c0 = 0; c0 < in[1]; c0 += maxChannels(pContext)) {
          TaskPtr task = beginCopyTask(pContext, pInput, pOutput, 0, 0, 0);
          if (!task) {
            pRecord->regTasks.resize(before);
            return false;
          }
          setupPadTile(pContext, *task, pInput, pOutput, static_cast<int32_t>(n),
                       static_cast<int32_t>(h0), static_cast<int32_t>(w0), static_cast<int32_t>(c0),
                       pPads);
          finishCopyTask(pRecord, task);
        }
  return true;
}

} // namespace lite
} // namespace qelv
