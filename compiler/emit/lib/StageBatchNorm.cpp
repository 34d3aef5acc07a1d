//===- StageBatchNorm.cpp - Batch normalisation on T3 and T4 ---------------===//
//
// y = x x scale + bias per channel on the element-wise stage, one task per
// tile: the scale the multiplier operand, the bias the addend. The mean and
// variance were folded into scale and bias by the batch-normalisation
// preparation before emission (mean 0, variance 1 remain); a normalisation
// that still carries others stays on the CPU rather than being computed
// without them.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/StageBatchNorm.h>

#include <qelv/emit/EltwiseStageConfigurator.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>

namespace qelv {

namespace {

onnc::Tensor* inputOf(const onnc::ComputeOperator& pOp, unsigned pIdx) {
  return const_cast<onnc::ComputeOperator&>(pOp).getInputTensor(pIdx);
}

} // namespace

bool isFoldedBatchNorm(const onnc::BatchNormalization& pOp) {
  if (pOp.getNumOfInputs() < 5)
    return true;
  const onnc::Tensor* mean = inputOf(pOp, 3);
  const onnc::Tensor* var = inputOf(pOp, 4);
  if (!mean->data || !var->data || mean->kind() != onnc::Value::kFloat || var->kind() != onnc::Value::kFloat)
    return false;
  const size_t n = mean->data->size / 4;
  if (var->data->size / 4 != n)
    return false;
  const float* m = reinterpret_cast<const float*>(mean->data->bytes());
  const float* v = reinterpret_cast<const float*>(var->data->bytes());
  const double eps = pOp.epsilon.value();
  for (size_t i = 0; i < n; ++i)
    if (m[i] != 0.0f || std::fabs(static_cast<double>(v[i]) + eps - 1.0) > 1e-6)
      return false;
  return true;
}

namespace {

void emitTile(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
              const onnc::BatchNormalization& pOp, int32_t pBatch, bool pFold, bool pExact,
              Region pRegion) {
  onnc::Tensor* x = inputOf(pOp, 0);
  onnc::Tensor* s = inputOf(pOp, 1);
  onnc::Tensor* b = inputOf(pOp, 2);
  onnc::Tensor* y = const_cast<onnc::ComputeOperator&>(static_cast<const onnc::ComputeOperator&>(pOp))
                        .getOutputTensor(0);
  const QELVPrecisionInfo prec = pContext.getPrecisionInfo(y->kind());
  if (pFold) {
    const int64_t c2 = (pContext.atom_bits / 8) / std::max(prec.bytes, 1);
    const int64_t n = y->dims.empty() ? 1 : y->dims[0];
    const int64_t ca = (dims4(*y)[1] + c2 - 1) / c2 * c2;
    pRegion[4] = 1;
    if (n >= 2) {
      pRegion[5] = static_cast<int32_t>(n * ca);
      y->dims[0] = 1;
      if (y->dims.size() > 1)
        y->dims[1] = n * ca;
    }
  }
  std::shared_ptr<QELVRegisterTask> task = pContext.createRegisterTask();
  EltwiseStageConfigurator cfg(pContext, task);
  cfg.batchIndex = pBatch;
  task->setReg4008Bits0_1(1);
  task->setReg4020TensorAddress(y->getName(), 0, 0, 0, 0);
  cfg.initCube(x, 0);
  cfg.addOperand(x, s, nullptr, 5, 8, 13, 3, 1);
  cfg.addOperand(x, b, nullptr, 4, 9, 13, 0, 1);
  if (x->kind() == onnc::Value::kInt8) {
    const float sx = x->scale.empty() ? 1.0f : x->scale[0];
    const float ss = s->scale.empty() ? 1.0f : s->scale[0];
    const float sy = y->scale.empty() ? 1.0f : y->scale[0];
    int16_t m = 0;
    int32_t sh = 0;
    floatToFixed16(m, sh, sx * ss / sy);
    task->setReg4080Bits0_32(static_cast<uint32_t>(y->zeroPoint.empty() ? 0 : y->zeroPoint[0]));
    task->setReg4084Bits0_16(static_cast<uint16_t>(m));
    task->setReg4088Bits0_12(static_cast<uint32_t>(sh));
  }
  cfg.setupEltwise(x, s, y, pExact, 0, {pRegion[0], pRegion[1], pRegion[2], pRegion[3]},
                   {pRegion[4], pRegion[5], pRegion[6], pRegion[7]}, 0, {true, true}, true);
  task->setReg5020TensorAddress(s->getName(), task->getReg5020Bits0_32(), 0, 0, 0);
  task->setReg502CTensorAddress(b->getName(), task->getReg502CBits0_32(), 0, 0, 0);
  pRecord->regTasks.push_back(task);
}

} // namespace

bool emitStageBatchNormalization(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                                 const onnc::BatchNormalization& pOp) {
  onnc::Tensor* x = inputOf(pOp, 0);
  onnc::Tensor* s = inputOf(pOp, 1);
  onnc::Tensor* b = inputOf(pOp, 2);
  const onnc::Tensor* y = pOp.getOutput(0) ? static_cast<const onnc::Tensor*>(pOp.getOutput(0)) : nullptr;
  if (!y || y->dims.size() > 4)
    return false;
  const bool exact = pContext.isTensorAvailable(*s) && pContext.isTensorAvailable(*b);
  int32_t loops = y->dims.empty() ? 1 : static_cast<int32_t>(y->dims[0]);
  bool fold = false;
  auto d = [](const onnc::Tensor* t, size_t i) { return i < t->dims.size() ? t->dims[i] : 1; };
  if ((d(s, 0) == d(x, 0) && d(s, 1) == d(x, 1) && d(s, 0) != 1 && (isConstTensor(*x) || isConstTensor(*s))) ||
      (isConstTensor(*x) && elementCount(*x) == 1 && d(s, 0) > 1) ||
      (isConstTensor(*s) && elementCount(*s) == 1 && d(x, 0) > 1)) {
    fold = true;
    loops = 1;
  }
  const std::array<int32_t, 4> shape = dims4(*y);
  const int32_t th = pContext.tileHeight(), tw = pContext.tileWidth(), tc = pContext.tileChannels();
  for (int32_t i = 0; i < loops; ++i)
    for (int32_t h0 = 0; h0 < shape[2]; h0 += th)
      for (int32_t w0 = 0; w0 < shape[3]; w0 += tw)
        for (int32_t c0 = 0; c0 < shape[1]; c0 += tc) {
          Region r;
          makeRegion4d(r, i, c0, h0, w0, 1, std::min(tc, shape[1] - c0), std::min(th, shape[2] - h0),
                       std::min(tw, shape[3] - w0));
          emitTile(pContext, pRecord, pOp, i, fold, exact, r);
        }
  return true;
}

} // namespace qelv
