//===- RecurrentCommon.h - What the V2 recurrent step files share ---------===//
#ifndef QELVC_EMIT_V2_RECURRENTCOMMON_H
#define QELVC_EMIT_V2_RECURRENTCOMMON_H

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVTargetContext.h>

#include <string>

namespace qelv {
namespace v2 {
namespace recurrent {

inline const onnc::Tensor* inputOf(const onnc::ComputeOperator* pOp, unsigned pIndex) {
  return pOp && pIndex < pOp->getNumOfInputs()
             ? static_cast<const onnc::Tensor*>(pOp->getInput(pIndex))
             : nullptr;
}

inline const onnc::Tensor* outputOf(const onnc::ComputeOperator* pOp, unsigned pIndex) {
  return pOp && pIndex < pOp->getNumOfOutputs()
             ? static_cast<const onnc::Tensor*>(pOp->getOutput(pIndex))
             : nullptr;
}

/// The tensor's name; "" for none (an address patch then names no tensor).
inline const std::string& nameOf(const onnc::Tensor* pTensor) {
  static const std::string s_None;
  return pTensor ? pTensor->getName() : s_None;
}

/// Rows of one gate's block of input projections: pRows rounded up to the
/// surface alignment, unless it is 1 or less.
inline uint32_t alignedRows(const QELVTargetContext& pContext, int64_t pRows) {
  const int64_t a = pContext.surface_align > 0 ? pContext.surface_align : 1;
  return static_cast<uint32_t>(pRows <= 1 ? pRows : ((pRows + a - 1) / a) * a);
}

} // namespace recurrent
} // namespace v2
} // namespace qelv

#endif
