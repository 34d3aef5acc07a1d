//===- RefusedOperators.h - Checks of operators the NPUs never run ---------===//
//
// ReduceMean, ReduceSum, cxProposal, RoiAlign, cxRoiAlign and the four
// comparisons run on the CPU on every generation. Their visits record
// nothing, but stop the compilation (the library's fatal error) for the
// forms the compiled model cannot handle at all. The Div support question
// is the same on every generation that divides on the NPU.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_REFUSEDOPERATORS_H
#define QELV_EMIT_REFUSEDOPERATORS_H

#include <string>

namespace onnc {
class ComputeOperator;
}

namespace qelv {

/// More than four dims of input 0: "Meet unsupported dims in <what>, dims: %d".
void checkReduceRank(const onnc::ComputeOperator& pOp, const char* pWhat);
/// A mode other than "avg": "Meet unsupported mode in <what>, mode: %s",
/// naming pOp's layer.
void checkRoiMode(const onnc::ComputeOperator& pOp, const std::string& pMode, const char* pWhat);
/// Both inputs of batch 1, else "Meet unsupported input batch in
/// cxProposal, batch: %d, %d".
void checkProposalBatch(const onnc::ComputeOperator& pOp);
/// Equal element counts, equal last dims, or a one-element second input;
/// else "<what>: unsupport input elems: %d vs %d", naming pOp's layer.
void checkComparison(const onnc::ComputeOperator& pOp, const char* pWhat);

/// Whether the NPU divides: a float16 dividend; two features both or neither
/// holding all their elements along dims[0]; a feature over a constant (or
/// the reverse) when the feature has four dims; two constants.
bool isDivSupported(const onnc::ComputeOperator& pDiv);

} // namespace qelv

#endif
