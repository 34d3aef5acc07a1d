//===- WindowSteps.cpp - T3 flat copies and resize by window steps ---------===//
//
// Two whole-tensor moves through the post-processing stage:
// - the flat copy, which moves the first bits of every pixel of a cube as a
//   stream of 32-bit words (the softmax gathers one value of each of a run
//   of atoms into one atom with it);
// - the window step of a resize, which spreads every input pixel over a
//   kernel of output pixels placed with a stride (a transposed pooling):
//   scales (1, 1, 2, 2) copy every pixel into a 2 x 2 block.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/TaskFields.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <tuple>

namespace qelv {
namespace t3 {

void setStageDefaults(const QELVTargetContext& pContext, QELVRegisterTask& pTask, int pKind, bool pFlat) {
  setMoveDefaults(pContext, pTask, pKind);
  setMoveStageEnables(pContext, pTask);
  pTask.setReg5034Bits1_1(pFlat ? 1 : 0);
}

void setupFlatCopy(const QELVTargetContext& pContext, const Task& pTask, const std::vector<int32_t>& pShape,
                   int32_t pPixelBits, const QELVPrecisionInfo& pElement) {
  QELVRegisterTask& t = *pTask;
  const int32_t H = pShape.at(2), W = pShape.at(3);
  // Words of one atom: element bytes x channels of an atom / 4.
  const int32_t words = pElement.bytes * (pContext.atom_bits / 8 / pElement.bytes) / 4;
  setStageDefaults(pContext, t, onnc::Value::kInt32, true);
  t.setReg400CBits30_1_t3(1);
  t.setReg4050Bits20_2(1);
  t.setReg4030Bits0_13(static_cast<uint32_t>(W - 1));
  t.setReg4034Bits0_13(static_cast<uint32_t>(H - 1));
  t.setReg403CBits0_13(static_cast<uint32_t>(words - 1));
  t.setReg405CBits0_13(static_cast<uint32_t>(W - 1));
  t.setReg405CBits16_13(static_cast<uint32_t>(H - 1));
  t.setReg4058Bits0_13(static_cast<uint32_t>(words - 1));
  t.setReg403CBits16_13(0);
  t.setReg500CBits0_13(static_cast<uint32_t>(W - 1));
  t.setReg5010Bits0_13(static_cast<uint32_t>(H - 1));
  t.setReg5014Bits0_13(static_cast<uint32_t>(words - 1));
  t.setReg504CBits3_29(0);
  t.setReg5048Bits19_13(0);
  t.setReg400CBits25_1(1);
  // The length in 128-bit units, rounded up, and the bytes of a pixel
  // beyond whole units.
  const int64_t k = alignUp(static_cast<int64_t>(words), static_cast<int64_t>(8)) / 8;
  const int64_t bits = static_cast<int64_t>(H) * W * k * pPixelBits;
  t.setReg400CBits9_16(static_cast<uint32_t>((128 + bits - 1) / 128));
  t.setReg400CBits26_4(static_cast<uint32_t>((pPixelBits % 128) / 8));
}

void appendSurfaceCopyTask(const OperatorRecord& pRecord, QELVTargetContext& pContext, const onnc::Tensor& pSource,
                           const onnc::Tensor& pDestination, const std::vector<int32_t>& pShape, int32_t pCount,
                           const QELVPrecisionInfo& pElement) {
  Task task = pContext.createRegisterTask();
  setupFlatCopy(pContext, task, pShape, pElement.bits * pCount, pElement);
  task->setReg5018TensorAddress(pSource.getName(), 0, 0, 0, 0);
  task->setReg4020TensorAddress(pDestination.getName(), 0, 0, 0, 0);
  pRecord->regTasks.push_back(task);
}

std::vector<WindowStep> planResizeByScales(const QELVTargetContext&, const std::vector<int32_t>& pDims,
                                           const std::vector<int32_t>& pScales) {
  WindowStep s;
  s.inWidth = pDims.at(3);
  s.inHeight = pDims.at(2);
  s.inChannels = pDims.at(1);
  s.outWidth = pDims.at(3) * pScales.at(3);
  s.outHeight = pDims.at(2) * pScales.at(2);
  s.outChannels = pDims.at(1) * pScales.at(1);
  s.kernelWidth = s.strideWidth = pScales.at(3);
  s.kernelHeight = s.strideHeight = pScales.at(2);
  return {s};
}

namespace {

/// The largest kernel (with its smallest stride) whose window spreads pIn
/// positions over exactly pOut: k + s x (pIn - 1) = pOut. (0, 0) when none
/// fits the limits.
std::pair<int32_t, int32_t> windowFor(int32_t pIn, int32_t pOut, int32_t pKernelLimit, int32_t pStrideLimit) {
  std::pair<int32_t, int32_t> found(0, 0);
  for (int32_t k = 1; k <= pKernelLimit; ++k) {
    const int32_t bound = std::min(k, pStrideLimit);
    if (bound < 1)
      continue;
    if (pIn + k == pOut + 1) {
      found = {k, 1};
      continue;
    }
    for (int32_t s = 2; s <= bound; ++s)
      if (pOut == k + s * (pIn - 1)) {
        found = {k, s};
        break;
      }
  }
  return found;
}

} // namespace

std::vector<WindowStep> planResizeBySizes(const QELVTargetContext& pContext, const std::vector<int32_t>& pDims,
                                          const std::vector<int32_t>& pSizes) {
  WindowStep s;
  s.inWidth = pDims.at(3);
  s.inHeight = pDims.at(2);
  s.inChannels = pDims.at(1);
  s.outWidth = pSizes.at(3);
  s.outHeight = pSizes.at(2);
  s.outChannels = pSizes.at(1);
  // The window stage takes the kernels and strides of the pooling block.
  const int32_t K = pContext.poolKernelLimit(), L = pContext.poolKernelLimit();
  std::tie(s.kernelHeight, s.strideHeight) = windowFor(s.inHeight, s.outHeight, K, L);
  std::tie(s.kernelWidth, s.strideWidth) = windowFor(s.inWidth, s.outWidth, K, L);
  return {s};
}

void setupWindowStage(const QELVTargetContext& pContext, const Task& pTask, const QELVPrecisionInfo& pData,
                      const WindowStep& pStep) {
  qelv::setupWindowStage(pContext, *pTask, pData, pStep);
}

void emitWindowSteps(const OperatorRecord& pRecord, QELVTargetContext& pContext, const onnc::Tensor& pIn,
                     const onnc::Tensor& pOut, const std::vector<WindowStep>& pSteps) {
  for (const WindowStep& step : pSteps) {
    if (step.kernelWidth < 1 || step.kernelHeight < 1 || step.strideWidth < 1 || step.strideHeight < 1)
      throw Refusal("no resize window of kernel and stride up to the target's limits gives the output size");
    Task task = pContext.createRegisterTask();
    setupWindowStage(pContext, task, pContext.getPrecisionInfo(pIn.kind()), step);
    task->setReg5018TensorAddress(pIn.getName(), 0, 0, 0, 0);
    task->setReg4020TensorAddress(pOut.getName(), 0, 0, 0, 0);
    task->setReg5048Bits13_1(0);
    task->setReg5064Bits16_16(0);
    task->setReg5034Bits0_1(1);
    pRecord->regTasks.push_back(task);
  }
}

void emitResizeSteps(const OperatorRecord& pRecord, QELVTargetContext& pContext, const onnc::Tensor& pIn,
                     const onnc::Tensor& pOut, const std::vector<int32_t>& pDims,
                     const std::vector<int32_t>& pFactors, bool pByScales) {
  emitWindowSteps(pRecord, pContext, pIn, pOut,
                  pByScales ? planResizeByScales(pContext, pDims, pFactors)
                            : planResizeBySizes(pContext, pDims, pFactors));
}

} // namespace t3
} // namespace qelv
