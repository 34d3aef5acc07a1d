//===- TensorHelpers.h - Shapes, element sizes and names of runtime tensors ===//
//
// The small helpers the runtime's conversions, dumps and reports share:
//
//     qelv::getTensorElementCount(t);      // product of t.dims (0 without dims)
//     qelv::getDtypeName(10);              // "FLOAT16"
//     qelv::shapeToString({1, 3, 8, 8});   // "(1,3,8,8)"
//
// getShapeProduct and getDtypeBytes are the emit layer's (qelv/emit/EmitUtils.h).
//
//===----------------------------------------------------------------------===//
#ifndef QELV_COMMON_TENSORHELPERS_H
#define QELV_COMMON_TENSORHELPERS_H

#include <qelv/QELVTensor.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qelv {

int32_t getDtypeBytes(int pKind);
int64_t getShapeProduct(const std::vector<int32_t>& pDims, int pStart, int pEnd);

/// The element count as the conversion kernels count it: the products of
/// the dims taken in groups of six, summed (the plain product up to six
/// dims); 0 for a tensor without dims.
int32_t getTensorElementCount(const QELVTensor& pTensor);
/// "FLOAT", "UINT8", ... for the codes 0 to 65 ("" for 17 to 63 and above).
std::string getDtypeName(int8_t pCode);
/// "(1,3,224,224)"; "()" for no dims.
std::string shapeToString(const std::vector<int32_t>& pShape);
/// "1,3,224,224".
std::string joinInts(const std::vector<int32_t>& pValues);

/// The tensor's first scale (1 without) and first zero point (0 without).
inline float firstScaleOf(const QELVTensor& pTensor) {
  return pTensor.scales.empty() ? 1.0f : pTensor.scales[0];
}
inline int32_t firstZeroPointOf(const QELVTensor& pTensor) {
  return pTensor.zeroPoints.empty() ? 0 : pTensor.zeroPoints[0];
}

/// roundUp(v, a) with a below 2 leaving v.
inline int32_t roundUpTo(int32_t pValue, int32_t pAlign) {
  return pAlign > 1 ? (pValue + pAlign - 1) / pAlign * pAlign : pValue;
}

/// Host memory for a tensor without a buffer: pBytes bytes of CPU memory
/// (a zero size still gets a block, so the tensor counts as allocated).
int allocateHost(QELVTensor& pTensor, uint64_t pBytes);

} // namespace qelv

#endif
