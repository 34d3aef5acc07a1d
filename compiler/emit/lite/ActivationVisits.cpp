//===- ActivationVisits.cpp - Lite clamping and table activations -----------===//
//
// Each visit of the emission pass cuts the activation's output into tiles
// of at most the cube limits (batch, rows, columns, channels, outermost
// first), gives every tile a fresh task programmed by its emitter and files
// the record. The support-query pass records nothing for these kinds. A
// form the emitters cannot program (an element type without a programme, a
// bound or slope that is not a constant, a quantised tensor without its
// scale) leaves the operator to the CPU.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/lite/QELVRegisterEmitVisitorLite.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/ActivationStage.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FusedOperators.h>
#include <qelv/emit/QELVLut.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/emit/lite/Activation.h>
#include <qelv/emit/lite/LiteEmitters.h>
#include <qelv/emit/lite/LutActivation.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <cfloat>

namespace qelv {
namespace lite {

namespace {

const onnc::Tensor* inputOf(const onnc::ComputeOperator& pOp, unsigned pIndex) {
  return pOp.getNumOfInputs() > pIndex ? static_cast<const onnc::Tensor*>(pOp.getInput(pIndex)) : nullptr;
}

/// Element types the pipe programmes an activation for, with the scales an
/// integer tensor needs.
bool hasActivationForm(const onnc::ComputeOperator& pOp) {
  const onnc::Tensor* x = inputOf(pOp, 0);
  if (x == nullptr || pOp.getNumOfOutputs() == 0 || x->dims.empty())
    return false;
  if (const char* why = standaloneActivationRefusal(pOp)) {
    QELV_LOG_W("Lite %s %s stays on the CPU: %s", pOp.getTypeName().str().c_str(), qelv::quoted(pOp.getName().str()).c_str(),
               why);
    return false;
  }
  const onnc::Tensor* y = static_cast<const onnc::Tensor*>(pOp.getOutput(0));
  switch (x->kind()) {
  case onnc::Value::kFloat16:
  case onnc::Value::kInt16: return true;
  case onnc::Value::kInt8:
    return !x->scale.empty() && !x->zeroPoint.empty() && !y->scale.empty() && !y->zeroPoint.empty() &&
           y->scale[0] != 0.0f && x->scale[0] != 0.0f;
  default: return false;
  }
}

/// A Clip bound given as an input must be a constant: a computed bound has
/// no register form.
bool hasConstantBounds(const onnc::ComputeOperator& pOp) {
  for (unsigned i = 1; i < pOp.getNumOfInputs() && i < 3; ++i) {
    const onnc::Tensor* bound = inputOf(pOp, i);
    if (bound && !bound->getName().empty() && dataCount(bound) == 0 && !isConstTensor(*bound))
      return false;
  }
  return true;
}

/// Emits one task per tile of the activation's output (batch, rows,
/// columns, channels, outermost first); false when a tile has no programme.
template <typename Op>
bool emitActivationTiles(QELVTargetContext& pContext, const OperatorRecord& pRecord, const Op& pOp,
                         onnc::Tensor* pSlope, float pUpper, float pLower, float pSlopeValue) {
  const std::array<int64_t, 4> d = dims4(*inputOf(pOp, 0));
  // Rows whose rest past a tile is beyond the line gap the stage skips
  // (8192 columns and more) go one a tile: a tile of one row skips no line.
  const bool oneRow = d[3] - std::min<int64_t>(pContext.tileWidth(), d[3]) > lineGapLimit(pContext);
  const int64_t rowStep = oneRow ? 1 : pContext.tileHeight();
  for (int64_t n = 0; n < d[0]; ++n)
    for (int64_t r = 0; r < d[2]; r += rowStep)
      for (int64_t c = 0; c < d[3]; c += pContext.tileWidth())
        for (int64_t k = 0; k < d[1]; k += pContext.tileChannels()) {
          ActivationRegion region;
          region.tileRows = oneRow ? 1 : 0;
          region.batch = static_cast<int32_t>(n);
          region.rowStart = static_cast<int32_t>(r);
          region.columnStart = static_cast<int32_t>(c);
          region.channelStart = static_cast<int32_t>(k);
          std::shared_ptr<QELVRegisterTask> task = pContext.createRegisterTask();
          if (emitActivation(pContext, pOp, pSlope, task, region, pUpper, pLower, pSlopeValue) != 0)
            return false;
          pRecord->regTasks.push_back(task);
        }
  return true;
}

} // namespace

int emitFusedActivation(QELVTargetContext& pContext, const onnc::ComputeOperator* pActivation,
                        const TaskPtr& pTask, const ActivationRegion& pRegion, bool pTablePass) {
  if (pActivation == nullptr)
    return -1;
  const onnc::ComputeOperator& op = *pActivation;
  if (const auto* relu = dynamic_cast<const onnc::Relu*>(&op))
    return emitActivation(pContext, *relu, nullptr, pTask, pRegion, 0.0f, 0.0f, 0.0f);
  if (const auto* th = dynamic_cast<const onnc::ThresholdedRelu*>(&op))
    return emitActivation(pContext, *th, nullptr, pTask, pRegion, static_cast<float>(th->alpha.value()), 0.0f,
                          0.0f);
  if (const auto* leaky = dynamic_cast<const onnc::LeakyRelu*>(&op))
    return emitActivation(pContext, *leaky, nullptr, pTask, pRegion, 0.0f, 0.0f,
                          static_cast<float>(leaky->alpha.value()));
  if (const auto* clip = dynamic_cast<const onnc::Clip*>(&op)) {
    if (!hasConstantBounds(op))
      return -1;
    return emitActivation(pContext, *clip, nullptr, pTask, pRegion, activationBound(op, 2, FLT_MAX),
                          activationBound(op, 1, -FLT_MAX), 0.0f);
  }
  if (const auto* prelu = dynamic_cast<const onnc::PRelu*>(&op)) {
    if (op.getNumOfInputs() < 2)
      return -1;
    onnc::Tensor* slope = static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(op.getInput(1)));
    if (!isConstTensor(*slope))
      return -1;
    // A slope converted for an earlier task is no longer float: left alone.
    preparePReluSlope(pContext, *slope, inputOf(op, 0)->kind());
    if (elementCount(*slope) > 1 && slope->kind() == onnc::Value::kFloat)
      return -1;
    return emitActivation(pContext, *prelu, slope, pTask, pRegion, 0.0f, 0.0f, 0.0f);
  }
  if (onnc::Elu::isKind(&op)) {
    // A float16 Elu in a producer's task writes float32 results that only a
    // pass after the producer scales back; the int8 form is complete in the
    // task itself.
    const int kind = inputOf(op, 0)->kind();
    if (kind != onnc::Value::kInt8 && !(pTablePass && kind == onnc::Value::kFloat16))
      return -1;
    std::unique_ptr<QELVLut> table = makeLiteLut(op);
    return table && emitFusedLutActivation(pContext, op, *table, pTask) ? 0 : -1;
  }
  return -1;
}

void QELVRegisterEmitVisitorLite::visit(const onnc::Relu& pOp) {
  if (m_Query || !hasActivationForm(pOp))
    return;
  OperatorRecord r = newRecord();
  if (emitActivationTiles(*m_Context, r, pOp, nullptr, 0.0f, 0.0f, 0.0f))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::ThresholdedRelu& pOp) {
  if (m_Query || !hasActivationForm(pOp))
    return;
  OperatorRecord r = newRecord();
  if (emitActivationTiles(*m_Context, r, pOp, nullptr, static_cast<float>(pOp.alpha.value()), 0.0f, 0.0f))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::LeakyRelu& pOp) {
  if (m_Query || !hasActivationForm(pOp) || !stageHoldsSlope(static_cast<float>(pOp.alpha.value())))
    return;
  OperatorRecord r = newRecord();
  if (emitActivationTiles(*m_Context, r, pOp, nullptr, 0.0f, 0.0f, static_cast<float>(pOp.alpha.value())))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::Clip& pOp) {
  if (m_Query || !hasActivationForm(pOp) || !hasConstantBounds(pOp))
    return;
  OperatorRecord r = newRecord();
  if (emitActivationTiles(*m_Context, r, pOp, nullptr, activationBound(pOp, 2, FLT_MAX),
                          activationBound(pOp, 1, -FLT_MAX), 0.0f))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::PRelu& pOp) {
  if (m_Query || !hasActivationForm(pOp) || pOp.getNumOfInputs() < 2)
    return;
  onnc::Tensor* slope = static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pOp.getInput(1)));
  if (!isConstTensor(*slope) || dataCount(slope) == 0)
    return;
  preparePReluSlope(*m_Context, *slope, inputOf(pOp, 0)->kind());
  // A slope the preparation could not convert has no register form.
  if (elementCount(*slope) > 1 && slope->kind() == onnc::Value::kFloat)
    return;
  OperatorRecord r = newRecord();
  if (emitActivationTiles(*m_Context, r, pOp, slope, 0.0f, 0.0f, 0.0f))
    recordIfEmitted(pOp, r);
}

