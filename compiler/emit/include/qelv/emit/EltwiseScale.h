//===- EltwiseScale.h - Quantised scaling steps of the element-wise stage -===//
//
// The element-wise stage of the Lite and V2 generations brings quantised
// operands to a common working scale T inside the pipe and requantises the
// result to the output:
//
//   Add: ((A - zpA) x sA/T + (B - zpB) x sB/T) x T/sY + zpY
//
// These are the register steps both generations program alike: taking over
// the output conversion of a convolution that feeds the pipe, the streamed
// operand's zero point and multiplier (0x4070 bit 31, 0x4074, 0x4078) and
// the output conversion (0x4080, 0x4084, 0x4088).
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_ELTWISESCALE_H
#define QELV_EMIT_ELTWISESCALE_H

#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/emit/EltwiseCodes.h>
#include <qelv/emit/TensorFacts.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace onnc {
class Tensor;
}

namespace qelv {
class QELVRegisterTask;

/// Makes pTensor a one-dimensional float32, unquantised tensor of pValues.
void setFloatValues(onnc::Tensor* pTensor, const std::vector<float>& pValues);

/// In a task whose pipe is fed by its convolution block: the factor of the
/// block's output conversion (multiplier x 2^-shift). An identity conversion
/// (multiplier 1, shift 0) first moves up to 14 bits of the stage 2 shift
/// into the output shift (or takes the free stage 2 multiplier as 2^14), so
/// that the pipe keeps its precision.
double takeOverBlockOutputScale(QELVRegisterTask& pTask);

/// The factors the stage multipliers take for a first operand's ratio to
/// the working scale: the ratio itself, or, for a ratio of 2^15 or more
/// (a working scale below the operand's step / 2^15, as an added constant's
/// own scale may be), whose fixed-point shift would be below 0 where the
/// shift fields count right shifts, its 16-bit mantissa for the first
/// multiplier and the power of two beyond it for the next.
std::vector<float> stageMultiplierFactors(float pRatio);

/// Places a first operand's ratio to the working scale in the first free
/// multiplier of pConfig's pipe (stage 1's, else stage 2's; the T3 and T4
/// sub-stages alike) and the power of two beyond a ratio's mantissa
/// (stageMultiplierFactors) in stage 2's after it; -1, the reason logged,
/// where that power is 2^15 or more (beyond one more multiplier, whose
/// shift would be below 0 again) or no multiplier is free for it. Nothing
/// is placed for a ratio beyond the two multipliers.
template <typename Configurator>
int32_t placeFirstOperandRatio(Configurator& pConfig, const onnc::Tensor* pA, float pRatio) {
  const std::vector<float> factors = stageMultiplierFactors(pRatio);
  if (factors.size() > 1 && factors[1] > 16384.0f) {
    QELV_LOG_E("Meet quantized %s whose factor %g to the working scale is beyond the stage's two multipliers",
               qelv::quoted(pA->getName()).c_str(), static_cast<double>(pRatio));
    return -1;
  }
  std::unique_ptr<onnc::Tensor> factor = makeConstTensor(std::vector<float>{factors[0]});
  pConfig.addOperand(pA, factor.get(), nullptr, 5, 8, 13, kOpMul, 1);
  if (factors.size() == 1)
    return 0;
  std::unique_ptr<onnc::Tensor> power = makeConstTensor(std::vector<float>{factors[1]});
  if (pConfig.addOperand(pA, power.get(), nullptr, 0, 8, 0, kOpMul, 1) == 0)
    return 0;
  QELV_LOG_E("Meet quantized %s whose factor %g to the working scale no free multiplier takes",
             qelv::quoted(pA->getName()).c_str(), static_cast<double>(pRatio));
  return -1;
}

/// The streamed operand's zero point (0x4070 bit 31, 0x4074) and, unless
/// pMultiply, its ratio to the working scale as a 16-bit multiplier with
/// shift in 0x4078 (negated for pNegate). A ratio beyond 16 bits moves the
/// excess into the stage 2 shift of the first operand.
void writeStreamedOperandScale(QELVRegisterTask& pTask, const onnc::Tensor& pOperand,
                               float pWorkingScale, bool pMultiply, bool pNegate);

/// Whether the output conversion's shift pShift of the factor pRatio into
/// pOutput fits its field (0 to 4095 right shifts); logs why not (a factor
/// of 2^15 or more: the operator runs on the CPU).
bool outputShiftHolds(const onnc::Tensor& pOutput, float pRatio, int32_t pShift);

/// The output conversion working scale / output scale (0x4080 zero point,
/// 0x4084 multiplier, negated for pNegate, 0x4088 shift); -1, the reason
/// logged and nothing written, for a factor whose shift would be below 0
/// (2^15 or more) or beyond the 12-bit field.
int32_t writeOutputConversion(QELVRegisterTask& pTask, const onnc::Tensor& pOutput, float pWorkingScale,
                              bool pNegate);

} // namespace qelv

#endif
