//===- BatchNormTasks.h - BatchNormalization on the element-wise stage ----===//
//
// By the time it is emitted a BatchNormalization is a per-channel scale and
// shift, Y = X x scale + bias (the preparation passes folded mean and
// variance into the two parameters): one element-wise task per tile, the
// scale and the bias read as per-channel operands, and for int8 data the
// requantisation of the output converter. The generations share the plan
// and the task; each supplies its stage configurator:
//
//     qelv::emitBatchNormTiles<lite::EltwiseConfigurator>(ctx, record, bn);
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_BATCHNORMTASKS_H
#define QELV_EMIT_BATCHNORMTASKS_H

#include <onnc/IR/Compute/Operators.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EltwiseCodes.h>
#include <qelv/emit/EltwisePlan.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/OperandConstants.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <array>
#include <memory>

namespace qelv {

/// One task over pRegion (which carries the batch item).
template <typename Configurator>
void emitBatchNormTile(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                       const onnc::BatchNormalization& pOp, bool pFold, bool pAvailable, Region pRegion) {
  onnc::Tensor& x = inputTensor(pOp, 0);
  onnc::Tensor& scale = inputTensor(pOp, 1);
  onnc::Tensor& bias = inputTensor(pOp, 2);
  onnc::Tensor& y = outputTensor(pOp);
  if (pFold)
    pRegion[4] = 1;
  setFullRegionIfEmpty(pRegion, x);
  std::shared_ptr<QELVRegisterTask> task = pContext.createRegisterTask();
  {
    // The region's batch item is the one the stage reads and writes.
    Configurator cfg(pContext, task, pRegion[0]);
    if (task->opEnableMask <= 3) {
      task->setReg4008Bits0_1(1);
      task->setReg4020TensorAddress(y.getName(), static_cast<uint32_t>(cfg.outputOffset), 0, 0, 0);
      cfg.initCube(&x, 0);
      cfg.addOperand(&x, &scale, nullptr, 5, 8, 13, kOpMul, 1);
      cfg.addOperand(&x, &bias, nullptr, 4, 9, 13, kOpAdd, 1);
      if (x.kind() == onnc::Value::kInt8) {
        const float m = scaleOf(&x) * scaleOf(&scale) / scaleOf(&y);
        const std::pair<int16_t, int32_t> fixed = floatToFixed16(m);
        task->setReg4080Bits0_32(static_cast<uint32_t>(zeroPointOf(&y)));
        task->setReg4084Bits0_16(static_cast<uint16_t>(fixed.first));
        task->setReg4088Bits0_12(static_cast<uint32_t>(fixed.second));
      }
    }
    cfg.setupEltwise(&x, &scale, &y, pAvailable, pRegion, 1, 1, 1);
    task->setReg5020TensorAddress(scale.getName(), task->getReg5020Bits0_32(), 0, 0, 0);
    task->setReg502CTensorAddress(bias.getName(), task->getReg502CBits0_32(), 0, 0, 0);
    pRecord->regTasks.push_back(task);
  }
}

/// Every tile of the output; a batch whose parameters are per batch item
/// and channel (or one value against a batch) is one pass of N x Ca
/// channels, cut by the channel limit.
template <typename Configurator>
void emitBatchNormTiles(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                        const onnc::BatchNormalization& pOp) {
  onnc::Tensor& x = inputTensor(pOp, 0);
  onnc::Tensor& scale = inputTensor(pOp, 1);
  onnc::Tensor& bias = inputTensor(pOp, 2);
  onnc::Tensor& y = outputTensor(pOp);
  const bool available = pContext.isTensorAvailable(scale) && pContext.isTensorAvailable(bias);
  const bool fold = foldsBatch(x, scale);
  std::array<int32_t, 4> d = dims4(y);
  int32_t passes = d[0];
  if (fold) {
    // N batches of Ca channels lie in memory as one batch of N x Ca
    // channels; the rewrite stays on the tensor.
    const int32_t ca = alignUp(d[1], channelAtom(pContext, onnc::getElementSize(y.kind())));
    const int64_t n = d[0];
    if (n >= 2)
      d[1] = static_cast<int32_t>(n * ca);
    y.dims = {1, n * ca, d[2], d[3]};
    passes = 1;
  }
  forEachTile(pContext, passes, {d[0], d[1], d[2], d[3]}, d[1], [&](int32_t, const Region& pRegion) {
    emitBatchNormTile<Configurator>(pContext, pRecord, pOp, fold, available, pRegion);
  });
}

} // namespace qelv

#endif
