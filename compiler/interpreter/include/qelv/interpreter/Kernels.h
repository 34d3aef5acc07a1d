//===- Kernels.h - The interpreter's arithmetic and convolution kernels ---===//
//
// Free functions over onnc::Tensor, named compute<Op><element types...>:
// inputs first, then the output(s), then the parameters, the target
// generation code last where the arithmetic follows the generation. Each
// writes its output's existing buffer (see KernelSupport.h) and ends the run
// with qelv::fatal on a limit of the NPU or a shape it cannot compute
// correctly. Instances exist for the element types listed with each.
//
// Quantised tensors are read per tensor (the first scale and zero point;
// scale 1 and zero point 0 when absent), except the weights of the
// convolutions, which may be per channel.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_INTERPRETER_KERNELS_H
#define QELV_INTERPRETER_KERNELS_H

#include <onnc/IR/Compute/Tensor.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qelv {

namespace interp {
struct Epilogue;
class WeightPacks;
} // namespace interp

using onnc::Tensor;
typedef std::vector<int64_t> Ints;

// ------------------------------------------------------------ activations
/// T: float, float16, int8_t, int16_t.
template <typename T> void computeRelu(const Tensor& pX, Tensor& pY);
/// T: float, float16, int8_t, int16_t (float16 and int16_t take alpha in
/// half precision, as their NPU stage does).
template <typename T> void computeLeakyRelu(const Tensor& pX, Tensor& pY, float pAlpha);
/// T: float, float16, int8_t. The slope broadcasts to X as ONNX broadcasts;
/// a slope that does not covers consecutive blocks of X (one value per
/// channel of [1, C, H, W] for a slope of C values).
template <typename T> void computePRelu(const Tensor& pX, const Tensor& pSlope, Tensor& pY);
/// T: float, float16, int8_t, int16_t.
template <typename T> void computeThresholdedRelu(const Tensor& pX, Tensor& pY, float pAlpha);
/// T: float, float16, int8_t, int16_t. A bound is the first element of its
/// tensor; an absent bound does not limit.
template <typename T>
void computeClip(const Tensor& pX, Tensor& pY, const Tensor* pMin, const Tensor* pMax);

// ------------------------------------------------------------ Add, Mul, Sub, Div, Pow
/// Add, Sub, Mul, Div of whole numbers (T: int32_t, int64_t): two's
/// complement sums, differences and products, the quotient truncated toward
/// zero; a zero divisor ends the run naming pOp. ONNX broadcasting.
enum class IntegerOp { Add, Sub, Mul, Div };
template <typename T>
void computeIntegerArith(const char* pOp, const Tensor& pA, const Tensor& pB, Tensor& pY,
                         IntegerOp pKind);
/// Max (pLargest) or Min of whole-number inputs (T: uint8_t, int32_t,
/// int64_t), ONNX
/// broadcasting of every input to Y.
template <typename T>
void computeIntegerExtreme(const char* pOp, const std::vector<const Tensor*>& pInputs, Tensor& pY,
                           bool pLargest);
/// Equal of whole numbers (T: uint8_t, int32_t, int64_t: values, not
/// quantised codes) into a bool Y, ONNX broadcasting.
template <typename T>
void computeIntegerEqual(const char* pOp, const Tensor& pA, const Tensor& pB, Tensor& pY);
/// Greater, GreaterOrEqual, Less, LessOrEqual (pCode, as computeCompare's)
/// of whole numbers (T: int8_t, uint8_t, int32_t, int64_t) into a bool Y, ONNX
/// broadcasting.
template <typename T>
void computeIntegerCompare(const char* pOp, const Tensor& pA, const Tensor& pB, Tensor& pY,
                           int pCode);
/// Pow where a whole number takes part (base, exponent and Y each float,
/// float16, int32 or int64): computed in double, a whole-number Y truncated
/// toward zero; ONNX broadcasting.
void computePowMixed(const char* pOp, const Tensor& pA, const Tensor& pB, Tensor& pY);
/// T: float, float16.
template <typename T> void computeAdd(const Tensor& pA, const Tensor& pB, Tensor& pY);
/// float16 A with float B; Y is written as float16.
template <typename H, typename F> void computeAdd(const Tensor& pA, const Tensor& pB, Tensor& pY);
/// T: int8_t, int16_t, int32_t.
template <typename T> void runAdd(const Tensor& pA, const Tensor& pB, Tensor& pY);
/// T: int8_t, int16_t; B holds int32 values (a bias), one per block of A.
template <typename T, typename B>
void runAddMixed(const Tensor& pA, const Tensor& pB, Tensor& pY);

