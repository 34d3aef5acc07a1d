//===- EltwisePlan.cpp - Region plans of the element-wise operators -------===//
#include <qelv/emit/EltwisePlan.h>

#include <onnc/IR/ComputeOperator.h>
#include <qelv/emit/OperandConstants.h>

namespace qelv {

// Changes the tensor passed in, not a copy: a scalar without dims becomes a 4-D tensor of one
// element, which the rank tests in foldsBatch can then read.
void giveDims(onnc::Tensor& pTensor) {
  if (pTensor.dims.empty())
    pTensor.dims = {1, 1, 1, 1};
}

bool foldsBatch(const onnc::Tensor& pA, const onnc::Tensor& pB) {
  const std::vector<int64_t>& a = pA.dims;
  const std::vector<int64_t>& b = pB.dims;
  if (a.size() >= 2 && b.size() >= 2 && a[0] == b[0] && a[1] == b[1] && a[0] != 1 &&
      (isConstTensor(pA) || isConstTensor(pB)))
    return true;
  // A one-element constant suits every channel, so it folds beside an operand of batch above 1
  // whatever the other dims are.
  if (isConstTensor(pA) && elementCount(pA) == 1 && !b.empty() && b[0] > 1)
    return true;
  return isConstTensor(pB) && elementCount(pB) == 1 && !a.empty() && a[0] > 1;
}

// Short shapes gain ones at the end, not the front: {8, 16} becomes {8, 16, 1, 1}. More than four
// dims come back unchanged, so the result can be longer than four.
std::vector<int64_t> paddedDims(const onnc::Tensor& pY) {
  std::vector<int64_t> d{1, 1, 1, 1};
  if (pY.dims.size() > 4)
    return pY.dims;
  std::copy(pY.dims.begin(), pY.dims.end(), d.begin());
  return d;
}

// If both operands are constant, pB counts as the feature. A result of 0 means that the feature
// has no scale.
float featureScaleOf(const onnc::Tensor& pA, const onnc::Tensor& pB) {
  const onnc::Tensor& f = isConstTensor(pA) ? pB : pA;
  return f.scale.empty() ? 0.0f : f.scale[0];
}

namespace {

const onnc::Tensor& tensorOf(const onnc::Value* pValue) {
  return *static_cast<const onnc::Tensor*>(pValue);
}

bool withinFourDims(const onnc::ComputeOperator& pOp) {
  if (tensorOf(pOp.getOutput(0)).dims.size() > 4)
    return false;
  // Only constant inputs are held to four dims here; a feature input of higher rank passes this
  // test.
  for (unsigned i = 0; i < pOp.getNumOfInputs(); ++i) {
    const onnc::Tensor& t = tensorOf(pOp.getInput(i));
    if (isConstTensor(t) && t.dims.size() > 4)
      return false;
  }
  return true;
}

} // namespace

bool isStageKind(int pKind) {
  switch (pKind) {
  case onnc::Value::kFloat:
  case onnc::Value::kInt8:
  case onnc::Value::kInt16:
  case onnc::Value::kInt32:
  case onnc::Value::kFloat16:
  case 16: return true; // bfloat16
  default: return false;
  }
}

namespace {

/// A model's int64 or unsigned arithmetic stays on the CPU.
bool stageKinds(const onnc::ComputeOperator& pOp) {
  auto ok = [](const onnc::Value* pValue) { return isStageKind(static_cast<int>(tensorOf(pValue).kind())); };
  for (unsigned i = 0; i < pOp.getNumOfInputs(); ++i)
    if (!ok(pOp.getInput(i)))
      return false;
  return pOp.getNumOfOutputs() > 0 && ok(pOp.getOutput(0));
}

} // namespace

bool withinStage(const onnc::ComputeOperator& pOp) {
  // The kinds go first: stageKinds refuses an operator without outputs, and withinFourDims reads
  // output 0 unchecked.
  return stageKinds(pOp) && withinFourDims(pOp);
}

bool inputsAvailable(const QELVTargetContext& pContext, const onnc::ComputeOperator& pOp) {
  return pContext.isTensorAvailable(tensorOf(pOp.getInput(0))) &&
         pContext.isTensorAvailable(tensorOf(pOp.getInput(1)));
}

StageCopies::StageCopies(QELVTargetContext& pContext, onnc::Tensor& pA, onnc::Tensor& pB,
                         onnc::Tensor& pY, bool pFold, Region& pRegion)
    : a(cloneTensorShared(pA)), b(cloneTensorShared(pB)), y(cloneTensorShared(pY)) {
  const std::array<int32_t, 4> d = dims4(pY);
  if (pFold) {
    // The tile plans cut the folded channels already; a whole-tensor
    // region becomes the one pass over all of them.
    const int32_t folded = d[0] * alignUp(d[1], channelAtom(pContext, onnc::getElementSize(pY.kind())));
    y->dims = {1, folded, d[2], d[3]};
    // An all-zero region must be filled here, ahead of setFullRegionIfEmpty, which would take the
    // unfolded dims of pA.
    if (std::all_of(pRegion.begin(), pRegion.end(), [](int32_t v) { return v == 0; }))
      makeRegion4d(pRegion, 0, 0, 0, 0, 1, folded, d[2], d[3]);
    pRegion[4] = 1;
  }
  setFullRegionIfEmpty(pRegion, pA);
  while (y->dims.size() < 4)
    y->dims.push_back(1);
  // Runs after y has its final four dims, since shape copies from them.
  shape(*a, pA, pY);
  shape(*b, pB, pY);
}

void StageCopies::shape(onnc::Tensor& pCopy, const onnc::Tensor& pOriginal, const onnc::Tensor& pY) {
  const int64_t count = elementCount(pOriginal);
  // The count is compared with the original output, as the folded y may hold padding channels that
  // would spoil the match. An operand that has neither that count nor one element is taken as one
  // value per channel.
  if (count == elementCount(pY))
    pCopy.dims = y->dims;
  else if (count == 1)
    pCopy.dims = {1, 1, 1, 1};
  else
    pCopy.dims = {1, y->dims[1], 1, 1};
}

OperandPlan::OperandPlan(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp)
    : a(inputTensor(pOp, 0)), b(inputTensor(pOp, 1)), y(outputTensor(pOp)),
      available(pContext.isTensorAvailable(a) && pContext.isTensorAvailable(b)) {
  // Dims are given to scalars before foldsBatch looks at ranks. A folded plan then counts as a
  // single batch, whatever y's first dim is.
  giveDims(a);
  giveDims(b);
  fold = foldsBatch(a, b);
  d = paddedDims(y);
  batches = fold ? 1 : (y.dims.empty() ? 1 : y.dims[0]);
  c2 = channelAtom(pContext, onnc::getElementSize(y.kind()));
}

} // namespace qelv
