//===- WeightLayout.cpp - Convolution weights in the order the NPU reads them
#include "WeightLayout.h"

#include <algorithm>
#include <cstring>

namespace qelv {

namespace {

// Moves channels from outside the kernel plane to innermost, one T at a time. T must be as wide as
// pRecord.elementBytes, and the record must cover the shape: kernels >= K, rows >= kH, columns >=
// kW, channels >= C.
template <typename T>
void relayKernels(uint8_t* pDst, const std::vector<int32_t>& pShape, const void* pSrc,
                  const WeightLayoutRecord& pRecord, const std::vector<int32_t>& pZeroPoints) {
  // Missing trailing extents count as 1, so {K, C} is a 1x1 kernel; an empty shape gives K = 0 and
  // leaves only zeros.
  const int64_t K = pShape.size() > 0 ? pShape[0] : 0, C = pShape.size() > 1 ? pShape[1] : 1;
  const int64_t kH = pShape.size() > 2 ? pShape[2] : 1, kW = pShape.size() > 3 ? pShape[3] : 1;
  T* dst = reinterpret_cast<T*>(pDst);
  const T* src = static_cast<const T*>(pSrc);
  const int64_t cw = pRecord.channels;
  // Counts elements, not bytes; the cast keeps the product in 64 bits.
  const int64_t total = static_cast<int64_t>(pRecord.kernels) * pRecord.rows * pRecord.columns * cw;
  // Kernels past K keep these zeros, whatever the zero points: with K = 5 and 8 kernels, 5 to 7
  // stay 0.
  std::fill(dst, dst + total, T(0));
  for (int64_t k = 0; k < K; ++k) {
    // The kernel's padded channels hold its zero point: they add nothing.
    const size_t z = pZeroPoints.size() > static_cast<size_t>(k) ? static_cast<size_t>(k) : 0;
    const T pad = static_cast<T>(pZeroPoints.empty() ? 0 : pZeroPoints[z]);
    for (int64_t y = 0; y < kH; ++y)
      for (int64_t x = 0; x < kW; ++x) {
        // With 3x3 kernels and cw = 8, k = 1, y = 0, x = 2 starts at ((1 * 3 + 0) * 3 + 2) * 8 =
        // 88.
        T* line = dst + ((k * pRecord.rows + y) * pRecord.columns + x) * cw;
        for (int64_t c = 0; c < C; ++c)
          line[c] = src[((k * C + c) * kH + y) * kW + x];
        std::fill(line + C, line + cw, pad);
      }
  }
}

} // namespace

void transposeConvWeightsInt8(uint8_t* pDst, const std::vector<int32_t>& pShape, int,
                              const void* pSrc, const WeightLayoutRecord& pRecord,
                              const std::vector<int32_t>& pZeroPoints) {
  relayKernels<int8_t>(pDst, pShape, pSrc, pRecord, pZeroPoints);
}

void transposeConvWeightsInt16(uint8_t* pDst, const std::vector<int32_t>& pShape, int,
                               const void* pSrc, const WeightLayoutRecord& pRecord,
                               const std::vector<int32_t>& pZeroPoints) {
  relayKernels<int16_t>(pDst, pShape, pSrc, pRecord, pZeroPoints);
}

// uint16_t copies bit patterns unconverted, so float16 values survive, and a 0 pad is also float16
// zero.
void transposeFcWeightsInt16(uint8_t* pDst, const std::vector<int32_t>& pShape, int,
                             const void* pSrc, const WeightLayoutRecord& pRecord,
                             const std::vector<int32_t>& pZeroPoints) {
  relayKernels<uint16_t>(pDst, pShape, pSrc, pRecord, pZeroPoints);
}

} // namespace qelv