// ------------------------------------------------------------------ tables

namespace {

/// The element types a table task programmes (int8 and int16 with their
/// scales, float16).
bool hasTableForm(const onnc::ComputeOperator& pOp) {
  const onnc::Tensor* x = inputOf(pOp, 0);
  if (x == nullptr || pOp.getNumOfOutputs() == 0)
    return false;
  const onnc::Tensor* y = static_cast<const onnc::Tensor*>(pOp.getOutput(0));
  switch (x->kind()) {
  case onnc::Value::kFloat16: return true;
  case onnc::Value::kInt8:
  case onnc::Value::kInt16:
    return !x->scale.empty() && !y->scale.empty() && x->scale[0] > 0.0f && y->scale[0] > 0.0f;
  default: return false;
  }
}

void visitTable(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp,
                QELVRegisterEmitVisitorLite& pVisitor) {
  if (!hasTableForm(pOp))
    return;
  std::unique_ptr<QELVLut> table = makeLiteLut(pOp);
  if (!table)
    return;
  OperatorRecord r = newRecord();
  if (emitLutActivation(pContext, r, pOp, *table))
    pVisitor.recordIfEmitted(pOp, r);
}

} // namespace

void QELVRegisterEmitVisitorLite::visit(const onnc::Sigmoid& pOp) {
  if (!m_Query)
    visitTable(*m_Context, pOp, *this);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::Tanh& pOp) {
  if (!m_Query)
    visitTable(*m_Context, pOp, *this);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::Softplus& pOp) {
  if (!m_Query)
    visitTable(*m_Context, pOp, *this);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::HardSigmoid& pOp) {
  // An alpha of 0 or below gives no increasing input range for a table.
  if (!m_Query && pOp.alpha.value() > 0.0)
    visitTable(*m_Context, pOp, *this);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::HardSwish& pOp) {
  if (!m_Query)
    visitTable(*m_Context, pOp, *this);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::cxHardSwish& pOp) {
  if (!m_Query)
    visitTable(*m_Context, pOp, *this);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::Elu& pOp) {
  if (!m_Query)
    visitTable(*m_Context, pOp, *this);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::cxSwish& pOp) {
  if (!m_Query)
    visitTable(*m_Context, pOp, *this);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::cxMish& pOp) {
  if (!m_Query)
    visitTable(*m_Context, pOp, *this);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::cxGelu& pOp) {
  if (!m_Query)
    visitTable(*m_Context, pOp, *this);
}

} // namespace lite
} // namespace qelv
