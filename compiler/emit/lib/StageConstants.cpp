//===- StageConstants.cpp - Sub, Mul and Max constants of the T3/T4 stage -===//
//
// The forms in which the element-wise stage of T3 and T4 tasks reads the
// constant operand of a Mul, Sub or Max (the Add constant is the shared
// form of qelv/emit/OperandConstants.h).
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/StageConstants.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Logging.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/OperandConstants.h>
#include <qelv/emit/TensorFacts.h>

#include <algorithm>
#include <cmath>

namespace qelv {

bool prepareStageMulConstant(QELVTargetContext& pContext, onnc::Tensor& pT, onnc::Tensor& pCopy, int pKind,
                             bool pBatchFolded) {
  if (!isFloatConstant(pT)) {
    // A one-element factor the quantiser already gave integer codes: the
    // copy carries its code, whose value the result scale takes.
    copyQuantisation(pT, pCopy);
    if (isConstTensor(pT) && elementCount(pT) == 1 && &pT != &pCopy)
      copyFirstWord(pT, pCopy);
    return false;
  }
  if (pT.dims.empty() || elementCount(pT) == 1) {
    copyFirstWord(pT, pCopy);
    copyQuantisation(pT, pCopy);
    return true;
  }
  if (pKind == onnc::Value::kFloat16) {
    convertTensorToFp16(pT);
  } else if (pKind == onnc::Value::kInt8) {
    const float m = std::max(std::fabs(pT.min.empty() ? 0.0f : pT.min[0]), std::fabs(pT.max.empty() ? 0.0f : pT.max[0]));
    setLayerQuantisation(pT, "int16", (m == 0.0f ? 1.0f : m) / 32767.0f, 0);
    quantizeTensorToInt16(pT);
  } else {
    QELV_LOG_E("Meet unsupported tensor dtype in mul");
    logUnsupportedConstant(pT, pKind, "int8 and float16");
    return false;
  }
  if (pBatchFolded)
    convertTensorData(pContext, pT, (pContext.atom_bits / 8) / getElementSize(static_cast<onnc::Value::Type>(pKind)));
  else
    registerOwnBuffer(pContext, pT);
  copyQuantisation(pT, pCopy);
  return false;
}

bool prepareStageSubConstant(QELVTargetContext& pContext, onnc::Tensor& pT, int pKind, bool pKeepSign,
                             float pFeatureScale) {
  if (!isFloatConstant(pT))
    return false;
  // A float16 feature subtracts the constant as it stands: the stage
  // selects the subtraction itself (and the host interpreter reads the same
  // constant).
  if (pKind == onnc::Value::kInt8) {
    const float m = elementCount(pT) == 1 ? firstValue(&pT) : rangeOf(pT, elementCount(pT));
    const float step = subConstantStep(m, pFeatureScale);
    setLayerQuantisation(pT, "int32", pKeepSign ? step : -step, 0);
    quantizeTensorToInt32(pT);
  } else if (pKind != onnc::Value::kFloat16) {
    QELV_LOG_E("Meet unsupported tensor dtype in sub");
    logUnsupportedConstant(pT, pKind, "int8 and float16");
    return false;
  }
  if (elementCount(pT) > 1)
    registerOwnBuffer(pContext, pT);
  return true;
}

bool prepareStageMaxConstant(QELVTargetContext& pContext, onnc::Tensor& pT, int pKind, float pFeatureScale) {
  if (!isFloatConstant(pT))
    return false;
  if (pKind == onnc::Value::kInt8) {
    const float m = std::max(std::fabs(pT.min.empty() ? 0.0f : pT.min[0]), std::fabs(pT.max.empty() ? 0.0f : pT.max[0]));
    setLayerQuantisation(pT, "int32", std::max(pFeatureScale * 3.051851e-05f, m * 4.656613e-10f), 0);
    quantizeTensorToInt32(pT);
  } else if (pKind != onnc::Value::kFloat16) {
    QELV_LOG_E("Meet unsupported tensor dtype in mul");
    logUnsupportedConstant(pT, pKind, "int8 and float16");
    return false;
  }
  if (elementCount(pT) > 1)
    registerOwnBuffer(pContext, pT);
  return true;
}

} // namespace qelv
