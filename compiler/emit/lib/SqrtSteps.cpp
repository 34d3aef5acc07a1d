//===- SqrtSteps.cpp - One Newton step of the NPU's square root -----------===//
#include <qelv/emit/SqrtSteps.h>

#include <qelv/emit/EltwiseCodes.h>

namespace qelv {

namespace {

/// The third stage combines the main input with the full-size operand at
/// pOffset of the estimate buffer (ALU operation pAlu).
void withOperand(QELVRegisterTask& t, const std::string& pEstimate, const SqrtStepForm& pForm, uint32_t pAlu,
                 uint32_t pOffset) {
  t.setReg4070Bits0_1(0);
  t.setReg4070Bits1_1(0);
  t.setReg4070Bits2_1(0);
  t.setReg4070Bits3_2(pAlu);
  t.setReg4070Bits6_1(1);
  t.setReg4070Bits28_2(1);
  if (pAlu == static_cast<uint32_t>(kAluAdd))
    t.setReg4070Bits8_1(0);
  t.setReg5034Bits0_1(0);
  t.setReg5034Bits2_1(pForm.operandWidth);
  t.setReg5034Bits30_2(1);
  t.setReg5038TensorAddress(pEstimate, pOffset);
  if (pForm.planeEnd)
    t.setReg503CBits3_29(pForm.plane - 1);
  t.setReg5040Bits3_29(pForm.plane);
}

} // namespace

void writeSqrtQuotientRegisters(QELVRegisterTask& t, const std::string& pEstimate, const SqrtStepForm& pForm) {
  t.setReg4020TensorAddress(pEstimate, pForm.slot);
  t.setReg4010Bits26_3(pForm.int16Code);
  t.setReg4010Bits29_3(pForm.int16Code);
  t.setReg5044Bits15_3(pForm.int16Code);
  withOperand(t, pEstimate, pForm, static_cast<uint32_t>(kAluDiv), 0);
}

void writeSqrtSumRegisters(QELVRegisterTask& t, const std::string& pEstimate, const SqrtStepForm& pForm) {
  withOperand(t, pEstimate, pForm, static_cast<uint32_t>(kAluAdd), pForm.slot);
}

void writeSqrtHalvingRegisters(QELVRegisterTask& t, const std::string&, const SqrtStepForm& pForm) {
  if (pForm.clearsFirstStage) {
    t.setReg4040Bits0_1(0);
    t.setReg4040Bits4_1_lite(0);
  }
  t.setReg4048Bits0_1_lite(0);
  t.setReg4048Bits16_16_lite(0x3800);
}

} // namespace qelv
