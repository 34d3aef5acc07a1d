//===- PrecisionFields.cpp - Register steps of an element-width change ----===//
#include <qelv/emit/PrecisionFields.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Float16.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/QELVRegisterTask.h>

namespace qelv {

/// ALU code of an addition in the rescaling stages (Lite and V2 alike).
static const uint32_t kAddCode = 2;

// Reads registers 400C and 100C to choose the factor, so both must be programmed before the call.
void setConversionSurfaceFactor(const QELVTargetContext& pContext, QELVRegisterTask& pTask,
                                int32_t pInputBits, int32_t pOutputBits) {
  int factor;
  if (pTask.getReg400CBits0_1() == 1)
    factor = pContext.getConvertChannelAlign(pInputBits, pOutputBits);
  else
    factor = pContext.getAtomicRatioCode(pInputBits, pOutputBits, pTask.getReg100CBits0_3() == 3);
  setSurfaceFactor(pTask, static_cast<uint32_t>(factor));
}

// Not repeatable on the same task: a second call would double the strides or scale the 400C field
// again.
void applyWidening(const QELVTargetContext& pContext, QELVRegisterTask& pTask, int32_t pInputBits,
                   int32_t pOutputBits, int32_t pConvertMode) {
  if (pConvertMode == 5)
    doubleSurfaceStrides(pTask);
  setConversionSurfaceFactor(pContext, pTask, pInputBits, pOutputBits);
  // Multiplying before dividing keeps the ratio in integers: going from 8 to 16 bits, 5 becomes 80
  // / 8 = 10. The test on pInputBits keeps the division from meeting 0.
  if (pTask.getReg400CBits25_1() == 1 && pInputBits > 0)
    pTask.setReg400CBits9_16(pTask.getReg400CBits9_16() * static_cast<uint32_t>(pOutputBits) /
                             static_cast<uint32_t>(pInputBits));
}

// Computes (x - zpIn) * sIn / sOut + zpOut, leaving out the parts that a float side does not have;
// float to float writes nothing. pSource is read just for an integer input and pTarget just for an
// integer output.
void writeRescaleStages(QELVRegisterTask& pTask, bool pIntegerInput, bool pIntegerOutput,
                        const onnc::Tensor* pSource, const onnc::Tensor* pTarget) {
  if (pIntegerInput) {
    // Stage 1: x - zpIn, then the fixed-point ratio (integers) or sIn.
    pTask.setReg4040Bits0_1(0);
    pTask.setReg4040Bits1_1_lite(0);
    pTask.setReg4040Bits2_2(kAddCode);
    pTask.setReg4040Bits8_1(0);
    // The stage adds, so the zero point goes in negated: 5 is stored as 0xFFFFFFFB for integers,
    // or as the bits of -5.0f when the output is float.
    pTask.setReg4044Bits0_32_lite(pIntegerOutput ? static_cast<uint32_t>(-zeroPointOf(pSource))
                                                 : floatBits(static_cast<float>(-zeroPointOf(pSource))));
    pTask.setReg4040Bits4_1_lite(0);
    pTask.setReg4048Bits0_1_lite(0);
    if (pIntegerOutput) {
      const std::pair<int16_t, int32_t> fixed = floatToFixed16(scaleOf(pSource) / scaleOf(pTarget));
      const uint32_t shift = static_cast<uint32_t>(fixed.second);
      pTask.setReg4048Bits16_16_lite(static_cast<uint16_t>(fixed.first));
      pTask.setReg4048Bits8_6_lite(shift);
      // The shift that belongs to the multiplier goes into both registers, and the two must agree.
      pTask.setReg4010Bits4_6(shift);
    } else {
      pTask.setReg4048Bits16_16_lite(floatToHalfBits(scaleOf(pSource)));
    }
  } else if (pIntegerOutput) {
    // Stage 1: x / sOut.
    pTask.setReg4040Bits0_1(0);
    pTask.setReg4040Bits4_1_lite(0);
    pTask.setReg4048Bits0_1_lite(0);
    // Division becomes multiplication by the reciprocal: an output scale of 0.5 stores 2.0 as a
    // half. The multiplier is a float, so both shifts are cleared.
    pTask.setReg4048Bits16_16_lite(floatToHalfBits(1.0f / scaleOf(pTarget)));
    pTask.setReg4048Bits8_6_lite(0);
    pTask.setReg4010Bits4_6(0);
  }
  if (pIntegerOutput) {
    // Stage 2: + zpOut (as float bits after a float input).
    pTask.setReg4060Bits0_1(0);
    pTask.setReg4060Bits1_1(0);
    pTask.setReg4060Bits2_2(kAddCode);
    pTask.setReg4060Bits8_1(0);
    // Added after scaling, because zpOut counts steps of the output's scale.
    pTask.setReg4064Bits0_32(pIntegerInput ? static_cast<uint32_t>(zeroPointOf(pTarget))
                                           : floatBits(static_cast<float>(zeroPointOf(pTarget))));
  }
}

} // namespace qelv
