//===- Activation.cpp - Piece-wise linear activations of a V2 task --------===//
#include <qelv/emit/v2/Activation.h>
#include <qelv/emit/v2/EltwiseConfigurator.h>

#include "V2Common.h"

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <onnc/Support/FatalError.h>
#include <qelv/Logging.h>
#include <qelv/emit/v2/Activation.h>
#include <qelv/emit/v2/EltwiseConfigurator.h>
#include <qelv/regtask/ConversionFields.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace qelv {
namespace v2 {

namespace {

/// The V2 data path of a stand-alone activation tile: its cube, precision
/// and the input and output addresses.
void v2DataPath(QELVTargetContext& pContext, QELVRegisterTask& t, const onnc::Tensor* x,
                const onnc::Tensor* y, const ActivationTile& pTile, int64_t wt, int64_t ht, int64_t ct) {
  const int64_t width = dimOr1(x, 3);
  const int64_t surface = alignedSurface(pContext, dimOr1(x, 2) * width);
  const QELVPrecisionInfo info = precisionOf(pContext, x);
  const int64_t c2 = (pContext.atom_bits / 8) / info.bytes;
  const int64_t ct2 = alignUp(ct, c2);
    const int64_t offset = info.bytes * (surface * pTile.cStart +
                                         (pTile.hStart * width + pTile.wStart) * c2) +
                           info.bytes * pTile.n * surface * ct2;
    t.setReg4030Bits0_13(wt - 1);
    t.setReg405CBits0_13(wt - 1);
    t.setReg4034Bits0_13(ht - 1);
    t.setReg405CBits16_13(ht - 1);
    t.setReg403CBits0_13(ct2 - 1);
    t.setReg4058Bits0_13(ct2 - 1);
    t.setReg403CBits16_13(ct - 1);
    t.setReg4024Bits3_29(surface);
    setSurfaceFactor(t, 0);
    t.setReg400CBits0_1(1);
    t.setReg400CBits1_3(kConvertCode);
    t.setReg4010Bits26_3(info.prec_code);
    t.setReg4010Bits0_2(info.stage_code);
    t.setReg4010Bits29_3(info.prec_code);
    if (x->kind() == onnc::Value::kFloat16) {
      t.setReg4084Bits16_1(1);
      t.setReg5044Bits3_1(1);
    }
    t.setReg400CBits7_2(15);
    t.setReg5044Bits13_2(15);
    t.setReg5008Bits0_1(1);
    writeCubeAsRead(t);
    t.setReg5018TensorAddress(x->getName(), static_cast<uint32_t>(offset));
    writePrecisionAsComputed(t);
    enableConversionBlocks(t);
    t.setReg4020TensorAddress(y->getName(), static_cast<uint32_t>(offset));
}

const ActivationGeneration s_V2{&v2DataPath, false};

} // namespace

template <typename Activation>
int emitActivation(QELVTargetContext& pContext, const Activation& pOp, onnc::Tensor* pSlope,
                   const std::shared_ptr<QELVRegisterTask>& pTask, const ActivationTile& pTile,
                   float pA, float pB, float pC) {
  return programActivation(pContext, pOp, pSlope, pTask, pTile, pA, pB, pC, s_V2);
}

template int emitActivation<onnc::Relu>(QELVTargetContext&, const onnc::Relu&, onnc::Tensor*,
                                        const std::shared_ptr<QELVRegisterTask>&,
                                        const ActivationTile&, float, float, float);
template int emitActivation<onnc::ThresholdedRelu>(QELVTargetContext&, const onnc::ThresholdedRelu&,
                                                   onnc::Tensor*,
                                                   const std::shared_ptr<QELVRegisterTask>&,
                                                   const ActivationTile&, float, float, float);
template int emitActivation<onnc::LeakyRelu>(QELVTargetContext&, const onnc::LeakyRelu&,
                                             onnc::Tensor*, const std::shared_ptr<QELVRegisterTask>&,
                                             const ActivationTile&, float, float, float);
template int emitActivation<onnc::Clip>(QELVTargetContext&, const onnc::Clip&, onnc::Tensor*,
                                        const std::shared_ptr<QELVRegisterTask>&,
                                        const ActivationTile&, float, float, float);
template int emitActivation<onnc::PRelu>(QELVTargetContext&, const onnc::PRelu&, onnc::Tensor*,
                                         const std::shared_ptr<QELVRegisterTask>&,
                                         const ActivationTile&, float, float, float);

int emitFusedActivation(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp,
                        const std::shared_ptr<QELVRegisterTask>& pTask,
                        const ActivationTile& pTile) {
  if (onnc::Relu::isKind(&pOp))
    return programActivation(pContext, pOp, nullptr, pTask, pTile, 0, 0, 0, s_V2);
  if (const onnc::ThresholdedRelu* op = dynamic_cast<const onnc::ThresholdedRelu*>(&pOp))
    return programActivation(pContext, pOp, nullptr, pTask, pTile, static_cast<float>(op->alpha.value()), 0,
                             0, s_V2);
  if (onnc::PRelu::isKind(&pOp)) {
    onnc::Tensor* slope = static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pOp.getInput(1)));
    preparePReluSlope(pContext, *slope, static_cast<const onnc::Tensor*>(pOp.getInput(0))->kind());
    return programActivation(pContext, pOp, slope, pTask, pTile, 0, 0, 0, s_V2);
  }
  if (const onnc::LeakyRelu* op = dynamic_cast<const onnc::LeakyRelu*>(&pOp))
    return programActivation(pContext, pOp, nullptr, pTask, pTile, 0, 0,
                             static_cast<float>(op->alpha.value()), s_V2);
  if (onnc::Clip::isKind(&pOp))
    return programActivation(pContext, pOp, nullptr, pTask, pTile, activationBound(pOp, 2, FLT_MAX),
                             activationBound(pOp, 1, -FLT_MAX), 0, s_V2);
  const bool add = onnc::Add::isKind(&pOp);
  if (!add && !onnc::Mul::isKind(&pOp))
    return -1;
  Region region{pTile.n, pTile.cStart, pTile.hStart, pTile.wStart, 1,
                pTile.cExtent, pTile.hExtent, pTile.wExtent};
  EltwiseConfigurator cfg(pContext, pTask, pTile.n);
  auto input = [&](unsigned pIndex) -> const onnc::Tensor* {
    return pOp.getNumOfInputs() > pIndex ? static_cast<const onnc::Tensor*>(pOp.getInput(pIndex))
                                         : nullptr;
  };
  const onnc::Tensor* y =
      pOp.getNumOfOutputs() > 0 ? static_cast<const onnc::Tensor*>(pOp.getOutput(0)) : nullptr;
  const onnc::Tensor* p = input(1);
  const onnc::Tensor* q = input(0);
  if (q != nullptr && q == y)
    std::swap(p, q);
  const int32_t status = add ? cfg.setAdd(p, q, nullptr) : cfg.setMul(p, q, nullptr);
  if (status != 0)
    return status;
  cfg.setupEltwise(p, q, y, false, region, 0, 0, 1);
  return 0;
}

} // namespace v2
} // namespace qelv
