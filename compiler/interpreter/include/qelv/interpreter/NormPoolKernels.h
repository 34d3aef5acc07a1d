//===- NormPoolKernels.h - Normalisation, pooling, region, resize kernels -===//
//
// The kernels of the normalisation, pooling, reduction, soft-max, region and
// resize operators, with the element types their dispatch tables
// (lib/dispatch/NormPool.cpp) call. Conventions as in Kernels.h: inputs,
// outputs, an optional further output (a pointer, null when absent), the
// attributes, the target generation code last where a kernel takes it. A
// kernel writes its output's existing buffer unless it says otherwise.
//
// Written in lib/kernels/ (Pool, Lrn, Softmax, Normalization, Reduce, Roi,
// Proposal, Resize) and instantiated for the types listed here; the tables
// call them through QELV_CALL as they call the kernels still pending.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_INTERPRETER_NORMPOOLKERNELS_H
#define QELV_INTERPRETER_NORMPOOLKERNELS_H

#include <qelv/interpreter/Kernels.h>
#include <qelv/interpreter/PendingKernels.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qelv {

typedef std::vector<double> Reals;

// ------------------------------------------------------------ normalisation
/// T: float, float16, int8_t, int16_t.
template <typename T>
void computeBatchNormalization(const Tensor& pX, const Tensor& pScale,
                                           const Tensor& pB, const Tensor& pMean,
                                           const Tensor& pVar, Tensor& pY, double pEpsilon);
/// The float16 BatchNormalization of X and the float16 Relu after it in one
/// pass, written to pY (the Relu's output, of X's size; its own output is
/// not written): the bits of the two run one after the other. Only where
/// batchNormReluFits(X, Y).
void computeBatchNormRelu(const Tensor& pX, const Tensor& pScale, const Tensor& pB,
                          const Tensor& pMean, const Tensor& pVar, Tensor& pY, double pEpsilon);
/// Whether computeBatchNormRelu runs here for X and Y (float16 tensors with
/// host memory): on the AVX2 and AVX-512 forms, which narrow in registers,
/// Y of X's size and lying on it exactly or not at all.
bool batchNormReluFits(const Tensor& pX, const Tensor& pY);
/// T: float, float16, int8_t.
template <typename T>
void computeInstanceNormalization(const Tensor& pX, const Tensor& pScale,
                                              const Tensor& pB, Tensor& pY, double pEpsilon);
/// T: float, float16, int8_t (LRN and cxLRN alike).
template <typename T>
void computeLRN(const Tensor& pX, Tensor& pY, int64_t pSize, float pAlpha,
                            float pBeta, float pBias);
template <typename T>
void computeCxLRN(const Tensor& pX, Tensor& pY, int64_t pSize, float pAlpha,
                              float pBeta, float pBias);
/// T: float, float16, int8_t.
template <typename T>
void computeLpNormalization(const Tensor& pX, Tensor& pY, int64_t pAxis, int64_t pP);
/// Why computeLpNormalization refuses an input of dims pX (empty: it takes
/// it); a build asks it.
std::string lpNormRefusal(const onnc::Tensor::Dimensions& pX, int64_t pAxis, int64_t pP);
/// T: float, float16, int8_t, int16_t. pOnNpu: the register emitter emitted the
/// layer norm for the NPU.
template <typename T>
void computeCxLayerNorm(const Tensor& pX, const Tensor* pScale, const Tensor* pBias,
                                    Tensor& pY, int64_t pElementwiseAffine,
                                    Ints pNormalizedShape, double pEps, bool pOnNpu);

// ------------------------------------------------------------ pooling
/// T: float, float16, int8_t, int16_t. pAverage 1 averages, 0 takes the
/// maximum (writing pIndices when given).
template <typename T>
void computePool(const Tensor& pX, Tensor& pY, Tensor* pIndices, const Ints& pStrides,
                             const Ints& pKernelShape, const Ints& pPads, int64_t pStorageOrder,
                             int pAverage, int64_t pCountIncludePad, uint32_t pTarget);
/// T: float, float16, int8_t.
template <typename T>
void computeGlobalAveragePool(const Tensor& pX, Tensor& pY, uint32_t pTarget);
template <typename T>
void computeGlobalMaxPool(const Tensor& pX, Tensor& pY, uint32_t pTarget);
/// <X, rois>: <float, float>, <float16, float16>, <float16, float>,
/// <float16, int8_t>, <int8_t, int8_t>, <int8_t, float16>, <int8_t, float>.
template <typename X, typename R>
void computeMaxRoiPool(const Tensor& pX, const Tensor& pRois, Tensor& pY,
                                   float pSpatialScale);

