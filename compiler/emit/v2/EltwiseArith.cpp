//===- EltwiseArith.cpp - Quantised arithmetic of the element-wise stage --===//
//
// For quantised operands both inputs are brought to a common intermediate
// scale T and the output converter takes the result to the output's scale:
//
//   Add: ((A - zpA) x sA/T + (B - zpB) x sB/T) x T/sY + zpY
//   Mul: (A - zpA)(B - zpB) x sA x sB / sY + zpY
//
// the multiplications as 16-bit fixed point with shifts.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/IntegerRules.h>
#include <qelv/emit/v2/EltwiseConfigurator.h>

#include "V2Common.h"

#include <qelv/emit/EltwiseScale.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Logging.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qelv {
namespace v2 {

static uint32_t low16(int32_t pValue) { return static_cast<uint16_t>(pValue); }

int32_t EltwiseConfigurator::computeCommonScale(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                                onnc::Tensor* pCommon, uint8_t pOp) {
  if (!pA->quantized || (pOp != kOpMul && !pB->quantized))
    return 0;
  QELVRegisterTask& t = *task;
  const size_t n = std::max<size_t>(std::max(pA->scale.size(), pB->scale.size()), 1);
  std::vector<float> common(n, 0.0f);
  if (hasConv()) {
    common[0] = static_cast<float>(takeOverBlockOutputScale(t) * scaleOf(pA));
  } else if (pOp == kOpMul) {
    const float factor =
        elementCount(*pB) == 1 && quantModeOf(pB) == 0 ? firstNumber(pB) : scaleOf(pB);
    std::fill(common.begin(), common.end(), factor * scaleOf(pA));
  } else if (pOp == kOpAdd || pOp == kOpMax) {
    if (!isConstTensor(*pB) && pB->kind() != onnc::Value::kFloat)
      common[0] = sumWorkingScale(scaleOf(pA), scaleOf(pB));
    else
      common[0] = scaleOf(pB);
  }
  setFloatValues(pCommon, common);
  return 0;
}

int32_t EltwiseConfigurator::placeZeroPoints(const onnc::Tensor* pX) {
  std::vector<int32_t> negated;
  for (int32_t zp : pX->zeroPoint)
    negated.push_back(-zp);
  if (negated.empty())
    negated.push_back(0);
  std::unique_ptr<onnc::Tensor> zeros = makeConstTensor(negated);
  return addOperand(pX, zeros.get(), nullptr, 4, 9, 13, kOpAdd, 1);
}

int32_t EltwiseConfigurator::setInputScale(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                           const onnc::Tensor* pCommon, uint8_t pOp) {
  if (!pA->quantized)
    return 0;
  if (pB && pB->kind() == onnc::Value::kInt32 && !isConstTensor(*pB)) {
    QELV_LOG_E("Unsupport fuse yet");
    return -1;
  }
  placeZeroPoints(pA);
  if (pOp == kOpMul)
    return 0;
  if (pA->scale.size() > 1) {
    QELV_LOG_E("Unsupport per-channel yet");
    return -1;
  }
  float ratio = scaleOf(pA) / floatAt(pCommon, 0);
  if (pOp == kOpSub)
    ratio = -ratio;
  return placeFirstOperandRatio(*this, pA, ratio);
}

int32_t EltwiseConfigurator::setMulScale(const onnc::Tensor* pX, const onnc::Tensor* pCommon,
                                         uint8_t pOp) {
  QELVRegisterTask& t = *task;
  t.setReg4070Bits8_1(0);
  if (pX->quantized && pX->dims.size() == 4) {
    writeStreamedOperandScale(t, *pX, floatAt(pCommon, 0), pOp == kOpMul, pOp == kOpSub);
  } else if (!pX->quantized && pOp == kOpMul) {
    t.setReg4070Bits8_1(1);
  }
  return 0;
}

int32_t EltwiseConfigurator::setOutputScale(const onnc::Tensor* pY, const onnc::Tensor* pCommon,
                                            uint8_t pOp) {
  if (hasConv() || !pY || !pY->quantized || dataCount(pCommon) == 0)
    return 0;
  if (dataCount(pCommon) > 1) {
    QELV_LOG_E("Unsupport per-channel yet");
    return -1;
  }
  return writeOutputConversion(*task, *pY, floatAt(pCommon, 0), pOp == kOpSub);
}

int32_t EltwiseConfigurator::setRequantize(const onnc::Tensor* pX, const onnc::Tensor* pY,
                                           int32_t pChannels) {
  QELVRegisterTask& t = *task;
  if (t.opEnableMask > 3)
    return -1;
  t.setReg4008Bits0_1(1);
  t.setReg4020TensorAddress(pY->getName(), static_cast<uint32_t>(outputOffset));
  if (pX->quantized && pY->quantized && !pX->scale.empty() && !pY->scale.empty() &&
      !pX->zeroPoint.empty() && !pY->zeroPoint.empty() &&
      (pX->zeroPoint[0] != pY->zeroPoint[0] ||
       !sameScale(pX->scale[0], pY->scale[0]))) {
    placeZeroPoints(pX);
    std::pair<int16_t, int32_t> fixed = floatToFixed16(pX->scale[0] / pY->scale[0]);
    t.setReg4088Bits31_1(0);
    t.setReg4080Bits0_32(static_cast<uint32_t>(pY->zeroPoint[0]));
    t.setReg4084Bits0_16(low16(fixed.first));
    t.setReg4088Bits0_12(static_cast<uint32_t>(fixed.second));
  }
  initCube(pX, pChannels);
  setCubeSize(pX, pChannels);
  return 0;
}

/// Add, Max and Min: common scale, input scale, operand scale, placement of
/// B (a constant through stage 1 or 2 where it fits, a feature in stage 3),
/// output scale.
int32_t EltwiseConfigurator::variant(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                     const onnc::Tensor* pY, uint8_t pScaleOp, uint8_t pPlaceOp,
                                     bool pSkipMulScale) {
  initCube(pA, 0);
  std::unique_ptr<onnc::Tensor> common(createEmptyTensor());
  int32_t r = computeCommonScale(pA, pB, common.get(), pScaleOp);
  if (r != 0)
    return r;
  // A first input the stage cannot bring to the common scale ends the
  // set-up: its values would enter the stage on a scale of their own.
  if (pScaleOp != kOpAdd || !hasConv()) {
    r = setInputScale(pA, pB, common.get(), pScaleOp);
    if (r != 0)
      return r;
  }
  if (!pSkipMulScale)
    setMulScale(pB, common.get(), pScaleOp);
  if (isConstTensor(*pB))
    addOperand(pA, pB, pY, 4, 9, 13, pPlaceOp);
  else
    addOperand(pA, pB, pY, 0, 0, 13, pPlaceOp);
  return setOutputScale(pY, common.get(), pScaleOp);
}

/// A constant whose element count differs from the output's gets no
/// operand scale.
static bool skipsOperandScale(const onnc::Tensor* pB, const onnc::Tensor* pY) {
  return isConstTensor(*pB) && pY && elementCount(*pB) != elementCount(*pY);
}

int32_t EltwiseConfigurator::setAdd(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                    const onnc::Tensor* pY) {
  return variant(pA, pB, pY, kOpAdd, kOpAdd, skipsOperandScale(pB, pY));
}

int32_t EltwiseConfigurator::setMax(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                    const onnc::Tensor* pY) {
  return variant(pA, pB, pY, kOpMax, kOpMax, false);
}

int32_t EltwiseConfigurator::setMin(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                    const onnc::Tensor* pY) {
  return variant(pA, pB, pY, kOpMax, kOpMin, false);
}

int32_t EltwiseConfigurator::setMul(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                    const onnc::Tensor* pY) {
  initCube(pA, 0);
  std::unique_ptr<onnc::Tensor> common(createEmptyTensor());
  int32_t r = computeCommonScale(pA, pB, common.get(), kOpMul);
  if (r != 0)
    return r;
  setInputScale(pA, pB, common.get(), kOpMul);
  if (!skipsOperandScale(pB, pY))
    setMulScale(pB, common.get(), kOpMul);
  const int64_t count = elementCount(*pB);
  if (!pA->quantized || count > 1 || (count == 1 && quantModeOf(pB) != 0)) {
    r = isConstTensor(*pB) ? addOperand(pA, pB, pY, 5, 8, 13, kOpMul)
                          : addOperand(pA, pB, pY, 0, 0, 13, kOpMul);
    if (r != 0)
      return r;
  } else {
    // A quantised feature times one plain constant: the constant is part of
    // the common scale.
    task->setReg4020TensorAddress(pY->getName(), static_cast<uint32_t>(outputOffset));
  }
  return setOutputScale(pY, common.get(), kOpMul);
}

int32_t EltwiseConfigurator::setSub(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                    const onnc::Tensor* pY, bool pReversed) {
  initCube(pA, 0);
  if (!pA->quantized) {
    if (isConstTensor(*pA) || isConstTensor(*pB)) {
      std::unique_ptr<onnc::Tensor> minusOne = makeHalfConstTensor(0xBC00);
      if (pReversed && getBroadcastMode(pA, pB, pY, -1) == kBroadcastFull) {
        // A full-size operand only the last stage takes: no multiplier
        // follows it, so -A comes first and B is added.
        addOperand(pA, minusOne.get(), nullptr, 5, 8, 0, kOpMul, 0);
        addOperand(pA, pB, pY, 0, 0, 13, kOpAdd);
      } else {
        addOperand(pA, pB, pY, 4, 9, 13, kOpSub);
        if (pReversed)
          addOperand(pY, minusOne.get(), nullptr, 5, 8, 13, kOpMul, 0);
      }
    } else {
      addOperand(pA, pB, pY, 0, 0, 13, kOpSub);
    }
    task->setReg4070Bits8_1(0);
    return 0;
  }
  std::unique_ptr<onnc::Tensor> common(createEmptyTensor());
  int32_t r = computeCommonScale(pA, pB, common.get(), kOpAdd);
  if (r == 0)
    r = setInputScale(pA, pB, common.get(), pReversed ? kOpSub : kOpAdd);
  if (r == 0)
    r = setMulScale(pB, common.get(), pReversed ? kOpAdd : kOpSub);
  if (r == 0)
    r = addOperand(pA, pB, pY, 4, 9, 13, kOpAdd);
  if (r == 0)
    r = setOutputScale(pY, common.get(), kOpAdd);
  return r;
}

int32_t EltwiseConfigurator::setDiv(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                    const onnc::Tensor* pY) {
  initCube(pA, 0);
  addOperand(pA, pB, pY, 0, 0, 13, kOpDiv);
  task->setReg4070Bits8_1(1);
  task->setReg4084Bits16_1(0);
  task->setReg5044Bits3_1(0);
  return 0;
}

} // namespace v2
} // namespace qelv
