//===- Precision.cpp - Element-kind conversion on the V2 NPU --------------===//
#include <qelv/emit/v2/PrecisionConverter.h>
#include <qelv/emit/v2/EltwiseConfigurator.h>

#include "V2Common.h"

#include <qelv/emit/PrecisionFields.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/OperatorTests.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/BufferView.h>
#include <qelv/emit/v2/PrecisionConverter.h>
#include <qelv/emit/v2/EltwiseConfigurator.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <cmath>

namespace qelv {
namespace v2 {

// Both kinds are resolved to their precision info once, and the other methods work from that.
// Kinds of equal width fall into mode 0 together with the narrowing ones, although applyNarrowing
// runs only for a real reduction in width.
PrecisionConverter::PrecisionConverter(QELVTargetContext& pContext, int32_t pInputKind,
                                       int32_t pOutputKind)
    : inputInfo(pContext.getPrecisionInfo(pInputKind)),
      outputInfo(pContext.getPrecisionInfo(pOutputKind)), context(&pContext),
      inputKind(pInputKind), outputKind(pOutputKind) {
  // V2 widens in mode 4 and converts everything else in mode 0.
  convertMode = inputInfo.bits < outputInfo.bits ? 4 : 0;
}

bool PrecisionConverter::intInput() const { return context->isIntPrecision(inputInfo.stage_code); }
bool PrecisionConverter::intOutput() const {
  return context->isIntPrecision(outputInfo.stage_code);
}

void PrecisionConverter::setSurfaceFactor(const TaskPtr& pTask) {
  setConversionSurfaceFactor(*context, *pTask, inputInfo.bits, outputInfo.bits);
}

void PrecisionConverter::doubleSurfaceStrides(const TaskPtr& pTask) { qelv::doubleSurfaceStrides(*pTask); }

void PrecisionConverter::apply(const TaskPtr& pTask) {
  applyWidening(*context, *pTask, inputInfo.bits, outputInfo.bits, convertMode);
}

// Feeds two neighbouring input surfaces into one output surface, since a narrower kind fits more
// channels in an atom. The task's cube and its 5018 address must be set beforehand, because
// everything here is derived from them.
void PrecisionConverter::applyNarrowing(const TaskPtr& pTask, const onnc::Tensor* pX) {
  setSurfaceFactor(pTask);
  QELVRegisterTask& t = *pTask;
  const uint32_t surface = t.getReg4024Bits3_29();
  const int64_t pixels =
      int64_t(t.getReg4030Bits0_13() + 1) * int64_t(t.getReg4034Bits0_13() + 1);
  // For a 3x5 cube with a surface of 16, pad is 1: the two skip fields get 17 and the stride in
  // 5040 gets 32.
  const int64_t pad = int64_t(surface) - pixels;
  t.setReg5034Bits0_1(0);
  t.setReg5034Bits2_1(static_cast<uint32_t>(std::log2(inputInfo.bits)) - 2);
  t.setReg5034Bits30_2(1);
  t.setReg5034Bits16_2(0);
  t.setReg506CBits4_28(static_cast<uint32_t>(surface + pad));
  t.setReg5040Bits3_29(2 * surface);
  t.setReg504CBits3_29(static_cast<uint32_t>(surface + pad));
  // The second operand starts one surface after the first, for example 16 * 32 = 512 bytes later
  // with 32-byte atoms.
  t.setReg5038TensorAddress(pX->getName(),
                            t.getReg5018Bits0_32() + surface * (context->atom_bits / 8));
  t.setReg5044Bits8_3(3);
  t.setReg400CBits31_1(1);
}

/// Surface of the cube the configurator wrote into the task.
static int64_t cubeSurface(const QELVTargetContext& pContext, const QELVRegisterTask& pTask) {
  // The size registers hold the extent minus one. A single pixel stays unaligned, so 1x1 gives 1,
  // while 3x5 with an alignment of 4 gives 16. Call this only after initCube has written the cube.
  const int64_t pixels =
      int64_t(pTask.getReg4030Bits0_13() + 1) * int64_t(pTask.getReg4034Bits0_13() + 1);
  return pixels > 1 ? alignUp(pixels, pContext.surface_align) : pixels;
}

void PrecisionConverter::emitTransformTask(const OperatorRecord& pRecord, const TaskPtr& pTask,
                                           const onnc::Tensor* pIn, const onnc::Tensor* pOut,
                                           bool pKeep, int32_t pBatch, int32_t pInputOffset,
                                           int32_t pOutputOffset, int32_t pChannels) {
  // Without pKeep, each task already in the record is redirected, not just the last one, and keeps
  // its offset. The new target is the member name, so registerCastTensor has to run first.
  if (!pKeep) {
    // The operator's earlier result goes to the intermediate this task reads.
    for (const TaskPtr& earlier : pRecord->regTasks) {
      if (earlier->getReg400CBits1_3() == static_cast<uint32_t>(kConvertCode))
        earlier->setReg4020TensorAddress(name, earlier->getReg4020Bits0_32());
      else
        earlier->setReg6070TensorAddress(name, earlier->getReg6070Bits0_32());
    }
  }
  pTask->name = "_prectrans";
  QELVRegisterTask& t = *pTask;
  {
    EltwiseConfigurator cfg(*context, pTask, 0);
    const int64_t atomBytes = context->atom_bits / 8;
    const int64_t channels = dimOr1(pIn, usesRnnLayout(*pIn) ? 2 : 1);
    int64_t aligned = alignUp(channels, atomBytes / inputInfo.bytes);
    int64_t chunk = pChannels;
    // Mode 0 also rounds to the output's channel group. Float32 to float16 with 32-byte atoms and
    // 20 channels gives 20 to 24 to 32 for aligned and 32 for chunk; the widening direction leaves
    // chunk at 20.
    if (convertMode == 0) {
      const int64_t k = atomBytes / outputInfo.bytes;
      aligned = alignUp(aligned, k);
      chunk = alignUp(chunk, k);
    }
    cfg.initCube(pIn, static_cast<int32_t>(chunk));
    const int64_t surface = cubeSurface(*context, t);
    t.setReg4008Bits0_1(1);
    // The offset is counted in elements so that each side can scale it by its own element size.
    // With aligned 32, surface 16 and batch 1 it is 512, which is byte 2048 for float32 and byte
    // 1024 for float16.
    const int64_t o = aligned * surface * pBatch;
    t.setReg5018TensorAddress(pIn->getName(),
                              static_cast<uint32_t>(pInputOffset + o * inputInfo.bytes));
    t.setReg4020TensorAddress(pOut->getName(),
                              static_cast<uint32_t>(pOutputOffset + o * outputInfo.bytes));
    t.setReg4010Bits26_3(inputInfo.prec_code);
    t.setReg4010Bits0_2(inputInfo.prec_code);
    t.setReg5044Bits15_3(inputInfo.prec_code);
    t.setReg5044Bits5_2(inputInfo.prec_code);
    t.setReg4010Bits29_3(outputInfo.prec_code);
    if (!intInput())
      t.setReg5044Bits3_1(1);
    if (!intOutput())
      t.setReg4084Bits16_1(1);
    if (inputInfo.bits < outputInfo.bits)
      apply(pTask);
    else if (inputInfo.bits > outputInfo.bits)
      applyNarrowing(pTask, pIn);
    pRecord->regTasks.push_back(pTask);
  }
}

// Rescales pX in place and, unlike emitTransformTask, leaves adding the task to the record to the
// caller, which lets emit choose the order.
void PrecisionConverter::emitQuantTask(const TaskPtr& pTask, const onnc::Tensor* pX,
                                       const onnc::Tensor* pA, const onnc::Tensor* pB,
                                       int32_t pBatch, int32_t pOffset, int32_t pChannels) {
  pTask->name = "_dequant";
  QELVRegisterTask& t = *pTask;
  EltwiseConfigurator cfg(*context, pTask, 0);
  const int64_t atomBytes = context->atom_bits / 8;
  const int64_t channels = dimOr1(pX, usesRnnLayout(*pX) ? 2 : 1);
  const int64_t inAligned = alignUp(channels, atomBytes / inputInfo.bytes);
  const int64_t k = atomBytes / outputInfo.bytes;
  int64_t chunk = pChannels;
  if (convertMode == 0)
    chunk = alignUp(chunk, k);
  cfg.initCube(pX, static_cast<int32_t>(chunk));
  const int64_t surface = cubeSurface(*context, t);
  const int64_t e = context->getPrecisionInfoByCode(static_cast<int>(t.getReg4010Bits29_3())).bytes;
  t.setReg4008Bits0_1(1);
  // Reading uses the input kind's channel group and writing the output kind's. For int8 to float16
  // with 10 channels, surface 16, batch 1 and e = 2, it reads at 32 * 16 * 2 = 1024 and writes at
  // 16 * 16 * 2 = 512.
  t.setReg5018TensorAddress(pX->getName(),
                            static_cast<uint32_t>(pOffset + inAligned * surface * pBatch * e));
  t.setReg4020TensorAddress(
      pX->getName(), static_cast<uint32_t>(pOffset + alignUp(channels, k) * surface * pBatch * e));

  writeRescaleStages(t, intInput(), intOutput(), pA, pB);
}

void PrecisionConverter::emit(const OperatorRecord& pRecord, const TaskPtr& pFirst,
                              const TaskPtr& pSecond, const onnc::Tensor* pIn,
                              const onnc::Tensor* pOut, bool pKeep, int32_t pBatch,
                              int32_t pInputOffset, int32_t pOutputOffset, int32_t pChannels) {
  // An integer input is converted first and then rescaled within pOut. This test comes first, so
  // it also takes conversions between two integer kinds.
  if (intInput()) {
    emitTransformTask(pRecord, pFirst, pIn, pOut, pKeep, pBatch, pInputOffset, pOutputOffset,
                      pChannels);
    emitQuantTask(pSecond, pOut, pIn, pOut, pBatch, pOutputOffset, pChannels);
    pRecord->regTasks.push_back(pSecond);
    return;
  }
  if (intOutput()) {
    emitQuantTask(pSecond, pIn, pIn, pOut, pBatch, pInputOffset, pChannels);
    // The rescale would otherwise write back over pIn. Its result goes to the tensor called name
    // instead, and the transform task below is pointed there, so registerCastTensor must have run.
    pSecond->setReg4020TensorAddress(name, pSecond->getReg4020Bits0_32());
    pRecord->regTasks.push_back(pSecond);
    emitTransformTask(pRecord, pFirst, pIn, pOut, pKeep, pBatch, pInputOffset, pOutputOffset,
                      pChannels);
    // Restores the exact channel count, since initCube received the chunk rounded to the output
    // group: 20 channels give 19 here, not 31.
    pFirst->setReg403CBits16_13(pChannels - 1);
    pFirst->setReg5018TensorAddress(name, pFirst->getReg5018Bits0_32());
    // Narrowing reads a second surface through 5038, which must follow 5018 to the intermediate or
    // half the channels would still come from pIn.
    if (convertMode == 0)
      pFirst->setReg5038TensorAddress(name, pFirst->getReg5038Bits0_32());
    return;
  }
  // Between two non-integer kinds no rescale is needed, and pSecond stays unused.
  emitTransformTask(pRecord, pFirst, pIn, pOut, pKeep, pBatch, pInputOffset, pOutputOffset,
                    pChannels);
}

// Publishes a view of pX's buffer under pX's own name and remembers that name for the redirections
// in emitTransformTask and emit.
void PrecisionConverter::registerCastTensor(const OperatorRecord&, const onnc::Tensor* pX) {
  name = pX->getName();
  const QELVTensor& source = *pX->data;
  auto view = makeBufferView(pX->data);
  if (source.dims.size() == 4) {
    // Four dimensions become five, with channels split into atoms of the output kind: {1, 20, 3,
    // 5} to float16 with 32-byte atoms gives {1, 2, 3, 5, 16}.
    const int32_t e = (context->atom_bits / 8) / outputInfo.bytes;
    view->dims = {source.dims[0], (source.dims[1] + e - 1) / e, source.dims[2], source.dims[3], e};
  } else {
    view->dims = source.dims;
  }
  view->attachBuffer(source.data, source.size, 0, source.memKind, source.allocFlags);
  view->name = name;
  view->elemType = static_cast<uint8_t>(pX->kind());
  view->layout = 0x40;
  view->category = 3;
  view->preLayoutDims.assign(pX->dims.begin(), pX->dims.end());
  view->npuByteSize = static_cast<int32_t>(source.size);
  context->addTensor(name, view);
}

} // namespace v2
} // namespace qelv
