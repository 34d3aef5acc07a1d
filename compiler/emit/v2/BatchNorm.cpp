//===- BatchNorm.cpp - BatchNormalization on the V2 element-wise stage ---===//
//
// By the time it is emitted a BatchNormalization is a per-channel scale and
// shift, Y = X x scale + bias (the preparation passes folded mean and
// variance into the two parameters): one element-wise task per tile, the
// scale and the bias read as per-channel operand streams, and for int8 data
// the requantisation of the output converter.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/v2/V2Emitters.h>
#include <qelv/emit/v2/V2Elementwise.h>
#include <qelv/emit/v2/EltwiseConfigurator.h>

#include "V2Common.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/QELVOperator.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>

namespace qelv {
namespace v2 {

namespace {

onnc::Tensor& operand(const onnc::ComputeOperator& pOp, unsigned pIndex) {
  return *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pOp.getInput(pIndex)));
}

/// The whole batch is one pass of N x Ca channels (the parameters are
/// per batch item and channel, or a feature or parameter is one value).
bool foldsBatch(const onnc::Tensor& pX, const onnc::Tensor& pScale) {
  const std::vector<int64_t>& x = pX.dims;
  const std::vector<int64_t>& s = pScale.dims;
  if (s.size() >= 2 && x.size() >= 2 && s[0] == x[0] && s[1] == x[1] && s[0] != 1 &&
      (isConstTensor(pX) || isConstTensor(pScale)))
    return true;
  if (isConstTensor(pX) && elementCount(pX) == 1 && !s.empty() && s[0] > 1)
    return true;
  return isConstTensor(pScale) && elementCount(pScale) == 1 && !x.empty() && x[0] > 1;
}

} // namespace

void emitBatchNormCore(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                       const onnc::BatchNormalization& pOp, int32_t pBatch, bool pFold,
                       bool pAvailable, Region pRegion) {
  (void)pBatch; // the region carries the batch
  onnc::Tensor& x = operand(pOp, 0);
  onnc::Tensor& scale = operand(pOp, 1);
  onnc::Tensor& bias = operand(pOp, 2);
  auto& y = *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pOp.getOutput(0)));

  if (pFold)
    pRegion[4] = 1;
  setFullRegionIfEmpty(pRegion, x);

  TaskPtr task = pContext.createRegisterTask();
  {
    // The region's batch item is the one the stage reads and writes.
    EltwiseConfigurator cfg(pContext, task, pRegion[0]);
    if (task->opEnableMask <= 3) {
      task->setReg4008Bits0_1(1);
      task->setReg4020TensorAddress(y.getName(), static_cast<uint32_t>(cfg.outputOffset));
      cfg.initCube(&x, 0);
      cfg.addOperand(&x, &scale, nullptr, 5, 8, 13, kOpMul, 1);
      cfg.addOperand(&x, &bias, nullptr, 4, 9, 13, kOpAdd, 1);
      if (x.kind() == onnc::Value::kInt8) {
        const float m = scaleOf(&x) * scaleOf(&scale) / scaleOf(&y);
        const std::pair<int16_t, int32_t> fixed = floatToFixed16(m);
        task->setReg4080Bits0_32(static_cast<uint32_t>(y.zeroPoint.empty() ? 0 : y.zeroPoint[0]));
        task->setReg4084Bits0_16(static_cast<uint16_t>(fixed.first));
        task->setReg4088Bits0_12(static_cast<uint32_t>(fixed.second) & 0xFFFu);
      }
    }
    cfg.setupEltwise(&x, &scale, &y, pAvailable, pRegion, 1, 1, 1);
    task->setReg5020TensorAddress(scale.getName(), task->getReg5020Bits0_32());
    task->setReg502CTensorAddress(bias.getName(), task->getReg502CBits0_32());
    pRecord->regTasks.push_back(task);
  }
}

void emitBatchNormalization(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                            const onnc::BatchNormalization& pOp) {
  onnc::Tensor& x = operand(pOp, 0);
  onnc::Tensor& scale = operand(pOp, 1);
  onnc::Tensor& bias = operand(pOp, 2);
  auto& y = *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pOp.getOutput(0)));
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

  const int32_t hl = pContext.tileHeight(), wl = pContext.tileWidth(), cl = pContext.tileChannels();
  for (int32_t i = 0; i < passes; ++i)
    for (int32_t h0 = 0; h0 < d[2]; h0 += hl)
      for (int32_t w0 = 0; w0 < d[3]; w0 += wl)
        for (int32_t c0 = 0; c0 < d[1]; c0 += cl) {
          Region r;
          makeRegion4d(r, i, c0, h0, w0, 1, std::min(cl, d[1] - c0), std::min(hl, d[2] - h0),
                       std::min(wl, d[3] - w0));
          emitBatchNormCore(pContext, pRecord, pOp, i, fold, available, r);
        }
}

} // namespace v2
} // namespace qelv
