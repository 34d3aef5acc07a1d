//===- ReshapePlan.cpp - T3 reshapes as layout steps ------------------------===//
//
// A Reshape keeps the element order, but in the NPU layout the bytes move
// whenever the channel count or the plane changes. Reshapes that a plain
// copy, an unpack into channel planes (CHW), a pack of channel planes, or an
// unpack followed by a pack can do become a plan of those steps, run by the
// transpose plan walker. The nearest-resize test of the Resize visit lives
// here too (another shape rule of the same kind).
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/TensorFacts.h>

#include <cmath>

namespace qelv {
namespace t3 {

bool dividesEitherWay(int64_t pA, int64_t pB) {
  if (pA == 0 || pB == 0)
    return false;
  return pA % pB == 0 || pB % pA == 0;
}

bool findReshapeFactors(const std::vector<int64_t>& pIn, const std::vector<int64_t>& pOut,
                        std::vector<int32_t>& pFactors, bool pInt8) {
  if (pIn.size() < 4 || pOut.size() < 4)
    return false;
  const int64_t k = pInt8 ? 16 : 8;
  const int64_t cin = pIn[1], cout = pOut[1];
  const int32_t sin = static_cast<int32_t>(pIn[2] * pIn[3]), sout = static_cast<int32_t>(pOut[2] * pOut[3]);
  const int64_t total = cin * pIn[2] * pIn[3];
  if (cin % k != 0 || cout % k != 0 || sin % k != 0 || sout % k != 0 || k > total)
    return false;
  for (int64_t c = k; c <= total; c += k) {
    if (!dividesEitherWay(c, cin) || !dividesEitherWay(c, cout))
      continue;
    const int32_t m = static_cast<int32_t>(total / c);
    if (!dividesEitherWay(m, sin) || !dividesEitherWay(m, sout) || m % k != 0)
      continue;
    if (pFactors.size() < 2)
      pFactors.resize(2);
    pFactors[0] = static_cast<int32_t>(c);
    pFactors[1] = m;
    return true;
  }
  return false;
}

namespace {

const int32_t kDull = 1, kToChw = 4, kFromChw = 7;

/// The reshape rules over four dims of each side.
bool planSameRank(const QELVTargetContext& pContext, const std::vector<int64_t>& X, const std::vector<int64_t>& Y,
                  bool pInt8, TransposePlan& pPlan) {
  const int64_t l = pInt8 ? 16 : 8;
  const int64_t hx = X[2] * X[3], hy = Y[2] * Y[3];
  auto step = [&](int32_t pMode, const std::vector<int64_t>& pShape) {
    pPlan.emplace_back(pMode, pShape, pShape, TransposeStep::Overrides());
  };
  const std::vector<int64_t> unpackShape = {1, X[1], X[2], X[3]}, packShape = {1, Y[1], 1, hy};
  auto unpackRule = [&] { // the reshape is the planes of X in channel order
    if (Y[0] % l != 0 || Y[1] % l != 0 || X[1] % l != 0 || hx % l != 0)
      return false;
    step(kToChw, unpackShape);
    return true;
  };
  auto packRule = [&] { // the data of X is Y's channel planes
    if (X[0] % l != 0 || X[1] % l != 0 || Y[1] % l != 0 || hy % l != 0)
      return false;
    step(kFromChw, packShape);
    return true;
  };
  if (X[3] > pContext.tileWidth() || Y[3] > pContext.tileWidth())
    return false;
  if (hx == hy && ((X[1] % l == 0 && Y[1] % l == 0) || X[0] == Y[0])) {
    pPlan.emplace_back(kDull, X, Y, TransposeStep::Overrides());
    return true;
  }
  const bool xIsVector = X[2] == 1 && X[3] == 1;
  if (xIsVector) {
    if (Y[0] == 1 && Y[1] == X[0] && hy == X[1]) {
      if (X[0] % l == 0 && hy % l == 0) {
        step(kFromChw, {1, X[0], 1, X[1]});
        return true;
      }
      return packRule();
    }
    if (X[0] != 1)
      return Y[0] == 1 ? packRule() : false;
  }
  if (X[0] != 1)
    return false;
  if (Y[0] == X[1] && Y[2] == 1 && Y[3] == 1 && Y[1] == hx && Y[0] % l == 0 && hx % l == 0) {
    step(kToChw, unpackShape);
    return true;
  }
  if (xIsVector) {
    if (Y[0] == 1)
      return packRule();
    return Y[2] == 1 && Y[3] == 1 ? unpackRule() : false;
  }
  if (Y[2] == 1 && Y[3] == 1)
    return unpackRule();
  if (Y[0] != 1)
    return false;
  std::vector<int32_t> factors;
  if (!findReshapeFactors(X, Y, factors, pInt8))
    return false;
  step(kToChw, unpackShape);
  step(kFromChw, packShape);
  return true;
}

} // namespace

bool planReshape(const QELVTargetContext& pContext, const onnc::ComputeOperator& pOp, TransposePlan& pPlan) {
  auto& op = const_cast<onnc::ComputeOperator&>(pOp);
  if (op.getNumOfInputs() < 1 || op.getNumOfOutputs() < 1)
    return false;
  const onnc::Tensor& x = tensorOf(op.getInput(0));
  const onnc::Tensor& y = tensorOf(op.getOutput(0));
  // The steps move 8-bit or 16-bit elements of one kind and quantisation
  // (a layout step does not requantise).
  const bool int8 = x.kind() == onnc::Value::kInt8;
  if (x.kind() != y.kind() || !(int8 || onnc::getElementSize(x.kind()) == 2) ||
      zeroPointOf(&x) != zeroPointOf(&y) || std::fabs(scaleOf(&x) - scaleOf(&y)) > 1e-5f)
    return false;
  std::vector<int64_t> X = x.dims, Y = y.dims;
  if (usesRnnLayout(x))
    foldDimsTo4d(X);
  if (usesRnnLayout(y))
    foldDimsTo4d(Y);
  const int64_t c2 = pContext.atom_bits / 8 / onnc::getElementSize(x.kind());
  bool planned = false;
  if (X.size() != Y.size()) {
    if (X.size() == 4 && Y.size() == 2 && X[2] == 1 && X[3] == 1 && X[1] == Y[1] && X[1] % c2 == 0) {
      pPlan.emplace_back(kDull, X, X, TransposeStep::Overrides());
      planned = true;
    }
  } else if (X.size() == 4) {
    planned = planSameRank(pContext, X, Y, int8, pPlan);
  }
  if (!planned)
    pPlan.clear();
  return planned;
}

bool isScaleFactorSupported(int64_t pFactor) { return pFactor <= 8; }

namespace {

/// Whole in float32: equal to itself rounded half away from zero.
bool isWhole(float pValue) { return std::fabs(pValue) >= 8388608.0f || std::round(pValue) == pValue; }

} // namespace

bool isNearestResizeSupported(const QELVTargetContext& pContext, const onnc::ComputeOperator& pResize) {
  const auto* resize = dynamic_cast<const onnc::Resize*>(&pResize);
  auto& op = const_cast<onnc::ComputeOperator&>(pResize);
  if (!resize || op.getNumOfInputs() < 3 || op.getNumOfOutputs() < 1)
    return false;
  const float limit = static_cast<float>(pContext.rowGapLimit());
  const int64_t outW = dimOr1(&tensorOf(op.getOutput(0)), 3);
  if (resize->mode.value() != "nearest")
    return false;
  const onnc::Tensor* roi = static_cast<const onnc::Tensor*>(op.getInput(1));
  if (roi && dataCount(roi) > 0) {
    static const float kWhole[8] = {0, 0, 0, 0, 1, 1, 1, 1};
    if (dataCount(roi) != 8)
      return false;
    for (size_t i = 0; i < 8; ++i)
      if (floatAt(roi, i) != kWhole[i])
        return false;
  }
  const onnc::Tensor* scales = static_cast<const onnc::Tensor*>(op.getInput(2));
  if (scales && dataCount(scales) > 0) {
    if (dataCount(scales) != 4)
      return false;
    const float s0 = floatAt(scales, 0), s1 = floatAt(scales, 1), s2 = floatAt(scales, 2), s3 = floatAt(scales, 3);
    for (float s : {s0, s1, s2, s3})
      if (!isWhole(s) || s > 8.0f)
        return false;
    if (s0 != 1.0f || s1 != 1.0f)
      return false;
    return limit >= (s3 - 1.0f) * static_cast<float>(outW);
  }
  if (op.getNumOfInputs() < 4)
    return false;
  const onnc::Tensor& x = tensorOf(op.getInput(0));
  const std::vector<int64_t> sizes = constInt64Values(op.getInput(3));
  if (sizes.size() != 4 || x.dims.size() != 4)
    return false;
  int64_t q3 = 1;
  for (size_t i = 0; i < 4; ++i) {
    const int64_t in = x.dims[i];
    if (in <= 0 || sizes[i] % in != 0 || !isScaleFactorSupported(sizes[i] / in))
      return false;
    if (i < 2 && sizes[i] != in)
      return false;
    q3 = sizes[i] / in;
  }
  return (q3 - 1) * outW <= static_cast<int64_t>(pContext.rowGapLimit());
}

} // namespace t3
} // namespace qelv
