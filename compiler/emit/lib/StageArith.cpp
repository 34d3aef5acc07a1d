//===- StageArith.cpp - Add, Sub, Mul, Max and Min set-ups of the stage ---===//
//
// A quantised Add receives the first input as (x_a - z_a) x s_a / W through
// the operand blocks, the second as (x_b - z_b) x s_b / W through the
// operand conversion (0x4074, 0x4078), and converts the result by W / s_o
// plus z_o, W being the working scale of computeScaleTensor.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/EltwiseStageConfigurator.h>

#include <qelv/emit/EltwiseScale.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Float16.h>
#include <qelv/Logging.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/TensorFacts.h>

#include <cmath>
#include <memory>

namespace qelv {

namespace {

/// The working scale of a set-up, released on every return path.
struct WorkingScale {
  std::unique_ptr<onnc::Tensor> tensor{createEmptyTensor()};
  bool hasData() const { return tensor->data && tensor->data->bytes() && tensor->data->size >= 4; }
  float first() const { return floatAt(tensor.get(), 0); }
};

} // namespace

int32_t EltwiseStageConfigurator::setInputScaleBias(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                               const onnc::Tensor* pScale, uint8_t pOp) {
  if (!pA->quantized)
    return 0;
  if (pB->kind() == onnc::Value::kInt32 && !isConstTensor(*pB)) {
    QELV_LOG_E("Unsupport fuse yet");
    return -1;
  }
  std::vector<int32_t> zeroPoints;
  for (int32_t z : pA->zeroPoint)
    zeroPoints.push_back(-z);
  std::unique_ptr<onnc::Tensor> zp = makeConstTensor(zeroPoints);
  zp->quantized = true;
  addOperand(pA, zp.get(), nullptr, 4, 9, 13, kOpAdd, 1);
  if (pOp == kOpMul)
    return 0;
  if (pA->scale.size() != 1) {
    QELV_LOG_E("Unsupport per-channel yet");
    return -1;
  }
  const size_t n = dataCount(pScale);
  // Without a working scale (a second input that carries no quantisation)
  // the first input keeps its own scale.
  const float w = n ? floatAt(pScale, 0) : pA->scale[0];
  float ratio = pA->scale[0] / w;
  if (pOp == kOpSub)
    ratio = -ratio;
  return placeFirstOperandRatio(*this, pA, ratio);
}

int32_t EltwiseStageConfigurator::setMulScale(const onnc::Tensor* pB, const onnc::Tensor* pScale, uint8_t pOp) {
  QELVRegisterTask& t = *task;
  t.setReg4070Bits8_1(0);
  if (!pB->quantized) {
    if (pOp == kOpMul)
      t.setReg4070Bits8_1(1);
    return 0;
  }
  if (isConstTensor(*pB))
    return 0;
  if (pB->kind() == onnc::Value::kInt32) {
    QELV_LOG_E("Unsupport fuse yet");
    return -1;
  }
  t.setReg4070Bits31_1(1);
  t.setReg4074Bits0_32(static_cast<uint32_t>(-zeroPointOf(pB)));
  if (pOp == kOpMul)
    return 0;
  const float w = dataCount(pScale) ? floatAt(pScale, 0) : scaleOf(pB);
  double r = static_cast<double>(scaleOf(pB) / w);
  const double f = std::fabs(r) * 0.00003051850947599719;
  if (f > 1.0) {
    const int u = static_cast<int>(std::floor(std::log2(f))) + 1;
    t.setReg4060Bits4_1(0);
    t.setReg4068Bits8_6(t.getReg4068Bits8_6() + static_cast<uint32_t>(u));
    t.setReg4010Bits10_6(t.getReg4010Bits10_6() + static_cast<uint32_t>(u));
    r = std::ldexp(r, -u);
  }
  int16_t m;
  int32_t k;
  floatToFixed16(m, k, static_cast<float>(r));
  t.setReg4078Bits0_16(static_cast<uint16_t>(pOp == kOpSub ? -m : m));
  t.setReg4078Bits16_6(static_cast<uint32_t>(k));
  return 0;
}

int32_t EltwiseStageConfigurator::setOutputRequantize(const onnc::Tensor* pOut, const onnc::Tensor* pScale) {
  if (cubeDefined() || !pOut || !pOut->quantized || dataCount(pScale) == 0)
    return 0;
  if (dataCount(pScale) != 1) {
    QELV_LOG_E("Unsupport per-channel yet");
    return -1;
  }
  int16_t m;
  int32_t k;
  floatToFixed16(m, k, floatAt(pScale, 0) / scaleOf(pOut));
  QELVRegisterTask& t = *task;
  t.setReg4080Bits0_32(static_cast<uint32_t>(zeroPointOf(pOut)));
  t.setReg4084Bits0_16(static_cast<uint16_t>(m));
  t.setReg4088Bits0_12(static_cast<uint32_t>(k));
  return 0;
}

int32_t EltwiseStageConfigurator::arith(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut,
                                   uint8_t pScaleOp, uint8_t pPlaceOp) {
  initCube(pA, 0);
  WorkingScale w;
  const int32_t r = computeScaleTensor(pA, pB, w.tensor.get(), pScaleOp);
  if (r != 0)
    return r;
  // A first input the stage cannot bring to the working scale ends the
  // set-up: its values would enter the stage on a scale of their own.
  if (pScaleOp != kOpAdd || !cubeDefined()) {
    const int32_t placed = setInputScaleBias(pA, pB, w.tensor.get(), pScaleOp);
    if (placed != 0)
      return placed;
  }
  const bool constant = isConstTensor(*pB);
  if (!constant || (pOut && elementCount(*pB) == elementCount(*pOut)))
    setMulScale(pB, w.tensor.get(), pScaleOp);
  if (pScaleOp == kOpMul) {
    if (pA->quantized && elementCount(*pB) == 1) {
      // A single factor goes into the output conversion (the working scale
      // holds it); no operand is placed.
      if (pOut)
        task->setReg4020TensorAddress(pOut->getName(), outputOffset, 0, 0, 0);
      return setOutputRequantize(pOut, w.tensor.get());
    }
    const int32_t placed = constant ? addOperand(pA, pB, pOut, 5, 8, 13, kOpMul, -1)
                                    : addOperand(pA, pB, pOut, 0, 0, 13, kOpMul, -1);
    if (placed != 0)
      return placed;
    return setOutputRequantize(pOut, w.tensor.get());
  }
  if (constant)
    addOperand(pA, pB, pOut, 4, 9, 13, pPlaceOp, -1);
  else
    addOperand(pA, pB, pOut, 0, 0, 13, pPlaceOp, -1);
  return setOutputRequantize(pOut, w.tensor.get());
}

int32_t EltwiseStageConfigurator::setAdd(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut) {
  return arith(pA, pB, pOut, kOpAdd, kOpAdd);
}

int32_t EltwiseStageConfigurator::setMul(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut) {
  return arith(pA, pB, pOut, kOpMul, kOpMul);
}

int32_t EltwiseStageConfigurator::setMax(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut) {
  return arith(pA, pB, pOut, kOpMax, kOpMax);
}

int32_t EltwiseStageConfigurator::setMin(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut) {
  return arith(pA, pB, pOut, kOpMax, kOpMin);
}

int32_t EltwiseStageConfigurator::setSub(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut,
                                    bool pReversed) {
  initCube(pA, 0);
  if (!pA->quantized) {
    if (isConstTensor(*pA) || isConstTensor(*pB)) {
      addOperand(pA, pB, pOut, 4, 9, 13, kOpSub, -1);
      if (pReversed) {
        // b - a = -(a - b): a multiplier of -1 on the result.
        std::unique_ptr<onnc::Tensor> minusOne = makeHalfConstTensor(0xBC00);
        addOperand(pOut, minusOne.get(), nullptr, 5, 8, 13, kOpMul, 1);
      }
    } else {
      addOperand(pA, pB, pOut, 0, 0, 13, kOpSub, -1);
    }
    task->setReg4070Bits8_1(0);
    return 0;
  }
  WorkingScale w;
  int32_t r = computeScaleTensor(pA, pB, w.tensor.get(), kOpAdd);
  if (r != 0)
    return r;
  // A constant subtrahend carries its sign in a negative scale (its codes
  // times its scale are its values, as the host reads them): the stage adds
  // its codes on a working scale of the scale's magnitude, so that the
  // product keeps that sign (on the scale itself the two signs cancel, and
  // a - b came out as a + b).
  if (isConstTensor(*pB) && w.hasData()) {
    float* values = reinterpret_cast<float*>(w.tensor->data->bytes());
    for (size_t i = 0; i < w.tensor->data->size / sizeof(float); ++i)
      values[i] = std::fabs(values[i]);
  }
  // The subtraction is an add whose sign sits in the second input's
  // multiplier (a - b) or in the first input's scale constant (b - a).
  r = setInputScaleBias(pA, pB, w.tensor.get(), pReversed ? kOpSub : kOpAdd);
  if (r != 0)
    return r;
  const bool constant = isConstTensor(*pB);
  if (!constant || (pOut && elementCount(*pB) == elementCount(*pOut))) {
    r = setMulScale(pB, w.tensor.get(), pReversed ? kOpAdd : kOpSub);
    if (r != 0)
      return r;
  }
  r = constant ? addOperand(pA, pB, pOut, 4, 9, 13, kOpAdd, -1) : addOperand(pA, pB, pOut, 0, 0, 13, kOpAdd, -1);
  if (r != 0)
    return r;
  return setOutputRequantize(pOut, w.tensor.get());
}

} // namespace qelv
