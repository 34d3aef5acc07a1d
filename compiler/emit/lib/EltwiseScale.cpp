//===- EltwiseScale.cpp - Quantised scaling steps of the element-wise stage ===//
#include <qelv/emit/EltwiseScale.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace qelv {

// Turns the tensor into a flat, unquantised float list. Its old dims and kind are lost, and its
// data object must exist already.
void setFloatValues(onnc::Tensor* pTensor, const std::vector<float>& pValues) {
  pTensor->dims = {static_cast<int64_t>(pValues.size())};
  pTensor->setKind(onnc::Value::kFloat);
  pTensor->quantized = false;
  pTensor->data->resize(pValues.size() * sizeof(float));
  if (!pValues.empty() && pTensor->data->bytes())
    std::memcpy(pTensor->data->bytes(), pValues.data(), pValues.size() * sizeof(float));
}

double takeOverBlockOutputScale(QELVRegisterTask& pTask) {
  // The 16-bit field is read as signed, so a negative multiplier keeps its sign in the returned
  // factor.
  const int32_t m = static_cast<int16_t>(pTask.getReg4084Bits0_16());
  const uint32_t s = pTask.getReg4088Bits0_12();
  // Anything but a plain factor of 1 is returned as it stands, with no register touched. A factor
  // of 1 has no shift to give, so one is moved here from the earlier steps.
  if (!(s == 0 && m == 1))
    return std::ldexp(1.0, -static_cast<int>(s)) * m;
  uint32_t moved;
  if (pTask.getReg4060Bits4_1() == 1) {
    pTask.setReg4060Bits0_1(0);
    pTask.setReg4060Bits4_1(0);
    // 0x4000 is 2^14, which the output shift of 14 written below takes off again.
    pTask.setReg4068Bits16_16(0x4000);
    moved = 14;
  } else {
    // The amount is capped by both fields, so neither subtraction goes below 0: fields of 20 and 9
    // move 9 and keep 11 and 0.
    moved = std::min(std::min<uint32_t>(pTask.getReg4068Bits8_6(), 14), pTask.getReg4010Bits10_6());
    pTask.setReg4068Bits8_6(pTask.getReg4068Bits8_6() - moved);
    pTask.setReg4010Bits10_6(pTask.getReg4010Bits10_6() - moved);
  }
  pTask.setReg4088Bits0_12(moved);
  return std::ldexp(1.0, -static_cast<int>(moved)) * m;
}

std::vector<float> stageMultiplierFactors(float pRatio) {
  const std::pair<int16_t, int32_t> fixed = floatToFixed16(pRatio);
  // Beyond the 6-bit shift the factor is below 2^-48: every product of an
  // int32 value rounds to 0, which a factor of 0 gives exactly.
  if (fixed.second > 63)
    return {0.0f};
  if (fixed.second >= 0)
    return {pRatio};
  // A mantissa of -2^15 is a shift of -1 of its own: halved, one more power.
  const bool lowest = fixed.first == INT16_MIN;
  // The two factors multiply back to the ratio: a mantissa of 16384 with shift -3 gives 16384 and
  // 8; -32768 with shift -1 gives -16384 and 4.
  return {lowest ? -16384.0f : static_cast<float>(fixed.first), std::ldexp(1.0f, (lowest ? 1 : 0) - fixed.second)};
}

void writeStreamedOperandScale(QELVRegisterTask& pTask, const onnc::Tensor& pOperand,
                               float pWorkingScale, bool pMultiply, bool pNegate) {
  pTask.setReg4070Bits31_1(1);
  pTask.setReg4074Bits0_32(static_cast<uint32_t>(-zeroPointOf(&pOperand)));
  // A multiply takes only the zero point from here; its operand is not rescaled to the working
  // scale.
  if (pMultiply)
    return;
  double ratio = static_cast<double>(scaleOf(&pOperand)) / pWorkingScale;
  if (std::fabs(ratio) / 32767.0 > 1.0) {
    // Smallest power of two that brings the ratio below 32767: 100000 / 32767 is 3.05, its log2
    // floors to 1, so the shift is 2 and 25000 remains. Both shift fields grow by the same 2.
    const int shift = static_cast<int>(std::floor(std::log2(std::fabs(ratio) / 32767.0))) + 1;
    pTask.setReg4060Bits4_1(0);
    pTask.setReg4068Bits8_6(pTask.getReg4068Bits8_6() + shift);
    pTask.setReg4010Bits10_6(pTask.getReg4010Bits10_6() + shift);
    ratio = std::ldexp(ratio, -shift);
  }
  const std::pair<int16_t, int32_t> fixed = floatToFixed16(static_cast<float>(ratio));
  const int32_t m = pNegate ? -fixed.first : fixed.first;
  pTask.setReg4078Bits0_16(static_cast<uint16_t>(m));
  pTask.setReg4078Bits16_6(static_cast<uint32_t>(fixed.second));
}

bool outputShiftHolds(const onnc::Tensor& pOutput, float pRatio, int32_t pShift) {
  // The output shift counts right shifts in 12 bits: a factor of 2^15 or
  // more (an output step far below the working scale) has no form here.
  if (pShift >= 0 && pShift <= 4095)
    return true;
  QELV_LOG_W("Meet quantized output %s whose factor %g from the working scale is beyond the output "
             "multiplier (shift %d): the operator runs on the CPU",
             qelv::quoted(pOutput.getName()).c_str(), static_cast<double>(pRatio), pShift);
  return false;
}

int32_t writeOutputConversion(QELVRegisterTask& pTask, const onnc::Tensor& pOutput, float pWorkingScale,
                              bool pNegate) {
  const float ratio = pWorkingScale / scaleOf(&pOutput);
  const std::pair<int16_t, int32_t> fixed = floatToFixed16(ratio);
  // Checked before the first register write, so a refused output leaves the task as it was and the
  // caller sees -1.
  if (!outputShiftHolds(pOutput, ratio, fixed.second))
    return -1;
  const int32_t m = pNegate ? -fixed.first : fixed.first;
  // The zero point is written as it is here, while writeStreamedOperandScale writes the operand's
  // negated.
  pTask.setReg4080Bits0_32(static_cast<uint32_t>(zeroPointOf(&pOutput)));
  pTask.setReg4084Bits0_16(static_cast<uint16_t>(m));
  pTask.setReg4088Bits0_12(static_cast<uint32_t>(fixed.second));
  return 0;
}

} // namespace qelv
