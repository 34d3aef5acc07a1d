//===- CropSplit.cpp - Crop, split, surface-copy tasks of the V2 NPU -----===//
//
// Single-task fillers of the data-movement register set: a crop of a
// padded tensor (the last step of a transpose plan), the copy of one region
// of a Split, the regroup copy of a reduced surface, and the parameter
// record of a Slice.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/v2/V2Emitters.h>
#include <qelv/emit/v2/V2Elementwise.h>

#include "EmitCoreV2.h"
#include "V2Common.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/Logging.h>
#include <qelv/QELVOperator.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cstring>

namespace qelv {
namespace v2 {

namespace {

/// Dims of a tensor as four entries (recurrent-layer tensors folded first),
/// missing ones 1.
std::array<int64_t, 4> shape4(const onnc::Tensor& pTensor) {
  // The dims are copied because foldDimsTo4d rewrites the list it is given, and the tensor has to
  // keep its own shape.
  std::vector<int64_t> dims = pTensor.dims;
  if (usesRnnLayout(pTensor))
    foldDimsTo4d(dims);
  std::array<int64_t, 4> d{{1, 1, 1, 1}};
  // Short shapes fill from the front, so {2, 16} becomes {2, 16, 1, 1}; entries past the fourth
  // are dropped.
  for (size_t i = 0; i < dims.size() && i < 4; ++i)
    d[i] = dims[i];
  return d;
}

/// The output walk copies the input cube: 0x4030/0x4034/0x403C from the
/// input cube registers and the output walk fields after them.
void writeRegionCube(QELVRegisterTask& pTask, int64_t pWe, int64_t pHe, int64_t pCe, int64_t pC2) {
  // Extents are stored minus one, so each must be at least 1; an extent of 0 would turn into a
  // huge unsigned value.
  pTask.setReg4030Bits0_13(static_cast<uint32_t>(pWe - 1));
  pTask.setReg4034Bits0_13(static_cast<uint32_t>(pHe - 1));
  pTask.setReg405CBits0_13(static_cast<uint32_t>(pWe - 1));
  pTask.setReg405CBits16_13(static_cast<uint32_t>(pHe - 1));
  // The low field takes the channels rounded up to whole groups, the high field the count as
  // given: pC2 = 8 and pCe = 12 store 15 and 11.
  pTask.setReg403CBits0_13(static_cast<uint32_t>(alignUp(pCe, pC2) - 1));
  pTask.setReg403CBits16_13(static_cast<uint32_t>(pCe - 1));
  // These lines read back fields written above, so they must stay below them, or the reading stage
  // would walk stale extents.
  pTask.setReg500CBits0_13(pTask.getReg4030Bits0_13());
  pTask.setReg5010Bits0_13(pTask.getReg4034Bits0_13());
  pTask.setReg5014Bits0_13(pTask.getReg403CBits0_13());
}

// Both arguments describe the destination and count atoms. The repeat field in 0x4050 is read
// here, not written, so it must already hold its final value: a field of 1 with pSurface = 64
// gives 0x40C0 = 128.
void writeOutputStrides(QELVRegisterTask& pTask, int64_t pSurface, int64_t pLineGap) {
  pTask.setReg4038Bits0_13(static_cast<uint32_t>(pLineGap));
  pTask.setReg4038Bits16_13(static_cast<uint32_t>(pLineGap));
  pTask.setReg4024Bits3_29(static_cast<uint32_t>(pSurface));
  pTask.setReg40C0Bits3_29(
      static_cast<uint32_t>((pTask.getReg4050Bits2_3() + 1) * pTask.getReg4024Bits3_29()));
}

} // namespace

//===----------------------------------------------------------------------===//
// Crop
//===----------------------------------------------------------------------===//

void fillUnpadTask(QELVTargetContext& pContext, const TaskPtr& pTask, onnc::Tensor& pSource,
                   onnc::Tensor& pDestination, int32_t pN, int32_t pH0, int32_t pW0, int32_t pC0,
                   const int64_t* pPads) {
  const int64_t bytes = onnc::getElementSize(pSource.kind());
  const int64_t c2 = channelAtom(pContext, static_cast<int>(bytes));
  const std::array<int64_t, 4> d = shape4(pDestination);
  const int64_t ca = alignUp(d[1], c2);
  // Pads are ordered N, C, H, W for the begin side, then again for the end side. The channel end
  // pad, entry 5, is not read, because the source's channel count comes from pSource itself.
  const int64_t nBegin = pPads[0], cBegin = pPads[1], top = pPads[2], left = pPads[3];
  const int64_t nEnd = pPads[4], bottom = pPads[6], right = pPads[7];
  // Batches cannot be cropped, and channels only by whole groups, because a surface address can
  // start at a group but not inside one.
  if (nBegin != 0 || nEnd != 0 || cBegin % c2 != 0)
    fatal(1, "unsupported unpads!");

  const int64_t we = std::min<int64_t>(pContext.tileWidth(), d[3] - pW0);
  const int64_t he = std::min<int64_t>(pContext.tileHeight(), d[2] - pH0);
  const int64_t ce = std::min<int64_t>(pContext.tileChannels(), ca - pC0);
  // The pads are subtracted, so a crop comes in with negative values. With a destination width of
  // 10, left = -2 and right = -1, the source is 13 wide and destination column 0 reads source
  // column 2.
  const int64_t ws = d[3] - left - right;
  const int64_t hs = d[2] - top - bottom;
  const int64_t ss = alignedSurface(pContext, ws * hs);
  const int64_t sd = alignedSurface(pContext, d[2] * d[3]);

  QELVRegisterTask& t = *pTask;
  writeRegionCube(t, we, he, ce, c2);
  // Jump from the end of the tile's last line to its first atom in the next surface. For ss = 100,
  // ws = 10, we = 4 and he = 3 the walk ends at atom 24 and jumps 76.
  t.setReg504CBits3_29(static_cast<uint32_t>(ss - (he - 1) * ws - we));
  t.setReg5048Bits19_13(static_cast<uint32_t>(ws - we));
  writeOutputStrides(t, sd, d[3] - we);

  // The source batch is its own aligned channel count of surfaces: with
  // channel pads that are whole groups this is Ca - c_begin - c_end.
  const int64_t sourceChannels = alignUp(shape4(pSource)[1], c2);
  // A surface holds ss atoms of c2 elements, so ss times a channel number lands on a group start
  // only when that number is a multiple of c2: channel 16 with c2 = 8 is two surfaces in.
  const int64_t source =
      bytes * (c2 * ((pH0 - top) * ws + (pW0 - left)) + ss * (pC0 - cBegin) + pN * ss * sourceChannels);
  const int64_t destination = bytes * (pN * ca * sd + pC0 * sd + (pH0 * d[3] + pW0) * c2);
  t.setReg5018TensorAddress(pSource.getName(), static_cast<uint32_t>(source));
  t.setReg4020TensorAddress(pDestination.getName(), static_cast<uint32_t>(destination));
}

//===----------------------------------------------------------------------===//
// Slice
//===----------------------------------------------------------------------===//

SliceParams makeSliceParams(QELVTargetContext& pContext, const onnc::Slice& pSlice) {
  (void)pContext;
  return readSliceParams(pSlice);
}

//===----------------------------------------------------------------------===//
// Split
//===----------------------------------------------------------------------===//

void fillSplitTask(QELVTargetContext& pContext, onnc::Tensor& pInput, onnc::Tensor& pOutput,
                   int32_t pByteOffset, const TaskPtr& pTask, const Region& pRegion) {
  const int bytes = onnc::getElementSize(pInput.kind());
  const int64_t c2 = channelAtom(pContext, bytes);
  // Batches are compared only between equal ranks. With different ranks the input counts as one
  // batch, so the output's first dim must then be 1.
  const int64_t nin = pInput.dims.size() == pOutput.dims.size() && !pInput.dims.empty()
                          ? pInput.dims[0]
                          : 1;
  const int64_t nout = pOutput.dims.empty() ? 1 : pOutput.dims[0];
  if (nin != nout)
    fatal(1, "Split: input_batches != output_batches");

  const std::array<int32_t, 4> o = dims4(pOutput);
  const std::array<int32_t, 4> i = dims4(pInput);
  const int64_t so = alignedSurface(pContext, static_cast<int64_t>(o[2]) * o[3]);
  const int64_t si = alignedSurface(pContext, static_cast<int64_t>(i[2]) * i[3]);
  // The region holds the N, C, H, W start followed by the extents in the same order. The batch
  // extent, entry 4, is not read: one task copies within one batch.
  const int64_t n0 = pRegion[0], c0 = pRegion[1], h0 = pRegion[2], w0 = pRegion[3];
  const int64_t ce = pRegion[5], he = pRegion[6], we = pRegion[7];

  QELVRegisterTask& t = *pTask;
  writeRegionCube(t, we, he, ce, c2);
  t.setReg4058Bits0_13(t.getReg403CBits0_13());
  writeOutputStrides(t, so, o[3] - we);
  t.setReg504CBits3_29(static_cast<uint32_t>(si - (he - 1) * i[3] - we));
  t.setReg5048Bits19_13(static_cast<uint32_t>(i[3] - we));

  // The region is in output coordinates. pByteOffset moves it to this output's part of the input,
  // and since n0 is not used here, it is also the only way to reach another input batch.
  t.setReg5018TensorAddress(
      pInput.getName(),
      static_cast<uint32_t>(bytes * (c0 * si + c2 * (h0 * i[3] + w0)) + pByteOffset));
  const QELVPrecisionInfo info = pContext.getPrecisionInfo(static_cast<int>(pOutput.kind()));
  const FeaturePosition at =
      featurePosition(info, o, static_cast<int32_t>(n0), static_cast<int32_t>(c0),
                      static_cast<int32_t>(h0), static_cast<int32_t>(w0));
  t.setReg4020TensorAddress(pOutput.getName(),
                            static_cast<uint32_t>(pContext.getFeatureBytes(at)));
}

//===----------------------------------------------------------------------===//
// Surface regroup copy
//===----------------------------------------------------------------------===//

void fillSurfaceCopyTask(QELVTargetContext& pContext, const TaskPtr& pTask,
                         const std::vector<int32_t>& pShape, int32_t pRegroupBits,
                         const QELVPrecisionInfo& pPrecision) {
  const QELVPrecisionInfo i16 = pContext.getPrecisionInfo(onnc::Value::kInt16);
  const uint32_t p = static_cast<uint32_t>(i16.stage_code);
  const uint32_t q = static_cast<uint32_t>(i16.prec_code);
  const int64_t h = pShape.size() > 2 ? pShape[2] : 1;
  const int64_t w = pShape.size() > 3 ? pShape[3] : 1;
  // The bytes of one atom divided by 2, which is its size in the 16-bit elements this task copies:
  // 16 one-byte channels give g = 8.
  const int64_t g = pPrecision.bytes * channelAtom(pContext, pPrecision.bytes) / 2;

  QELVRegisterTask& t = *pTask;
  t.setReg4008Bits0_1(1);
  t.setReg4040Bits0_1(1);
  t.setReg4060Bits0_1(1);
  t.setReg4070Bits0_1(1);
  t.setReg400CBits0_1(1);
  t.setReg400CBits1_3(2);
  t.setReg5008Bits0_1(1);
  t.setReg5044Bits0_1(1);
  t.setReg400CBits7_2(15);
  t.setReg5044Bits13_2(15);
  t.setReg4010Bits26_3(q);
  t.setReg4010Bits0_2(p);
  t.setReg4010Bits29_3(q);
  t.setReg5044Bits15_3(q);
  t.setReg5044Bits5_2(p);

  t.setReg4030Bits0_13(static_cast<uint32_t>(w - 1));
  t.setReg405CBits0_13(static_cast<uint32_t>(w - 1));
  t.setReg500CBits0_13(static_cast<uint32_t>(w - 1));
  t.setReg4034Bits0_13(static_cast<uint32_t>(h - 1));
  t.setReg405CBits16_13(static_cast<uint32_t>(h - 1));
  t.setReg5010Bits0_13(static_cast<uint32_t>(h - 1));
  t.setReg403CBits0_13(static_cast<uint32_t>(g - 1));
  t.setReg4058Bits0_13(static_cast<uint32_t>(g - 1));
  t.setReg5014Bits0_13(static_cast<uint32_t>(g - 1));
  t.setReg403CBits16_13(0);
  // The copy takes full lines of a single surface, so there is no line gap or surface jump to
  // skip.
  t.setReg504CBits3_29(0);
  t.setReg5048Bits19_13(0);

  // The code is log2 of the group size minus one, so 32 bits give 4. Any other size logs a warning
  // and keeps code 0, yet the task is still filled in completely.
  uint32_t code = 0;
  switch (pRegroupBits) {
  case 4: code = 1; break;
  case 8: code = 2; break;
  case 16: code = 3; break;
  case 32: code = 4; break;
  case 64: code = 5; break;
  default: QELV_LOG_W("Regroup: Not support regroup_bits: %d, return bypass", pRegroupBits); break;
  }
  t.setReg400CBits25_1(1);
  t.setReg400CBits9_16(static_cast<uint32_t>(h * w * pRegroupBits / 128));
  t.setReg4050Bits29_3(0);
  t.setReg400CBits26_4(code);
}

// The regroup size is the channel count times the element bits, so 4 channels of 16 bits give 64,
// the largest size supported. Both addresses start at offset 0, and the batch and channel entries
// of pShape are not looked at.
void appendSurfaceCopyTask(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                           onnc::Tensor& pInput, onnc::Tensor& pOutput,
                           const std::vector<int32_t>& pShape, int32_t pChannels,
                           const QELVPrecisionInfo& pPrecision) {
  TaskPtr task = pContext.createRegisterTask();
  fillSurfaceCopyTask(pContext, task, pShape, pChannels * pPrecision.bits, pPrecision);
  task->setReg5018TensorAddress(pInput.getName(), 0);
  task->setReg4020TensorAddress(pOutput.getName(), 0);
  pRecord->regTasks.push_back(task);
}

} // namespace v2
} // namespace qelv
