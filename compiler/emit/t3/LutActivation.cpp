//===- LutActivation.cpp - Look-up-table activations on T3 ----------------===//
//
// The shared T3/T4 table passes (qelv/emit/StageLut.h) with the T3 float32
// pass of a float16 table that does not saturate: the table pass widens to
// float32 and a second pass narrows the result back to float16.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/T3Elementwise.h>

#include <qelv/emit/t3/EltwiseConfigurator.h>
#include <qelv/emit/t3/PrecisionConverter.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/Float16.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/LutFields.h>
#include <qelv/emit/LutEmulation.h>
#include <qelv/emit/StageLut.h>
#include <qelv/emit/OperandConstants.h>
#include <qelv/emit/QELVLut.h>
#include <qelv/emit/TaskFields.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/ConversionFields.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

namespace qelv {
namespace t3 {

// Emits activations computed through a look-up table. A visit first asks whether the table can run
// here, then builds it and hands it to the shared stage emitter. That emitter calls back with two
// tasks when the result needs a float32 step: the first widens float16 to float32, and the second,
// set up by this function, narrows it to float16 again. The two setups must agree on float32 as
// the format between them.
void setupLutOutputStage(QELVTargetContext& pContext, const Task& pTask, const onnc::Tensor& pX, uint16_t pM1,
                         uint16_t pM2) {
  QELVRegisterTask& t = *pTask;
  PrecisionConverter conv(pContext, onnc::Value::kFloat, onnc::Value::kFloat16);
  // The stage and precision codes come from the converter's input side, float32, because this task
  // reads what the table task widened.
  t.setReg4010Bits0_2(static_cast<uint32_t>(conv.inPrecision.stage_code));
  t.setReg5044Bits15_3(static_cast<uint32_t>(conv.inPrecision.prec_code));
  t.setReg5044Bits5_2(static_cast<uint32_t>(conv.inPrecision.stage_code));
  conv.applyNarrowing(pTask, &pX);
  // Written after applyNarrowing, so these values win over any it gives the same fields.
  t.setReg4040Bits0_1(0);
  t.setReg4050Bits1_1_t3(0);
  t.setReg4050Bits0_1_t3(0);
  t.setReg4048Bits16_16(pM1);
  t.setReg4060Bits0_1(0);
  t.setReg4060Bits4_1(0);
  t.setReg4068Bits0_1(0);
  t.setReg4068Bits16_16(pM2);
}

void emitLutActivation(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pX,
                       const onnc::Tensor& pY, const QELVLut& pLut) {
  // The emitter reports failure as text, and an empty string means the tasks were emitted. The
  // lambda captures pContext by reference, so it must not outlive this call.
  const std::string refusal = emitStageLutActivation(
      pContext, *pRecord, pX, pY, pLut,
      [&](const Task& pTable, const Task& pBack, const onnc::Tensor& pInput, uint16_t pMultiplier) {
        PrecisionConverter conv(pContext, onnc::Value::kFloat16, onnc::Value::kFloat);
        // The table task's output code is float32, the reverse direction of the converter in
        // setupLutOutputStage.
        pTable->setReg4010Bits29_3(static_cast<uint32_t>(conv.outPrecision.prec_code));
        conv.apply(pTable);
        // One multiplier fills both 16-bit multiplier fields of the narrowing task.
        setupLutOutputStage(pContext, pBack, pInput, pMultiplier, pMultiplier);
      });
  if (!refusal.empty())
    throw Refusal(refusal);
}

//===----------------------------------------------------------------------===//
// Visits
//===----------------------------------------------------------------------===//

void QELVRegisterEmitVisitorT3::visitLut(const onnc::ComputeOperator& pOp) {
  // A table with entries beyond the table unit's 16-bit data word (an Elu of
  // alpha above 1), or that does not tell its input's codes apart, stays on
  // the CPU.
  visitWith(pOp, [&] {
              // Tested first, so that no table is built for an operator of another kind.
              if (!isLutKind(pOp))
                return false;
              std::unique_ptr<QELVLut> table = makeActivationLut(pOp);
              return table->fitsDataWord() && lutResolvesInput(pOp, *table);
            },
            [&](const OperatorRecord& pRecord) {
    // The table built for the support test died with that lambda. Building it again through the
    // same function keeps the emitted table in step with the tested one.
    std::unique_ptr<QELVLut> table = makeActivationLut(pOp);
    emitLutActivation(*m_Context, pRecord, inputTensor(pOp, 0), outputTensor(pOp), *table);
    // Reached only if emission succeeded, since a refusal throws out of the call above.
    nameLutRecord(*pRecord, pOp, *table);
  });
}

// The overloads differ only in operator type; the table is chosen from pOp inside visitLut. A
// further activation needs an overload here and acceptance by isLutKind, or its support test
// answers false.
void QELVRegisterEmitVisitorT3::visit(const onnc::Sigmoid& pOp) { visitLut(pOp); }
void QELVRegisterEmitVisitorT3::visit(const onnc::Tanh& pOp) { visitLut(pOp); }
void QELVRegisterEmitVisitorT3::visit(const onnc::Softplus& pOp) { visitLut(pOp); }
void QELVRegisterEmitVisitorT3::visit(const onnc::HardSigmoid& pOp) { visitLut(pOp); }
void QELVRegisterEmitVisitorT3::visit(const onnc::HardSwish& pOp) { visitLut(pOp); }
void QELVRegisterEmitVisitorT3::visit(const onnc::cxHardSwish& pOp) { visitLut(pOp); }
void QELVRegisterEmitVisitorT3::visit(const onnc::Elu& pOp) { visitLut(pOp); }
void QELVRegisterEmitVisitorT3::visit(const onnc::cxSwish& pOp) { visitLut(pOp); }
void QELVRegisterEmitVisitorT3::visit(const onnc::cxMish& pOp) { visitLut(pOp); }
void QELVRegisterEmitVisitorT3::visit(const onnc::cxGelu& pOp) { visitLut(pOp); }

} // namespace t3
} // namespace qelv
