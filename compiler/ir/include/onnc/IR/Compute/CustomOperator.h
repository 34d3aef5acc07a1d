//===- CustomOperator.h - Operators of ONNX kind "Custom" -----------------===//
//
// The operator that the custom-operator lowering makes from an ONNX node of
// kind "Custom": its type name is the node's kind text (the kind id, not the
// name, decides isKind), and its attributes are a JSON object keyed by the
// node's attribute names.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_IR_COMPUTE_CUSTOMOPERATOR_H
#define ONNC_IR_COMPUTE_CUSTOMOPERATOR_H

#include <onnc/IR/ComputeOperator.h>

#include <nlohmann/json.hpp>

#include <string>

namespace onnc {

class CustomOperator : public ComputeOperator {
public:
  static char ID;

  explicit CustomOperator(const char* pTypeName);
  /// Copies the operator part only; the copy's attributes are null.
  CustomOperator(const CustomOperator& pCopy);
  ~CustomOperator() override;

  void printAttributes(std::ostream& pOS) const override;
  void accept(ComputeVisitor& pVisitor) override;
  void accept(ComputeVisitor& pVisitor) const override;
  static bool isKind(const ComputeOperator* pOp) { return pOp && pOp->getKindId() == &ID; }

  nlohmann::json attributes;

private:
  std::string m_TypeNameStorage;
};

} // namespace onnc

#endif
