//===- BatchNorm.cpp - BatchNormalization on the V2 element-wise stage ---===//
//
// By the time it is emitted a BatchNormalization is a per-channel scale and
// shift, Y = X x scale + bias (the preparation passes folded mean and
// variance into the two parameters): one element-wise task per tile, the
// scale and the bias read as per-channel operand streams, and for int8 data
// the requantisation of the output converter.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/v2/V2Emitters.h>
#include <qelv/emit/v2/V2Elementwise.h>
#include <qelv/emit/v2/EltwiseConfigurator.h>

#include <qelv/emit/BatchNormTasks.h>

#include "V2Common.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/QELVOperator.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>

namespace qelv {
namespace v2 {

void emitBatchNormCore(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                       const onnc::BatchNormalization& pOp, int32_t pBatch, bool pFold,
                       bool pAvailable, Region pRegion) {
  (void)pBatch; // the region carries the batch
  emitBatchNormTile<EltwiseConfigurator>(pContext, pRecord, pOp, pFold, pAvailable, pRegion);
}

void emitBatchNormalization(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                            const onnc::BatchNormalization& pOp) {
  emitBatchNormTiles<EltwiseConfigurator>(pContext, pRecord, pOp);
}

} // namespace v2
} // namespace qelv
