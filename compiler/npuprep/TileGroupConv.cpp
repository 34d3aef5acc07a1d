//===- TileGroupConv.cpp - Grouped convolutions as one per group ----------===//
//
// A Conv or ConvTranspose with a group count above 1 that is not depthwise
// becomes a Split of the input into the groups' channel ranges, one group-1
// convolution per group with its slice of the weights and of the bias, and
// a Concat of the group outputs. Channel counts the group count does not
// divide are refused.
//
//===----------------------------------------------------------------------===//
#include "GraphEditing.h"

#include <onnc/Core/PassManager.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Module.h>
#include <onnc/Support/FatalError.h>
#include <qelv/Logging.h>
#include <qelv/PipelineSteps.h>
#include <qelv/npuprep/TilingPasses.h>

#include <cstring>

namespace qelv {

using namespace npu;

namespace {

template <typename ConvT> void copyConvAttributes(const ConvT& pFrom, ConvT& pTo) {
  pTo.auto_pad = pFrom.auto_pad.value();
  pTo.dilations = pFrom.dilations.value();
  pTo.kernel_shape = pFrom.kernel_shape.value();
  pTo.pads = pFrom.pads.value();
  pTo.strides = pFrom.strides.value();
  pTo.group = 1;
}

/// A transposed convolution's weight [C_in, C_out / group, ...] has its
/// per-channel lists by output channel, not by the rows sliceRows cut: the
/// branch pTo of output channels [pFirst, pFirst + pCount) takes theirs
/// (and, in fixed point, the shift after the pAll multipliers). Lists of
/// another length (one scale for the whole layer) are left as cut.
void takeOutputChannels(const onnc::Tensor& pFrom, int64_t pFirst, int64_t pCount, int64_t pAll,
                        onnc::Tensor& pTo) {
  if (pFrom.qmethod != "channel")
    return;
  auto part = [&](const auto& pList, auto& pOut) {
    const int64_t n = static_cast<int64_t>(pList.size());
    if (n != pAll && !(n == pAll + 1 && pFrom.qcoeff == 2))
      return;
    pOut.assign(pList.begin() + pFirst, pList.begin() + pFirst + pCount);
    if (n == pAll + 1)
      pOut.push_back(pList[pAll]);
  };
  part(pFrom.scale, pTo.scale);
  part(pFrom.zeroPoint, pTo.zeroPoint);
  part(pFrom.min, pTo.min);
  part(pFrom.max, pTo.max);
}

/// Splits the grouped convolution; the first operator appended, or null.
template <typename ConvT>
onnc::ComputeOperator* splitGroups(onnc::ComputeGraph& pGraph, ConvT& pOp) {
  if (pOp.getNumOfInputs() < 2 || pOp.getNumOfOutputs() < 1)
    return nullptr;
  onnc::Tensor* X = pOp.getInputTensor(0);
  onnc::Tensor* W = pOp.getInputTensor(1);
  onnc::Tensor* B = pOp.getNumOfInputs() == 3 ? pOp.getInputTensor(2) : nullptr;
  onnc::Tensor* Y = pOp.getOutputTensor(0);
  const int64_t g = pOp.group.value();
  if (!X || !W || !Y || g <= 1 || W->getNumOfDimensions() < 2 || X->getNumOfDimensions() < 2 ||
      Y->getNumOfDimensions() < 2)
    return nullptr;
  const std::vector<int32_t> Wd = dims32(*W);
  if (g == Wd[0] && Wd[1] == 1)
    return nullptr;
  const int kind = X->getKind();
  if (kind < 1 || kind > 13 || kind == 8)
    onnc::getElementSize(X->getKind()); // "Meet unsupported tensor kind"
  const bool transposed = onnc::ConvTranspose::isKind(&pOp);
  const int64_t groupOut = transposed ? Wd[1] : Wd[0] / g;
  if (X->dimension(1) % g || Y->dimension(1) % g || Wd[0] % g ||
      (B && B->getNumOfDimensions() && B->dimension(0) != groupOut * g)) {
    onnc::fatalError(formatString("%s: the channels of its input (%ld), output (%ld) and weight "
                                  "(%d) are not divisible into its %ld groups",
                                  pOp.getInstanceName().c_str(), long(X->dimension(1)),
                                  long(Y->dimension(1)), Wd[0], long(g)));
  }

  pOp.removeAllOutputs();
  pOp.removeAllInputs();
  auto* split = pGraph.addOperator<onnc::Split>();
  split->setInstanceName("Split:" + nameAfterColon(pOp));
  split->split = std::vector<int64_t>(static_cast<size_t>(g), X->dimension(1) / g);
  split->axis = 1;
  addInput(pGraph, *split, *X, 0);
  auto* concat = pGraph.addOperator<onnc::Concat>(onnc::IntAttr(1));
  concat->setInstanceName("Concat:" + nameAfterColon(pOp));

  for (int64_t j = 0; j < g; ++j) {
    auto* conv = pGraph.addOperator<ConvT>();
    copyConvAttributes(pOp, *conv);
    if constexpr (std::is_same<ConvT, onnc::ConvTranspose>::value) {
      conv->output_padding = pOp.output_padding.value();
      conv->output_shape = pOp.output_shape.value();
    }
    conv->setInstanceName(formatString("%s_group_%ld", pOp.getInstanceName().c_str(), long(j)));
    onnc::Tensor::Dimensions inDims = X->getDimensions();
    inDims[1] /= g;
    onnc::Tensor* slice =
        addTensorOfKind(pGraph, X->getKind(), firstFreeName(pGraph, "%s_branch%d", X->getName()));
    slice->setDimensions(inDims);
    copyQuantization(*X, *slice);
    addOutput(*split, *slice);
    addInput(pGraph, *conv, *slice, kArcInternal);
    onnc::Tensor* w = sliceRows(pGraph, *W, j * (Wd[0] / g), Wd[0] / g,
                                branchConstantName(pGraph, *W, static_cast<int>(j)));
    if (transposed)
      takeOutputChannels(*W, j * groupOut, groupOut, g * groupOut, *w);
    addInput(pGraph, *conv, *w, kArcConstant);
    if (B)
      addInput(pGraph, *conv,
               *sliceRows(pGraph, *B, j * groupOut, groupOut,
                          branchConstantName(pGraph, *B, static_cast<int>(j))),
               kArcConstant);
    addPieceOutput(pGraph, *conv, *concat, *Y, branchConstantName(pGraph, *Y, static_cast<int>(j)),
                   Y->dimension(1) / g);
  }
  addOutput(*concat, *Y);
  eraseReplaced(pGraph, pOp, *W, B);
  return split;
}

} // namespace

QELVTileGroupConv::ReturnType QELVTileGroupConv::runOnComputeGraph(onnc::ComputeGraph& pGraph) {
  QELV_LOG_D(">>>>>> start: %s", getPassName().data());
  const bool changed = rewriteOperators(pGraph, [&](onnc::ComputeOperator& pOp) {
    if (onnc::Conv::isKind(&pOp))
      return splitGroups(pGraph, static_cast<onnc::Conv&>(pOp));
    if (onnc::ConvTranspose::isKind(&pOp))
      return splitGroups(pGraph, static_cast<onnc::ConvTranspose&>(pOp));
    return static_cast<onnc::ComputeOperator*>(nullptr);
  });
  QELV_LOG_D("<<<<<<<< end: %s", getPassName().data());
  return changed ? kModuleChanged : kModuleNoChanged;
}

namespace {
void addTileGroupConv(onnc::PassManager& pPM, const PipelineStepArgs& pArgs) {
  pPM.add(new QELVTileGroupConv(pArgs.context), pArgs.backend);
}
} // namespace
QELV_PIPELINE_STEP(QELVTileGroupConv, addTileGroupConv);

} // namespace qelv
