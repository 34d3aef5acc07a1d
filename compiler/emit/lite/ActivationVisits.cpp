//===- ActivationVisits.cpp - Lite clamping and table activations -----------===//
//
// The visits of this family leave the operator to the CPU (no record) until
// its emitters program it; the build then lists it among the CPU operators.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/lite/LiteEmitters.h>
#include <qelv/emit/lite/QELVRegisterEmitVisitorLite.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/emit/FusedOperators.h>

namespace qelv {
namespace lite {

int emitFusedActivation(QELVTargetContext& pContext, const onnc::ComputeOperator* pActivation,
                        const TaskPtr& pTask, const ActivationRegion& pRegion) {
  // No activation stage is programmed yet: the caller keeps the fused
  // operator on the CPU rather than drop its activation.
  (void)pContext;
  (void)pActivation;
  (void)pTask;
  (void)pRegion;
  return -1;
}

void QELVRegisterEmitVisitorLite::visit(const onnc::Relu& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::ThresholdedRelu& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::LeakyRelu& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::Clip& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::PRelu& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::Sigmoid& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::Tanh& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::Softplus& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::HardSigmoid& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::HardSwish& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::cxHardSwish& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::Elu& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::cxSwish& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::cxMish& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::cxGelu& pOp) { (void)pOp; }

} // namespace lite
} // namespace qelv
