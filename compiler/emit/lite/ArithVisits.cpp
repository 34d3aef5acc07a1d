//===- ArithVisits.cpp - Lite element-wise arithmetic visits ----------------===//
//
// The visits of this family leave the operator to the CPU (no record) until
// its emitters program it; the build then lists it among the CPU operators.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/lite/QELVRegisterEmitVisitorLite.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/emit/FusedOperators.h>

namespace qelv {
namespace lite {

void QELVRegisterEmitVisitorLite::visit(const onnc::Add& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::Mul& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::Sub& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::Div& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::Max& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const ArithActivation& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::cxLayerNorm& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::Min& pOp) { visitMin(pOp); }

void QELVRegisterEmitVisitorLite::visitMin(const onnc::ComputeOperator& pOp) { (void)pOp; }

} // namespace lite
} // namespace qelv
