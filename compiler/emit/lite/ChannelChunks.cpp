//===- ChannelChunks.cpp - Lite requantisation by channel chunks, broadcast ---===//
//
// emitChunkedRequantize requantises a vector tensor (one pixel per channel
// plane) into another of the same shape, one precision-transform task per
// chunk of channels. emitChannelBroadcast repeats the single channel of a
// tensor over every channel of its output: the value is spread over the
// lanes of one channel group (an upsampling along the width and a regroup
// of the output onto itself), then that group is copied into every group.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/lite/LiteEmitters.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Fatal.h>
#include <qelv/Logging.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/emit/lite/EltwiseConfigurator.h>
#include <qelv/emit/lite/PrecisionConverter.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>

namespace qelv {
namespace lite {

namespace {

/// Elements of one channel group of pBytes-byte data.
int32_t channelGroup(const QELVTargetContext& pContext, int32_t pBytes) {
  // Four-byte data gets as many channels per group as two-byte data, so its group spans two atoms.
  // With atom_bits at 128 that gives 16 channels for one byte, 8 for two and 8 for four. The lower
  // bound of 1 keeps a byte size of 0 from dividing by zero.
  return pBytes == 4 ? pContext.atom_bits / 16 : pContext.atom_bits / 8 / std::max(pBytes, 1);
}

// Dimensions past the tensor's rank read as 1, so a tensor of two dimensions passes as N, C, 1, 1.
int64_t dimOr1(const onnc::Tensor& pTensor, size_t pIndex) {
  return pIndex < pTensor.dims.size() ? pTensor.dims[pIndex] : 1;
}

} // namespace

// The first scale and zero point of each tensor stand for all its channels. From real = scale x (q
// - zero point), the output is q x ratio + offset. An input of scale 0.5 and zero point 10 going
// to scale 0.25 and zero point 3 has ratio 2 and offset 3 - 20 = -17, so q = 12 becomes 24 - 17 =
// 7.
RequantConstants requantConstants(const onnc::Tensor& pInput, const onnc::Tensor& pOutput) {
  if (pInput.scale.empty() || pOutput.scale.empty() || pInput.zeroPoint.empty() ||
      pOutput.zeroPoint.empty())
    fatal(1, "requantisation of '%s' into '%s' needs the scale and zero point of both",
          pInput.getName().c_str(), pOutput.getName().c_str());
  RequantConstants c;
  const float ratio = pInput.scale[0] / pOutput.scale[0];
  floatToFixed16(c.mantissa, c.shift, ratio);
  const float offset = static_cast<float>(pOutput.zeroPoint[0]) -
                       static_cast<float>(pInput.zeroPoint[0]) * ratio;
  c.offset = static_cast<int32_t>(std::nearbyint(offset)); // ties to even
  return c;
}

// Each task works on aliases of the whole tensors, and its addresses are then moved to its own
// range of channels. The byte offsets are channel counts times the element size, which holds while
// a plane is a single pixel; a larger plane would need its area in the product.
void emitChunkedRequantize(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                           const onnc::Tensor& pInput, const onnc::Tensor& pOutput,
                           const PrecisionConverter& pConverter, int32_t pChunkLimit) {
  const int32_t inBytes = onnc::getElementSize(pInput.kind());
  const int32_t outBytes = onnc::getElementSize(pOutput.kind());
  const int32_t limit = pChunkLimit < 1 ? pContext.tileChannels() : pChunkLimit;
  const int32_t c2 = channelGroup(pContext, pConverter.outputInfo.bytes);
  // Rounded up to whole groups, so the last task also covers the padding channels: 20 channels in
  // groups of 16 make 32.
  const int64_t total = alignUp(dimOr1(pInput, 1), c2);
  // Chunks have to start on a group boundary, so the limit is rounded down: 40 channels in groups
  // of 16 give chunks of 32. A limit below one group gives 0, with which the loop below would not
  // advance.
  const int32_t chunk = limit / c2 * c2;
  if (chunk < 1)
    fatal(1, "requantisation chunks of %d channels hold no channel group of %d", limit, c2);
  const RequantConstants k = requantConstants(pInput, pOutput);
  for (int64_t start = 0; start < total; start += chunk) {
    const int64_t count = std::min<int64_t>(chunk, total - start);
    TaskPtr task = pContext.createRegisterTask();
    onnc::Tensor in(pInput.kind()), out(pOutput.kind());
    aliasTensor(pInput, in);
    aliasTensor(pOutput, out);
    in.dims = {dimOr1(pInput, 0), count, dimOr1(pInput, 2), dimOr1(pInput, 3)};
    out.dims = in.dims;
    pConverter.emitTransformTask(pRecord, task, &in, &out, true, 0, 0, 0, 0);
    // Written after the transform call, so that the chunk's own addresses stand. From int8 to a
    // two-byte type, the chunk at channel 32 reads from byte 32 and writes from byte 64.
    task->setReg5018TensorAddress(pInput.getName(), static_cast<uint32_t>(start * inBytes));
    task->setReg4020TensorAddress(pOutput.getName(), static_cast<uint32_t>(start * outBytes));
    // In mode 0 the operand read takes the offset just written to 5018, so both reads stay on the
    // same chunk; it has to follow that write.
    if (pConverter.convertMode == 0)
      task->setReg5038TensorAddress(pInput.getName(), task->getReg5018Bits0_32());
    task->setReg4080Bits0_32(static_cast<uint32_t>(k.offset));
    task->setReg4084Bits0_16(static_cast<uint16_t>(k.mantissa));
    task->setReg4088Bits0_12(static_cast<uint32_t>(k.shift));
  }
}

//===----------------------------------------------------------------------===//
// Channel broadcast
//===----------------------------------------------------------------------===//

void bypassStageUnits(QELVTargetContext& pContext, QELVRegisterTask& pTask) {
  pTask.setReg4008Bits0_1(1);
  pTask.setReg4040Bits0_1(1);
  pTask.setReg4060Bits0_1(1);
  pTask.setReg4070Bits0_1(1);
  pTask.setReg400CBits0_1(1);
  pTask.setReg400CBits1_3(static_cast<uint32_t>(pContext.dataMoveStageCode()));
  pTask.setReg5008Bits0_1(1);
  pTask.setReg501CBits0_1(1);
  pTask.setReg5028Bits0_1(1);
  pTask.setReg5044Bits0_1(1);
}

// The data moves as int16 whatever its type, so a group is restated in two-byte lanes. With 128
// atom bits, 16 int8 channels become 8 lanes, 8 float16 channels stay 8, and 8 four-byte channels
// become 16. Sizes are written less one.
void setupRegroupTask(QELVTargetContext& pContext, QELVRegisterTask& pTask,
                      const std::array<int32_t, 4>& pShape, int32_t pBits, const QELVPrecisionInfo& pInfo) {
  const QELVPrecisionInfo q = pContext.getPrecisionInfo(onnc::Value::kInt16);
  const int32_t c2 = channelGroup(pContext, pInfo.bytes);
  const int32_t lanes = pInfo.bytes * c2 / q.bytes;
  const int32_t H = pShape[2], W = pShape[3];
  bypassStageUnits(pContext, pTask);
  pTask.setReg4010Bits26_3(static_cast<uint32_t>(q.prec_code));
  pTask.setReg4010Bits0_2(static_cast<uint32_t>(q.stage_code));
  pTask.setReg4010Bits29_3(static_cast<uint32_t>(q.prec_code));
  pTask.setReg5044Bits15_3(static_cast<uint32_t>(q.prec_code));
  pTask.setReg5044Bits5_2(static_cast<uint32_t>(q.stage_code));
  pTask.setReg4030Bits0_13(static_cast<uint32_t>(W - 1));
  pTask.setReg4034Bits0_13(static_cast<uint32_t>(H - 1));
  pTask.setReg403CBits0_13(static_cast<uint32_t>(lanes - 1));
  pTask.setReg403CBits16_13(0);
  pTask.setReg500CBits0_13(static_cast<uint32_t>(W - 1));
  pTask.setReg5010Bits0_13(static_cast<uint32_t>(H - 1));
  pTask.setReg5014Bits0_13(static_cast<uint32_t>(lanes - 1));
  pTask.setReg504CBits3_29(0);
  pTask.setReg5048Bits19_13(0);
  uint32_t code = 0;
  if (pBits == 8 || pBits == 16 || pBits == 32)
    code = pBits == 8 ? 1 : pBits == 16 ? 2 : 3;
  else
    QELV_LOG_W("Regroup: Not support regroup_bits: %d, return bypass", pBits);
  pTask.setReg400CBits25_1(1);
  // The product is taken in 64 bits before the division. For int8 with 128 atom bits, H = 2 and W
  // = 48 give 1 x 2 x 48 x 8 / 128 = 6. The division drops any remainder, so the width should be a
  // multiple of the group, as the broadcast below makes it.
  pTask.setReg400CBits9_16(static_cast<uint32_t>(
      (int64_t(lanes / (pContext.atom_bits / 16)) * H * W * pBits) / pContext.atom_bits));
  pTask.setReg4050Bits29_3(0);
  pTask.setReg400CBits26_4(code);
}

// The regroup width is pCount elements of the data's own type, so one int8 element gives 8 bits.
// Source and destination may be the same tensor, as in the broadcast's second step.
void appendSurfaceCopyTask(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                           const onnc::Tensor& pSource, const onnc::Tensor& pDestination,
                           const std::array<int32_t, 4>& pShape, int32_t pCount,
                           const QELVPrecisionInfo& pInfo) {
  TaskPtr task = pContext.createRegisterTask();
  setupRegroupTask(pContext, *task, pShape, pCount * pInfo.bits, pInfo);
  task->setReg5018TensorAddress(pSource.getName(), 0);
  task->setReg4020TensorAddress(pDestination.getName(), 0);
  pRecord->regTasks.push_back(task);
}

// Each task copies the first group of pView into as many consecutive groups of pOutput as a tile
// holds. The copy is set up as a plain one from offset 0, and its channel counts, destination and
// operand step are then replaced before it is finished.
bool emitChannelGroupReplicate(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                               const onnc::Tensor& pView, const onnc::Tensor& pOutput) {
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(pView.kind());
  const int32_t c2 = channelGroup(pContext, p.bytes);
  const int64_t groups = alignUp(dimOr1(pView, 1), c2) / c2;
  // At least one group per task, so that the loop advances even when a tile holds less than a
  // group.
  const int64_t per = std::max(1, pContext.tileChannels() / c2);
  for (int64_t g0 = 0; g0 < groups; g0 += per) {
    const int64_t count = std::min(per, groups - g0);
    TaskPtr task = beginCopyTask(pContext, pView, pOutput, 0, 0, 0);
    if (!task)
      return false;
    QELVRegisterTask& t = *task;
    // The plane size and the pixel counts are read back from the copy's registers, so they follow
    // whatever beginCopyTask laid out.
    const int64_t plane = t.getReg4024Bits3_29();
    const int64_t height = t.getReg4034Bits0_13() + 1, width = t.getReg4030Bits0_13() + 1;
    // The task writes count groups: its channels are theirs, not the view's.
    const int64_t real = std::min<int64_t>(count * c2, dimOr1(pView, 1) - g0 * c2);
    t.setReg403CBits0_13(static_cast<uint32_t>(count * c2 - 1));
    // Only the last task can have fewer real channels than it writes. For 40 channels in groups of
    // 16, two groups per task, the first task has 32 of 32 and the second min(16, 40 - 32) = 8 of
    // 16.
    t.setReg403CBits16_13(static_cast<uint32_t>(real - 1));
    t.setReg5014Bits0_13(static_cast<uint32_t>(count * c2 - 1));
    t.setReg4020TensorAddress(pOutput.getName(), static_cast<uint32_t>(plane * g0 * c2 * p.bytes));
    // After each plane the operand read returns to the first group's plane.
    t.setReg504CBits3_29(static_cast<uint32_t>(-(height * width)));
    finishCopyTask(pRecord, task);
  }
  return true;
}

bool emitSingleChannelBroadcast(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                                const onnc::Tensor& pInput, const onnc::Tensor& pOutput, int32_t pRatio) {
  if (dimOr1(pInput, 1) != 1)
    fatal(1, "not support yet");
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(pInput.kind());
  const int32_t c2 = channelGroup(pContext, p.bytes);
  const int32_t N = static_cast<int32_t>(dimOr1(pInput, 0)), H = static_cast<int32_t>(dimOr1(pInput, 2));
  const int32_t W = static_cast<int32_t>(dimOr1(pInput, 3));
  // 1. The pixel's lanes (the one channel and its group's padding) repeated
  // C2 times along the width of the output's first plane.
  onnc::Tensor in(pInput.kind()), wide(pOutput.kind());
  aliasTensor(pInput, in);
  aliasTensor(pOutput, wide);
  // The input is declared with a whole group of channels instead of one, so that all lanes of the
  // pixel are carried along.
  in.dims = {N, c2, H, W};
  wide.dims = {N, c2, H, int64_t(c2) * W};
  if (!emitUpsample(pRecord, pContext, in, wide, planUpsampleByFactor({{N, c2, H, W}}, {{1, 1, 1, c2}})))
    return false;
  // 2. Regrouped onto itself: every lane of the first group holds the value.
  appendSurfaceCopyTask(pRecord, pContext, pOutput, pOutput, {{N, c2, H, c2 * W}}, 1, p);
  // 3. The first group copied into every group.
  onnc::Tensor view(pInput.kind());
  // The view lies on the output itself, so the last step reads the group that the regroup has just
  // filled. As the input has one channel, pRatio is the output's channel count.
  aliasTensor(pOutput, view);
  view.dims = {N, pRatio, H, W};
  return emitChannelGroupReplicate(pContext, pRecord, view, pOutput);
}

// A true result with no task recorded means the input already has enough channels. Otherwise the
// input must have one channel: 3 channels into 12 would end in the fatal of
// emitSingleChannelBroadcast.
bool emitChannelBroadcast(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                          const onnc::Tensor& pInput, const onnc::Tensor& pOutput) {
  const int64_t cin = dimOr1(pInput, 1), cout = dimOr1(pOutput, 1);
  if (cin >= cout)
    return true; // nothing to repeat
  return emitSingleChannelBroadcast(pContext, pRecord, pInput, pOutput, static_cast<int32_t>(cout / cin));
}

} // namespace lite
} // namespace qelv
