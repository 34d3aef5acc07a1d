//===- TilingPasses.h - Splitting operators that do not fit the NPU -------===//
//
// Preparation passes of every generation that rewrite the compute graph:
//   QELVTileGroupConv    a grouped convolution (not depthwise) becomes a
//                        Split, one group-1 convolution per group and a Concat;
//   QELVTileFcBatchFuse  a batched 1x1 fully-connected Conv whose output
//                        channels do not fill whole kernel atoms becomes two
//                        convolutions over the same input and a Concat;
//   QELVTileChannel      a convolution whose input rows and weights do not
//                        fit the convolution buffer together becomes branches
//                        over slices of the input channels summed by Adds
//                        (in float16).
// and, for V2 only, QELVTilingPass, which changes nothing in the graph and
// stores one tiling plan per convolution in the target context (see
// qelv/QELVOperatorTilingInfo.h).
//
// The backend adds them by name. A channel count the groups do not divide
// is refused (the compilation ends with a message naming the convolution);
// a weight another operator also reads is kept.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_NPUPREP_TILINGPASSES_H
#define QELV_NPUPREP_TILINGPASSES_H

#include <onnc/Core/Pass.h>

#include <cstdint>

struct QELVTargetContext;

namespace onnc {
class ComputeOperator;
class Conv;
}

namespace qelv {

class QELVOperatorTilingInfo;

class QELVTileChannel : public onnc::CustomPass<QELVTileChannel> {
public:
  explicit QELVTileChannel(QELVTargetContext* pContext) : m_Context(pContext) {}
  ReturnType runOnComputeGraph(onnc::ComputeGraph& pGraph) override;

private:
  QELVTargetContext* m_Context;
};

class QELVTileGroupConv : public onnc::CustomPass<QELVTileGroupConv> {
public:
  explicit QELVTileGroupConv(QELVTargetContext* pContext) : m_Context(pContext) {}
  ReturnType runOnComputeGraph(onnc::ComputeGraph& pGraph) override;

private:
  QELVTargetContext* m_Context;
};

class QELVTileFcBatchFuse : public onnc::CustomPass<QELVTileFcBatchFuse> {
public:
  explicit QELVTileFcBatchFuse(QELVTargetContext* pContext) : m_Context(pContext) {}
  ReturnType runOnComputeGraph(onnc::ComputeGraph& pGraph) override;

private:
  QELVTargetContext* m_Context;
};

class QELVTilingPass : public onnc::CustomPass<QELVTilingPass> {
public:
  explicit QELVTilingPass(QELVTargetContext* pContext) : m_Context(pContext) {}
  /// Plans every convolution of a V2 compilation; never changes the graph.
  ReturnType runOnComputeGraph(onnc::ComputeGraph& pGraph) override;

  /// Plans one convolution into pInfo (appending its tiles); 0. The
  /// attributes come from pConv, the tensors from pTensors (a fused
  /// operator holding pConv; null: pConv). A layer the planner cannot
  /// handle ends the compilation (onnc::FatalError).
  int planConvolution(QELVOperatorTilingInfo& pInfo, const onnc::Conv& pConv,
                      const onnc::ComputeOperator* pTensors = nullptr);

  // Working values of the planner (banks of the current channel tile).
  int32_t weightBanksOneGroup = 0;
  int32_t weightBanksAll = 0;
  int32_t weightBanksTwoGroups = 0;

private:
  QELVTargetContext* m_Context;
};

} // namespace qelv

#endif
