//===- KernelSupport.h - What every interpreter kernel uses ---------------===//
//
// Kernels read and write tensors in place: element i of an onnc::Tensor lies
// at its buffer's first byte (data + offset) plus i times the element size,
// dense row-major in the order of its dims. A kernel writes into its output's
// existing buffer and never resizes it; scratch tensors are local
// onnc::Tensor objects sized with Tensor::resizeAs and freed on return.
//
//     const float* x = qelv::interp::elements<float>(X);
//     qelv::interp::Quant q = qelv::interp::quantOf(X);     // scale 1, zero point 0 when absent
//     onnc::Tensor fx(onnc::Value::kFloat);
//     qelv::interp::stageFloat(fx, X);                       // float16 X widened
//     qelv::interp::storeHalf(fy, Y);                        // float result narrowed into Y
//
// The integer kernels requantise with the NPU's 16-bit fixed point
// (qelv::npuMultiplyAdd: v x m + z, ties to even, saturated to 32 bits).
//
// A kernel that meets a limit of the hardware or a shape it cannot compute
// correctly ends the run with qelv::fatal (the message logged at E, then
// onnc::FatalError).
//
//===----------------------------------------------------------------------===//
#ifndef QELV_INTERPRETER_KERNELSUPPORT_H
#define QELV_INTERPRETER_KERNELSUPPORT_H

#include <onnc/IR/Compute/Tensor.h>
#include <onnc/IR/ComputeOperator.h>
#include <qelv/Fatal.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/IntegerRules.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace qelv {

/// n float16 bit patterns widened exactly (NaN payloads kept).
void halfToFloatArray(const uint16_t* pSource, float* pDestination, int64_t pCount);
/// n floats narrowed to float16, to nearest with ties to even (65520 and up
/// become infinity, every NaN 0x7E00 with its sign).
void floatToHalfArray(const float* pSource, uint16_t* pDestination, int64_t pCount);

namespace interp {

/// The one NaN of the kernels that combine many values into each output
/// (convolutions, matrix products, average pools; batch normalisations in
/// the channels whose factor or offset is a NaN):
/// where their output is a NaN, it is this quiet NaN with no payload and a
/// clear sign bit, whichever operands' NaNs met and in whatever order a form
/// took them (IEEE leaves the NaN of a sum or product of two NaNs to the
/// hardware, which keeps one operand's, so the forms would otherwise differ).
/// Every value that is not a NaN is left as it is.
constexpr uint32_t kQuietNaNBits = 0x7FC00000u;
constexpr uint16_t kQuietHalfNaNBits = 0x7E00u;

/// Makes every NaN of the pCount floats (halves) at pValues the one NaN.
void quietNaNs(float* pValues, int64_t pCount);
void quietHalfNaNs(uint16_t* pValues, int64_t pCount);

typedef std::vector<int64_t> Dims;

template <typename T>
inline T* elements(onnc::Tensor& pTensor) {
  return reinterpret_cast<T*>(pTensor.data->bytes());
}
template <typename T>
inline const T* elements(const onnc::Tensor& pTensor) {
  return reinterpret_cast<const T*>(pTensor.data->bytes());
}

/// The element count (0, with the warning, for a tensor without dims).
inline int64_t countOf(const onnc::Tensor& pTensor) {
  return static_cast<int64_t>(onnc::getElementCount(pTensor));
}

/// The elements an element-by-element kernel maps from X to Y: X's count,
/// bounded by Y's (a graph input grown for a larger batch than the graph
/// was compiled for has more elements than the outputs after it).
inline int64_t mappedCount(const onnc::Tensor& pX, const onnc::Tensor& pY) {
  const int64_t nx = countOf(pX), ny = countOf(pY);
  return nx < ny ? nx : ny;
}

/// The first scale and zero point of a tensor (1.0 and 0 when absent).
struct Quant {
  float scale = 1.0f;
  int32_t zeroPoint = 0;
};
inline Quant quantOf(const onnc::Tensor& pTensor) {
  Quant q;
  if (!pTensor.scale.empty())
    q.scale = pTensor.scale[0];
  if (!pTensor.zeroPoint.empty())
    q.zeroPoint = pTensor.zeroPoint[0];
  return q;
}

/// Sizes pStage (a float tensor) like pLike and, when pLike holds float16
/// or float elements, fills it with them as floats.
void stageFloat(onnc::Tensor& pStage, const onnc::Tensor& pLike, bool pFill = true);
/// As stageFloat, with float elements rounded to float16 precision (nearest
/// even) on the way: a float16 layer's float32 constant (a weight that the
/// NPU is given in half precision) as that layer computes with it.
void stageHalf(onnc::Tensor& pStage, const onnc::Tensor& pLike);
/// Writes float tensor pFloat into float16 tensor pHalf over pHalf's
/// element count.
void storeHalf(const onnc::Tensor& pFloat, onnc::Tensor& pHalf);
/// Sizes pStage like pLike and fills it with the dequantised values of the
/// int8 (int16, int32) tensor, (q - zero point) x scale: with pAxis, and one
/// scale for each index of that axis, per channel along it; otherwise with
/// the first scale and zero point.
void stageDequantised(onnc::Tensor& pStage, const onnc::Tensor& pLike, int pAxis = -1);

/// x rounded to float16 precision and widened again.
inline float toHalfPrecision(float pX) {
  uint16_t h;
  floatToHalfArray(&pX, &h, 1);
  float f;
  halfToFloatArray(&h, &f, 1);
  return f;
}

/// Nearest integer, ties to even (the default rounding mode).
inline float roundEven(float pX) { return std::nearbyint(pX); }
inline double roundEven(double pX) { return std::nearbyint(pX); }

/// An integer limited to T's range.
template <typename T>
inline T saturate(int64_t pValue);
template <>
inline int8_t saturate<int8_t>(int64_t pValue) {
  return static_cast<int8_t>(pValue < -128 ? -128 : (pValue > 127 ? 127 : pValue));
}
template <>
inline int16_t saturate<int16_t>(int64_t pValue) {
  return static_cast<int16_t>(pValue < -32768 ? -32768 : (pValue > 32767 ? 32767 : pValue));
}
template <>
inline int32_t saturate<int32_t>(int64_t pValue) {
  return static_cast<int32_t>(pValue < INT32_MIN ? INT32_MIN
                                                 : (pValue > INT32_MAX ? INT32_MAX : pValue));
}

/// pY[i] = pTable[pX[i] + 128] for pCount codes; pX and pY may be one
/// buffer. An AVX-512 processor with byte permutations looks up 64 codes
/// at a time (QELV_SIMD below avx512 keeps it on the plain loop).
void lookupInt8Codes(const int8_t* pX, int8_t* pY, int64_t pCount, const int8_t* pTable);

/// pCount int8 codes mapped through pFn, a function of the code alone (the
/// same for every element): a run longer than the 256 codes is mapped
/// through a table of pFn's values, made once. pX and pY may be one buffer.
template <typename Fn>
void mapInt8Codes(const int8_t* pX, int8_t* pY, int64_t pCount, Fn pFn) {
  if (pCount <= 256) {
    for (int64_t i = 0; i < pCount; ++i)
      pY[i] = pFn(pX[i]);
    return;
  }
  int8_t table[256];
  for (int c = -128; c < 128; ++c)
    table[c + 128] = pFn(static_cast<int8_t>(c));
  lookupInt8Codes(pX, pY, pCount, table);
}


//===----------------------------------------------------------------------===//
// Broadcasting
//===----------------------------------------------------------------------===//

/// Positions of two operands for every element of an output of dims O: the
/// operands' dims are padded with leading 1s to O's rank and an extent of 1
/// repeats; an extent equal to O's follows it. With pCyclic an extent that
/// divides O's repeats cyclically (the element-wise kernels' index rule).
class Broadcast {
public:
  /// False when an operand has more dims than O or an extent that is none
  /// of the above.
  bool init(const Dims& pA, const Dims& pB, const Dims& pO, bool pCyclic);

