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

#include <cstdint>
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

/// The streamed operand's zero point (0x4070 bit 31, 0x4074) and, unless
/// pMultiply, its ratio to the working scale as a 16-bit multiplier with
/// shift in 0x4078 (negated for pNegate). A ratio beyond 16 bits moves the
/// excess into the stage 2 shift of the first operand.
void writeStreamedOperandScale(QELVRegisterTask& pTask, const onnc::Tensor& pOperand,
                               float pWorkingScale, bool pMultiply, bool pNegate);

/// The output conversion working scale / output scale (0x4080 zero point,
/// 0x4084 multiplier, negated for pNegate, 0x4088 shift).
void writeOutputConversion(QELVRegisterTask& pTask, const onnc::Tensor& pOutput, float pWorkingScale,
                           bool pNegate);

} // namespace qelv

#endif
