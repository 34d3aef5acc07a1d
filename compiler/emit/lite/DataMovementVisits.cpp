//===- DataMovementVisits.cpp - Lite shape and data-movement visits ---------===//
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

void QELVRegisterEmitVisitorLite::visit(const onnc::Concat& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::Split& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::Slice& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::Pad& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::Resize& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::Tile& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::Transpose& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::Reshape& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::MatMul& pOp) { (void)pOp; }

} // namespace lite
} // namespace qelv
