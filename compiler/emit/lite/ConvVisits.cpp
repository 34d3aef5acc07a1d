//===- ConvVisits.cpp - Lite convolution visits -----------------------------===//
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

void QELVRegisterEmitVisitorLite::visit(const onnc::Conv& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const ConvActivation& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::ConvTranspose& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const ConvTransposeActivation& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::BatchNormalization& pOp) { (void)pOp; }

} // namespace lite
} // namespace qelv
