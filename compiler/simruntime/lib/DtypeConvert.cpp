//===- DtypeConvert.cpp - Element-type conversion of whole tensors --------===//
#include <qelv/simruntime/DtypeConvert.h>

#include <qelv/QELVTensor.h>
#include <qelv/common/TensorHelpers.h>
#include <qelv/emit/IntegerRules.h>

#include <cmath>

namespace qelv {

int32_t truncateToInt32(float pValue) {
  if (!(std::fabs(pValue) < 2147483648.0f))
    return INT32_MIN;
  return static_cast<int32_t>(pValue);
}

int32_t roundSaturate(float pValue, int32_t pLow, int32_t pHigh) { return roundedCode(pValue, pLow, pHigh); }

namespace {

inline float widen(float pValue) { return pValue; }
inline float widen(float16 pValue) { return pValue.toFloat(); }

template <typename S, typename D>
void quantizeLoop(const S* pSrc, D* pDst, uint64_t pCount, int32_t pZeroPoint, float pScale,
                  int32_t pLow, int32_t pHigh) {
  for (uint64_t i = 0; i < pCount; ++i)
    pDst[i] = static_cast<D>(roundedCode(onGrid(widen(pSrc[i]), pScale, pZeroPoint), pLow, pHigh));
}

template <typename S> float dequantized(S pValue, int32_t pZeroPoint, float pScale) {
  return static_cast<float>(static_cast<int32_t>(pValue) - pZeroPoint) * pScale;
}

/// The common steps: holder, count, host buffer (described when pDescribe),
/// then pConvert(source elements, destination elements, count).
template <typename S, typename D, typename Convert>
int convertWith(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, uint8_t pType, bool pDescribe,
                Convert pConvert) {
  if (!pDst)
    pDst = std::make_shared<QELVTensor>();
  const int32_t count = getTensorElementCount(*pSrc);
  if (!pDst->bytes()) {
    if (allocateHost(*pDst, static_cast<uint64_t>(count > 0 ? count : 0) * sizeof(D)) != 0)
      return kNoMemory;
    if (pDescribe) {
      pDst->elemType = pType;
      pDst->layout = pSrc->layout;
      pDst->dims = pSrc->dims;
      pDst->preLayoutDims = pSrc->preLayoutDims;
    }
  }
  if (count > 0)
    pConvert(reinterpret_cast<const S*>(pSrc->bytes()), reinterpret_cast<D*>(pDst->bytes()),
             static_cast<uint64_t>(count));
  return 0;
}

/// A conversion of one element at a time.
template <typename S, typename D, typename Element>
int convertEach(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, uint8_t pType, bool pDescribe,
                Element pElement) {
  return convertWith<S, D>(pSrc, pDst, pType, pDescribe,
                           [&](const S* pIn, D* pOut, uint64_t pCount) {
                             for (uint64_t i = 0; i < pCount; ++i)
                               pOut[i] = pElement(pIn[i]);
                           });
}

} // namespace

void quantizeFloatToInt8(const float* pSrc, int8_t* pDst, uint64_t pCount, int32_t pZeroPoint,
                         float pScale) {
  quantizeLoop(pSrc, pDst, pCount, pZeroPoint, pScale, -128, 127);
}
void quantizeFp16ToInt8(const float16* pSrc, int8_t* pDst, uint64_t pCount, int32_t pZeroPoint,
                        float pScale) {
  quantizeLoop(pSrc, pDst, pCount, pZeroPoint, pScale, -128, 127);
}
void quantizeFloatToInt16(const float* pSrc, int16_t* pDst, uint64_t pCount, int32_t pZeroPoint,
                          float pScale) {
  quantizeLoop(pSrc, pDst, pCount, pZeroPoint, pScale, -32768, 32767);
}
void quantizeFp16ToInt16(const float16* pSrc, int16_t* pDst, uint64_t pCount, int32_t pZeroPoint,
                         float pScale) {
  quantizeLoop(pSrc, pDst, pCount, pZeroPoint, pScale, -32768, 32767);
}
void dequantizeInt8ToFloat(const int8_t* pSrc, float* pDst, uint64_t pCount, int32_t pZeroPoint,
                           float pScale) {
  for (uint64_t i = 0; i < pCount; ++i)
    pDst[i] = dequantized(pSrc[i], pZeroPoint, pScale);
}
void dequantizeInt8ToFp16(const int8_t* pSrc, float16* pDst, uint64_t pCount, int32_t pZeroPoint,
                          float pScale) {
  for (uint64_t i = 0; i < pCount; ++i)
    pDst[i] = float16(dequantized(pSrc[i], pZeroPoint, pScale));
}
void dequantizeInt16ToFloat(const int16_t* pSrc, float* pDst, uint64_t pCount,
                            int32_t pZeroPoint, float pScale) {
  for (uint64_t i = 0; i < pCount; ++i)
    pDst[i] = dequantized(pSrc[i], pZeroPoint, pScale);
}
void dequantizeInt16ToFp16(const int16_t* pSrc, float16* pDst, uint64_t pCount,
                           int32_t pZeroPoint, float pScale) {
  for (uint64_t i = 0; i < pCount; ++i)
    pDst[i] = float16(dequantized(pSrc[i], pZeroPoint, pScale));
}

int convertFloatToInt8(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool pQuantise) {
  if (!pQuantise)
    return convertEach<float, int8_t>(pSrc, pDst, 3, true, [](float x) {
      return static_cast<int8_t>(truncateToInt32(x) & 0xFF);
    });
  return convertWith<float, int8_t>(pSrc, pDst, 3, true, [&](const float* s, int8_t* d, uint64_t n) {
    quantizeFloatToInt8(s, d, n, firstZeroPointOf(*pDst), firstScaleOf(*pDst));
  });
}

int convertFp16ToInt8(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool pQuantise) {
  if (!pQuantise)
    return convertEach<float16, int8_t>(pSrc, pDst, 3, true, [](float16 x) {
      return static_cast<int8_t>(truncateToInt32(x.toFloat()) & 0xFF);
    });
  return convertWith<float16, int8_t>(pSrc, pDst, 3, true,
                                      [&](const float16* s, int8_t* d, uint64_t n) {
                                        quantizeFp16ToInt8(s, d, n, firstZeroPointOf(*pDst),
                                                           firstScaleOf(*pDst));
                                      });
}

namespace {

/// The dequantising kernels: the source's parameters with the flag, else
/// the plain value.
template <typename S, typename D>
int dequantizeTensor(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, uint8_t pType, bool pFlag) {
  const int32_t z = pFlag ? firstZeroPointOf(*pSrc) : 0;
  const float s = pFlag ? firstScaleOf(*pSrc) : 1.0f;
  return convertEach<S, D>(pSrc, pDst, pType, true, [=](S x) {
    return pFlag ? D(dequantized(x, z, s)) : D(static_cast<float>(x));
  });
}

} // namespace

int convertInt8ToFloat(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool pDequantise) {
  return dequantizeTensor<int8_t, float>(pSrc, pDst, 1, pDequantise);
}
int convertInt16ToFloat(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool pDequantise) {
  return dequantizeTensor<int16_t, float>(pSrc, pDst, 1, pDequantise);
}
int convertInt8ToFp16(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool pDequantise) {
  return dequantizeTensor<int8_t, float16>(pSrc, pDst, 10, pDequantise);
}
int convertInt16ToFp16(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool pDequantise) {
  return dequantizeTensor<int16_t, float16>(pSrc, pDst, 10, pDequantise);
}
int convertUint8ToFloat(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool) {
  return convertEach<uint8_t, float>(pSrc, pDst, 1, true,
                                     [](uint8_t x) { return static_cast<float>(x); });
}
int convertInt32ToFloat(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool) {
  return convertEach<int32_t, float>(pSrc, pDst, 1, true,
                                     [](int32_t x) { return static_cast<float>(x); });
}
int convertInt64ToFloat(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool) {
  return convertEach<int64_t, float>(pSrc, pDst, 1, true,
                                     [](int64_t x) { return static_cast<float>(x); });
}

template <>
int convertTensorDtype<float, float16>(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool) {
  return convertEach<float, float16>(pSrc, pDst, 10, true, [](float x) { return float16(x); });
}
template <>
int convertTensorDtype<float16, float>(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool) {
  return convertEach<float16, float>(pSrc, pDst, 1, true, [](float16 x) { return x.toFloat(); });
}

namespace {

template <typename S>
int toInt16(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool pQuantise) {
  if (!pQuantise)
    return convertEach<S, int16_t>(pSrc, pDst, 5, false, [](S x) {
      return static_cast<int16_t>(truncateToInt32(widen(x)) & 0xFFFF);
    });
  return convertWith<S, int16_t>(pSrc, pDst, 5, false, [&](const S* s, int16_t* d, uint64_t n) {
    quantizeLoop(s, d, n, firstZeroPointOf(*pDst), firstScaleOf(*pDst), -32768, 32767);
  });
}

} // namespace

template <>
int convertTensorDtype<float, int16_t>(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool pFlag) {
  return toInt16<float>(pSrc, pDst, pFlag);
}
template <>
int convertTensorDtype<float16, int16_t>(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst,
                                         bool pFlag) {
  return toInt16<float16>(pSrc, pDst, pFlag);
}
template <>
int convertTensorDtype<int8_t, uint8_t>(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst,
                                        bool pFlag) {
  const int32_t z = firstZeroPointOf(*pSrc);
  const float s = firstScaleOf(*pSrc);
  return convertEach<int8_t, uint8_t>(pSrc, pDst, 2, false, [=](int8_t x) {
    return pFlag ? static_cast<uint8_t>(truncateToInt32(dequantized(x, z, s)) & 0xFF)
                 : static_cast<uint8_t>(static_cast<uint8_t>(x) ^ 0x80u);
  });
}

namespace {

template <typename T, typename Element>
int transposeToNhwc(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, Element pElement) {
  const std::vector<int32_t>& d = pSrc->dims;
  if (d.size() < 2 || !pDst || pDst->dims.size() < 4)
    return 0;
  const int64_t n = d[0], c = d[1], h = d.size() > 2 ? d[2] : 1, w = d.size() > 3 ? d[3] : 1;
  const int64_t cd = pDst->dims[3];
  if (n <= 0 || (d.size() >= 3 && h <= 0))
    return 0;
  const T* in = reinterpret_cast<const T*>(pSrc->bytes());
  T* out = reinterpret_cast<T*>(pDst->bytes());
  for (int64_t b = 0; b < n; ++b)
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x)
        for (int64_t k = 0; k < c && k < cd; ++k)
          out[b * h * w * cd + (y * w + x) * cd + k] = pElement(in[((b * c + k) * h + y) * w + x]);
  return 0;
}

} // namespace

int transposeNchwToNhwcInt8(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool pDequantise) {
  const int32_t z = firstZeroPointOf(*pSrc);
  const float s = firstScaleOf(*pSrc);
  return transposeToNhwc<int8_t>(pSrc, pDst, [=](int8_t x) {
    return pDequantise ? static_cast<int8_t>(truncateToInt32(dequantized(x, z, s)) & 0xFF) : x;
  });
}
int transposeNchwToNhwcFp16(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool pDequantise) {
  const float z = static_cast<float>(firstZeroPointOf(*pSrc));
  const float s = firstScaleOf(*pSrc);
  return transposeToNhwc<float16>(pSrc, pDst, [=](float16 x) {
    return pDequantise ? float16((x.toFloat() - z) * s) : x;
  });
}
int transposeNchwToNhwcFloat(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool pDequantise) {
  const float z = static_cast<float>(firstZeroPointOf(*pSrc));
  const float s = firstScaleOf(*pSrc);
  return transposeToNhwc<float>(pSrc, pDst,
                                [=](float x) { return pDequantise ? (x - z) * s : x; });
}

} // namespace qelv
