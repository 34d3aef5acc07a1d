//===- OperatorAttributes.h - The attribute members of an operator --------===//
//
// A generic view of the attribute members of any compute operator, generated
// from the operator table with the lowerings: for each member, in member
// order, its name, the ONNX attribute its lowering reads it from and the
// attribute object itself.
//
//     for (const onnc::OperatorAttribute& a : onnc::getOperatorAttributes(op))
//       os << a.member << " = " << *a.value << "\n";
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_TRANSFORMS_TENSORSEL_OPERATORATTRIBUTES_H
#define ONNC_TRANSFORMS_TENSORSEL_OPERATORATTRIBUTES_H

#include <onnc/IR/ComputeOperator.h>

#include <vector>

namespace onnc {

struct OperatorAttribute {
  const char* member;     ///< the member's name
  const char* source;     ///< the ONNX attribute that fills it ("" when none does)
  const Attribute* value;
};

/// The attribute members of pOp (none for the boundary operators, operators
/// without attributes and onnc::CustomOperator, whose attributes are JSON).
std::vector<OperatorAttribute> getOperatorAttributes(const ComputeOperator& pOp);

} // namespace onnc

#endif
