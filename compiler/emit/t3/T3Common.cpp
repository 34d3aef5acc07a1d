//===- T3Common.cpp - Figures and small helpers of the T3 emitters ---------===//
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Float16.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <cmath>

namespace qelv {
namespace t3 {

Task newTask(const QELVTargetContext& pContext) { return pContext.createRegisterTask(); }

onnc::Tensor& tensorOf(const onnc::Value* pValue) {
  return *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pValue));
}

int elementBytes(const QELVTargetContext& pContext, const onnc::Tensor& pTensor) {
  const int bytes = pContext.getPrecisionInfo(pTensor.kind()).bytes;
  return bytes > 0 ? bytes : 1;
}

int channelUnit(const QELVTargetContext& pContext, const onnc::Tensor& pTensor) {
  return (pContext.atom_bits / 8) / elementBytes(pContext, pTensor);
}

int64_t surfaceStride(int64_t pH, int64_t pW) {
  const int64_t plane = pH * pW;
  return plane < 2 ? plane : (plane + 3) / 4 * 4;
}

int64_t nc1hwc2Offset(int64_t pBytes, int64_t pC, int64_t pH, int64_t pW, int64_t pN, int64_t pc,
                      int64_t pHPos, int64_t pWPos) {
  const int64_t c2 = 16 / pBytes;
  const int64_t s = surfaceStride(pH, pW);
  const int64_t alignedC = (pC + c2 - 1) / c2 * c2;
  return pBytes * (pc * s + c2 * (pHPos * pW + pWPos)) + pN * pBytes * alignedC * s;
}

uint32_t reciprocalHalfScaled(int32_t pN) {
  const float x = static_cast<float>(1.0 / static_cast<double>(pN));
  return static_cast<uint32_t>(floatToHalfBits(x)) + 0x4000u;
}

} // namespace t3
} // namespace qelv
