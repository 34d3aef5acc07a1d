//===- RefusedOperators.cpp - Checks of operators the NPUs never run -------===//
#include <qelv/emit/RefusedOperators.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/QELVLut.h>

namespace qelv {

namespace {

// The cast is unchecked, so callers must pass an index whose input exists and really is a tensor.
const onnc::Tensor& inputOf(const onnc::ComputeOperator& pOp, unsigned pIdx) {
  return *static_cast<const onnc::Tensor*>(pOp.getInput(pIdx));
}

} // namespace

void checkReduceRank(const onnc::ComputeOperator& pOp, const char* pWhat) {
  const size_t rank = inputOf(pOp, 0).getNumOfDimensions();
  // Ranks 0 to 4 pass. The count is cast to int because the variadic %d reads an int, not a
  // size_t.
  if (rank > 4)
    fatal(1, "Meet unsupported dims in %s, dims: %d", pWhat, static_cast<int>(rank));
}

void checkRoiMode(const onnc::ComputeOperator& pOp, const std::string& pMode, const char* pWhat) {
  if (pMode != "avg")
    fatal(1, "Meet unsupported mode in %s, mode: %s (layer '%s')", pWhat, pMode.c_str(),
          layerName(pOp).c_str());
}

void checkProposalBatch(const onnc::ComputeOperator& pOp) {
  const int64_t bx = inputOf(pOp, 0).dimension(0);
  const int64_t by = inputOf(pOp, 1).dimension(0);
  if (bx != 1 || by != 1)
    fatal(1, "Meet unsupported input batch in cxProposal, batch: %d, %d", static_cast<int>(bx),
          static_cast<int>(by));
}

// The two operands are not interchangeable: x {2,3} with y {1} passes, but x {1} with y {2,3} is
// refused, as 1 and 6 elements differ, the last dims differ and y holds more than one.
void checkComparison(const onnc::ComputeOperator& pOp, const char* pWhat) {
  const onnc::Tensor& x = inputOf(pOp, 0);
  const onnc::Tensor& y = inputOf(pOp, 1);
  const int64_t nx = elementCount(x);
  const int64_t ny = elementCount(y);
  // The rank tests come first because back() on a scalar's empty dimension list is undefined.
  const bool lastEqual = x.getNumOfDimensions() && y.getNumOfDimensions() &&
                         x.getDimensions().back() == y.getDimensions().back();
  if (nx == ny || lastEqual || ny == 1)
    return;
  fatal(1, "%s: unsupport input elems: %d vs %d (layer '%s')", pWhat, static_cast<int>(nx),
        static_cast<int>(ny), layerName(pOp).c_str());
}

bool isDivSupported(const onnc::ComputeOperator& pDiv) {
  const onnc::Tensor& a = inputOf(pDiv, 0);
  const onnc::Tensor& b = inputOf(pDiv, 1);
  if (a.kind() != onnc::Value::kFloat16)
    return false;
  const bool ca = isConstTensor(a);
  const bool cb = isConstTensor(b);
  // Two constants pass whatever their shapes; with just one, the other operand must have four
  // dimensions.
  if (ca && cb)
    return true;
  if (cb)
    return a.getNumOfDimensions() == 4;
  if (ca)
    return b.getNumOfDimensions() == 4;
  // Both features: all elements along the first dim on both sides, or on neither.
  const bool wholeA = a.getNumOfDimensions() && elementCount(a) == a.dimension(0);
  // A rank-0 tensor counts as not whole, and its first dimension is never read. For example, {8,1}
  // is whole (8 elements, first dim 8) and {1,8} is not, so that pair is refused.
  const bool wholeB = b.getNumOfDimensions() && elementCount(b) == b.dimension(0);
  return wholeA == wholeB;
}

} // namespace qelv
