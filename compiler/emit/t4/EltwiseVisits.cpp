//===- EltwiseVisits.cpp - T4 element-wise operators and activations -----===//
//
// Add, Sub, Mul and Max run one region of the output a task through the
// element-wise stage (the shared T3/T4 stage of
// qelv/emit/EltwiseStageConfigurator.h): the feature input is the stage's
// input, the other input its operand. Two
// features of the output's shape are taken, and a feature with a constant
// of one value or one value a channel (in the shared T3/T4 constant forms).
// Every other operand stays on the CPU with its reason in the log.
//
// BatchNormalization and the piecewise-linear activations (Relu,
// LeakyRelu, PRelu, ThresholdedRelu, Clip) are the shared T3/T4 stage
// programmes; an ArithActivation is the Add or Mul with the activation in
// the same tasks.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t4/QELVRegisterEmitVisitorT4.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EltwisePlan.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FusedOperators.h>
#include <qelv/emit/OperandConstants.h>
#include <qelv/emit/StageActivation.h>
#include <qelv/emit/StageBatchNorm.h>
#include <qelv/emit/StageConstants.h>
#include <qelv/emit/t4/T4Emitters.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <array>
#include <string>

namespace qelv {
namespace t4 {

namespace {

enum class Arith { kAdd, kSub, kMul, kMax };

const char* arithName(Arith pKind) {
  switch (pKind) {
  case Arith::kAdd: return "Add";
  case Arith::kSub: return "Sub";
  case Arith::kMul: return "Mul";
  default: return "Max";
  }
}

/// One value a channel of the output: the constant's dimensions, aligned
/// with the output's from the last as broadcasting aligns them, hold C
/// along the output's channel axis and 1 elsewhere ([C, 1, 1] or
/// [1, C, 1, 1] against a 4-D output, [C] against [N, C]). A [C] or [C, 1]
/// against a 4-D output lies along its columns or rows, whatever C is.
bool isChannelOperand(const onnc::Tensor& pT, const onnc::Tensor& pOut) {
  const int64_t c = dims4(pOut)[1];
  const size_t rank = pOut.dims.size(), k = pT.dims.size();
  if (elementCount(pT) != c || k == 0 || k > rank || rank < 2)
    return false;
  // The constant's axis that meets the output's channel axis.
  const size_t lead = rank - k;
  return lead <= 1 && pT.dims[1 - lead] == c;
}

/// Why the stage does not take the operator (empty when it does).
std::string arithRefusal(const QELVTargetContext& pContext, const onnc::ComputeOperator& pOp, Arith pKind) {
  if (pOp.getNumOfInputs() != 2 || pOp.getNumOfOutputs() < 1)
    return "not two inputs and an output";
  const onnc::Tensor& a = inputTensor(pOp, 0);
  const onnc::Tensor& b = inputTensor(pOp, 1);
  const onnc::Tensor& y = outputTensor(pOp);
  if (y.dims.size() > 4 || a.dims.size() > 4 || b.dims.size() > 4)
    return "more than four dimensions";
  if (!isStageFeature(y) || (!isConstTensor(a) && !isStageFeature(a)) || (!isConstTensor(b) && !isStageFeature(b)))
    return "element types the stage does not take";
  const bool aFeature = !isConstTensor(a), bFeature = !isConstTensor(b);
  const int64_t n = elementCount(y);
  if (aFeature && bFeature) {
    if (elementCount(a) == n && elementCount(b) == n)
      return "";
    return "a broadcast between two features";
  }
  if (!aFeature && !bFeature)
    return "two constants";
  const onnc::Tensor& feature = aFeature ? a : b;
  const onnc::Tensor& constant = aFeature ? b : a;
  if (elementCount(feature) != n)
    return "a feature smaller than the output";
  if (foldsBatch(a, b))
    return "a constant against a batch";
  if (elementCount(constant) != 1 && !isChannelOperand(constant, y))
    return "a constant of neither one value nor one value a channel";
  return pContext.checkBroadcast(pOp) ? "" : "a broadcast the stage does not take";
}

/// One region task of the operator; pActivation the fused activation or
/// null. False (the reason logged) when the stage set-up refuses its
/// operands or the activation finds no free sub-stage.
bool emitArithRegion(QELVTargetContext& pContext, QELVOperator& pRecord, const onnc::ComputeOperator& pOp,
                     Arith pKind, const onnc::ComputeOperator* pActivation, const Region& pRegion, bool pRaw) {
  onnc::Tensor& A = inputTensor(pOp, 0);
  onnc::Tensor& B = inputTensor(pOp, 1);
  onnc::Tensor& O = outputTensor(pOp);
  const bool reversed = isConstTensor(A);
  onnc::Tensor& F = reversed ? B : A;
  onnc::Tensor& K = reversed ? A : B;
  const float featureScale = F.scale.empty() ? 0.0f : F.scale[0];
  // The Sub and Max constants take their form in place.
  if (isConstTensor(K) && pKind == Arith::kSub)
    prepareStageSubConstant(pContext, K, F.kind(), reversed, featureScale);
  else if (isConstTensor(K) && pKind == Arith::kMax)
    prepareStageMaxConstant(pContext, K, F.kind(), featureScale);
  std::shared_ptr<onnc::Tensor> f = cloneTensorShared(F);
  std::shared_ptr<onnc::Tensor> k = cloneTensorShared(K);
  std::shared_ptr<onnc::Tensor> o = cloneTensorShared(O);
  f->surfaceCount = F.surfaceCount;
  o->surfaceCount = O.surfaceCount;
  o->dims = paddedDims(O);
  f->dims = o->dims;
  if (!isConstTensor(K)) {
    k->dims = o->dims;
  } else {
    k->dims = elementCount(K) == 1 ? std::vector<int64_t>{1, 1, 1, 1}
                                   : std::vector<int64_t>{1, o->dims[1], 1, 1};
    if (pKind == Arith::kMul) {
      prepareStageMulConstant(pContext, K, *k, F.kind(), false);
    } else if (pKind != Arith::kAdd || !prepareAddConstant(pContext, K, *k, F.kind(), false, featureScale)) {
      finishOperandCopy(K, *k);
    }
  }
  TaskPtr task = pContext.createRegisterTask();
  EltwiseConfigurator cfg(pContext, task);
  cfg.batchIndex = pRegion[0];
  int32_t status = 0;
  switch (pKind) {
  case Arith::kAdd: status = cfg.setAdd(f.get(), k.get(), o.get()); break;
  case Arith::kSub: status = cfg.setSub(f.get(), k.get(), o.get(), reversed); break;
  case Arith::kMul: status = cfg.setMul(f.get(), k.get(), o.get()); break;
  case Arith::kMax: status = cfg.setMax(f.get(), k.get(), o.get()); break;
  }
  if (status != 0) {
    QELV_LOG_W("T4 %s %s stays on the CPU: the element-wise stage cannot take its operands", arithName(pKind),
               qelv::quoted(O.getName()).c_str());
    return false;
  }
  cfg.setupEltwise(f.get(), k.get(), o.get(), pRaw, 0, {pRegion[0], pRegion[1], pRegion[2], pRegion[3]},
                   {pRegion[4], pRegion[5], pRegion[6], pRegion[7]}, 0, {true, true}, true);
  if (pActivation && emitFusedPiecewiseActivation(pContext, *pActivation, task, outputWindowOf(pRegion)) != 0) {
    QELV_LOG_W("T4 %s %s stays on the CPU: no free sub-stage for its activation", arithName(pKind),
               qelv::quoted(O.getName()).c_str());
    return false;
  }
  pRecord.regTasks.push_back(task);
  return true;
}

/// Every region of the output, or nothing (logged) when the stage does not
/// take the operator.
bool emitArith(QELVTargetContext& pContext, QELVOperator& pRecord, const onnc::ComputeOperator& pOp, Arith pKind,
               const onnc::ComputeOperator* pActivation) {
  const std::string refusal = arithRefusal(pContext, pOp, pKind);
  if (!refusal.empty()) {
    QELV_LOG_W("T4 %s %s stays on the CPU: %s", arithName(pKind), qelv::quoted(outputTensor(pOp).getName()).c_str(),
               refusal.c_str());
    return false;
  }
  const bool raw = inputsAvailable(pContext, pOp);
  const std::vector<int64_t> d = paddedDims(outputTensor(pOp));
  bool placed = true;
  forEachTile(pContext, d[0], d, d[1], [&](int32_t, const Region& pRegion) {
    placed = placed && emitArithRegion(pContext, pRecord, pOp, pKind, pActivation, pRegion, raw);
  });
  if (!placed)
    pRecord.regTasks.clear();
  return placed;
}

/// The piecewise-linear kinds of the shared stage programme that have a
/// stage form (activationFormRefusal).
bool isPiecewise(const onnc::ComputeOperator* pOp) {
  return pOp && (onnc::Relu::isKind(pOp) || onnc::LeakyRelu::isKind(pOp) || onnc::PRelu::isKind(pOp) ||
                 onnc::Clip::isKind(pOp) || onnc::ThresholdedRelu::isKind(pOp)) &&
         activationFormRefusal(*pOp) == nullptr;
}

/// Why a standalone piecewise activation stays on the CPU (empty when the
/// stage takes it).
std::string activationRefusal(const QELVTargetContext& pContext, const onnc::ComputeOperator& pOp) {
  if (pOp.getNumOfInputs() < 1 || pOp.getNumOfOutputs() < 1)
    return "no input or output";
  if (const char* why = stageActivationRefusal(pOp))
    return why;
  if (const char* why = clipBetweenCodesRefusal(pOp))
    return why;
  const onnc::Tensor& x = inputTensor(pOp, 0);
  if (!isStageFeature(x) || outputTensor(pOp).kind() != x.kind())
    return "element types the stage does not take";
  if (x.dims.size() > 4)
    return "more than four dimensions";
  // One task takes the whole tensor.
  const std::array<int32_t, 4> d = dims4(x);
  if (d[0] != 1)
    return "a batch of more than one item";
  if (d[1] > pContext.tileChannels() || d[2] > pContext.tileHeight() || d[3] > pContext.tileWidth())
    return "a tensor larger than one task";
  // A Clip's bounds and a PRelu's slope are constants read on the host.
  for (unsigned i = 1; i < pOp.getNumOfInputs(); ++i)
    if (!isConstTensor(inputTensor(pOp, i)))
      return "a bound or slope computed at run time";
  return "";
}

} // namespace

//===----------------------------------------------------------------------===//
// Add, Sub, Mul, Max
//===----------------------------------------------------------------------===//

void QELVRegisterEmitVisitorT4::visit(const onnc::Add& pOp) {
  if (m_Query)
    return;
  auto r = newRecord();
  if (emitArith(*m_Context, *r, pOp, Arith::kAdd, nullptr))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorT4::visit(const onnc::Sub& pOp) {
  // The query pass files the answer the emit pass reads.
  if (m_Query) {
    m_Context->supportMap.emplace(&pOp, arithRefusal(*m_Context, pOp, Arith::kSub).empty());
    return;
  }
  if (!m_Context->isOperatorSupported(&pOp)) {
    QELV_LOG_W("T4 Sub %s stays on the CPU: %s", qelv::quoted(outputTensor(pOp).getName()).c_str(),
               arithRefusal(*m_Context, pOp, Arith::kSub).c_str());
    return;
  }
  auto r = newRecord();
  if (emitArith(*m_Context, *r, pOp, Arith::kSub, nullptr))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorT4::visit(const onnc::Mul& pOp) {
  if (m_Query)
    return;
  auto r = newRecord();
  if (emitArith(*m_Context, *r, pOp, Arith::kMul, nullptr))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorT4::visit(const onnc::Max& pOp) {
  if (m_Query)
    return;
  auto r = newRecord();
  if (emitArith(*m_Context, *r, pOp, Arith::kMax, nullptr))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorT4::visit(const ArithActivation& pOp) {
  if (m_Query)
    return;
  const bool add = onnc::Add::isKind(pOp.arith);
  if (!add && !onnc::Mul::isKind(pOp.arith)) {
    QELV_LOG_W("T4 %s %s stays on the CPU: only an Add or a Mul carries a fused activation",
               pOp.getTypeName().str().c_str(), qelv::quoted(outputTensor(pOp).getName()).c_str());
    return;
  }
  if (!isPiecewise(pOp.activation)) {
    QELV_LOG_W("T4 %s %s stays on the CPU: its fused activation has no stage programme",
               pOp.getTypeName().str().c_str(), qelv::quoted(outputTensor(pOp).getName()).c_str());
    return;
  }
  auto r = newRecord();
  if (emitArith(*m_Context, *r, *pOp.arith, add ? Arith::kAdd : Arith::kMul, pOp.activation))
    recordIfEmitted(pOp, r);
}

//===----------------------------------------------------------------------===//
// BatchNormalization and the piecewise-linear activations
//===----------------------------------------------------------------------===//

void QELVRegisterEmitVisitorT4::visit(const onnc::BatchNormalization& pOp) {
  if (m_Query)
    return;
  const onnc::Tensor& x = inputTensor(pOp, 0);
  // The tiles of the shared programme are 4-D.
  const char* refusal = nullptr;
  if (!isStageFeature(x))
    refusal = "element types the stage does not take";
  else if (outputTensor(pOp).dims.size() > 4)
    refusal = "more than four dimensions";
  else if (!isFoldedBatchNorm(pOp))
    refusal = "its mean and variance are not folded";
  if (refusal) {
    QELV_LOG_W("T4 BatchNormalization %s stays on the CPU: %s", qelv::quoted(outputTensor(pOp).getName()).c_str(), refusal);
    return;
  }
  auto r = newRecord();
  if (emitStageBatchNormalization(*m_Context, r, pOp))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorT4::visitPiecewise(const onnc::ComputeOperator& pOp) {
  if (m_Query)
    return;
  const std::string refusal = activationRefusal(*m_Context, pOp);
  if (!refusal.empty()) {
    QELV_LOG_W("T4 %s %s stays on the CPU: %s", pOp.getTypeName().str().c_str(),
               qelv::quoted(outputTensor(pOp).getName()).c_str(), refusal.c_str());
    return;
  }
  auto r = newRecord();
  TaskPtr task = m_Context->createRegisterTask();
  const int status = emitStandaloneActivation(*m_Context, pOp, task);
  if (status == kActivationFactorRefused)
    return; // said why, naming the layer
  if (status != 0) {
    QELV_LOG_W("T4 %s %s stays on the CPU: no free sub-stage", pOp.getTypeName().str().c_str(),
               qelv::quoted(outputTensor(pOp).getName()).c_str());
    return;
  }
  r->regTasks.push_back(task);
  recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorT4::visit(const onnc::Relu& pOp) { visitPiecewise(pOp); }
void QELVRegisterEmitVisitorT4::visit(const onnc::LeakyRelu& pOp) { visitPiecewise(pOp); }
void QELVRegisterEmitVisitorT4::visit(const onnc::PRelu& pOp) { visitPiecewise(pOp); }
void QELVRegisterEmitVisitorT4::visit(const onnc::ThresholdedRelu& pOp) { visitPiecewise(pOp); }
void QELVRegisterEmitVisitorT4::visit(const onnc::Clip& pOp) { visitPiecewise(pOp); }

bool fusesPiecewise(const onnc::ComputeOperator* pFirst, const onnc::ComputeOperator* pSecond) {
  return isPiecewise(pFirst) && (!pSecond || isPiecewise(pSecond));
}

} // namespace t4
} // namespace qelv
