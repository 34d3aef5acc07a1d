//===- V2Common.h - Figures and small helpers of the V2 emitters ----------===//
//
// The V2 figures the element-wise, precision and data-movement emitters use
// (ALU codes, the convert code), the tensor facts they read (first data
// word, constness, quantisation) and the fixed-point form of a scale.
//
//===----------------------------------------------------------------------===//
#ifndef QELVC_EMIT_V2_LIB_V2COMMON_H
#define QELVC_EMIT_V2_LIB_V2COMMON_H

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EmitUtils.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qelv {
namespace v2 {

// V2 ALU codes of the element-wise stages.
const int kAluMax = 0;
const int kAluMin = 1;
const int kAluAdd = 2;
const int kAluDiv = 3;
const int kAluSub = 4;
/// 0x400C bits 1-2 of an element-wise task.
const int kConvertCode = 2;

/// (multiplier, shift) with pValue ~ multiplier x 2^-shift, the multiplier
/// in 16 bits.
std::pair<int16_t, int32_t> floatToFixed16(float pValue);

uint32_t floatBits(float pValue);

/// True when a model input produces the tensor (stored without surface
/// padding).
bool isModelInput(const onnc::Tensor* pTensor);

/// A constant tensor of pValues (dims {count}).
std::unique_ptr<onnc::Tensor> makeConstTensor(const std::vector<int32_t>& pValues);
std::unique_ptr<onnc::Tensor> makeConstTensor(const std::vector<float>& pValues);
/// A one-element float16 constant holding the bit pattern.
std::unique_ptr<onnc::Tensor> makeHalfConstTensor(uint16_t pBits);

/// The first data word of the tensor's buffer (0 when it has none).
uint32_t firstWord(const onnc::Tensor* pTensor);
uint16_t firstHalfword(const onnc::Tensor* pTensor);
/// The first element as float (float32, float16, int8, int16, int32).
float firstValue(const onnc::Tensor* pTensor);
/// Element pIndex of a float32 buffer (0 when out of range).
float floatAt(const onnc::Tensor* pTensor, size_t pIndex);
size_t dataCount(const onnc::Tensor* pTensor);

/// dims[i], or 1 when the tensor has fewer.
int64_t dimOr1(const onnc::Tensor* pTensor, size_t pIndex);

/// The first scale (1 without) and zero point (0 without) of a tensor.
inline float scaleOf(const onnc::Tensor* pTensor) {
  return pTensor && !pTensor->scale.empty() ? pTensor->scale[0] : 1.0f;
}
inline int32_t zeroPointOf(const onnc::Tensor* pTensor) {
  return pTensor && !pTensor->zeroPoint.empty() ? pTensor->zeroPoint[0] : 0;
}

/// The quantisation mode integer of a tensor (0 by default).
inline int32_t quantModeOf(const onnc::Tensor* pTensor) { return pTensor->qmode; }

QELVPrecisionInfo precisionOf(const QELVTargetContext& pContext, const onnc::Tensor* pTensor);

} // namespace v2
} // namespace qelv

#endif
