//===- SubDiv.cpp - Sub and Div on the Lite pipe ---------------------------===//
//
// The pipe has no subtraction: one operand is added negated. A constant
// subtrahend of an int8 feature is quantised to int32 with a negative scale
// (its stored values negated, its value kept), a float16 feature's one gets
// negated data in the buffer the NPU reads; with two streams the
// configurator negates its first operand, and when that leaves the sign
// wrong (a float16 difference streamed in its own order) a second task
// multiplies the region by -1. A float16 feature minus a per-pixel operand
// (channel by pixel) first spreads the pixels' values over the output's
// channels through the multiplier, the one unit that reads a per-pixel
// operand, then subtracts that from the feature. Division uses the pipe's divide operation on
// a float16 dividend that is streamed.
//
// The constants' host data keep their values (the host interpreter and
// later readers see the model's constant).
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/lite/LiteArith.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EltwisePlan.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/OperandConstants.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/emit/lite/EltwiseConfigurator.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace qelv {
namespace lite {

namespace {

bool isHalfOutput(const onnc::Tensor& pY) {
  return pY.kind() == onnc::Value::kFloat16 || pY.dtype == "float16";
}

/// The tiles of a four-dim output, batch item by batch item.
template <typename Emit>
bool forEachOutputTile(QELVTargetContext& pContext, const onnc::Tensor& pY, Emit pEmit) {
  bool ok = pY.dims.size() == 4;
  forEachTile(pContext, pY.dims.empty() ? 0 : pY.dims[0], paddedDims(pY), dims4(pY)[1],
              [&](int32_t pN, const Region& pRegion) {
                if (ok)
                  ok = pEmit(pN, pRegion);
              });
  return ok;
}

} // namespace

//===----------------------------------------------------------------------===//
// Sub
//===----------------------------------------------------------------------===//

int32_t checkSubOperands(bool& pSwap, const onnc::Tensor& pA, const onnc::Tensor& pB, const onnc::Tensor& pY) {
  const int64_t na = elementCount(pA), nb = elementCount(pB), ny = elementCount(pY);
  const bool ca = isConstTensor(pA), cb = isConstTensor(pB);
  if (na != ny && nb != ny) {
    QELV_LOG_W("Meet unsupported sub operator with multidirectional broadcasting!");
    return -1;
  }
  if (ca && cb) {
    QELV_LOG_W("Meet unsupported sub operator with two constant inputs for corvu!");
    return -1;
  }
  if (ca || cb) {
    if (ca && nb >= na) {
      pSwap = true;
      return 0;
    }
    if (cb && na >= nb)
      return 0;
    QELV_LOG_W("Unsupport broadcasting from constant to feature");
    return -1;
  }
  if (dims4(pY)[1] == 1 || (na != 1 && nb != 1)) {
    if ((na == nb && isHalfOutput(pY)) || na < nb)
      pSwap = true;
    return 0;
  }
  QELV_LOG_W("Meet unsupported sub operator with per-layer parameter is a feature for corvu!");
  return -1;
}

std::shared_ptr<onnc::Tensor> prepareSubOperand(QELVTargetContext& pContext, onnc::Tensor& pSrc, int pMainType,
                                                bool pKeepSign, float pFeatureScale) {
  if (!isFloatConstant(pSrc)) {
    std::shared_ptr<onnc::Tensor> copy = cloneTensorShared(pSrc);
    if (isConstTensor(pSrc) && elementCount(pSrc) == 1)
      copyFirstWord(pSrc, *copy);
    return copy;
  }
  const int64_t n = productOf(pSrc.dims);
  const float sign = pKeepSign ? 1.0f : -1.0f;
  if (pMainType == onnc::Value::kInt8) {
    // Negated with the scale when the constant is subtracted.
    const float m = n == 1 ? firstValue(&pSrc) : rangeOf(pSrc, n);
    const float step = subConstantStep(m, pFeatureScale);
    setLayerQuantisation(pSrc, "int32", (m < 0.0f ? -step : step) * sign, 0);
    quantizeTensorToInt32(pSrc);
    std::shared_ptr<onnc::Tensor> copy = cloneTensorShared(pSrc);
    if (n == 1)
      copyFirstWord(pSrc, *copy);
    else
      registerOwnBuffer(pContext, pSrc);
    return copy;
  }
  if (pMainType != onnc::Value::kFloat16) {
    QELV_LOG_E("Meet unsupported tensor dtype in sub");
    logUnsupportedConstant(pSrc, pMainType, "int8 and float16");
    return nullptr;
  }
  // float16: the NPU reads the values times the sign; the graph's
  // constant keeps its own.
  std::shared_ptr<QELVTensor> values = copyOfRecord(*toQelvTensor(pSrc));
  float* v = reinterpret_cast<float*>(values->bytes());
  for (size_t i = 0; v && i < values->size / sizeof(float); ++i)
    v[i] *= sign;
  std::shared_ptr<onnc::Tensor> copy = cloneTensorShared(pSrc);
  copy->data = values;
  if (n > 1)
    pContext.addTensor(pSrc.getName(), values);
  return copy;
}

bool emitSub(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
             bool pSwap, int32_t pBatch, Region pRegion, bool pInputsReady) {
  onnc::Tensor& a = inputTensor(pOp, 0);
  onnc::Tensor& b = inputTensor(pOp, 1);
  onnc::Tensor& y = outputTensor(pOp);
  setFullRegionIfEmpty(pRegion, y);
  TaskPtr task = pContext.createRegisterTask();
  {
    EltwiseConfigurator cfg(pContext, task, pBatch);
    // Swapped: input 1 is streamed and input 0, the minuend, is added to
    // its negation.
    onnc::Tensor& streamed = pSwap ? b : a;
    onnc::Tensor& other = pSwap ? a : b;
    std::shared_ptr<onnc::Tensor> second = prepareSubOperand(pContext, other, streamed.kind(), pSwap,
                                                                   streamed.scale.empty() ? 0.0f : streamed.scale[0]);
    if (!second || cfg.setSub(&streamed, second.get(), &y, pSwap) != 0)
      return false;
    cfg.setupEltwise(&streamed, second.get(), &y, pInputsReady, pRegion, 1, 1, 1);
  }
  pRecord->regTasks.push_back(task);
  if (pSwap || isConstTensor(a) || isConstTensor(b) || !isHalfOutput(y))
    return true;
  // The configurator negated the first stream: b - a becomes a - b.
  TaskPtr negate = pContext.createRegisterTask();
  {
    EltwiseConfigurator cfg(pContext, negate, pBatch);
    std::unique_ptr<onnc::Tensor> minusOne = makeHalfConstTensor(0xBC00);
    if (cfg.setMul(&y, minusOne.get(), &y) != 0)
      return false;
    cfg.setupEltwise(&y, nullptr, &y, pInputsReady, pRegion, 1, 1, 1);
  }
  pRecord->regTasks.push_back(negate);
  return true;
}

bool emitSubPixelChunk(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
                       int32_t pStart, int32_t pCount, int32_t pPlaneSize, int32_t pBatch) {
  onnc::Tensor& x = inputTensor(pOp, 0);
  onnc::Tensor& p = inputTensor(pOp, 1);
  onnc::Tensor& y = outputTensor(pOp);
  if (isConstTensor(x) || elementCount(x) != elementCount(y))
    return false;
  std::shared_ptr<onnc::Tensor> cx = cloneTensorShared(x), cp = cloneTensorShared(p), cy = cloneTensorShared(y);
  if (!prepareMulOperand(pContext, p, *cp, x.kind(), false))
    return false;
  TaskPtr task = pContext.createRegisterTask();
  {
    EltwiseConfigurator cfg(pContext, task, pBatch);
    cfg.initCube(cx.get(), 0);
    // x * 0 in the first stage's multiplier, + 1 in the second stage's
    // adder: a one in every channel, which the third stage multiplies by
    // the pixel's value.
    std::unique_ptr<onnc::Tensor> zero = makeConstTensor(std::vector<float>{0.0f});
    std::unique_ptr<onnc::Tensor> one = makeConstTensor(std::vector<float>{1.0f});
    if (cfg.addOperand(cx.get(), zero.get(), nullptr, 5, 0, 0, kOpMul, 1) != 0 ||
        cfg.addOperand(cx.get(), one.get(), nullptr, 0, 9, 0, kOpAdd, 1) != 0 ||
        cfg.addOperand(cx.get(), cp.get(), cy.get(), 0, 0, 13, kOpMul, -1) != 0)
      return false;
    setPixelChunkFields(pContext, *task, *cx, *cp, y, pStart, pCount, pPlaneSize, pBatch);
  }
  pRecord->regTasks.push_back(task);
  return true;
}

namespace {

/// x - p of a float16 feature and a per-pixel operand: p spread over the
/// output's channels, chunk by chunk of every batch item, then the output
/// replaced by x minus it (the difference streams the output, in place).
bool emitPixelSub(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp) {
  onnc::Tensor& x = inputTensor(pOp, 0);
  onnc::Tensor& y = outputTensor(pOp);
  if (y.dims.size() != 4)
    return false;
  const std::array<int32_t, 4> d = ::qelv::dims4(y);
  const int32_t plane = d[2] * d[3];
  for (int32_t n = 0; n < d[0]; ++n)
    for (int32_t s = 0; s < plane; s += 8)
      if (!emitSubPixelChunk(pContext, pRecord, pOp, s, std::min(8, plane - s), plane, n))
        return false;
  onnc::Sub difference;
  setupSubSub(difference, x, y, y, false);
  bool swap = false;
  if (checkSubOperands(swap, x, y, y) != 0)
    return false;
  return forEachOutputTile(pContext, y, [&](int32_t pN, const Region& pRegion) {
    return emitSub(pContext, pRecord, difference, swap, pN, pRegion, true);
  });
}

} // namespace

bool emitSubWhole(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
                  bool pInputsReady) {
  if (isFp16ChannelByPixelSub(pOp)) {
    const size_t before = pRecord->regTasks.size();
    if (emitPixelSub(pContext, pRecord, pOp))
      return true;
    pRecord->regTasks.resize(before);
    return false;
  }
  bool swap = false;
  if (checkSubOperands(swap, inputTensor(pOp, 0), inputTensor(pOp, 1), outputTensor(pOp)) != 0)
    return false;
  return forEachOutputTile(pContext, outputTensor(pOp), [&](int32_t pN, const Region& pRegion) {
    return emitSub(pContext, pRecord, pOp, swap, pN, pRegion, pInputsReady);
  });
}

//===----------------------------------------------------------------------===//
// Div
//===----------------------------------------------------------------------===//

bool prepareDivOperand(QELVTargetContext& pContext, onnc::Tensor& pSrc, int pMainType) {
  return prepareDivConstant(pContext, pSrc, pMainType);
}

bool emitDiv(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
             int32_t pBatch, Region pRegion, bool pInputsReady) {
  onnc::Tensor& a = inputTensor(pOp, 0);
  onnc::Tensor& b = inputTensor(pOp, 1);
  onnc::Tensor& y = outputTensor(pOp);
  // The divide operation divides the streamed operand by the second one: a
  // constant dividend would come out as divisor / dividend.
  if (isConstTensor(a)) {
    QELV_LOG_W("%s: a constant dividend is not streamed by the element-wise stage; the Div runs on the CPU",
               qelv::quoted(pOp.getInstanceName()).c_str());
    return false;
  }
  if (isFloatConstant(b) && !prepareDivOperand(pContext, b, a.kind()))
    return false;
  setFullRegionIfEmpty(pRegion, y);
  TaskPtr task = pContext.createRegisterTask();
  {
    EltwiseConfigurator cfg(pContext, task, pBatch);
    if (cfg.setDiv(&a, &b, &y) != 0)
      return false;
    cfg.setupEltwise(&a, &b, &y, pInputsReady, pRegion, 1, 1, 1);
  }
  pRecord->regTasks.push_back(task);
  return true;
}

bool emitDivWhole(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
                  bool pInputsReady) {
  return forEachOutputTile(pContext, outputTensor(pOp), [&](int32_t pN, const Region& pRegion) {
    return emitDiv(pContext, pRecord, pOp, pN, pRegion, pInputsReady);
  });
}

} // namespace lite
} // namespace qelv
