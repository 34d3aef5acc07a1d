//===- LayerNormCheck.cpp - Which layer normalisations an NPU takes -------===//
#include <qelv/emit/LayerNormCheck.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Logging.h>

#include <algorithm>

namespace qelv {

namespace {

// Decides whether a layer normalisation can run on the NPU: float16 input, a shape of four extents
// after folding, and matching gamma, beta and normalised shape. isLayerNormSupported runs these
// tests in turn and logs the turn to the CPU when one fails.
const onnc::Tensor& tensorOf(const onnc::Value* pValue) {
  return *static_cast<const onnc::Tensor*>(pValue);
}

const char kToCpu[] = "Compiler: LayerNorm: Shape not support Target:NPU, turn to Target:CPU implement.";

} // namespace

std::vector<int64_t> layerNormShape4(const onnc::Tensor& pX) {
  const std::vector<int64_t>& d = pX.dims;
  // Folds the two leading extents into one batch: [2, 3, 4, 5, 6] becomes [6, 4, 5, 6].
  if (d.size() == 5)
    return {d[0] * d[1], d[2], d[3], d[4]};
  return d;
}

bool isLayerNormAffine(const onnc::cxLayerNorm& pOp) {
  return pOp.ElementwiseAffine.value() > 0 && pOp.getNumOfInputs() >= 3;
}

bool checkLayerNormShape(const std::vector<int64_t>& pShape, std::vector<int64_t>& pNormalized) {
  if (pShape.size() != 4) {
    QELV_LOG_I("Compiler: LayerNorm: input_shape.size() invalid.");
    return false;
  }
  if (pNormalized.size() >= 4) {
    QELV_LOG_I("Compiler: LayerNorm: norm_shape invalid.");
    return false;
  }
  // The rank test above keeps 3 - size from wrapping. The caller's vector is changed even if the
  // comparison then fails. For [1, 16, 8, 8], a normalised [8, 8] becomes [1, 8, 8] and is
  // refused, since the channel count is not 1.
  pNormalized.insert(pNormalized.begin(), 3 - pNormalized.size(), 1);
  if (!std::equal(pNormalized.begin(), pNormalized.end(), pShape.begin() + 1)) {
    QELV_LOG_I("Compiler: LayerNorm: norm_shape invalid.");
    return false;
  }
  return true;
}

bool isLayerNormSupported(const onnc::cxLayerNorm& pOp) {
  const onnc::Tensor& x = tensorOf(pOp.getInput(0));
  if (x.kind() != onnc::Value::kFloat16 || x.dims.size() > 5) {
    QELV_LOG_I("%s", kToCpu);
    return false;
  }
  const std::vector<int64_t> shape = layerNormShape4(x);
  if (isLayerNormAffine(pOp)) {
    const char* const kMessages[] = {"Compiler: LayerNorm: Gamma shape illegal.",
                                     "Compiler: LayerNorm: Beta shape illegal."};
    for (unsigned i = 1; i <= 2; ++i) {
      // The extents are compared from the last axis back; the rank test must come first, or the
      // comparison could run past shape.
      const std::vector<int64_t>& p = tensorOf(pOp.getInput(i)).dims;
      // The CPU applies any gamma and beta of the normalised extents (a
      // normalisation over every axis has them of X's rank): such a layer
      // norm is the CPU's, not the end of the build.
      if (p.size() >= shape.size() || !std::equal(p.rbegin(), p.rend(), shape.rbegin())) {
        QELV_LOG_W("%s", kMessages[i - 1]);
        QELV_LOG_I("%s", kToCpu);
        return false;
      }
    }
  }
  std::vector<int64_t> normalized = pOp.NormalizedShape.value();
  if (!checkLayerNormShape(shape, normalized)) {
    QELV_LOG_I("%s", kToCpu);
    return false;
  }
  return true;
}

} // namespace qelv
