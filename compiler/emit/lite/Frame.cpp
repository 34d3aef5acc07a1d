//===- Frame.cpp - The frame every Lite visit shares ----------------------===//
//
// Record and buffer creation, the small shape, kernel and scale utilities of
// the Lite emitters, the visits that emit nothing (the model input, Softmax,
// LpNormalization) and the visits that only validate.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/lite/LiteEmitters.h>
#include <qelv/emit/lite/QELVRegisterEmitVisitorLite.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Float16.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/RefusedOperators.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/QELVTargetType.h>

#include <cmath>

namespace qelv {
namespace lite {

//===----------------------------------------------------------------------===//
// Records and buffers
//===----------------------------------------------------------------------===//

std::shared_ptr<QELVTensor> createTensorBuffer() { return std::make_shared<QELVTensor>(); }

//===----------------------------------------------------------------------===//
// Utilities
//===----------------------------------------------------------------------===//

bool isLutActivation(const onnc::ComputeOperator* pOp) {
  // A null operator counts as no activation, so a caller can pass the result of a failed lookup
  // directly.
  if (!pOp)
    return false;
  return onnc::Sigmoid::isKind(pOp) || onnc::Tanh::isKind(pOp) || onnc::HardSwish::isKind(pOp) ||
         onnc::HardSigmoid::isKind(pOp) || onnc::Softplus::isKind(pOp) || onnc::Elu::isKind(pOp) ||
         onnc::cxHardSwish::isKind(pOp) || onnc::cxSwish::isKind(pOp) ||
         onnc::cxMish::isKind(pOp) || onnc::cxGelu::isKind(pOp);
}

// The width shrinks as the kernel grows relative to the stride. For stride 2 the kernel is halved,
// rounding up: a kernel of 3 gives k = 2 and 64, while the same kernel at stride 1 gives k = 3 and
// 32. Strides other than 1, 2 and 3 get 64 for any kernel.
int32_t getPoolTileWidth(int32_t pKernel, int32_t pStride) {
  if (pStride == 3)
    return pKernel < 7 ? 64 : 32;
  if (pStride != 1 && pStride != 2)
    return 64;
  const int32_t k = pStride == 1 ? pKernel : (pKernel + 1) / 2;
  switch (k) {
  case 1:
    return 128;
  case 2:
    return 64;
  case 3:
  case 4:
    return 32;
  default:
    return 16;
  }
}

// The stride comes before the kernel here, the reverse of getPoolTileWidth, and both are plain
// integers, so the compiler will not catch a swap. A width equal to the limit still fits.
bool exceedsPoolTileWidth(const std::vector<int64_t>& pOutShape, int32_t pStride, int32_t pKernel) {
  const int64_t w = pOutShape.size() > 3 ? pOutShape[3] : 1;
  return w > getPoolTileWidth(pKernel, pStride);
}

// Returns 0 when both kernel sides fit the limit, 1 when an oversized kernel covers exactly the
// whole unpadded input, and -1 for other oversized kernels. With a limit of 8, a 10 by 10 kernel
// gives 1 on a 10 by 10 input and -1 on a 20 by 20 one.
int32_t classifyLargePoolKernel(const QELVTargetContext& pContext,
                                const std::vector<int64_t>& pInShape,
                                const std::array<int32_t, 2>& pKernel,
                                const std::array<int32_t, 4>& pPads) {
  const int32_t limit = pContext.poolKernelLimit();
  if (pKernel[0] <= limit && pKernel[1] <= limit)
    return 0;
  const int64_t h = pInShape.size() > 2 ? pInShape[2] : 1;
  const int64_t w = pInShape.size() > 3 ? pInShape[3] : 1;
  const bool noPads = pPads[0] == 0 && pPads[1] == 0 && pPads[2] == 0 && pPads[3] == 0;
  return pKernel[0] == h && pKernel[1] == w && noPads ? 1 : -1;
}

// A convolution over a single column is turned into one over a single row by swapping height and
// width in place. An input of [1, 16, 100, 1] with pads {2, 0, 2, 0} becomes [1, 16, 1, 100] with
// pads {0, 2, 0, 2}. Otherwise nothing changes, and no result tells the caller which case applied.
void transposeColumnConv(std::array<int64_t, 4>& pInput, std::array<int64_t, 4>& pWeight,
                         std::array<int64_t, 4>& pWeightCopy, std::array<int64_t, 4>& pOutput,
                         std::array<int32_t, 2>& pDilations, std::array<int32_t, 4>& pPads,
                         std::array<int32_t, 2>& pStrides) {
  if (pInput[3] != 1 || pWeight[3] != 1 || pOutput[3] != 1 || pStrides[1] != 1 ||
      pDilations[1] != 1 || pPads[1] != 0 || pPads[3] != 0)
    return;
  for (auto* shape : {&pInput, &pWeight, &pWeightCopy, &pOutput})
    std::swap((*shape)[2], (*shape)[3]);
  std::swap(pStrides[0], pStrides[1]);
  std::swap(pDilations[0], pDilations[1]);
  pPads = {pPads[1], pPads[0], pPads[3], pPads[2]};
}

// A plane that breaks a limit is refolded around the largest divisor of pN not above its square
// root: 12 becomes 3 rows of 4, and a prime such as 13 becomes 1 row of 13. The limits are applied
// last, so a clipped plane can hold fewer than pN elements.
void fitPlaneToLimits(int32_t pN, int32_t& pRows, int32_t& pColumns, int32_t pMaxRows,
                      int32_t pMaxColumns) {
  if (pRows <= pMaxRows && pColumns <= pMaxColumns)
    return;
  int32_t g = static_cast<int32_t>(std::sqrt(static_cast<double>(pN)));
  // This corrects a square root that was rounded up in floating point.
  while (g * g > pN)
    --g;
  while (g > 1 && pN % g != 0)
    --g;
  // For pN = 0 the root is 0, and this keeps the division below valid.
  g = std::max(g, 1);
  pRows = std::min(g, pMaxRows);
  pColumns = std::min(pN / g, pMaxColumns);
}

void setBatchToOne(onnc::Tensor& pTensor) {
  if (!pTensor.dims.empty())
    pTensor.dims[0] = 1;
}

// The parts add up to pTotal and differ by at most one, with the smaller ones first: 10 in 4 parts
// gives 2, 2, 3, 3. A total below the part count yields zeros, as 2 in 4 parts gives 0, 0, 1, 1.
std::vector<int32_t> splitEvenly(int32_t pTotal, int32_t pParts) {
  std::vector<int32_t> parts;
  if (pParts <= 0)
    return parts;
  const int32_t q = pTotal / pParts;
  const int32_t r = pTotal % pParts;
  if (r > 0) {
    // A negative total leaves a negative remainder, handled in the next branch: -10 in 4 parts has
    // q = -2 and r = -2 and gives -3, -3, -2, -2.
    parts.assign(pParts - r, q);
    parts.insert(parts.end(), r, q + 1);
  } else if (r < 0) {
    parts.assign(-r, q - 1);
    parts.insert(parts.end(), pParts + r, q);
  } else {
    parts.assign(pParts, q);
  }
  return parts;
}

// Four 16-bit channels fill a 64-bit atom exactly and give false; four 8-bit channels take 32 bits
// and give true.
bool isReducedInputChannels(int32_t pChannels, int32_t pBits, int32_t pAtomBits) {
  return pChannels * pBits != pAtomBits && (pChannels == 1 || pChannels == 3 || pChannels == 4);
}

// Channels are split into blocks of pC2, rounding up: {1, 20, 7, 7} with blocks of 8 becomes {1,
// 3, 7, 7, 8}. Missing dimensions count as 1, those past the fourth are dropped, and pC2 must not
// be 0.
std::vector<int64_t> toNc1hwc2Shape(const std::vector<int64_t>& pShape, int64_t pC2) {
  std::vector<int64_t> d(4, 1);
  for (size_t i = 0; i < 4 && i < pShape.size(); ++i)
    d[i] = pShape[i];
  return {d[0], (d[1] + pC2 - 1) / pC2, d[2], d[3], pC2};
}

// Returns the padding first and the remainder second: 10 with unit 8 gives {6, 2}. Units other
// than 8 are treated as 4.
std::array<int32_t, 2> alignPadding(int32_t pValue, int32_t pUnit) {
  const int32_t unit = pUnit == 8 ? 8 : 4;
  const int32_t rem = pValue % unit;
  return {rem == 0 ? 0 : unit - rem, rem};
}

int32_t channelUnitForBits(int32_t pBits) { return pBits == 8 ? 8 : 4; }

bool isChannelMultiple(int32_t pValue, bool pWide) { return pValue % (pWide ? 16 : 8) == 0; }

// For pC from 0 to pB - 1 and a nonnegative pA, this finds the largest value not above pA that
// leaves remainder pC modulo pB. For 10, 4 and 3 the first guess is 11, so one step back gives 7.
// The result can be negative: 1, 4 and 3 give -1.
int32_t alignToPhase(int32_t pA, int32_t pB, int32_t pC) {
  int32_t v = (pA / pB) * pB + pC;
  if (pC > pA % pB)
    v -= pB;
  return v;
}

// The batch dimension of pB is not looked at; only its plane must be 1 by 1.
bool isBatchedPointwise(const std::vector<int64_t>& pA, const std::vector<int64_t>& pB,
                        bool pEnable) {
  auto dim = [](const std::vector<int64_t>& s, size_t i) { return i < s.size() ? s[i] : 1; };
  return pEnable && dim(pA, 0) != 1 && dim(pA, 2) == 1 && dim(pA, 3) == 1 && dim(pB, 2) == 1 &&
         dim(pB, 3) == 1;
}

void placeFactor(int32_t pA, int32_t& pOut1, int32_t& pOut2, bool pFirst, bool pEnable) {
  if (!pEnable) {
    pOut1 = pOut2 = 1;
  } else if (pFirst) {
    pOut1 = 1;
    pOut2 = pA;
  } else {
    pOut1 = pA;
    pOut2 = 1;
  }
}

// Entries 0 to 3 of the pads belong to the start of each dimension and 4 to 7 to its end, so a
// size of 5 with pads 1 and 2 becomes 8.
std::array<int64_t, 4> addPads(const std::array<int64_t, 4>& pShape,
                               const std::array<int64_t, 8>& pPads) {
  std::array<int64_t, 4> r;
  for (int i = 0; i < 4; ++i)
    r[i] = pShape[i] + pPads[i] + pPads[i + 4];
  return r;
}

// Undoes addPads for the same pads. The result is not clamped, so pads larger than the shape give
// negative sizes.
std::array<int64_t, 4> removePads(const std::array<int64_t, 4>& pShape,
                                  const std::array<int64_t, 8>& pPads) {
  std::array<int64_t, 4> r;
  for (int i = 0; i < 4; ++i)
    r[i] = pShape[i] - pPads[i] - pPads[i + 4];
  return r;
}

int32_t selectDirectionCode(bool pFirst, bool pSecond) {
  return (pFirst ? 1 : 0) + (pSecond ? 2 : 0);
}

// The caller owns the new tensor. It takes its element type from pKind, not from the source
// tensor, and the name is set after aliasing so that the suffix remains.
std::unique_ptr<onnc::Tensor> makeAfterProcAlias(const onnc::Tensor& pTensor, int pKind) {
  std::unique_ptr<onnc::Tensor> t(new onnc::Tensor(static_cast<onnc::Value::Type>(pKind)));
  aliasTensor(pTensor, *t);
  t->setName(pTensor.getName() + "_afterproc");
  return t;
}

int32_t atomElements(const QELVTargetContext& pContext, const QELVPrecisionInfo& pInfo) {
  return pContext.atom_bits / 8 / std::max(pInfo.bytes, 1);
}

// For four-byte elements on Lite a 64-bit atom gives 4 here but 2 from atomElements, so the two
// are not interchangeable when computing addresses.
int32_t addressGroup(const QELVTargetContext& pContext, const QELVPrecisionInfo& pInfo) {
  if (pContext.target_type == kTargetLite && pInfo.bytes == 4)
    return pContext.atom_bits / 16;
  return atomElements(pContext, pInfo);
}

// Planes of 0 or 1 element are returned unaligned; larger ones are rounded up, so 35 with an
// alignment of 8 becomes 40.
int32_t alignedPlane(const QELVTargetContext& pContext, int64_t pH, int64_t pW) {
  const int64_t hw = pH * pW;
  if (hw < 2)
    return static_cast<int32_t>(hw);
  return alignUp(hw, pContext.surface_align);
}

std::array<int64_t, 4> dims4(const onnc::Tensor& pTensor) {
  std::array<int64_t, 4> d{1, 1, 1, 1};
  for (size_t i = 0; i < 4 && i < pTensor.dims.size(); ++i)
    d[i] = pTensor.dims[i];
  return d;
}

//===----------------------------------------------------------------------===//
// Visits that emit nothing or only validate
//===----------------------------------------------------------------------===//

void QELVRegisterEmitVisitorLite::visitNothing(const onnc::ComputeOperator& pOp) {
  // These kinds always run on the CPU, in both passes.
  (void)pOp;
}

void QELVRegisterEmitVisitorLite::visit(const onnc::Initializer& pOp) { visitNothing(pOp); }
void QELVRegisterEmitVisitorLite::visit(const onnc::Cast& pOp) { visitNothing(pOp); }
void QELVRegisterEmitVisitorLite::visit(const onnc::Equal& pOp) { visitNothing(pOp); }
void QELVRegisterEmitVisitorLite::visit(const onnc::Exp& pOp) { visitNothing(pOp); }
void QELVRegisterEmitVisitorLite::visit(const onnc::Flatten& pOp) { visitNothing(pOp); }
void QELVRegisterEmitVisitorLite::visit(const onnc::InstanceNormalization& pOp) { visitNothing(pOp); }
void QELVRegisterEmitVisitorLite::visit(const onnc::MaxRoiPool& pOp) { visitNothing(pOp); }
void QELVRegisterEmitVisitorLite::visit(const onnc::MaxUnpool& pOp) { visitNothing(pOp); }
void QELVRegisterEmitVisitorLite::visit(const onnc::Sqrt& pOp) { visitNothing(pOp); }
void QELVRegisterEmitVisitorLite::visit(const onnc::cxSoftmax13& pOp) { visitNothing(pOp); }
void QELVRegisterEmitVisitorLite::visit(const onnc::cxSecondary& pOp) { visitNothing(pOp); }

// The input is handled in the emit pass only; the query pass leaves it alone.
void QELVRegisterEmitVisitorLite::visit(const onnc::InputOperator& pOp) {
  if (!m_Query)
    visitInputOperator(pOp);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::LpNormalization& pOp) {
  // Runs on the CPU; the visit reads nothing more than its input.
  (void)pOp;
}

void QELVRegisterEmitVisitorLite::visit(const onnc::Softmax& pOp) {
  // Memory is reserved only in the emit pass, so a query leaves the context unchanged.
  if (m_Query)
    return;
  // The CPU writes the result where the NPU reads it: it gets its NPU size.
  if (auto* y = static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pOp.getOutput(0))))
    m_Context->reserveTensorMemory(*y, 0);
}

