//===- TileFcBatchFuse.cpp - Batched fully-connected layers in two parts --===//
//
// A batched fully-connected layer reaches the compiler as a 1x1 Conv over an
// [N, C, 1, 1] input with N above 1. When its output channels, rounded up to
// the surface alignment of the input's element width, are not a multiple of
// the kernel atom, it becomes two 1x1 convolutions over the same input (the
// channels up to the largest atom multiple, then the rest) and a Concat.
//
//===----------------------------------------------------------------------===//
#include "GraphEditing.h"

#include <onnc/Core/PassManager.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Module.h>
#include <onnc/Support/FatalError.h>
#include <qelv/Logging.h>
#include <qelv/PipelineSteps.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTargetType.h>
#include <qelv/npuprep/TilingPasses.h>

namespace qelv {

using namespace npu;

namespace {

/// Elements [pStart, pEnd) along dim 0 of a constant, with the matching
/// per-channel quantisation entries.
onnc::Tensor* sliceRange(onnc::ComputeGraph& pGraph, const onnc::Tensor& pFrom, int64_t pStart,
                         int64_t pEnd, int pPart) {
  return sliceRows(pGraph, pFrom, pStart, pEnd - pStart, branchConstantName(pGraph, pFrom, pPart));
}

onnc::ComputeOperator* fuseBatch(const QELVTargetContext& pContext, onnc::ComputeGraph& pGraph,
                                 onnc::Conv& pOp) {
  if (pOp.getNumOfInputs() < 2 || pOp.getNumOfOutputs() < 1)
    return nullptr;
  onnc::Tensor* X = pOp.getInputTensor(0);
  onnc::Tensor* W = pOp.getInputTensor(1);
  onnc::Tensor* B = pOp.getNumOfInputs() == 3 ? pOp.getInputTensor(2) : nullptr;
  onnc::Tensor* Y = pOp.getOutputTensor(0);
  if (!X || !W || !Y || X->getNumOfDimensions() != 4 || W->getNumOfDimensions() != 4)
    return nullptr;
  const std::vector<int32_t> Xd = dims32(*X), Wd = dims32(*W);
  if (!(Xd[0] != 1 && Xd[2] == 1 && Xd[3] == 1 && Wd[2] == 1 && Wd[3] == 1))
    return nullptr;

  const int32_t S = pContext.atom_bits;
  int32_t A = 0, v = 0;
  switch (X->getKind()) {
  case 2: case 3: case 9: A = S / 8; v = pContext.getAtomicK(8); break;
  case 4: case 5: case 10: A = S / 16; v = pContext.getAtomicK(16); break;
  case 1: case 6: case 12:
    A = pContext.target_type == kTargetLite ? S / 16 : S / 32;
    v = pContext.getAtomicK(32);
    break;
  case 7: case 11: case 13:
    QELV_LOG_E("Unsupport tyep bits %d", 64);
    onnc::fatalError(formatString("Unsupport tyep bits %d", 64));
  default:
    onnc::getElementSize(X->getKind()); // "Meet unsupported tensor kind"
    return nullptr;
  }
  // Generations without a kernel atom for the width never cut.
  if (A <= 0 || v <= 0)
    return nullptr;
  const int32_t u = (Wd[0] + A - 1) & -A;
  const int32_t D = u % v;
  const int32_t s = u - D;
  if (s == 0 || D == 0 || s >= Wd[0])
    return nullptr;

  pOp.removeAllOutputs();
  pOp.removeAllInputs();
  auto* concat = pGraph.addOperator<onnc::Concat>(onnc::IntAttr(1));
  concat->setInstanceName("Concat:" + nameAfterColon(pOp));
  const int32_t bounds[3] = {0, s, Wd[0]};
  for (int b = 0; b < 2; ++b) {
    auto* conv = pGraph.addOperator<onnc::Conv>();
    conv->setInstanceName("Conv");
    conv->pads = std::vector<int64_t>{0, 0, 0, 0};
    conv->dilations = std::vector<int64_t>{1, 1};
    conv->kernel_shape = std::vector<int64_t>{Wd[2], Wd[3]};
    conv->strides = std::vector<int64_t>{1, 1};
    conv->group = 1;
    addInput(pGraph, *conv, *X, kArcInternal);
    addInput(pGraph, *conv, *sliceRange(pGraph, *W, bounds[b], bounds[b + 1], b), kArcConstant);
    if (B)
      addInput(pGraph, *conv, *sliceRange(pGraph, *B, bounds[b], bounds[b + 1], b), kArcConstant);
    addPieceOutput(pGraph, *conv, *concat, *Y, branchConstantName(pGraph, *Y, b),
                   bounds[b + 1] - bounds[b]);
  }
  addOutput(*concat, *Y);
  eraseReplaced(pGraph, pOp, *W, B);
  return concat;
}

} // namespace

QELVTileFcBatchFuse::ReturnType QELVTileFcBatchFuse::runOnComputeGraph(onnc::ComputeGraph& pGraph) {
  QELV_LOG_D(">>>>>> start: %s", getPassName().data());
  const bool changed =
      m_Context && rewriteOperators(pGraph, [&](onnc::ComputeOperator& pOp) {
        return onnc::Conv::isKind(&pOp)
                   ? fuseBatch(*m_Context, pGraph, static_cast<onnc::Conv&>(pOp))
                   : nullptr;
      });
  QELV_LOG_D("<<<<<<<< end: %s", getPassName().data());
  return changed ? kModuleChanged : kModuleNoChanged;
}

namespace {
void addTileFcBatchFuse(onnc::PassManager& pPM, const PipelineStepArgs& pArgs) {
  pPM.add(new QELVTileFcBatchFuse(pArgs.context), pArgs.backend);
}
} // namespace
QELV_PIPELINE_STEP(QELVTileFcBatchFuse, addTileFcBatchFuse);

} // namespace qelv