/// T: float, float16, int8_t, int16_t.
template <typename T> void computeMul(const Tensor& pA, const Tensor& pB, Tensor& pY);
/// <float16, float>: float16 A, float B. <int8_t, float> and <int16_t,
/// float>: int8 or int16 A, float B. <int8_t, int16_t>: int8 A, int16 B.
template <typename T, typename U> void computeMul(const Tensor& pA, const Tensor& pB, Tensor& pY);

/// T: float, float16, int8_t, int16_t.
template <typename T> void computeSub(const Tensor& pA, const Tensor& pB, Tensor& pY);
/// <float16, float> and <int8_t, int32_t>: the first operand is of the
/// first type; pSwapped when it is the operator's second input (the result
/// stays A - B).
template <typename T, typename U>
void computeSub(const Tensor& pA, const Tensor& pB, Tensor& pY, bool pSwapped);

/// T: float, float16, int8_t.
template <typename T> void computeDiv(const Tensor& pA, const Tensor& pB, Tensor& pY);
/// float16 dividend, float divisor.
template <typename H, typename F> void computeDiv(const Tensor& pA, const Tensor& pB, Tensor& pY);

/// T: float, float16.
template <typename T> void computePow(const Tensor& pA, const Tensor& pB, Tensor& pY);
/// <float16, float> and <int8_t, float>: base of the first type, float exponent.
template <typename T, typename U> void computePow(const Tensor& pA, const Tensor& pB, Tensor& pY);

// ------------------------------------------------------------ multi-input
/// T: float, float16, int8_t, int16_t. Inputs of other shapes than the
/// output broadcast to it.
template <typename T> void computeMax(const std::vector<const Tensor*>& pInputs, Tensor& pY);
/// T: float, float16, int8_t, int16_t; broadcasts as computeMax.
template <typename T> void computeMin(const std::vector<const Tensor*>& pInputs, Tensor& pY);
/// T: float, float16, int8_t.
template <typename T> void computeSum(const std::vector<const Tensor*>& pInputs, Tensor& pY);
namespace interp {
/// Y = A + B of float16 tensors of Y's shape, by the float16 Sum's pass
/// (the float kernel's bits); false, with nothing written, where that pass
/// does not run (other shapes or types, an overlap other than exact).
bool sumHalvesOfOneShape(const Tensor& pA, const Tensor& pB, Tensor& pY);
} // namespace interp

// ------------------------------------------------------------ comparisons
/// Codes of the ordering comparisons.
enum CompareCode { kGreater = 1, kGreaterOrEqual = 2, kLess = 3, kLessOrEqual = 4 };
/// <float, float>, <float16, float16>, <float16, float>, <int8_t, int8_t>;
/// Y is bool.
template <typename A, typename B>
void computeCompare(const Tensor& pA, const Tensor& pB, Tensor& pY, int pCode);
/// T: float, float16 (within 1e-5), int8_t (equal codes); Y is bool.
template <typename T> void computeEqual(const Tensor& pA, const Tensor& pB, Tensor& pY);

// ------------------------------------------------------------ unary
/// T: float, float16, int8_t.
template <typename T> void computeExp(const Tensor& pX, Tensor& pY);
template <typename T> void computeSqrt(const Tensor& pX, Tensor& pY);
/// <float, float>, <float16, float16>, <int8_t, int8_t> (also a bool
/// input), <bool, float16>, <float, float16>, <float16, float>, <int64_t,
/// float16>, <int64_t, float>, <int32_t, float16>, <int32_t, float>,
/// <uint8_t, float16>, <uint8_t, float> (an integer model input, such as a
/// count, an index or an image's bytes, brought into a float build's
/// arithmetic), <int32_t, int8_t>, <int64_t, int8_t>, <uint8_t, int8_t> (the same
/// into an int8 build: each integer quantised on the output's grid),
/// <int8_t, float>, <int8_t, float16> (the real values of the int8 codes),
/// <float, int32_t>, <float, int64_t>, <float, uint8_t> and the same from
/// float16 (truncated toward zero, saturated at the type's bounds),
/// <int32_t, int64_t>, <int64_t, int32_t> (token ids and indices between
/// the two integer widths).
template <typename From, typename To> void computeCast(const Tensor& pX, Tensor& pY);
/// T: float, float16.
template <typename T>
void computeCxHardSwish(const Tensor& pX, Tensor& pY, float pAlpha, float pBeta);
/// T: float, float16, int8_t: space to depth in bh x bw blocks.
template <typename T>
void computePassThrough(const Tensor& pX, Tensor& pY, int pBlockHeight, int pBlockWidth);
/// T: float, float16, int8_t: a plain copy.
template <typename T> void computeAfterProc(const Tensor& pX, Tensor& pY);

