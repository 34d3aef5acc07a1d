//===- SqrtSteps.h - One Newton step of the NPU's square root -------------===//
//
// The Lite and V2 NPUs have no square root: x <- (x + a / x) / 2, repeated,
// over a whole float16 tensor. One step is three element-wise tasks over the
// estimate buffer (the estimate in its first slot, the quotient a / x in the
// second): the quotient, the sum x + a / x, and the halving, after one task
// that fills the estimate with its start value. Both
// generations write them alike; they differ in the width code of the
// element-wise operand stream, in whether the stream's last plane element is
// written (Lite), and in the halving's clear of the first stage (Lite).
//
//     emitSqrtStart<lite::EltwiseConfigurator>(context, tasks, estimate, 1.0f);
//     SqrtStepForm form{slot, int16Code, plane, 1, true, true};
//     emitSqrtStep<lite::EltwiseConfigurator>(context, tasks, operand, estimate, form);
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_SQRTSTEPS_H
#define QELV_EMIT_SQRTSTEPS_H

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/TaskFields.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qelv {

/// The figures of one step on a generation.
struct SqrtStepForm {
  uint32_t slot;         ///< bytes of one slot of the estimate buffer
  uint32_t int16Code;    ///< the int16 precision code of the quotient's stages
  uint32_t plane;        ///< the operand's aligned plane
  uint32_t operandWidth; ///< the width code of the element-wise operand stream
  bool planeEnd;         ///< the stream's last plane element is written
  bool clearsFirstStage; ///< the halving clears the first stage's two bits
};

/// The registers of the three tasks, after the task's configurator set its
/// requantisation: a / x into slot 1; x + a / x in place; 0.5 x in place.
void writeSqrtQuotientRegisters(QELVRegisterTask& pTask, const std::string& pEstimate, const SqrtStepForm& pForm);
void writeSqrtSumRegisters(QELVRegisterTask& pTask, const std::string& pEstimate, const SqrtStepForm& pForm);
void writeSqrtHalvingRegisters(QELVRegisterTask& pTask, const std::string& pEstimate, const SqrtStepForm& pForm);

/// Appends the task that fills the estimate (slot 0) with pStart: the
/// content times 0 in the first stage, plus pStart in the second.
template <typename Configurator>
void emitSqrtStart(QELVTargetContext& pContext, std::vector<std::shared_ptr<QELVRegisterTask>>& pTasks,
                   onnc::Tensor& pEstimate, float pStart) {
  std::shared_ptr<QELVRegisterTask> task = pContext.createRegisterTask();
  {
    Configurator cfg(pContext, task, 0);
    cfg.initCube(&pEstimate, 0);
    QELVRegisterTask& t = *task;
    t.setReg4008Bits0_1(1);
    t.setReg4020TensorAddress(pEstimate.getName(), 0);
    uint32_t bits;
    std::memcpy(&bits, &pStart, sizeof(bits));
    setConstantFill(t, bits);
  }
  pTasks.push_back(task);
}

/// Appends the three tasks of one step to pTasks, each configured by the
/// generation's element-wise Configurator (requantising the operand, then
/// the estimate, into the estimate).
template <typename Configurator>
void emitSqrtStep(QELVTargetContext& pContext, std::vector<std::shared_ptr<QELVRegisterTask>>& pTasks,
                  onnc::Tensor& pOperand, onnc::Tensor& pEstimate, const SqrtStepForm& pForm) {
  typedef void (*Registers)(QELVRegisterTask&, const std::string&, const SqrtStepForm&);
  auto task = [&](onnc::Tensor& pFrom, Registers pRegisters) {
    std::shared_ptr<QELVRegisterTask> t = pContext.createRegisterTask();
    {
      Configurator cfg(pContext, t, 0);
      cfg.setRequantize(&pFrom, &pEstimate, 0);
      pRegisters(*t, pEstimate.getName(), pForm);
    }
    pTasks.push_back(t);
  };
  task(pOperand, writeSqrtQuotientRegisters);
  task(pEstimate, writeSqrtSumRegisters);
  task(pEstimate, writeSqrtHalvingRegisters);
}

} // namespace qelv

#endif
