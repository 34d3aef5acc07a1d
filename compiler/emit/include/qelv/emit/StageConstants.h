//===- StageConstants.h - Mul, Sub and Max constants of the T3/T4 stage ---===//
//
// The constant operand of a Mul, Sub, Max or Min brought into the form the
// element-wise stage of a T3 or T4 task reads, and registered with the
// target context when it holds more than one value.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_STAGECONSTANTS_H
#define QELV_EMIT_STAGECONSTANTS_H

#include <qelv/QELVTargetContext.h>

namespace onnc {
class Tensor;
}

namespace qelv {

/// A Mul constant: float16 values, or int16 for an int8 feature; a
/// one-value constant stays float32 in the copy (true only then).
bool prepareStageMulConstant(QELVTargetContext& pContext, onnc::Tensor& pConstant, onnc::Tensor& pCopy, int pKind,
                             bool pBatchFolded);
/// A Sub constant, converted in place: int32 on subConstantStep of the
/// feature's scale pFeatureScale for an int8 feature (pKeepSign: the
/// constant is the minuend), as it is for float16.
bool prepareStageSubConstant(QELVTargetContext& pContext, onnc::Tensor& pConstant, int pKind, bool pKeepSign,
                             float pFeatureScale);
/// A Max or Min constant, converted in place: int32 for an int8 feature.
bool prepareStageMaxConstant(QELVTargetContext& pContext, onnc::Tensor& pConstant, int pKind, float pFeatureScale);

} // namespace qelv

#endif
