//===- FusionPass.cpp - Operator pairs the NPU runs as one ----------------===//
//
// QELVFuseOptimizerPass replaces
//   a Conv whose only reader is a Relu, Clip, LeakyRelu or PRelu  -> ConvActivation
//     (on the Lite NPU also a float16 Elu, whose table the convolution's tasks read)
//   an Add or Mul whose only reader is a Relu                     -> ArithActivation
//   a Transpose whose only reader is a Reshape                    -> TransposeReshape
//   a Reshape whose only reader is a Transpose                    -> ReshapeTranspose
// The fused operator reads the first operator's inputs (and the second's
// constant operands) and writes the second's output; a result that is also
// a graph output is not fused away.
//
//===----------------------------------------------------------------------===//
#include "GraphEditing.h"

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/OutputOperator.h>
#include <qelv/Logging.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTargetType.h>
#include <qelv/emit/ActivationStage.h>
#include <qelv/emit/FusedOperators.h>
#include <qelv/emit/StageActivation.h>
#include <qelv/npuprep/PreparationPasses.h>

#include <cfloat>
#include <set>

namespace qelv {

namespace {

/// The only operator that reads pOp's only output, or null.
onnc::ComputeOperator* onlyReader(onnc::ComputeOperator& pOp) {
  if (pOp.getNumOfOutputs() != 1 || !pOp.getOutput(0))
    return nullptr;
  const onnc::Value::UseList& uses = pOp.getOutput(0)->getUses();
  if (uses.size() != 1 || uses.front().getOperandNo() != 0)
    return nullptr;
  onnc::ComputeOperator* user = uses.front().getUser();
  return onnc::OutputOperator::isKind(user) || !user || user->getNumOfOutputs() != 1 ? nullptr
                                                                                    : user;
}

/// Wires pFused in place of pFirst and pSecond: pFirst's inputs, pSecond's
/// inputs after its first, pSecond's output; both are erased.
void replacePair(onnc::ComputeGraph& pGraph, onnc::ComputeOperator& pFused,
                 onnc::ComputeOperator& pFirst, onnc::ComputeOperator& pSecond) {
  std::vector<onnc::Value*> inputs(pFirst.getInputs().begin(), pFirst.getInputs().end());
  inputs.insert(inputs.end(), pSecond.getInputs().begin() + 1, pSecond.getInputs().end());
  onnc::Value* out = pSecond.getOutput(0);
  pFused.setInstanceName(pFirst.getInstanceName());
  pFirst.removeAllInputs();
  pFirst.removeAllOutputs();
  pSecond.removeAllInputs();
  pSecond.removeAllOutputs();
  for (onnc::Value* v : inputs)
    if (v)
      pFused.addInput(*v);
  pFused.addOutput(*out);
  pGraph.erase(pFirst);
  pGraph.erase(pSecond);
}

/// The members of a fused operator are copies, not nodes of the graph, and
/// the value between the pair leaves the graph with the pair (it is deleted
/// with the other unused values after the pass). The activation therefore
/// works in place on the pair's output: pointed at it before the fused
/// operator copies it, its copy reads that output (a copy takes the slots
/// but no use records; the original's record goes when the pair is erased).
void readOwnOutput(onnc::ComputeOperator& pActivation) {
  pActivation.replaceInput(0, *pActivation.getOutput(0));
}

/// An Elu joins a Lite convolution of float16 data only: fused into an
/// integer convolution its input would be the convolution's result on the
/// Elu output's grid, which cuts the negative results that the Elu output's
/// range does not hold (an integer Elu stays an operator of its own).
bool isFusedTable(const onnc::ComputeOperator* pOp, bool pLite) {
  if (!pLite || !onnc::Elu::isKind(pOp) || pOp->getNumOfInputs() == 0)
    return false;
  const int kind = pOp->getInput(0)->kind();
  return kind == onnc::Value::kFloat16 || kind == onnc::Value::kFloat;
}

bool isConvActivation(const onnc::ComputeOperator* pOp, bool pLite) {
  // A LeakyRelu whose slope no activation stage holds stays apart, on the CPU.
  if (const auto* leaky = dynamic_cast<const onnc::LeakyRelu*>(pOp))
    return stageHoldsSlope(static_cast<float>(leaky->alpha.value()));
  // A Clip's bounds are asked of its stage form (fusedActivationRefusal).
  return onnc::Relu::isKind(pOp) || onnc::Clip::isKind(pOp) || onnc::PRelu::isKind(pOp) ||
         isFusedTable(pOp, pLite);
}

} // namespace

QELVFuseOptimizerPass::ReturnType QELVFuseOptimizerPass::runOnComputeGraph(onnc::ComputeGraph& pGraph) {
  QELV_LOG_D(">>>>>> start: %s", getPassName().data());
  bool changed = false;
  std::vector<onnc::ComputeOperator*> ops;
  for (onnc::ComputeOperator& op : pGraph)
    ops.push_back(&op);
  std::set<onnc::ComputeOperator*> gone;
  const bool lite = m_Context && m_Context->target_type == kTargetLite;
  for (onnc::ComputeOperator* op : ops) {
    if (gone.count(op))
      continue;
    onnc::ComputeOperator* next = onlyReader(*op);
    if (!next || gone.count(next))
      continue;
    std::string name;
    onnc::ComputeOperator* fused = nullptr;
    // An activation that has no stage form behind a convolution on this
    // generation (the T3 and T4 sub-stages refuse more forms than the Lite
    // and V2 pipe) stays apart and leaves its convolution on the NPU.
    const StageFamily family = m_Context && (m_Context->target_type == kTargetT3 || m_Context->target_type == kTargetT4)
                                   ? StageFamily::kSubStages
                                   : StageFamily::kPipe;
    const bool stageForm = fusedActivationRefusal(*next, family) == nullptr;
    if (onnc::Conv::isKind(op) && isConvActivation(next, lite) && stageForm) {
      readOwnOutput(*next);
      auto* f = pGraph.addOperator<ConvActivation>(static_cast<onnc::Conv&>(*op), *next, name);
      fused = f;
      replacePair(pGraph, *f, *op, *next);
      // The kept convolution writes what the pair writes.
      f->conv.replaceOutput(0, *f->getOutput(0));
    } else if ((onnc::Add::isKind(op) || onnc::Mul::isKind(op)) && onnc::Relu::isKind(next)) {
      readOwnOutput(*next);
      auto* f = pGraph.addOperator<ArithActivation>(*op, *next, name);
      fused = f;
      replacePair(pGraph, *f, *op, *next);
      f->arith->replaceOutput(0, *f->getOutput(0));
    } else if (onnc::Transpose::isKind(op) && onnc::Reshape::isKind(next)) {
      auto* f = pGraph.addOperator<TransposeReshape>(static_cast<onnc::Transpose&>(*op), *next, name);
      fused = f;
      replacePair(pGraph, *f, *op, *next);
      // The Reshape only renames the transposed elements: the kept
      // Transpose writes them into the pair's output.
      f->transpose.replaceOutput(0, *f->getOutput(0));
    } else if (onnc::Reshape::isKind(op) && onnc::Transpose::isKind(next)) {
      fused = pGraph.addOperator<ReshapeTranspose>(static_cast<onnc::Reshape&>(*op), *next, name);
      replacePair(pGraph, *fused, *op, *next);
    }
    if (fused) {
      gone.insert(op);
      gone.insert(next);
      changed = true;
    }
  }
  if (changed)
    pGraph.topologicalSort();
  QELV_LOG_D("<<<<<<<< end: %s", getPassName().data());
  return changed ? kModuleChanged : kModuleNoChanged;
}

} // namespace qelv