// ------------------------------------------------------------ reductions
/// T: float, float16, int8_t.
template <typename T>
void computeReduceMax(const Tensor& pX, Tensor& pY, const Ints& pAxes, int pKeepdims);
template <typename T>
void computeReduceMin(const Tensor& pX, Tensor& pY, const Ints& pAxes, int pKeepdims);
template <typename T>
void computeReduceMean(const Tensor& pX, Tensor& pY, Ints pAxes, int64_t pKeepdims);
template <typename T>
void computeReduceSum(const Tensor& pX, Tensor& pY, Ints pAxes, int64_t pKeepdims);
/// T: float, float16, int8_t; Y holds int64 indices.
template <typename T>
void computeArgMax(const Tensor& pX, Tensor& pY, int64_t pAxis, int64_t pKeepdims,
                               int64_t pSelectLastIndex);
template <typename T>
void computeArgMin(const Tensor& pX, Tensor& pY, int64_t pAxis, int64_t pKeepdims,
                               int64_t pSelectLastIndex);

// ------------------------------------------------------------ soft-max
/// <X, Y>: <float, float>, <float16, float16>, <float16, float>, <int8_t,
/// int8_t>, <int8_t, float16>, <int8_t, float>; Softmax also <int16_t,
/// int16_t>, <int16_t, float16>, <int16_t, float>.
template <typename X, typename Y>
void computeSoftmax(const Tensor& pX, Tensor& pY, int64_t pAxis);
template <typename X, typename Y>
void computeLogSoftmax(const Tensor& pX, Tensor& pY, int64_t pAxis);
/// The soft-max of opset 13 (over the one axis).
template <typename X, typename Y>
void computeCxSoftmax13(const Tensor& pX, Tensor& pY, int64_t pAxis);

// ------------------------------------------------------------ regions
/// RoiAlign, T: float, float16, int8_t (rois float, batch indices int64).
template <typename T>
void computeRoiAlign(const Tensor& pX, const Tensor& pRois,
                                 const Tensor& pBatchIndices, Tensor& pY, std::string pMode,
                                 int64_t pSamplingRatio, float pSpatialScale);
/// cxRoiAlign (no batch indices), <X, rois, Y>: <float, float, float>,
/// <float16, float16, float16>, <float16, float, float16>, <int8_t, int8_t,
/// int8_t>, <int8_t, float16, int8_t>, <int8_t, float, int8_t>.
template <typename X, typename R, typename Y>
void computeRoiAlign(const Tensor& pX, const Tensor& pRois, Tensor& pY,
                                 std::string pMode, int64_t pSamplingRatio, float pSpatialScale);
/// The region-proposal layer, <input 0, input 1>: <float, float>, <float,
/// int8_t>, <float16, float16>, <float16, int8_t>; writes both outputs.
template <typename T, typename S>
void computeCxProposal(const Tensor& pScores, const Tensor& pDeltas,
                                   const Tensor& pInfo, Tensor& pRois, Tensor& pRoiScores,
                                   int64_t pBaseSize, int64_t pFeatStride, const Ints& pImageSize,
                                   int64_t pMinSize, int64_t pPostNmsTopN, int64_t pPreNmsTopN,
                                   const Reals& pRatio, const Reals& pScale, double pNmsThresh);

// ------------------------------------------------------------ resize
/// Why the MaxPool (pAverage 0) or AveragePool kernel refuses an input of
/// dims pX into pY with these windows (empty: it takes them); a build asks
/// it.
std::string poolRefusal(const onnc::Tensor::Dimensions& pX, const onnc::Tensor::Dimensions& pY,
                        const std::vector<int64_t>& pStrides, const std::vector<int64_t>& pKernel,
                        const std::vector<int64_t>& pPads, int pAverage);

/// Why computeResize refuses an input of dims pX into pY with these
/// attributes (empty: it takes them). It reads no data: a build asks it.
std::string resizeRefusal(const onnc::Tensor::Dimensions& pX, const onnc::Tensor::Dimensions& pY,
                          const std::string& pCoordinateTransformationMode, int64_t pExcludeOutside,
                          const std::string& pMode, double pExtrapolationValue,
                          const std::string& pNearestMode);

/// Whether computeResize<int8_t> of an input of dims pX into pY computes
/// the exact interpolation of the codes, rounded once (a linear Resize, and
/// a nearest one whose ratios of both axes have large denominators);
/// otherwise it runs the phase convolutions.
bool int8ResizeIsExact(const onnc::Tensor::Dimensions& pX, const onnc::Tensor::Dimensions& pY,
                       const std::string& pCoordinateTransformationMode, const std::string& pMode);

/// T: float, float16, int8_t; pRoi may be absent. The scales and sizes
/// inputs are not passed: Y's dims are the resized shape.
template <typename T>
void computeResize(const Tensor& pX, const Tensor* pRoi, Tensor& pY,
                               std::string pCoordinateTransformationMode, int64_t pExcludeOutside,
                               std::string pMode, double pCubicCoeffA, double pExtrapolationValue,
                               std::string pNearestMode);

} // namespace qelv

#endif