// The reduction visits run their rank check in the emit pass and write no registers here. The
// query pass returns without checking, so a query does not reveal a bad rank.
void QELVRegisterEmitVisitorLite::visit(const onnc::ReduceMean& pOp) {
  if (!m_Query)
    checkReduceRank(pOp, "reducemean");
}

void QELVRegisterEmitVisitorLite::visit(const onnc::ReduceSum& pOp) {
  if (!m_Query)
    checkReduceRank(pOp, "reducesum");
}

void QELVRegisterEmitVisitorLite::visit(const onnc::cxProposal& pOp) {
  if (!m_Query)
    checkProposalBatch(pOp);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::RoiAlign& pOp) {
  // Both RoiAlign variants go through the same mode check and differ only in the name they pass.
  if (!m_Query)
    checkRoiMode(pOp, pOp.mode.value(), "RoiAlign");
}

void QELVRegisterEmitVisitorLite::visit(const onnc::cxRoiAlign& pOp) {
  if (!m_Query)
    checkRoiMode(pOp, pOp.mode.value(), "cxRoiAlign");
}

// The four ordering comparisons share checkComparison, so a change to that check affects all of
// them.
void QELVRegisterEmitVisitorLite::visit(const onnc::Greater& pOp) {
  if (!m_Query)
    checkComparison(pOp, "Greater");
}

void QELVRegisterEmitVisitorLite::visit(const onnc::GreaterOrEqual& pOp) {
  if (!m_Query)
    checkComparison(pOp, "GreaterOrEqual");
}

void QELVRegisterEmitVisitorLite::visit(const onnc::Less& pOp) {
  if (!m_Query)
    checkComparison(pOp, "Less");
}

void QELVRegisterEmitVisitorLite::visit(const onnc::LessOrEqual& pOp) {
  if (!m_Query)
    checkComparison(pOp, "LessOrEqual");
}

} // namespace lite
} // namespace qelv
