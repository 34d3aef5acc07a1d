//===- EltwisePlan.h - Region plans of the element-wise operators ---------===//
//
// What every generation's Add, Mul, Max and Min emitters share before the
// stage itself is programmed: operands without dims become [1, 1, 1, 1],
// whether the batch folds into one pass over N x Ca channels, the output's
// dims over [1, 1, 1, 1], the cut of the output into the regions one task
// carries, and the working copies of the three tensors shaped as the stage
// reads them:
//
//     const qelv::OperandPlan p(ctx, op);
//     qelv::forEachTile(ctx, p.batches, p.d, p.channels(), [&](int32_t n, const qelv::Region& r) {
//       qelv::StageCopies c(ctx, p.a, p.b, p.y, p.fold, region);  // per task
//       ...
//     });
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_ELTWISEPLAN_H
#define QELV_EMIT_ELTWISEPLAN_H

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EmitUtils.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace onnc {
class ComputeOperator;
}

namespace qelv {

/// Whether the element-wise stage has a precision for the element kind
/// (float32, int8, int16, int32, float16, bfloat16).
bool isStageKind(int pKind);

/// Operands without dims become [1, 1, 1, 1] (in the IR tensor).
void giveDims(onnc::Tensor& pTensor);

/// The whole batch in one pass of N x Ca channels: operands per batch item
/// and channel with a constant among them, or a constant of one value with
/// a batch on the other side.
bool foldsBatch(const onnc::Tensor& pA, const onnc::Tensor& pB);

/// The output's dims over [1, 1, 1, 1] (more than four: as they are).
std::vector<int64_t> paddedDims(const onnc::Tensor& pY);

/// The first scale of the feature operand (A unless A is the constant), 0
/// without one.
float featureScaleOf(const onnc::Tensor& pA, const onnc::Tensor& pB);

/// Whether every tensor of the operator has an element kind the stage
/// reads and no output or constant has more than four dims (the region
/// plans and the channel-group packing stop there).
bool withinStage(const onnc::ComputeOperator& pOp);

/// Both inputs are available when the operator is emitted.
bool inputsAvailable(const QELVTargetContext& pContext, const onnc::ComputeOperator& pOp);

/// Calls pEmit(n, region) for every tile of a [D0, D1, D2, D3] output, rows,
/// then columns, then channels innermost, over pChannels channels.
template <typename Emit>
void forEachTile(QELVTargetContext& pContext, int64_t pBatches, const std::vector<int64_t>& pD,
                 int64_t pChannels, Emit pEmit) {
  const int64_t hl = pContext.tileHeight(), wl = pContext.tileWidth(), cl = pContext.tileChannels();
  for (int64_t n = 0; n < pBatches; ++n)
    for (int64_t h0 = 0; h0 < pD[2]; h0 += hl)
      for (int64_t w0 = 0; w0 < pD[3]; w0 += wl)
        for (int64_t c0 = 0; c0 < pChannels; c0 += cl) {
          Region r;
          makeRegion4d(r, static_cast<int32_t>(n), static_cast<int32_t>(c0),
                       static_cast<int32_t>(h0), static_cast<int32_t>(w0), 1,
                       static_cast<int32_t>(std::min(cl, pChannels - c0)),
                       static_cast<int32_t>(std::min(hl, pD[2] - h0)),
                       static_cast<int32_t>(std::min(wl, pD[3] - w0)));
          pEmit(static_cast<int32_t>(n), r);
        }
}

/// The working copies of one task: the output folded when asked, the
/// operands shaped as the stage reads them (the output's dims for a full
/// operand, [1, 1, 1, 1] for one value, [1, C, 1, 1] otherwise).
struct StageCopies {
  std::shared_ptr<onnc::Tensor> a, b, y;

  StageCopies(QELVTargetContext& pContext, onnc::Tensor& pA, onnc::Tensor& pB, onnc::Tensor& pY,
              bool pFold, Region& pRegion);
  void shape(onnc::Tensor& pCopy, const onnc::Tensor& pOriginal, const onnc::Tensor& pY);
};

/// What the Add, Mul and Max tile plans share: operands without dims
/// become [1, 1, 1, 1], whether the batch folds into one pass, the output's
/// dims over [1, 1, 1, 1] and the batch passes.
struct OperandPlan {
  OperandPlan(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp);
  /// The channels a pass runs over: all batch items' when folded.
  int64_t channels() const { return fold ? d[0] * alignUp(d[1], c2) : d[1]; }

  onnc::Tensor &a, &b, &y;
  bool available;
  bool fold = false;
  std::vector<int64_t> d;
  int64_t batches = 1;
  int64_t c2 = 16;
};

} // namespace qelv

#endif
