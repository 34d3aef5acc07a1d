//===- Value.cpp - Values, definers and uses ------------------------------===//
#include <onnc/IR/ComputeOperator.h>
#include <onnc/IR/Compute/Value.h>

#include <onnc/Diagnostic/Diagnostic.h>

namespace onnc {

Use::Use(ComputeOperator& pUser, unsigned pIndex) : m_User(&pUser), m_Index(pIndex) {
  // An index past the inputs leaves a use with its user and index set but a null value.
  if (pIndex >= pUser.getNumOfInputs()) {
    onnc::fatal(64) << pIndex << pUser.getTypeName() << pUser.getNumOfInputs();
    m_Value = nullptr;
    return;
  }
  m_Value = pUser.getInput(pIndex);
}

void Value::print(std::ostream& pOS) const { pOS << m_Name; }

void Value::replaceAllUsesWith(Value& pOther) {
  // Copy: replaceInput edits this value's list.
  UseList uses = m_UseList;
  // Each use names the operand slot to rewrite, so an operator that reads this value twice is
  // visited once for each slot.
  for (const Use& use : uses)
    use.getUser()->replaceInput(use.getOperandNo(), pOther);
}

const char* Value::typeName(int pKind) {
  // The position is the kind number: 1 gives "float", 10 gives "float16". The bound below has to
  // grow with the table.
  static const char* const kNames[] = {
      "unknown", "float",  "uint8",  "int8",   "uint16", "int16",     "int32",      "int64",
      "string",  "bool",   "float16", "double", "uint32", "uint64", "complex64", "complex128"};
  if (pKind < 0 || pKind > 15)
    return "unknown";
  return kNames[pKind];
}

} // namespace onnc
