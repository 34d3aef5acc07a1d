//===- StagePool.h - Pooling on the T3 and T4 pooling block ----------------===//
//
// The pooling tasks of MaxPool, AveragePool, GlobalMaxPool and
// GlobalAveragePool on the pooling block that T3 and T4 share. The block's
// registers are the same on both; the generation gives what differs.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_STAGEPOOL_H
#define QELV_EMIT_STAGEPOOL_H

#include <qelv/emit/OperatorRecord.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QELVTargetContext;

namespace onnc {
class ComputeOperator;
}

namespace qelv {

/// What the generation's pooling block differs in.
struct PoolStageTarget {
  /// Width of the kernel-width and kernel-height fields (0x6034 bits 0, 8).
  unsigned kernelBits = 4;
  /// The pixels of a stored surface of n pixels.
  std::function<int32_t(int64_t)> surface;
  /// The float16 divisor code of an average over n (65536 / n).
  std::function<uint32_t(int32_t)> halfReciprocal;
  /// A count cut into near-equal parts.
  std::function<std::vector<int32_t>(int32_t, int32_t)> split;
};

/// Whether the pooling block takes the operator: at most four dimensions,
/// kernels up to the pooling kernel limit (or a global window), no real
/// dilation, no average of excluded pads.
bool isStagePoolSupported(const QELVTargetContext& pContext, const onnc::ComputeOperator& pOp);

/// The averaging coefficient of an integer average over a kernel extent of
/// pK (0x603C for the height, 0x6038 for the width): 65536 / pK in single
/// precision, truncated toward zero; 65536 for an extent of 1, which the
/// 17-bit fields hold. The block multiplies a window's sum by it.
uint32_t stagePoolCoefficient(int32_t pK);

/// The output columns of one column tile for a kernel height and stride.
int32_t stagePoolTileWidth(int32_t pKernelH, int32_t pStrideH);

/// Appends the pooling's tasks to the record, those of every item of a
/// batch. The output is written in the
/// input's element type: an output of another type is the caller's to
/// convert. Answers the reason when the block cannot take the operator (no
/// task is then left complete), else an empty text; a window above the
/// kernel limit over part of the input leaves no task and no reason.
std::string emitStagePool(QELVTargetContext& pContext, const PoolStageTarget& pTarget,
                          const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp);

} // namespace qelv

#endif
