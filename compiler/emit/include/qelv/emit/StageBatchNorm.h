//===- StageBatchNorm.h - Batch normalisation on the T3/T4 stage ----------===//
//
// y = x x scale + bias per channel on the element-wise stage of T3 and T4
// tasks, one task per tile, the scale the multiplier operand and the bias
// the addend; for int8 data the output conversion requantises. The mean and
// variance must have been folded into scale and bias beforehand:
//
//     if (qelv::isFoldedBatchNorm(bn))
//       qelv::emitStageBatchNormalization(ctx, record, bn);
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_STAGEBATCHNORM_H
#define QELV_EMIT_STAGEBATCHNORM_H

#include <qelv/QELVTargetContext.h>

#include <memory>

namespace onnc {
class BatchNormalization;
}

namespace qelv {

class QELVOperator;

/// The mean and variance are the neutral 0 and 1 (folded into scale and
/// bias), or absent.
bool isFoldedBatchNorm(const onnc::BatchNormalization& pOp);

/// Appends the tasks; false (nothing appended) for more than four dims.
bool emitStageBatchNormalization(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                                 const onnc::BatchNormalization& pOp);

} // namespace qelv

#endif
