//===- TensorFacts.h - What the emitters read of a tensor -----------------===//
//
// The small facts every generation's emitter reads of an onnc::Tensor: its
// first data word and value, a dimension with a default, its first scale and
// zero point, whether a model input produces it, its precision record; and
// one-dimensional constant tensors made for an operand of the stage.
//
//     float v = qelv::firstValue(b);            // float32, float16, int8/16/32
//     int64_t w = qelv::dimOr1(x, 3);           // 1 for a tensor of rank < 4
//     auto zp = qelv::makeConstTensor(std::vector<int32_t>{-3});
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_TENSORFACTS_H
#define QELV_EMIT_TENSORFACTS_H

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVTargetContext.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qelv {

/// The IEEE bits of a float.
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
/// The number the first element stands for: a quantised integer constant
/// holds codes, whose value is (code - zero point) x scale; any other
/// tensor holds its value (firstValue).
float firstNumber(const onnc::Tensor* pTensor);
/// The 64-bit integers of a constant's buffer (empty without data).
std::vector<int64_t> constInt64Values(const onnc::Value* pValue);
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

/// How an operand of dims pSmall broadcasts against the reference tensor
/// pBig ([N, C, H, W], missing dimensions 1): 0 one value, 1 one per
/// channel, 2 the full shape, 3 one per pixel ([H, W] or [n, 1, H, W]), 255
/// none of these (a rank-4 operand whose batch does not divide N's, or of any
/// other shape, cannot be streamed).
uint8_t classifyBroadcastShape(const std::vector<int64_t>& pSmall, const onnc::Tensor* pBig);

/// The target's precision record of the tensor's element kind.
QELVPrecisionInfo precisionOf(const QELVTargetContext& pContext, const onnc::Tensor* pTensor);

} // namespace qelv

#endif
