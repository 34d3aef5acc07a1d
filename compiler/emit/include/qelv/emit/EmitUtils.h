//===- EmitUtils.h - What every register emitter shares -------------------===//
//
// Small functions that the register emitters of every generation, the
// interpreter and the passes share: questions about operators and tensors,
// the geometry of the NPU feature layout NC1HWC2 (channel groups of C2
// elements, each group one surface of H x W atoms), tile plans, and the
// small tensors the emitters attach to their tasks.
//
//     qelv::Region r;
//     qelv::makeRegion4d(r, n, c0, h0, w0, 1, ce, he, we);
//     auto one = qelv::makeScalarTensorF32(1.0f);      // dims {1}, 4 bytes
//
// The operator questions that the backend's calculations also ask
// (isConvEngineOperator, isDepthwiseConv, usesRnnLayout, ...) live in
// qelv/OperatorTests.h, which this header includes.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_EMITUTILS_H
#define QELV_EMIT_EMITUTILS_H

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/OperatorTests.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct QELVTargetContext;
struct QELVPrecisionInfo;

namespace onnc {
class ComputeGraph;
class ComputeOperand;
class ComputeOperator;
} // namespace onnc

namespace qelv {

class QELVOperator;

/// {n0, c0, h0, w0, nExtent, cExtent, hExtent, wExtent}: the start of a 4-D
/// block of a tensor and its extents (N, C, H, W order).
typedef std::array<int32_t, 8> Region;

/// How a feature map is cut into pieces of one task each (planSplit).
struct SplitPlan {
  int32_t reserved[5] = {0, 0, 0, 0, 0};
  int32_t mode = 0;      ///< 0 none, 4 height, 2 channels, 8 width
  int32_t pieceSize = 0; ///< size of one piece along that dimension
  int32_t remainder = 0; ///< how much larger the largest piece is
};

enum SplitMode : int32_t { kSplitNone = 0, kSplitChannels = 2, kSplitHeight = 4, kSplitWidth = 8 };

/// A position of an NC1HWC2 feature (getFeatureBytes): the precision
/// record, the feature's dims N, C, H, W and the position n, c, h, w.
struct FeaturePosition {
  int32_t bits = 0, bytes = 0, precCode = 0, regCode = 0, sizeCode = 0;
  int32_t N = 0, C = 0, H = 0, W = 0;
  int32_t n = 0, c = 0, h = 0, w = 0;
};

/// The layout of a fully-connected weight in CBUF (computeFcWeightLayout).
struct FcWeightLayout {
  int32_t tileRows = 0;
  int32_t tileChannels = 0;
  int32_t columnPadding = 0;
  int32_t rowPadding = 0;
  int32_t totalBytes = 0;
  int32_t tiling[2] = {0, 0};
  int32_t precisionBits = 0;  ///< filled by the caller
  int32_t precisionBytes = 0; ///< filled by the caller
};

//===----------------------------------------------------------------------===//
// Operator and tensor questions
//===----------------------------------------------------------------------===//

/// The group attribute is above 1.
bool isGroupConv(const onnc::ComputeOperator& pConv);
/// Some user of the value is a recurrent operator.
bool isUsedByRnnOperator(const onnc::Value& pValue);
/// pOp is an Add, Sub, Mul or Div and the tensor has fewer elements than
/// its output 0.
bool isBroadcastOperand(const onnc::ComputeOperator& pOp, const onnc::Tensor& pTensor);
/// Defined by an Initializer; a tensor without a defining operator follows
/// its buffer's category (3: computed on the NPU).
bool isConstTensor(const onnc::Tensor& pTensor);
/// From the last dim on, each dim of pFrom is 1 or equal to pTo's.
bool isBroadcastableTo(const std::vector<int64_t>& pFrom, const std::vector<int64_t>& pTo);
bool isBroadcastableTo(const std::vector<int64_t>& pFrom, const int64_t* pTo, size_t pCount);
/// A constant of dims pConst that spreads over the channels of a feature of
/// dims pFeature ([1], [C] of an [N, C] feature, [n, C, 1, 1], [C, 1, 1], or
/// the feature's own).
bool isChannelBroadcastable(const std::vector<int64_t>& pFeature,
                            const std::vector<int64_t>& pConst);

//===----------------------------------------------------------------------===//
// Values, graphs, records
//===----------------------------------------------------------------------===//

/// Removes the last min(n, uses) use records of the value.
void removeLastUses(onnc::Value& pValue, unsigned pCount);
void clearUses(onnc::Value& pValue);
/// The defining operator when it is a compute operator, else null.
onnc::ComputeOperator* getDefiningOperator(const onnc::Value& pValue);
/// A new typed tensor of kind 1, 2, 3, 5, 6, 7 or 10 registered with the
/// graph; null for another kind or a name the graph refuses.
onnc::Tensor* addTensorOfKind(onnc::ComputeGraph& pGraph, int pKind, const std::string& pName);
/// A new constant input of pOp: a tensor of that name, kind and dims whose
/// buffer is pData (or pBytes fresh bytes), defined by a new Initializer.
onnc::Tensor* addConstInputTensor(onnc::ComputeGraph& pGraph, onnc::ComputeOperator& pOp,
                                  const std::string& pName, const std::vector<int64_t>& pDims,
                                  uint64_t pBytes, int pKind,
                                  const std::shared_ptr<QELVTensor>& pData);
void appendPointers(const std::vector<void*>& pSource, std::vector<void*>& pDestination);
void appendBytes(const std::vector<uint8_t>& pSource, std::vector<uint8_t>& pDestination);
std::string toLowerString(std::string pText);

//===----------------------------------------------------------------------===//
// Geometry
//===----------------------------------------------------------------------===//

/// Elements of one channel group (C2) for elements of pBytes bytes.
int channelAtom(const QELVTargetContext& pContext, int pBytes);
/// H x W rounded up to the surface alignment when at least 2.
int32_t alignedSurface(const QELVTargetContext& pContext, int64_t pPlane);
/// x rounded up to a multiple of a (a > 0).
inline int32_t alignUp(int64_t pX, int64_t pA) {
  return static_cast<int32_t>(pA > 0 ? ((pX + pA - 1) / pA) * pA : pX);
}
inline int32_t ceilDiv(int64_t pX, int64_t pA) {
  return static_cast<int32_t>(pA > 0 ? (pX + pA - 1) / pA : pX);
}

/// pParts integers adding up to pTotal, the larger ones last (a negative
/// total: the smaller ones first); none for no parts.
std::vector<int32_t> splitEvenly(int32_t pTotal, int32_t pParts);
/// unit x ((total / unit) / parts).
int32_t alignedSplitSize(int32_t pTotal, int32_t pParts, int32_t pUnit);
void makeRegion4d(Region& pRegion, int32_t pN0, int32_t pC0, int32_t pH0, int32_t pW0,
                  int32_t pNExtent, int32_t pCExtent, int32_t pHExtent, int32_t pWExtent);
/// An all-zero region becomes the whole (4-D) tensor.
void setFullRegionIfEmpty(Region& pRegion, const onnc::Tensor& pTensor);
/// The tensor's dims with entry pIndex replaced.
void setTensorDim(onnc::Tensor& pTensor, size_t pIndex, int64_t pValue);
/// [a, b, c, d, e] -> [a x b, c, d, e]; [a, b, c] -> [a x b, c, 1, 1]; other
/// lengths unchanged.
void foldDimsTo4d(std::vector<int64_t>& pDims);
int32_t lcm(int32_t pA, int32_t pB);
/// small = the largest divisor of x not above its square root, large = x / small.
void splitIntoFactors(int32_t pX, int32_t& pSmall, int32_t& pLarge);
void computeFcWeightLayout(FcWeightLayout& pLayout, const std::vector<int32_t>& pWeightDims,
                           const QELVTargetContext& pContext, bool pDepthwise, int pRowIndex,
                           bool pUseFcLayout);
/// Products of the (low 32 bits of the) entries; 1 for none.
int32_t productOfDims(const std::vector<int64_t>& pDims);
int32_t getIntShapeProduct(const std::vector<int32_t>& pShape);
/// factor x d0 x d1 x (d2 x d3 + padding) x d4 x the entries after the
/// fifth (missing ones 1); a result of 0 ends the compilation.
int32_t getPaddedElementCount(const std::vector<int64_t>& pDims, int32_t pFactor,
                              int32_t pSurfacePadding);
int32_t getPaddedElementCount(const std::vector<int32_t>& pDims, int32_t pFactor,
                              int32_t pSurfacePadding);

/// Bytes of one step of a transpose plan over the operator (input 0's dims,
/// folded to 4-D for the recurrent layout, with dimension 1 and dimension
/// perm[1] aligned to the channel atom): the plan executor chains its steps
/// through the output's buffer, one such slot each.
int32_t transposeStepBytes(const QELVTargetContext& pContext, const onnc::ComputeOperator& pTranspose);

//===----------------------------------------------------------------------===//
// Tensors
//===----------------------------------------------------------------------===//

/// The tensor's own buffer, after its metadata (kind, dims, name, scales,
/// zero points; layout 0, category 5) has been set from the tensor.
std::shared_ptr<QELVTensor> toQelvTensor(const onnc::Tensor& pTensor);
/// A new unnamed tensor of kind 0 with a fresh buffer; owned by the caller.
onnc::Tensor* createEmptyTensor();
/// Same name, kind, dims and quantisation, a fresh empty buffer (category 4
/// for a constant, else 3); the data is not copied.
std::shared_ptr<onnc::Tensor> cloneTensorShared(const onnc::Tensor& pTensor);
std::shared_ptr<onnc::Tensor> makeSharedTensor();
/// One-element tensors (dims {1}) holding the value.
std::shared_ptr<onnc::Tensor> makeScalarTensorI16(int16_t pValue);
std::shared_ptr<onnc::Tensor> makeScalarTensorWord(uint64_t pValue);
std::shared_ptr<onnc::Tensor> makeScalarTensorI32(int32_t pValue);
std::shared_ptr<onnc::Tensor> makeScalarTensorF32(float pValue);
std::shared_ptr<onnc::Tensor> makeScalarTensorF16(uint16_t pBits); ///< kind 10
std::shared_ptr<onnc::Tensor> makeScalarTensorI8(int8_t pValue);   ///< kind 3

/// Bytes per element of an element kind (kind 16, bfloat16, counts 2); an
/// unknown kind logs "Unknow dtype to get bytes: %d" and counts 0.
int32_t getDtypeBytes(int pKind);
/// Product of the entries in [pStart, pEnd) (pEnd -1: to the end); 0 for a
/// start outside the dims, 1 for an empty range.
int64_t getShapeProduct(const std::vector<int32_t>& pDims, int pStart, int pEnd);

/// The element count of the tensor's dims (0 for none).
inline int64_t elementCount(const onnc::Tensor& pTensor) {
  return static_cast<int64_t>(onnc::getElementCount(pTensor));
}

/// The first four dims as {N, C, H, W}, missing ones 1.
std::array<int32_t, 4> dims4(const onnc::Tensor& pTensor);

/// The line after a stage's "Meet unsupported tensor dtype in ...": the
/// constant, the element type of the feature it meets and the types of
/// feature the stage takes a constant beside (pTaken, e.g. "int8 and
/// float16"), so that the failed build names the layer's operand.
void logUnsupportedConstant(const onnc::Tensor& pConstant, int pFeatureKind, const char* pTaken);

/// The tensor's float data (host bytes).
inline const float* floatData(const onnc::Tensor& pTensor) {
  return pTensor.data ? reinterpret_cast<const float*>(pTensor.data->bytes()) : nullptr;
}

} // namespace qelv

#endif