  /// pFn(i, a, b) for every output position i in order, a and b the
  /// operands' element positions.
  template <typename Fn>
  void forEach(Fn pFn) const;

  int64_t count() const { return m_Count; }
  /// Whether both operands are read element by element.
  bool elementwise() const { return m_Elementwise; }

private:
  void coalesce();

  Dims m_Out, m_A, m_B;
  Dims m_StrideA, m_StrideB;
  int64_t m_Count = 0;
  bool m_Elementwise = false;
};

template <typename Fn>
void Broadcast::forEach(Fn pFn) const {
  if (m_Count <= 0)
    return;
  if (m_Elementwise) {
    for (int64_t i = 0; i < m_Count; ++i)
      pFn(i, i, i);
    return;
  }
  const size_t r = m_Out.size();
  if (r == 0) {
    pFn(0, 0, 0);
    return;
  }
  const int64_t inner = m_Out[r - 1];
  const int64_t ea = m_A[r - 1], eb = m_B[r - 1];
  std::vector<int64_t> coord(r, 0);
  int64_t i = 0;
  while (i < m_Count) {
    int64_t baseA = 0, baseB = 0;
    for (size_t k = 0; k + 1 < r; ++k) {
      baseA += (coord[k] % m_A[k]) * m_StrideA[k];
      baseB += (coord[k] % m_B[k]) * m_StrideB[k];
    }
    // The common rows get loops of their own, which the compiler can
    // vectorise: both operands along the row, or one of them repeated.
    if (ea == inner && eb == inner)
      for (int64_t j = 0; j < inner; ++j, ++i)
        pFn(i, baseA + j, baseB + j);
    else if (ea == inner && eb == 1)
      for (int64_t j = 0; j < inner; ++j, ++i)
        pFn(i, baseA + j, baseB);
    else if (ea == 1 && eb == inner)
      for (int64_t j = 0; j < inner; ++j, ++i)
        pFn(i, baseA, baseB + j);
    else
      for (int64_t j = 0; j < inner; ++j, ++i) {
        const int64_t a = baseA + (ea == inner ? j : (ea == 1 ? 0 : j % ea));
        const int64_t b = baseB + (eb == inner ? j : (eb == 1 ? 0 : j % eb));
        pFn(i, a, b);
      }
    for (size_t k = r - 1; k-- > 0;) {
      if (++coord[k] < m_Out[k])
        break;
      coord[k] = 0;
    }
  }
}

/// "[1, 3, 4]".
std::string dimsText(const Dims& pDims);

/// The layer that the interpreter pass runs on this thread, for a kernel's
/// refusal of its parameters: "<kind> '<name>'", the model's kind of the
/// node (pKind where it is not known) and its name (qelv::modelLayerName);
/// pKind and pOutput's name outside the pass.
std::string runningLayer(const char* pKind, const onnc::Tensor& pOutput);

/// Marks the operator as the one running on this thread for its lifetime.
class RunningLayer {
public:
  explicit RunningLayer(const onnc::ComputeOperator& pOp);
  ~RunningLayer();
  RunningLayer(const RunningLayer&) = delete;
  RunningLayer& operator=(const RunningLayer&) = delete;

private:
  const onnc::ComputeOperator* m_Before;
};

} // namespace interp
} // namespace qelv

#endif