// ------------------------------------------------------------ convolutions
/// <float, float, float>, <float16, float16, float16>, <float16, float,
/// float16>, <int8_t, int8_t, int8_t>, <int16_t, int16_t, int16_t>,
/// <int8_t, int8_t, int32_t>, <int16_t, int16_t, int32_t>. Two-dimensional
/// NCHW, OIHW weight, one bias value per output channel (float32, int32 for
/// the integer instances). A float weight of a float16 convolution is
/// rounded to half precision first. pWeightScale 0 takes the largest of W's
/// scales. pPacks (float only) keeps the packed weights for later runs.
template <typename X, typename W, typename Y>
void computeConv(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY,
                 const Ints& pStrides, const Ints& pKernelShape, float pWeightScale,
                 const Ints& pPads, int pGroup, int pDilation, uint32_t pTarget,
                 interp::WeightPacks* pPacks = nullptr);

/// The float convolution with element-wise steps written to
/// pEpilogue.out (ConvEpilogue.h) instead of its values to pY; pY is
/// written only where the convolution does not tile its positions.
void computeConvFloatEpilogue(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY,
                              const Ints& pStrides, const Ints& pKernelShape, const Ints& pPads,
                              int pGroup, int pDilation, const interp::Epilogue& pEpilogue,
                              interp::WeightPacks* pPacks);

/// One output phase of a convolution: the windows of [pWindowStart,
/// pWindowEnd) (padded input coordinates) written onto the output grid
/// pOutputOffset + (r, c) x pOutputStep. <float>, <float16>, <int8_t,
/// int8_t, int8_t>, <int16_t, int16_t, int16_t>, <int8_t, int32_t, int32_t>,
/// <int16_t, int32_t, int32_t>.
template <typename... T>
void computeConvWithAttrs(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY,
                          const Ints& pWindowStart, const Ints& pOutputOffset,
                          const Ints& pStrides, const Ints& pOutputStep,
                          const Ints& pKernelShape, const Ints& pUnused1,
                          const Ints& pWindowEnd, const Ints& pUnused2, const Ints& pPads,
                          int pGroup, int pDilation, int pInHeight, int pInWidth,
                          int pOutHeight, int pOutWidth);

/// <float, float, float>, <float16, float16, float16>, <float16, float,
/// float16> (the float weight rounded to half precision first), <int8_t,
/// int8_t, int8_t>, <int16_t, int16_t, int16_t>.
template <typename X, typename W, typename Y>
void computeConvTranspose(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY,
                          const Ints& pStrides, const Ints& pKernelShape,
                          const Ints& pOutputPadding, const Ints& pPads, int pGroup,
                          int pDilation, const std::string& pAutoPad, uint32_t pTarget);
/// T: int8_t, int16_t.
template <typename T>
void runConvTranspose(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY,
                      const Ints& pStrides, const Ints& pKernelShape, const Ints& pOutputPadding,
                      const Ints& pPads, int pGroup, int pDilation, std::string pAutoPad,
                      uint32_t pTarget);

/// Why computeGemm refuses A, B and Y of these dims with these attributes
/// (pInt8: the int8 kernel; pC: a C is given); empty when it takes them. It
/// reads no data: a build asks it.
std::string gemmRefusal(const onnc::Tensor::Dimensions& pA, const onnc::Tensor::Dimensions& pB,
                        const onnc::Tensor::Dimensions& pY, int64_t pTransA, int64_t pTransB,
                        bool pInt8, double pAlpha, double pBeta, bool pC);

/// T: float, float16, int8_t. Y = alpha x A' x B' + beta x C, A' and B' A
/// and B transposed when asked, C broadcast to [M, N]; run as a 1 x 1
/// convolution. The int8 instance takes alpha 1, beta 1, A untransposed and
/// one bias value per column. The float16 instance also takes a float B,
/// rounded to half precision first; given pPacks, it keeps B's blocks there
/// (B's values must then stay as they are, as an initializer's do).
template <typename T>
void computeGemm(Tensor& pA, const Tensor& pB, const Tensor* pC, Tensor& pY, int64_t pTransB,
                 uint32_t pTarget, int64_t pTransA = 0, double pAlpha = 1.0,
                 double pBeta = 1.0, interp::WeightPacks* pPacks = nullptr);

/// T: float, float16, int8_t, int16_t: matrix products over the last two
/// dims, batched over the leading ones (which broadcast). The float16 instance
/// also takes a float A or B, rounded to half precision first.
template <typename T> void computeMatMul(const Tensor& pA, const Tensor& pB, Tensor& pY);

// ------------------------------------------------------------ data movement
/// pDims[k] strides of a row-major tensor (0 for extents of 1 or less).
void computeStrides(int64_t* pStrides, const int64_t* pDims, int pCount);
/// Y = X transposed by pPerm (Y's coordinate j is X's coordinate along
/// pPerm[j]) for elements of pElementSize bytes, X of dims pDims.
void transposeElements(const void* pX, void* pY, const Ints& pDims, const Ints& pPerm,
                       int pElementSize);

} // namespace qelv

#endif
