//===- ModelEnds.cpp - Lite data conversion and model outputs ---------------===//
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

void QELVRegisterEmitVisitorLite::visit(const onnc::cxDataConvert& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::OutputOperator& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::cxAfterProc& pOp) { (void)pOp; }

} // namespace lite
} // namespace qelv
