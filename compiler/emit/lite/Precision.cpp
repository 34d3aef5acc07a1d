//===- Precision.cpp - Element-width changes of Lite tasks ----------------===//
#include <qelv/emit/lite/PrecisionConverter.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/OperatorTests.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/BufferView.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/PrecisionFields.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/QELVRegisterTask.h>

namespace qelv {
namespace lite {

namespace {

int32_t convertModeOf(const QELVTargetContext& pContext, const QELVPrecisionInfo& pIn,
                      const QELVPrecisionInfo& pOut) {
  // The 0 is also the result when getConvertMode leaves mode unset, and 0 selects real work
  // further down: channel rounding to the output group and a second read operand.
  int mode = 0;
  pContext.getConvertMode(pIn.prec_code, pOut.prec_code, mode);
  return mode;
}

/// The surface of the cube a task holds (aligned above one pixel).
int64_t taskSurface(const QELVTargetContext& pContext, const QELVRegisterTask& pTask) {
  // Both size fields store the count less one, so 7 and 7 mean 8 x 8 = 64 pixels before alignment.
  // The fields must already describe the cube, which is why callers run initCube first.
  const int64_t pixels = int64_t(pTask.getReg4030Bits0_13() + 1) * int64_t(pTask.getReg4034Bits0_13() + 1);
  return alignedSurface(pContext, pixels);
}

int64_t channelsOf(const onnc::Tensor* pTensor) {
  return dimOr1(pTensor, usesRnnLayout(*pTensor) ? 2 : 1);
}

} // namespace

// convertModeOf reads the members inputInfo and outputInfo, not the parameters, so both must stay
// declared ahead of convertMode: members initialise in declaration order.
PrecisionConverter::PrecisionConverter(QELVTargetContext& pContext, int32_t pInputType,
                                       int32_t pOutputType)
    : inputInfo(pContext.getPrecisionInfo(pInputType)), outputInfo(pContext.getPrecisionInfo(pOutputType)),
      context(&pContext), inputType(pInputType), outputType(pOutputType),
      convertMode(convertModeOf(pContext, inputInfo, outputInfo)), name("Default" + suffix) {}

PrecisionConverter::PrecisionConverter(QELVTargetContext& pContext, int32_t pOutputType)
    : PrecisionConverter(pContext, onnc::Value::kFloat, pOutputType) {}

PrecisionConverter::PrecisionConverter(QELVTargetContext& pContext)
    : PrecisionConverter(pContext, onnc::Value::kFloat16, onnc::Value::kFloat) {}

// Without pStandalone the two tensors swap names. With a source "A" and a destination "B", the
// source becomes "B", the destination becomes "A", and the converter's name is "B". Later readers
// of "A" thus get the converted values, while the unconverted ones are reached through name.
PrecisionConverter::PrecisionConverter(QELVTargetContext& pContext, const RecordPtr&, int32_t pInputType,
                                       int32_t pOutputType, onnc::Tensor* pSource,
                                       onnc::Tensor* pDestination, bool pStandalone)
    : PrecisionConverter(pContext, pInputType, pOutputType) {
  name = pDestination->getName();
  if (!pStandalone) {
    // The destination takes the source's name; the source (the operator's
    // earlier result) is now addressed by the converter's name.
    const std::string sourceName = pSource->getName();
    pSource->setName(name);
    pDestination->setName(sourceName);
    // Must follow the renaming, because the view is entered under the tensor's current name.
    registerView(pDestination);
  } else if (!integerInput() && integerOutput()) {
    // A standalone float-to-integer change scales on the source before narrowing, so name has to
    // be the source's. Other standalone changes keep the destination's name and register no view.
    name = pSource->getName();
    registerView(pSource);
  }
}

bool PrecisionConverter::integerInput() const { return context->isIntPrecision(inputInfo.stage_code); }

bool PrecisionConverter::integerOutput() const {
  return context->isIntPrecision(outputInfo.stage_code);
}

// Enters a second description of pTensor's buffer in the context under the tensor's present name.
// The channel group comes from the output width, even when the tensor passed in is the source.
void PrecisionConverter::registerView(const onnc::Tensor* pTensor) {
  const QELVTensor& source = *pTensor->data;
  auto view = makeBufferView(pTensor->data);
  view->name = pTensor->getName();
  view->elemType = static_cast<uint8_t>(pTensor->kind());
  view->layout = 0x40;
  view->category = 3;
  view->preLayoutDims.assign(pTensor->dims.begin(), pTensor->dims.end());
  if (view->preLayoutDims.size() == 4) {
    const int32_t group = channelAtom(*context, outputInfo.bytes);
    const std::vector<int32_t>& d = view->preLayoutDims;
    // Four dims become five, with the channels split into groups rounded up: 20 channels in groups
    // of 8 give (20 + 7) / 8 = 3 groups.
    view->dims = {d[0], (d[1] + group - 1) / group, d[2], d[3], group};
  } else {
    view->dims = view->preLayoutDims;
  }
  view->npuByteSize = static_cast<int32_t>(source.size);
  context->addTensor(view->name, view);
}

void PrecisionConverter::doubleSurfaceStrides(const TaskPtr& pTask) const {
  // The qualification is needed: the member of the same name would otherwise hide the free
  // function.
  qelv::doubleSurfaceStrides(*pTask);
}

void PrecisionConverter::setSurfaceFactor(const TaskPtr& pTask) const {
  setConversionSurfaceFactor(*context, *pTask, inputInfo.bits, outputInfo.bits);
}

void PrecisionConverter::apply(const TaskPtr& pTask) const {
  applyWidening(*context, *pTask, inputInfo.bits, outputInfo.bits, convertMode);
}

void PrecisionConverter::applyToTask(const TaskPtr& pTask) const {
  (void)pTask->getReg400CBits1_3();
  apply(pTask);
}

// Used where the input is wider than the output. The surface factor is set for every target, the
// remaining fields only for target_type 0. The task's addresses and strides must be in place,
// since they are read back here.
void PrecisionConverter::applyToTransform(const TaskPtr& pTask, const onnc::Tensor* pSource) const {
  setSurfaceFactor(pTask);
  if (context->target_type != 0)
    return;
  QELVRegisterTask& t = *pTask;
  if (convertMode == 0) {
    t.setReg4070Bits6_1(1);
    t.setReg5034Bits0_1(0);
    t.setReg5034Bits2_1(1);
    t.setReg5034Bits30_2(1);
    // The second operand reads from the same offset as the first, taken from 0x5018.
    t.setReg5038TensorAddress(pSource->getName(), t.getReg5018Bits0_32(), 0, 0, 0);
    // One field takes the 0x4024 stride less one and the next the full stride, for example 63 and
    // 64, so the stride must not be zero here.
    t.setReg503CBits3_29(t.getReg4024Bits3_29() - 1);
    t.setReg5040Bits3_29(t.getReg4024Bits3_29());
    t.setReg5044Bits18_1(1);
  } else if (convertMode == 1) {
    keepOperandStrides(pTask);
  }
}

// Rescales one batch item of pTensor, reading and writing under the same name. Despite the task
// name it serves both directions; integerInput and integerOutput select the stages. The task is
// not appended to a record: emit does that, because its place differs by direction.
void PrecisionConverter::emitDequant(const TaskPtr& pTask, const onnc::Tensor* pTensor,
                                     const onnc::Tensor* pQuantIn, const onnc::Tensor* pQuantOut,
                                     int32_t pBatch, uint32_t pOffset, int32_t pChannels) const {
  pTask->name = "_dequant";
  QELVRegisterTask& t = *pTask;
  EltwiseConfigurator cfg(*context, pTask, 0);
  const int64_t c = channelsOf(pTensor);
  const int32_t inGroup = channelAtom(*context, inputInfo.bytes);
  const int32_t outGroup = channelAtom(*context, outputInfo.bytes);
  // Items are read at the input group's spacing and written at the output group's. With groups of
  // 16 and 8, 20 channels are spaced as 32 when read and 24 when written; the 32 matches the
  // spacing emitTransformTask used.
  const int64_t alignedIn = alignUp(c, inGroup);
  const int32_t channels = convertMode == 0 ? alignUp(pChannels, outGroup) : pChannels;
  cfg.initCube(pTensor, channels);
  const int64_t surface = taskSurface(*context, t);
  // The element size comes from the precision code held in the task, so this has to follow
  // initCube.
  const int64_t e = context->getPrecisionInfoByCode(static_cast<int>(t.getReg4010Bits29_3())).bytes;
  if (outputInfo.bits == 32) {
    keepOperandStrides(pTask);
    qelv::doubleSurfaceStrides(t);
    // The 0x4050 field is a count less one: a field of 1 gives twice the 0x4024 stride. The stride
    // is read after the doubling above.
    t.setReg40C0Bits3_29((t.getReg4050Bits2_3() + 1) * t.getReg4024Bits3_29());
  }
  t.setReg4008Bits0_1(1);
  t.setReg5018TensorAddress(pTensor->getName(),
                            static_cast<uint32_t>(alignedIn * surface * pBatch * e + pOffset), 0, 0, 0);
  t.setReg4020TensorAddress(pTensor->getName(),
                            static_cast<uint32_t>(alignUp(c, outGroup) * surface * pBatch * e + pOffset),
                            0, 0, 0);
  writeRescaleStages(t, integerInput(), integerOutput(), pQuantIn, pQuantOut);
}

void PrecisionConverter::emitTransformTask(const RecordPtr& pRecord, const TaskPtr& pTask,
                                           const onnc::Tensor* pSource, const onnc::Tensor* pDestination,
                                           bool pStandalone, int32_t pBatch, int32_t pSourceOffset,
                                           int32_t pDestinationOffset, int32_t pChannels) const {
  if (!pStandalone) {
    // The operator's earlier tasks write the intermediate this task reads.
    for (const TaskPtr& earlier : pRecord->regTasks) {
      // The output address sits in 0x4020 for tasks in the default post mode and in 0x6070 for the
      // others. Only the tensor name changes; each task keeps its offset. Every task already in
      // pRecord is redirected.
      if (earlier->getReg400CBits1_3() == static_cast<uint32_t>(context->post_mode_default))
        earlier->setReg4020TensorAddress(name, earlier->getReg4020Bits0_32(), 0, 0, 0);
      else
        earlier->setReg6070TensorAddress(name, earlier->getReg6070Bits0_32(), 0, 0, 0);
    }
  }
  pTask->name = "_prectrans";
  QELVRegisterTask& t = *pTask;
  {
    EltwiseConfigurator cfg(*context, pTask, 0);
    int64_t aligned = alignUp(channelsOf(pSource), channelAtom(*context, inputInfo.bytes));
    int32_t channels = pChannels;
    // In mode 0 the item spacing must suit both groups: 20 channels with an input group of 8 and
    // an output group of 16 go to 24, then 32.
    if (convertMode == 0) {
      const int32_t outGroup = channelAtom(*context, outputInfo.bytes);
      aligned = alignUp(aligned, outGroup);
      channels = alignUp(channels, outGroup);
    }
    cfg.initCube(pSource, channels);
    const int64_t surface = taskSurface(*context, t);
    // Counted in elements so that one value serves both addresses: 32 channels, a surface of 64
    // and item 2 give 4096 elements, which is 4096 bytes at one byte each and 8192 at two.
    const int64_t element = aligned * surface * pBatch;
    t.setReg4008Bits0_1(1);
    t.setReg5018TensorAddress(pSource->getName(),
                              static_cast<uint32_t>(pSourceOffset + element * inputInfo.bytes), 0, 0, 0);
    t.setReg4020TensorAddress(pDestination->getName(),
                              static_cast<uint32_t>(pDestinationOffset + element * outputInfo.bytes), 0,
                              0, 0);
    const uint32_t code = static_cast<uint32_t>(inputInfo.prec_code);
    t.setReg4010Bits26_3(code);
    t.setReg4010Bits0_2(code);
    t.setReg5044Bits15_3(code);
    t.setReg5044Bits5_2(code);
    // Only this field takes the output's code; the four above describe the input.
    t.setReg4010Bits29_3(static_cast<uint32_t>(outputInfo.prec_code));
    // Comes after the addresses, as the narrowing branch copies the source offset from 0x5018.
    // Equal widths below 32 bits need no further fields.
    if (inputInfo.bits < outputInfo.bits) {
      apply(pTask);
    } else if (inputInfo.bits > outputInfo.bits) {
      applyToTransform(pTask, pSource);
    } else if (inputInfo.bits == 32) {
      keepOperandStrides(pTask);
      doubleSurfaceStrides(pTask);
      setSurfaceFactor(pTask);
    }
    pRecord->regTasks.push_back(pTask);
  }
}

void PrecisionConverter::emit(const RecordPtr& pRecord, const TaskPtr& pTransform, const TaskPtr& pDequant,
                              const onnc::Tensor* pSource, const onnc::Tensor* pDestination,
                              bool pStandalone, int32_t pBatch, int32_t pSourceOffset,
                              int32_t pDestinationOffset, int32_t pChannels) const {
  // Tested first, so an integer-to-integer change also takes this path: the width changes first,
  // then the rescale runs on the destination. The rescale reads what the transform wrote, so the
  // append order matters.
  if (integerInput()) {
    emitTransformTask(pRecord, pTransform, pSource, pDestination, pStandalone, pBatch, pSourceOffset,
                      pDestinationOffset, pChannels);
    emitDequant(pDequant, pDestination, pSource, pDestination, pBatch,
                static_cast<uint32_t>(pDestinationOffset), pChannels);
    pRecord->regTasks.push_back(pDequant);
    return;
  }
  if (integerOutput()) {
    // Scale in place on the source first, then change the width.
    emitDequant(pDequant, pSource, pSource, pDestination, pBatch, static_cast<uint32_t>(pSourceOffset),
                pChannels);
    // The scaled values go to name. After the constructor that takes both tensors this is the
    // source's own name, hence in place; after the shorter constructors it is a separate tensor
    // name.
    pDequant->setReg4020TensorAddress(name, pDequant->getReg4020Bits0_32(), 0, 0, 0);
    pRecord->regTasks.push_back(pDequant);
    emitTransformTask(pRecord, pTransform, pSource, pDestination, pStandalone, pBatch, pSourceOffset,
                      pDestinationOffset, pChannels);
    // emitTransformTask addressed the source by its own name, so the read is moved to where the
    // scaled values are. The task is already in the record, but the record shares it and sees the
    // change.
    const uint32_t read = pTransform->getReg5018Bits0_32();
    pTransform->setReg5018TensorAddress(name, read, 0, 0, 0);
    // Mode 0 has a second read operand, which must follow the first to the same tensor and offset.
    if (convertMode == 0)
      pTransform->setReg5038TensorAddress(name, read, 0, 0, 0);
    return;
  }
  // Neither side is an integer type, so no scaling is needed and pDequant is neither programmed
  // nor appended.
  emitTransformTask(pRecord, pTransform, pSource, pDestination, pStandalone, pBatch, pSourceOffset,
                    pDestinationOffset, pChannels);
}

} // namespace lite
} // namespace qelv
