//===- BoundaryOperators.cpp - Initializer, InputOperator, OutputOperator -===//
#include <onnc/IR/Compute/Operators.h>

namespace onnc {

// ---------------------------------------------------------------- Initializer
char Initializer::ID = 0;

// The address of the class's static ID, not its value, is what tells the kinds apart: each ID in
// these classes holds 0, but no two share an address.
Initializer::Initializer() : ComputeOperator("Initializer", &ID) {}
Initializer::Initializer(const StringAttr& pName)
    : ComputeOperator("Initializer", &ID), name(pName) {}
Initializer::Initializer(const Initializer& pCopy) : ComputeOperator(pCopy), name(pCopy.name) {}
Initializer::~Initializer() {}

// Only the first call has an effect, since an operator that already has an output returns at once.
// A define left on pValue has to be cleared before addOutput, which throws a FatalError for a
// value that is still defined.
void Initializer::setTensor(Value& pValue) {
  if (getNumOfOutputs() != 0)
    return;
  if (pValue.getDefine())
    pValue.clearDefine();
  addOutput(pValue);
}

// Inside this body *this has the exact class type, so overload resolution picks the visit for
// Initializer. An accept inherited from a base could not do that, hence one pair per class.
void Initializer::accept(ComputeVisitor& pVisitor) { pVisitor.visit(*this); }
void Initializer::accept(ComputeVisitor& pVisitor) const { pVisitor.visit(*this); }

// ---------------------------------------------------------------- InputOperator
char InputOperator::ID = 0;

InputOperator::InputOperator() : ComputeOperator("InputOperator", &ID) {}
InputOperator::InputOperator(const StringAttr& pName)
    : ComputeOperator("InputOperator", &ID), name(pName) {}
InputOperator::InputOperator(const InputOperator& pCopy)
    : ComputeOperator(pCopy), name(pCopy.name) {}
InputOperator::~InputOperator() {}

void InputOperator::setTensor(Value& pValue) {
  if (getNumOfOutputs() != 0)
    return;
  if (pValue.getDefine())
    pValue.clearDefine();
  addOutput(pValue);
}

void InputOperator::accept(ComputeVisitor& pVisitor) { pVisitor.visit(*this); }
void InputOperator::accept(ComputeVisitor& pVisitor) const { pVisitor.visit(*this); }

// ---------------------------------------------------------------- OutputOperator
char OutputOperator::ID = 0;

OutputOperator::OutputOperator() : ComputeOperator("OutputOperator", &ID) {}
OutputOperator::OutputOperator(const StringAttr& pName)
    : ComputeOperator("OutputOperator", &ID), name(pName) {}
// word0 and word1 have to be named here: a member left out of this list would be
// default-initialized in the copy instead of taken from pCopy.
OutputOperator::OutputOperator(const OutputOperator& pCopy)
    : ComputeOperator(pCopy), name(pCopy.name), word0(pCopy.word0), word1(pCopy.word1) {}
OutputOperator::~OutputOperator() {}

void OutputOperator::accept(ComputeVisitor& pVisitor) { pVisitor.visit(*this); }
void OutputOperator::accept(ComputeVisitor& pVisitor) const { pVisitor.visit(*this); }

// ---------------------------------------------------------------- CustomOperator
char CustomOperator::ID = 0;

// All custom operators share one ID whatever their type name. The name is kept in
// m_TypeNameStorage, and a null pTypeName is stored as empty text.
CustomOperator::CustomOperator(const char* pTypeName)
    : ComputeOperator(StringRef(pTypeName), &ID), m_TypeNameStorage(pTypeName ? pTypeName : "") {
  // Points the name at the operator's own string, so the caller's buffer may go away after
  // construction.
  m_Name = StringRef(m_TypeNameStorage);
}

CustomOperator::CustomOperator(const CustomOperator& pCopy)
    : ComputeOperator(pCopy), m_TypeNameStorage(pCopy.m_TypeNameStorage) {
  // The name must view this object's string; a view into pCopy's storage would dangle once pCopy
  // is destroyed.
  m_Name = StringRef(m_TypeNameStorage);
}

CustomOperator::~CustomOperator() {}

// Prints nothing, which replaces the "<unimplemented>" text of the base class.
void CustomOperator::printAttributes(std::ostream& pOS) const { (void)pOS; }
void CustomOperator::accept(ComputeVisitor& pVisitor) { pVisitor.visit(*this); }
void CustomOperator::accept(ComputeVisitor& pVisitor) const { pVisitor.visit(*this); }

} // namespace onnc

// ---------------------------------------------------------------- secondary markers
#include <onnc/IR/SecondaryNode.h>

namespace onnc {

bool needsSecondaryNode(const ComputeOperator* pOp, uint32_t pTargetGeneration) {
  // For 0x46495245 a Softmax gives false and an OutputOperator true; for 0x54524548 both give
  // true.
  switch (pTargetGeneration) {
  case 0x54524548u: // T3
  case 0x54524545u: // T3 (alternative code)
    return Softmax::isKind(pOp) || OutputOperator::isKind(pOp);
  case 0u:          // Lite
  case 0x46495245u: // V2
    return OutputOperator::isKind(pOp);
  default:
    return false;
  }
}

} // namespace onnc
