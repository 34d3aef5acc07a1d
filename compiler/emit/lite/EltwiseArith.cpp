//===- EltwiseArith.cpp - Quantised arithmetic of the Lite pipe -----------===//
//
// For quantised operands the first operand a is brought to a working scale
// T inside the pipe (its zero point subtracted, its scale ratio applied),
// the second operand b is streamed with its own zero point and ratio, and
// the output conversion takes the result from T to the output's scale:
//
//   Add: ((a - zpA) x sA/T + (b - zpB) x sB/T) x T/sY + zpY
//   Mul: (a - zpA) x (b - zpB) x sA x sB / sY + zpY
//
// the multiplications as 16-bit fixed point with shifts.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/IntegerRules.h>
#include <qelv/emit/lite/EltwiseConfigurator.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EltwiseScale.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace qelv {
namespace lite {

namespace {

/// A one-element operand without the per-channel marker counts as a plain
/// value (its number, not its scale, enters a product).
bool isPlainScalar(const onnc::Tensor* pTensor) {
  return elementCount(*pTensor) == 1 && pTensor->qcoeff == 0;
}

/// Entry pIndex of a list read cyclically (pDefault for an empty list).
float cyclic(const std::vector<float>& pValues, size_t pIndex, float pDefault) {
  return pValues.empty() ? pDefault : pValues[pIndex % pValues.size()];
}

/// A second operand the pipe reads from memory as it is: a constant whose
/// element count differs from the output's is not rescaled.
bool rescalesOperand(const onnc::Tensor* pB, const onnc::Tensor* pOut) {
  return !(isConstTensor(*pB) && pOut && elementCount(*pB) != elementCount(*pOut));
}

} // namespace

int32_t EltwiseConfigurator::prepareStageScale(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                               onnc::Tensor* pScale, uint8_t pCode) {
  if (!pA->quantized || (!pB->quantized && pCode != kOpMul))
    return 0;
  const size_t count = std::max<size_t>(std::max(pA->scale.size(), pB->scale.size()), 1);
  std::vector<float> values(count, 0.0f);
  if (fedByBlock1()) {
    values[0] = static_cast<float>(takeOverBlockOutputScale(*task) * scaleOf(pA));
  } else if (pCode == kOpMul) {
    for (size_t i = 0; i < count; ++i) {
      const float d = isPlainScalar(pB) ? firstNumber(pB) : cyclic(pB->scale, i, 1.0f);
      values[i] = d * cyclic(pA->scale, i, 1.0f);
    }
  } else if (pCode == kOpAdd || pCode == kOpMax) {
    // A subtracted constant carries its sign in its scale (its stored
    // values are negated): the working scale is its magnitude, so that the
    // pipe adds the negated values.
    float d = std::fabs(scaleOf(pB));
    if (pB->kind() != onnc::Value::kFloat && !isConstTensor(*pB))
      d = sumWorkingScale(scaleOf(pA), scaleOf(pB));
    values[0] = d;
  }
  setFloatValues(pScale, values);
  return 0;
}

int32_t EltwiseConfigurator::setMulScale(const onnc::Tensor* pB, const onnc::Tensor* pScale,
                                         uint8_t pCode) {
  task->setReg4070Bits8_1(0);
  if (!pB->quantized || pB->dims.size() != 4)
    return 0;
  writeStreamedOperandScale(*task, *pB, floatAt(pScale, 0), pCode == kOpMul, pCode == kOpSub);
  return 0;
}

int32_t EltwiseConfigurator::setOutputRequantize(const onnc::Tensor* pOut, const onnc::Tensor* pScale,
                                                 uint8_t pCode) {
  if (fedByBlock1() || !pOut || !pOut->quantized || dataCount(pScale) == 0)
    return 0;
  if (dataCount(pScale) > 1) {
    QELV_LOG_E("Unsupport per-channel yet");
    return -1;
  }
  if (pOut->scale.empty() || pOut->scale[0] == 0.0f) {
    QELV_LOG_E("Meet quantized output %s without a scale", qelv::quoted(pOut->getName()).c_str());
    return -1;
  }
  return writeOutputConversion(*task, *pOut, floatAt(pScale, 0), pCode == kOpSub);
}

int32_t EltwiseConfigurator::normalizeFirstInput(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                                 const onnc::Tensor* pScale, uint8_t pCode) {
  if (!pA->quantized)
    return 0;
  if (pB->kind() == onnc::Value::kInt32 && !isConstTensor(*pB)) {
    QELV_LOG_E("Unsupport fuse yet");
    return -1;
  }
  std::vector<int32_t> negated;
  for (int32_t zp : pA->zeroPoint)
    negated.push_back(-zp);
  if (negated.empty())
    negated.push_back(0);
  std::unique_ptr<onnc::Tensor> zeroPoints = makeConstTensor(negated);
  zeroPoints->quantized = true;
  addOperand(pA, zeroPoints.get(), nullptr, 4, 9, 13, kOpAdd, -1);
  if (pCode == kOpMul)
    return 0;
  if (pA->scale.size() != 1) {
    QELV_LOG_E("Unsupport per-channel yet");
    return -1;
  }
  // The working scale is empty when the second operand carries no
  // quantisation: there is nothing to bring the first operand to.
  const float working = floatAt(pScale, 0);
  if (dataCount(pScale) == 0 || working == 0.0f) {
    QELV_LOG_E("Meet quantized %s with unquantized %s: no common scale for the element-wise stage",
               qelv::quoted(pA->getName()).c_str(), qelv::quoted(pB->getName()).c_str());
    return -1;
  }
  float ratio = pA->scale[0] / working;
  if (pCode == kOpSub)
    ratio = -ratio;
  return placeFirstOperandRatio(*this, pA, ratio);
}

int32_t EltwiseConfigurator::offsetFirstInput(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                              const onnc::Tensor* pScale) {
  normalizeFirstInput(pA, pB, pScale, kOpMul);
  return 0;
}

int32_t EltwiseConfigurator::setRequantize(const onnc::Tensor* pInput, const onnc::Tensor* pOutput,
                                           int32_t pChannels) {
  QELVRegisterTask& t = *task;
  if (t.opEnableMask > 3)
    return -1;
  t.setReg4008Bits0_1(1);
  t.setReg4020TensorAddress(pOutput->getName(), outputOffset, 0, 0, 0);
  if (pInput->quantized && pOutput->quantized && !pInput->scale.empty() && !pOutput->scale.empty() &&
      !pInput->zeroPoint.empty() && !pOutput->zeroPoint.empty() &&
      (pInput->zeroPoint[0] != pOutput->zeroPoint[0] ||
       !sameScale(pInput->scale[0], pOutput->scale[0]))) {
    std::vector<int32_t> negated;
    for (int32_t zp : pInput->zeroPoint)
      negated.push_back(-zp);
    std::unique_ptr<onnc::Tensor> zeroPoints = makeConstTensor(negated);
    addOperand(pInput, zeroPoints.get(), nullptr, 4, 9, 13, kOpAdd, 1);
    const std::pair<int16_t, int32_t> fixed = floatToFixed16(pInput->scale[0] / pOutput->scale[0]);
    t.setReg4088Bits31_1(0);
    t.setReg4080Bits0_32(static_cast<uint32_t>(pOutput->zeroPoint[0]));
    t.setReg4084Bits0_16(static_cast<uint16_t>(fixed.first));
    t.setReg4088Bits0_12(static_cast<uint32_t>(fixed.second));
  }
  initCube(pInput, pChannels);
  setCubeSize(pInput, pChannels);
  return 0;
}

// ------------------------------------------------------------------ operations

namespace {

/// What distinguishes the quantised flows.
struct FlowPlan {
  uint8_t scaleCode;     ///< code of prepareStageScale
  uint8_t operandCode;   ///< code of setMulScale
  uint8_t outputCode;    ///< code of setOutputRequantize
  uint8_t op;            ///< ALU operation of the second operand
  int constKinds[2];     ///< stage 1 and 2 candidates of a constant b
  int streamKinds[2];    ///< the same of a streamed b
  bool stopOnAll;        ///< every non-zero status ends the flow (Sub)
};

} // namespace

/// The quantised frame of Add, Sub, Max, Min (and Mul through setMul).
static int32_t runQuantisedFlow(EltwiseConfigurator& pConfig, const onnc::Tensor* pA,
                                const onnc::Tensor* pB, const onnc::Tensor* pOut, const FlowPlan& pPlan,
                                uint8_t pFirstCode, bool pNormalise) {
  pConfig.initCube(pA, 0);
  std::unique_ptr<onnc::Tensor> scale(createEmptyTensor());
  int32_t status = pConfig.prepareStageScale(pA, pB, scale.get(), pPlan.scaleCode);
  if (status != 0)
    return status;
  if (pNormalise) {
    // A first input the pipe cannot bring to the working scale (an empty
    // one, a factor beyond the multipliers, per-channel scales) ends every
    // flow: its values would enter the pipe on a scale of their own.
    status = pConfig.normalizeFirstInput(pA, pB, scale.get(), pFirstCode);
    if (status != 0)
      return status;
  }
  if (rescalesOperand(pB, pOut)) {
    status = pConfig.setMulScale(pB, scale.get(), pPlan.operandCode);
    if (status != 0 && pPlan.stopOnAll)
      return status;
  }
  const bool constant = isConstTensor(*pB);
  const int* kinds = constant ? pPlan.constKinds : pPlan.streamKinds;
  status = pConfig.addOperand(pA, pB, pOut, kinds[0], kinds[1], 13, pPlan.op, -1);
  if (status != 0 && pPlan.stopOnAll)
    return status;
  return pConfig.setOutputRequantize(pOut, scale.get(), pPlan.outputCode);
}

int32_t EltwiseConfigurator::setAdd(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                    const onnc::Tensor* pOut) {
  const FlowPlan plan{kOpAdd, kOpAdd, kOpAdd, kOpAdd, {4, 9}, {0, 0}, false};
  return runQuantisedFlow(*this, pA, pB, pOut, plan, kOpAdd, !fedByBlock1());
}

int32_t EltwiseConfigurator::compareFlow(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                         const onnc::Tensor* pOut, uint8_t pOp) {
  const FlowPlan plan{kOpMax, kOpMax, kOpMax, pOp, {4, 9}, {0, 0}, false};
  return runQuantisedFlow(*this, pA, pB, pOut, plan, kOpMax, true);
}

int32_t EltwiseConfigurator::setMax(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                    const onnc::Tensor* pOut) {
  return compareFlow(pA, pB, pOut, kOpMax);
}

int32_t EltwiseConfigurator::setMin(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                    const onnc::Tensor* pOut) {
  return compareFlow(pA, pB, pOut, kOpMin);
}

int32_t EltwiseConfigurator::setSub(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                    const onnc::Tensor* pOut, bool pSwap) {
  if (pA->quantized) {
    const FlowPlan plan{kOpAdd, static_cast<uint8_t>(pSwap ? kOpAdd : kOpSub), kOpAdd, kOpAdd,
                        {0, 0}, {4, 9}, true};
    return runQuantisedFlow(*this, pA, pB, pOut, plan, static_cast<uint8_t>(pSwap ? kOpSub : kOpAdd),
                            true);
  }
  initCube(pA, 0);
  const bool constant = isConstTensor(*pB);
  if (!constant || pSwap) {
    std::unique_ptr<onnc::Tensor> minusOne = makeHalfConstTensor(0xBC00);
    addOperand(pA, minusOne.get(), nullptr, 5, 8, 13, kOpMul, 1);
  }
  if (constant) {
    addOperand(pA, pB, pOut, 4, 9, 13, kOpAdd, -1);
  } else {
    addOperand(pA, pB, pOut, 0, 0, 13, kOpAdd, -1);
    task->setReg4070Bits8_1(0);
  }
  return 0;
}

int32_t EltwiseConfigurator::setMul(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                    const onnc::Tensor* pOut) {
  initCube(pA, 0);
  std::unique_ptr<onnc::Tensor> scale(createEmptyTensor());
  int32_t status = prepareStageScale(pA, pB, scale.get(), kOpMul);
  if (status != 0)
    return status;
  offsetFirstInput(pA, pB, scale.get());
  if (rescalesOperand(pB, pOut))
    setMulScale(pB, scale.get(), kOpMul);
  if (pA->quantized && isPlainScalar(pB)) {
    // The value is part of the working scale: no operand is placed.
    if (pOut)
      task->setReg4020TensorAddress(pOut->getName(), outputOffset, 0, 0, 0);
    return setOutputRequantize(pOut, scale.get(), kOpMul);
  }
  const bool constant = isConstTensor(*pB);
  status = constant ? addOperand(pA, pB, pOut, 5, 8, 13, kOpMul, -1)
                    : addOperand(pA, pB, pOut, 0, 0, 13, kOpMul, -1);
  if (status != 0)
    return status;
  return setOutputRequantize(pOut, scale.get(), kOpMul);
}

int32_t EltwiseConfigurator::setDiv(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                    const onnc::Tensor* pOut) {
  initCube(pA, 0);
  addOperand(pA, pB, pOut, 0, 0, 13, kOpDiv, -1);
  const uint32_t code = static_cast<uint32_t>(context->getPrecisionInfo(onnc::Value::kInt16).prec_code);
  task->setReg4010Bits26_3(code);
  task->setReg4010Bits29_3(code);
  task->setReg5044Bits15_3(code);
  task->setReg4070Bits8_1(1);
  return 0;
}

} // namespace lite
} // namespace qelv
