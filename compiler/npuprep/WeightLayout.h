//===- WeightLayout.h - Convolution weights in the order the NPU reads them ===//
//
// The convolution engine reads a kernel group's weights from the weight
// address plus c0 x kH x kW x cw elements (c0 the group's first kernel):
// every kernel is kH x kW rows of cw input channels, cw the kernel's channel
// count with the line padding of the CBUF entry, and the kernels follow one
// another, their count rounded up to the kernel atomic. The padding holds
// the weight's zero point (0 in the NPU's symmetric weight form).
//
//===----------------------------------------------------------------------===//
#ifndef QELV_NPUPREP_WEIGHTLAYOUT_H
#define QELV_NPUPREP_WEIGHTLAYOUT_H

#include <cstdint>
#include <vector>

namespace qelv {

/// The extents of one re-laid weight: kernels (padded), kernel rows and
/// columns, padded channels, and the element size.
struct WeightLayoutRecord {
  int32_t kernels = 0;        ///< K rounded up to the kernel atomic
  int32_t rows = 1, columns = 1;
  int32_t channels = 0;       ///< cw: the kernel's channels with line padding
  int32_t elementBytes = 1;

  uint64_t bytes() const {
    return static_cast<uint64_t>(kernels) * rows * columns * channels * elementBytes;
  }
};

/// Re-lays the weight pSrc of shape {K, C, kH, kW} (OIHW, elements of the
/// record's size) into pDst (pRecord.bytes() bytes, filled here); kernel k's
/// padded channels hold pZeroPoints[k] (one list entry: every kernel's, none:
/// 0). pMode 6 is the plain
/// convolution order, the only one the V2 engine reads.
void transposeConvWeightsInt8(uint8_t* pDst, const std::vector<int32_t>& pShape, int pMode,
                              const void* pSrc, const WeightLayoutRecord& pRecord,
                              const std::vector<int32_t>& pZeroPoints);
/// The same for 16-bit weights (int16).
void transposeConvWeightsInt16(uint8_t* pDst, const std::vector<int32_t>& pShape, int pMode,
                               const void* pSrc, const WeightLayoutRecord& pRecord,
                               const std::vector<int32_t>& pZeroPoints);
/// The same for 16-bit fully-connected and float16 weights: shape {K, C, 1,
/// 1}, or {K, C, kH, kW} for a float16 convolution.
void transposeFcWeightsInt16(uint8_t* pDst, const std::vector<int32_t>& pShape, int pMode,
                             const void* pSrc, const WeightLayoutRecord& pRecord,
                             const std::vector<int32_t>& pZeroPoints);

} // namespace qelv

#endif
