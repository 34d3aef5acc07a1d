//===- Rows.h - What the dispatch tables of lib/dispatch/ share -----------===//
#ifndef QELV_INTERPRETER_DISPATCH_ROWS_H
#define QELV_INTERPRETER_DISPATCH_ROWS_H

#include <qelv/interpreter/Dispatch.h>

namespace qelv {
namespace interp {

/// Input 0 and output 0 of a one-input operator.
inline onnc::Tensor& X(onnc::ComputeOperator& pOp) { return input(pOp, 0); }
inline onnc::Tensor& Y(onnc::ComputeOperator& pOp) { return output(pOp, 0); }

/// The tensor a column names, or null when the operator has none there: for
/// the attribute checks, which see the operator as const.
inline const onnc::Tensor* operandOf(const onnc::ComputeOperator& pOp, Slot pSlot) {
  const unsigned n = pSlot.isOutput ? pOp.getNumOfOutputs() : pOp.getNumOfInputs();
  if (pSlot.index >= n)
    return nullptr;
  return dynamic_cast<const onnc::Tensor*>(pSlot.isOutput ? pOp.getOutput(pSlot.index)
                                                          : pOp.getInput(pSlot.index));
}

/// An attribute stored as double, passed in single precision.
inline float single(double pValue) { return static_cast<float>(pValue); }

} // namespace interp
} // namespace qelv

/// One row per element type that X and Y share, calling FN<T>.
#define QELV_XY_ROW(CODE, FN, T) {{CODE, CODE}, &FN<T>}
#define QELV_XY_ROWS(FN)                                                                       \
  QELV_XY_ROW(kFloat, FN, float), QELV_XY_ROW(kFloat16, FN, float16),                          \
      QELV_XY_ROW(kInt8, FN, int8_t)
/// The same over (X, an int64 operand, Y).
#define QELV_XIY_ROW(CODE, FN, T) {{CODE, kInt64, CODE}, &FN<T>}
#define QELV_XIY_ROWS(FN)                                                                      \
  QELV_XIY_ROW(kFloat, FN, float), QELV_XIY_ROW(kFloat16, FN, float16),                        \
      QELV_XIY_ROW(kInt8, FN, int8_t)

#endif
