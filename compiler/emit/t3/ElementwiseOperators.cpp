//===- ElementwiseOperators.cpp - Add, Mul, Sub, Div, Max and Min on T3 ---===//
//
// Each task runs one region of the output through the element-wise stage:
// the feature input is the stage's input, the other input its operand.
// Constant operands are first brought into the form the stage reads and
// registered with the target context.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/T3Elementwise.h>

#include <qelv/emit/t3/EltwiseConfigurator.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Logging.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/OperandConstants.h>
#include <qelv/emit/StageConstants.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qelv {
namespace t3 {

namespace {

std::array<int32_t, 4> startsOf(const Region& pRegion) { return {pRegion[0], pRegion[1], pRegion[2], pRegion[3]}; }
std::array<int32_t, 4> extentsOf(const Region& pRegion) { return {pRegion[4], pRegion[5], pRegion[6], pRegion[7]}; }

bool isEmpty(const Region& pRegion) {
  return std::all_of(pRegion.begin(), pRegion.end(), [](int32_t v) { return v == 0; });
}

/// An operand of one value per pixel: [n, 1, H, W] or [H, W] against the
/// output's plane.
bool isPixelOperand(const onnc::Tensor& pT, const onnc::Tensor& pOut) {
  const int64_t h = dimOr1(&pOut, 2), w = dimOr1(&pOut, 3);
  const std::vector<int64_t>& d = pT.dims;
  if (d.size() == 2)
    return d[0] == h && d[1] == w && h * w > 1;
  return d.size() == 4 && d[1] == 1 && d[2] == h && d[3] == w && h * w > 1 && dimOr1(&pOut, 1) > 1;
}

/// The whole batch in one pass of N x Ca channels.
bool foldsBatch(const onnc::Tensor& pA, const onnc::Tensor& pB) {
  const std::vector<int64_t>& a = pA.dims;
  const std::vector<int64_t>& b = pB.dims;
  if (a.size() >= 2 && b.size() >= 2 && a[0] == b[0] && a[1] == b[1] && b[0] != 1 &&
      (isConstTensor(pA) || isConstTensor(pB)))
    return true;
  if (isConstTensor(pA) && elementCount(pA) == 1 && !b.empty() && b[0] > 1)
    return true;
  return isConstTensor(pB) && elementCount(pB) == 1 && !a.empty() && a[0] > 1;
}

/// Calls pEmit(n, region) for every region of a [N, C, H, W] output: batch
/// outermost, then rows, columns, channels innermost.
template <typename Emit>
void forEachRegion(const QELVTargetContext& pContext, int64_t pBatches, const std::array<int64_t, 4>& pD,
                   Emit pEmit) {
  const int64_t hl = pContext.tileHeight(), wl = pContext.tileWidth(), cl = pContext.tileChannels();
  for (int64_t n = 0; n < pBatches; ++n)
    for (int64_t h0 = 0; h0 < pD[2]; h0 += hl)
      for (int64_t w0 = 0; w0 < pD[3]; w0 += wl)
        for (int64_t c0 = 0; c0 < pD[1]; c0 += cl) {
          Region r;
          makeRegion4d(r, static_cast<int32_t>(n), static_cast<int32_t>(c0), static_cast<int32_t>(h0),
                       static_cast<int32_t>(w0), 1, static_cast<int32_t>(std::min(cl, pD[1] - c0)),
                       static_cast<int32_t>(std::min(hl, pD[2] - h0)), static_cast<int32_t>(std::min(wl, pD[3] - w0)));
          pEmit(static_cast<int32_t>(n), r);
        }
}

std::array<int64_t, 4> dims4Of(const onnc::Tensor& pT) {
  std::array<int64_t, 4> d{1, 1, 1, 1};
  for (size_t i = 0; i < 4 && i < pT.dims.size(); ++i)
    d[i] = pT.dims[i];
  return d;
}

/// The T3 form of an Add constant: the shared form, and for any other input
/// (a feature, or a constant an earlier operator converted) the copy takes
/// its quantisation and, for one constant value, the value.
void prepareAddOperand(QELVTargetContext& pContext, onnc::Tensor& pT, onnc::Tensor& pCopy, int pKind,
                       bool pFold, float pScale) {
  if (!prepareAddConstant(pContext, pT, pCopy, pKind, pFold, pScale))
    finishOperandCopy(pT, pCopy);
}

float firstScaleOr0(const onnc::Tensor& pT) { return pT.scale.empty() ? 0.0f : pT.scale[0]; }

/// A stage set-up's refusal (its reason logged) withdraws the whole
/// operator: the tasks of its other regions would compute alone.
void requireSetUp(int32_t pStatus, const char* pWhy) {
  if (pStatus != 0)
    throw Refusal(pWhy);
}

enum class Arith { kAdd, kMul };

/// One Add or Mul region task.
void emitArithRegion(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
                     Arith pKind, const onnc::ComputeOperator* pActivation, int32_t pBatch, bool pFold,
                     Region pRegion, bool pRawChannels) {
  Task task = pContext.createRegisterTask();
  onnc::Tensor& A = inputTensor(pOp, 0);
  onnc::Tensor* B = pOp.getNumOfInputs() > 1 ? &inputTensor(pOp, 1) : nullptr;
  onnc::Tensor& O = outputTensor(pOp);
  std::shared_ptr<onnc::Tensor> a = cloneTensorShared(A);
  std::shared_ptr<onnc::Tensor> b = B ? cloneTensorShared(*B) : nullptr;
  std::shared_ptr<onnc::Tensor> o = cloneTensorShared(O);
  a->surfaceCount = A.surfaceCount;
  o->surfaceCount = O.surfaceCount;
  if (pFold) {
    const int32_t c2 = (pContext.atom_bits / 8) / precisionOf(pContext, o.get()).bytes;
    const std::array<int64_t, 4> d = dims4Of(O);
    const int64_t n = d[0];
    o->dims = {1, n * alignUp(d[1], c2), d[2], d[3]};
    pRegion[4] = 1;
    if (n >= 2)
      pRegion[5] = static_cast<int32_t>(o->dims[1]);
  }
  setFullRegionIfEmpty(pRegion, A);
  while (o->dims.size() < 4)
    o->dims.push_back(1);
  auto shape = [&](onnc::Tensor& pCopy, const onnc::Tensor& pOriginal) {
    const int64_t count = elementCount(pOriginal);
    if (count == elementCount(O))
      pCopy.dims = o->dims;
    else if (count == 1)
      pCopy.dims = {1, 1, 1, 1};
    else if (isPixelOperand(pOriginal, O))
      pCopy.dims = {1, 1, o->dims[2], o->dims[3]}; // one batch item's plane
    else
      pCopy.dims = {1, o->dims[1], 1, 1};
  };
  shape(*a, A);
  if (b)
    shape(*b, *B);

  EltwiseConfigurator cfg(pContext, task);
  cfg.batchIndex = pRegion[0];
  const bool aFeature = !isConstTensor(A);
  const bool bFeature = B && !isConstTensor(*B);
  const onnc::Tensor *first, *second, *out;
  const float scaleA = firstScaleOr0(A);
  const bool featureFirst =
      aFeature && (pKind == Arith::kAdd ? (!B || elementCount(*B) <= elementCount(A)) : elementCount(A) == elementCount(O));
  if (featureFirst) {
    if (B) {
      if (pKind == Arith::kAdd)
        prepareAddOperand(pContext, *B, *b, A.kind(), pFold, scaleA);
      else
        prepareStageMulConstant(pContext, *B, *b, A.kind(), pFold);
    }
    first = a.get();
    second = b.get();
    out = o.get();
  } else if (bFeature) {
    // The constant comes first: its form follows the feature's scale.
    if (pKind == Arith::kAdd)
      prepareAddOperand(pContext, A, *a, B->kind(), pFold, firstScaleOr0(*B));
    else
      prepareStageMulConstant(pContext, A, *a, B->kind(), pFold);
    first = b.get();
    second = a.get();
    out = o.get();
  } else {
    // Two constants: the graph tensors themselves.
    if (pKind == Arith::kAdd) {
      prepareAddOperand(pContext, A, *a, A.kind(), false, 0.0f);
      if (B)
        prepareAddOperand(pContext, *B, *b, A.kind(), false, 0.0f);
    } else {
      prepareStageMulConstant(pContext, A, *a, A.kind(), false);
      if (B)
        prepareStageMulConstant(pContext, *B, *b, A.kind(), false);
    }
    first = &A;
    second = B;
    out = &O;
  }
  const int32_t status = !second                 ? cfg.setRequantize(first, out, 0)
                         : pKind == Arith::kAdd ? cfg.setAdd(first, second, out)
                                                : cfg.setMul(first, second, out);
  requireSetUp(status, "the element-wise stage cannot take its operands");
  cfg.setupEltwise(first, second, out, pRawChannels, 0, startsOf(pRegion), extentsOf(pRegion), 0, {true, true},
                   true);
  if (pActivation)
    requireSetUp(emitFusedActivation(pContext, *pActivation, task, outputWindowOf(pRegion)),
                 "the fused activation does not fit the task's stages");
  pRecord->regTasks.push_back(task);
}

void emitArithTiled(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
                    Arith pKind, const onnc::ComputeOperator* pActivation) {
  onnc::Tensor& A = inputTensor(pOp, 0);
  onnc::Tensor& B = inputTensor(pOp, 1);
  onnc::Tensor& O = outputTensor(pOp);
  const bool raw = pContext.isTensorAvailable(A) && pContext.isTensorAvailable(B);
  if (A.dims.empty())
    A.dims = {1, 1, 1, 1};
  if (B.dims.empty())
    B.dims = {1, 1, 1, 1};
  if (O.dims.size() > 4)
    throw Refusal("an element-wise output of more than four dimensions");
  const bool fold = foldsBatch(A, B);
  const std::array<int64_t, 4> d = dims4Of(O);
  forEachRegion(pContext, fold ? 1 : d[0], d, [&](int32_t pN, const Region& pRegion) {
    emitArithRegion(pContext, pRecord, pOp, pKind, pActivation, pN, fold, pRegion, raw);
  });
}

} // namespace

//===----------------------------------------------------------------------===//
// Add and Mul
//===----------------------------------------------------------------------===//

void emitAddTiled(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Add& pOp,
                  const onnc::ComputeOperator* pActivation) {
  emitArithTiled(pContext, pRecord, pOp, Arith::kAdd, pActivation);
}

void emitMulTiled(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Mul& pOp,
                  const onnc::ComputeOperator* pActivation) {
  emitArithTiled(pContext, pRecord, pOp, Arith::kMul, pActivation);
}

void emitAdd(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Add& pOp,
             const onnc::ComputeOperator* pActivation, int32_t pBatch, bool pBatchFolded, Region pRegion,
             bool pRawChannels) {
  emitArithRegion(pContext, pRecord, pOp, Arith::kAdd, pActivation, pBatch, pBatchFolded, pRegion, pRawChannels);
}

void emitMul(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Mul& pOp,
             const onnc::ComputeOperator* pActivation, int32_t pBatch, bool pBatchFolded, Region pRegion,
             bool pRawChannels) {
  emitArithRegion(pContext, pRecord, pOp, Arith::kMul, pActivation, pBatch, pBatchFolded, pRegion, pRawChannels);
}


//===----------------------------------------------------------------------===//
// Sub and Div
//===----------------------------------------------------------------------===//


namespace {

template <typename Op, typename Emit>
void emitWhole(QELVTargetContext& pContext, const Op& pOp, Emit pEmit) {
  const onnc::Tensor& O = outputTensor(pOp);
  const int64_t batches = O.dims.empty() ? 1 : O.dims[0];
  for (int64_t n = 0; n < batches; ++n) {
    if (O.dims.size() == 4) {
      forEachRegion(pContext, 1, dims4Of(O), [&](int32_t, Region pRegion) {
        pRegion[0] = static_cast<int32_t>(n);
        pEmit(static_cast<int32_t>(n), pRegion);
      });
    } else {
      // The whole tensor of item n (the all-zero region stands for it).
      Region r{};
      pEmit(static_cast<int32_t>(n), r);
    }
  }
}

/// An all-zero region as the item's whole tensor.
Region wholeIfEmpty(Region pRegion, const onnc::Tensor& pOut, int32_t pBatch) {
  if (!isEmpty(pRegion))
    return pRegion;
  const std::array<int64_t, 4> d = dims4Of(pOut);
  makeRegion4d(pRegion, pBatch, 0, 0, 0, 1, static_cast<int32_t>(d[1]), static_cast<int32_t>(d[2]),
               static_cast<int32_t>(d[3]));
  return pRegion;
}

} // namespace

void emitSubWhole(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Sub& pOp,
                  bool pRawChannels) {
  emitWhole(pContext, pOp, [&](int32_t pN, const Region& pRegion) {
    emitSub(pContext, pRecord, pOp, pN, pRawChannels, pRegion);
  });
}

void emitDivWhole(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Div& pOp,
                  bool pRawChannels) {
  emitWhole(pContext, pOp, [&](int32_t pN, const Region& pRegion) {
    emitDiv(pContext, pRecord, pOp, pN, pRawChannels, pRegion);
  });
}

void emitSub(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Sub& pOp, int32_t pBatch,
             bool pRawChannels, Region pRegion) {
  Task task = pContext.createRegisterTask();
  onnc::Tensor& A = inputTensor(pOp, 0);
  onnc::Tensor& B = inputTensor(pOp, 1);
  onnc::Tensor& O = outputTensor(pOp);
  const int64_t cA = elementCount(A), cB = elementCount(B), cO = elementCount(O);
  if (cA != cO && cB != cO) {
    QELV_LOG_W("Meet unsupported sub operator with multidirectional broadcasting!");
    return;
  }
  const bool constA = isConstTensor(A), constB = isConstTensor(B);
  if (constA && constB) {
    QELV_LOG_W("Meet unsupported sub operator with two constant inputs for corvu!");
    return;
  }
  bool reversed;
  if (constA || constB) {
    const int64_t constant = constA ? cA : cB, feature = constA ? cB : cA;
    if (constant > feature) {
      QELV_LOG_W("Unsupport broadcasting from constant to feature");
      return;
    }
    reversed = constA;
  } else {
    if (dimOr1(&O, 1) != 1 && (cA == 1 || cB == 1)) {
      QELV_LOG_W("Meet unsupported sub operator with per-layer parameter is a feature for corvu!");
      return;
    }
    reversed = cA < cB;
  }
  pRegion = wholeIfEmpty(pRegion, O, pBatch);
  EltwiseConfigurator cfg(pContext, task);
  cfg.batchIndex = pBatch;
  onnc::Tensor& first = reversed ? B : A;
  onnc::Tensor& second = reversed ? A : B;
  prepareStageSubConstant(pContext, second, first.kind(), reversed, firstScaleOr0(first));
  requireSetUp(cfg.setSub(&first, &second, &O, reversed), "the element-wise stage cannot take its operands");
  cfg.setupEltwise(&first, &second, &O, pRawChannels, 0, startsOf(pRegion), extentsOf(pRegion), 0, {true, true},
                   true);
  pRecord->regTasks.push_back(task);
}

void emitDiv(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Div& pOp, int32_t pBatch,
             bool pRawChannels, Region pRegion) {
  onnc::Tensor& A = inputTensor(pOp, 0);
  onnc::Tensor& B = inputTensor(pOp, 1);
  onnc::Tensor& O = outputTensor(pOp);
  const bool constA = isConstTensor(A), constB = isConstTensor(B);
  if (constA && constB) {
    QELV_LOG_W("Meet unsupported sub operator with two constant inputs for corvu!");
    return;
  }
  pRegion = wholeIfEmpty(pRegion, O, pBatch);
  Task task = pContext.createRegisterTask();
  EltwiseConfigurator cfg(pContext, task);
  cfg.batchIndex = pBatch;
  if (!constA) {
    prepareDivConstant(pContext, B, A.kind());
    cfg.setDiv(&A, &B, &O);
    cfg.setupEltwise(&A, &B, &O, pRawChannels, 0, startsOf(pRegion), extentsOf(pRegion), 0, {true, true}, true);
  } else {
    // A constant dividend over a feature divisor: the stage divides its input
    // by its operand, so the input (the divisor itself) is first made the
    // dividend: multiplied by 0 in block 1 and the dividend added in block 2
    // (one value, or one per channel); block 3 then divides it by the
    // divisor read as a full-size operand. O = A / B, not B / A.
    const int64_t cA = elementCount(A);
    const bool perChannel = A.dims.size() >= 2 && cA == dimOr1(&O, 1) && cA == dimOr1(&A, 1);
    if (cA != 1 && !perChannel)
      throw Refusal("a Div whose constant dividend is neither one value nor one per channel");
    if (B.kind() != onnc::Value::kFloat16)
      throw Refusal("a Div by a divisor that is not float16");
    // The ALU operand stays float32, as Add's constants of a float16
    // feature do.
    if (isFloatConstant(A) && cA > 1)
      registerOwnBuffer(pContext, A);
    std::unique_ptr<onnc::Tensor> zero = makeHalfConstTensor(0);
    cfg.initCube(&B, 0);
    cfg.addOperand(&B, zero.get(), nullptr, 5, 0, 0, kOpMul, 0);
    cfg.addOperand(&B, &A, nullptr, 0, 9, 0, kOpAdd, cA == 1 ? 0 : 1);
    cfg.setDiv(&B, &B, &O);
    cfg.setupEltwise(&B, &B, &O, pRawChannels, 0, startsOf(pRegion), extentsOf(pRegion), 0, {true, true}, true);
  }
  pRecord->regTasks.push_back(task);
}

//===----------------------------------------------------------------------===//
// Max and Min
//===----------------------------------------------------------------------===//


namespace {

template <typename Op>
void emitExtremum(QELVTargetContext& pContext, const OperatorRecord& pRecord, const Op& pOp, bool pMax) {
  onnc::Tensor& A = inputTensor(pOp, 0);
  onnc::Tensor& B = inputTensor(pOp, 1);
  onnc::Tensor& O = outputTensor(pOp);
  Task task = pContext.createRegisterTask();
  EltwiseConfigurator cfg(pContext, task);
  onnc::Tensor *first = &A, *second = &B;
  if (!isConstTensor(A)) {
    prepareStageMaxConstant(pContext, B, A.kind(), firstScaleOr0(A));
  } else if (!isConstTensor(B)) {
    prepareStageMaxConstant(pContext, A, B.kind(), firstScaleOr0(B));
    std::swap(first, second);
  } else {
    prepareStageMaxConstant(pContext, A, A.kind(), 0.0f);
    prepareStageMaxConstant(pContext, B, A.kind(), 0.0f);
  }
  if (pMax)
    cfg.setMax(first, second, &O);
  else
    cfg.setMin(first, second, &O);
  pRecord->regTasks.push_back(task);
}

} // namespace

void emitMax(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Max& pOp) {
  emitExtremum(pContext, pRecord, pOp, true);
}

void emitMin(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Min& pOp) {
  emitExtremum(pContext, pRecord, pOp, false);
}

} // namespace t3
} // namespace qelv
