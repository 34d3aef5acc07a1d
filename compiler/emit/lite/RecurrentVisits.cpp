//===- RecurrentVisits.cpp - Lite recurrent layers --------------------------===//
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

void QELVRegisterEmitVisitorLite::visit(const onnc::GRU& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::cxGRU& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::LSTM& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::cxLSTM& pOp) { (void)pOp; }

} // namespace lite
} // namespace qelv
