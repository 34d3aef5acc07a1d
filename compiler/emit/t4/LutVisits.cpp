//===- LutVisits.cpp - T4 look-up-table activations ------------------------===//
//
// Sigmoid, Tanh, Softplus, HardSigmoid, HardSwish, cxHardSwish, Elu and
// cxGelu run through the two-segment table of the post-processing stage:
// the shared T3/T4 table passes (qelv/emit/StageLut.h), one task per batch
// item, channel chunk and surface chunk, and the table's upload once per
// table name. T4 has no float32 pass back to float16 here: a float16 input
// whose table does not saturate (Softplus, HardSwish, Elu, cxGelu) stays on
// the CPU, with the reason in the log.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t4/QELVRegisterEmitVisitorT4.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/OperandConstants.h>
#include <qelv/emit/QELVLut.h>
#include <qelv/emit/LutEmulation.h>
#include <qelv/emit/StageLut.h>

#include <memory>
#include <string>

namespace qelv {
namespace t4 {

void QELVRegisterEmitVisitorT4::visitLut(const onnc::ComputeOperator& pOp) {
  if (m_Query)
    return;
  const std::string kind = pOp.getTypeName().str();
  if (!isLutKind(pOp)) {
    QELV_LOG_W("T4 %s %s stays on the CPU: element types the table passes do not take", kind.c_str(),
               qelv::quoted(outputTensor(pOp).getName()).c_str());
    return;
  }
  std::unique_ptr<QELVLut> table = makeActivationLut(pOp);
  if (!table->fitsDataWord() ||
      (inputTensor(pOp, 0).kind() == onnc::Value::kFloat16 && !table->fitsHalfScale())) {
    QELV_LOG_W("T4 %s %s stays on the CPU: its table has entries beyond the table unit's 16-bit data word",
               kind.c_str(), qelv::quoted(outputTensor(pOp).getName()).c_str());
    return;
  }
  if (!lutResolvesInput(pOp, *table)) {
    QELV_LOG_W("T4 %s %s stays on the CPU: its table does not tell its input's codes apart", kind.c_str(),
               qelv::quoted(outputTensor(pOp).getName()).c_str());
    return;
  }
  auto r = newRecord();
  const std::string refusal =
      emitStageLutActivation(*m_Context, *r, inputTensor(pOp, 0), outputTensor(pOp), *table, nullptr);
  if (!refusal.empty()) {
    QELV_LOG_W("T4 %s %s stays on the CPU: %s", kind.c_str(), qelv::quoted(outputTensor(pOp).getName()).c_str(),
               refusal.c_str());
    return;
  }
  nameLutRecord(*r, pOp, *table);
  recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorT4::visit(const onnc::Sigmoid& pOp) { visitLut(pOp); }
void QELVRegisterEmitVisitorT4::visit(const onnc::Tanh& pOp) { visitLut(pOp); }
void QELVRegisterEmitVisitorT4::visit(const onnc::Softplus& pOp) { visitLut(pOp); }
void QELVRegisterEmitVisitorT4::visit(const onnc::HardSigmoid& pOp) { visitLut(pOp); }
void QELVRegisterEmitVisitorT4::visit(const onnc::HardSwish& pOp) { visitLut(pOp); }
void QELVRegisterEmitVisitorT4::visit(const onnc::cxHardSwish& pOp) { visitLut(pOp); }
void QELVRegisterEmitVisitorT4::visit(const onnc::Elu& pOp) { visitLut(pOp); }
void QELVRegisterEmitVisitorT4::visit(const onnc::cxGelu& pOp) { visitLut(pOp); }

} // namespace t4
} // namespace qelv
