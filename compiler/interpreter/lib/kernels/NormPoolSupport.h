//===- NormPoolSupport.h - What the normalisation, pooling, reduction, -----===//
//                          soft-max, region and resize kernels share
//
// float16 kernels run their float instance on float copies of their
// operands; int8 kernels built around a float instance dequantise their
// input, run it and requantise the result, each family with its own
// saturation (see the helpers below).
//
//===----------------------------------------------------------------------===//
#ifndef QELV_INTERPRETER_KERNELS_NORMPOOLSUPPORT_H
#define QELV_INTERPRETER_KERNELS_NORMPOOLSUPPORT_H

#include <qelv/interpreter/KernelSupport.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace qelv {
namespace interp {

/// Fails the run when the tensor carries no scale or no zero point:
/// "ReduceMean: can not find quantize parameter!".
inline void requireQuant(const onnc::Tensor& pTensor, const char* pOperator) {
  if (pTensor.scale.empty() || pTensor.zeroPoint.empty())
    fatal(1, "%s: can not find quantize parameter!", pOperator);
}

/// The common int8 saturation: min(v, 127) (a NaN gives 127), truncated
/// toward zero above -128, -128 at and below.
inline int8_t saturateTruncate(float pValue) { return static_cast<int8_t>(truncatedCode(pValue, -128, 127, true)); }
/// The same for int16.
inline int16_t saturateTruncate16(float pValue) {
  return static_cast<int16_t>(truncatedCode(pValue, -32768, 32767, true));
}
/// The saturation of the kernels where a NaN goes low: 127 above 127,
/// truncated toward zero above -128, -128 otherwise (a NaN too).
inline int8_t saturateTruncateLow(float pValue) {
  return static_cast<int8_t>(truncatedCode(pValue, -128, 127, false));
}

/// Dequantised value of an 8- or 16-bit element.
inline float dequantise(int32_t pValue, const Quant& pQuant) {
  return static_cast<float>(pValue - pQuant.zeroPoint) * pQuant.scale;
}

/// Fills pFloat (a float tensor) from pSource: float16 widened, float
/// copied, int8 or int16 dequantised.
inline void stageAny(onnc::Tensor& pFloat, const onnc::Tensor& pSource) {
  if (pSource.kind() == onnc::Value::kInt8 || pSource.kind() == onnc::Value::kInt16)
    stageDequantised(pFloat, pSource);
  else
    stageFloat(pFloat, pSource);
}

/// Runs pKernel(x, y) on float copies of X and Y: X widened, Y narrowed
/// back into float16 afterwards.
template <typename Kernel>
void throughFloat(const onnc::Tensor& pX, onnc::Tensor& pY, Kernel pKernel) {
  onnc::Tensor fx(onnc::Value::kFloat), fy(onnc::Value::kFloat);
  stageAny(fx, pX);
  stageFloat(fy, pY, false);
  pKernel(fx, fy);
  storeHalf(fy, pY);
}

/// Runs pKernel(x, y) on the dequantised int8 (or int16) X and requantises
/// the float result into Y, of element type Q, with pStore(v / output scale
/// + zero point as the family computes it).
template <typename Q = int8_t, typename Kernel, typename Store>
void throughDequantised(const onnc::Tensor& pX, onnc::Tensor& pY, Kernel pKernel,
                        Store pStore) {
  onnc::Tensor fx(onnc::Value::kFloat), fy(onnc::Value::kFloat);
  stageDequantised(fx, pX);
  stageFloat(fy, pY, false);
  pKernel(fx, fy);
  const float* r = elements<float>(fy);
  Q* y = elements<Q>(pY);
  const int64_t n = countOf(pY);
  for (int64_t i = 0; i < n; ++i)
    y[i] = pStore(r[i]);
}

/// Runs the float kernel pKernel(x, y) for element type T: on X and Y
/// themselves (float), on float copies (float16), or on the dequantised X,
/// each result stored by pStore(v, Y's quantisation) (int8 or int16; X and
/// Y must carry their scale and zero point).
template <typename T, typename Kernel, typename Store>
void runAsFloat(const onnc::Tensor& pX, onnc::Tensor& pY, const char* pOperator, Kernel pKernel,
                Store pStore) {
  if constexpr (std::is_same<T, float>::value) {
    pKernel(pX, pY);
  } else if constexpr (std::is_same<T, float16>::value) {
    throughFloat(pX, pY, pKernel);
  } else {
    requireQuant(pX, pOperator);
    requireQuant(pY, pOperator);
    const Quant qo = quantOf(pY);
    throughDequantised<T>(pX, pY, pKernel, [&](float v) { return pStore(v, qo); });
  }
}

/// The common requantisation: v x (1 / scale) + zero point, saturated and
/// truncated (a NaN giving 127).
inline int8_t requantiseTruncate(float pValue, const Quant& pQuant) {
  return saturateTruncate(pValue * (1.0f / pQuant.scale) + static_cast<float>(pQuant.zeroPoint));
}

/// The int16 requantisation of the kernels that follow the float
/// reference: v / scale rounded to the nearest (ties to even) plus the zero
/// point, saturated; a NaN gives the zero point.
inline int16_t requantiseRound16(float pValue, const Quant& pQuant) {
  float v = std::nearbyint(pValue / pQuant.scale) + static_cast<float>(pQuant.zeroPoint);
  if (v != v)
    v = static_cast<float>(pQuant.zeroPoint);
  return saturateTruncate16(v);
}

/// Copies n int64 values.
inline void copyIndices(const onnc::Tensor& pFrom, onnc::Tensor& pTo) {
  const int64_t n = countOf(pTo);
  if (n > 0)
    std::memcpy(pTo.data->bytes(), pFrom.data->bytes(), static_cast<size_t>(n) * 8);
}

/// The dims as 32-bit extents.
inline std::vector<int32_t> extents32(const onnc::Tensor& pTensor) {
  std::vector<int32_t> e;
  for (int64_t d : pTensor.dims)
    e.push_back(static_cast<int32_t>(d));
  return e;
}

} // namespace interp
} // namespace qelv

#endif
