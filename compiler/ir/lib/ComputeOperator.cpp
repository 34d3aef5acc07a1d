//===- ComputeOperator.cpp - Compute operators ----------------------------===//
#include <onnc/IR/ComputeOperator.h>

#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/Support/FatalError.h>

#include <algorithm>

namespace onnc {

namespace {
/// The index checks of the list operations: diagnostic 65, fatal. pIdx must
/// be below pLimit; the message names pCount, the size of the list.
void checkSlot(const ComputeOperator& pOp, unsigned pIdx, unsigned pLimit, unsigned pCount) {
  if (pIdx >= pLimit)
    onnc::fatal(65) << pIdx << pOp.getTypeName() << pCount;
}
} // namespace

ComputeOperator::ComputeOperator(StringRef pTypeName, const void* pKindId)
    : Define(pTypeName), m_KindId(pKindId) {}

// The copy's lists point at the same values as the original's. No use record is added here, so the
// values' use lists do not gain the copy as a user.
ComputeOperator::ComputeOperator(const ComputeOperator& pCopy)
    : Define(pCopy), DigraphNode<ComputeOperator, ComputeOperand>(), m_KindId(pCopy.m_KindId), m_Inputs(pCopy.m_Inputs),
      m_Outputs(pCopy.m_Outputs) {}

ComputeOperator::~ComputeOperator() {}

void ComputeOperator::printAttributes(std::ostream& pOS) const { pOS << "<unimplemented>"; }

// Writes the form "outputs = Type attributes (inputs)". A null slot prints nothing but keeps its
// comma, so the positions of the others stay readable.
void ComputeOperator::print(std::ostream& pOS) const {
  for (size_t i = 0; i < m_Outputs.size(); ++i) {
    if (i)
      pOS << ", ";
    if (m_Outputs[i])
      m_Outputs[i]->print(pOS);
  }
  pOS << " = " << getTypeName();
  printAttributes(pOS);
  pOS << '(';
  for (size_t i = 0; i < m_Inputs.size(); ++i) {
    if (i)
      pOS << ", ";
    if (m_Inputs[i])
      m_Inputs[i]->print(pOS);
  }
  pOS << ')';
}

// Must run while the slot still holds its value. User and slot number both have to match, since
// one operator may read a value through several slots; a missing record is ignored.
void ComputeOperator::removeUseOfSlot(unsigned pIdx) {
  Value* v = m_Inputs[pIdx];
  if (!v)
    return;
  Value::UseList& uses = v->getUses();
  auto it = std::find_if(uses.begin(), uses.end(), [&](const Use& u) {
    return u.getUser() == this && u.getOperandNo() == pIdx;
  });
  if (it != uses.end())
    uses.erase(it);
}

// The record carries the slot number just filled. The list operations below keep the two in step,
// because removal looks records up by that number.
void ComputeOperator::addInput(Value& pValue) {
  m_Inputs.push_back(&pValue);
  pValue.getUses().push_back(Use(*this, static_cast<unsigned>(m_Inputs.size() - 1)));
}

void ComputeOperator::addOutput(Value& pValue) {
  if (pValue.getDefine()) {
    const Define* other = pValue.getDefine();
    throw FatalError("value `" + pValue.getName() + "` is already an output of operator " +
                     other->getName().str() + "; operator " + getTypeName().str() +
                     " cannot define it as well");
  }
  // The size before the push is the index of the new output: 0 for the first one.
  pValue.setDefine(this, static_cast<int>(m_Outputs.size()));
  m_Outputs.push_back(&pValue);
}

void ComputeOperator::insertInput(unsigned pIdx, Value& pValue) {
  // The limit is one above the count, so with three inputs index 3 is accepted and appends.
  checkSlot(*this, pIdx, getNumOfInputs() + 1, getNumOfInputs());
  // The slots from pIdx on move up by one: so do their use records (from the
  // last slot down, so that no two records of one value share an index).
  for (unsigned s = getNumOfInputs(); s-- > pIdx;) {
    // With inputs [a, b] and an insertion at 0, b's record goes from 1 to 2, then a's from 0 to 1.
    if (!m_Inputs[s])
      continue;
    for (Use& u : m_Inputs[s]->getUses())
      if (u.m_User == this && u.m_Index == s) {
        u.m_Index = s + 1;
        break;
      }
  }
  m_Inputs.insert(m_Inputs.begin() + pIdx, &pValue);
  pValue.getUses().push_back(Use(*this, pIdx));
}

// Putting the same value back changes nothing, so its use record keeps its place; a different
// value gets its record at the end of its use list.
void ComputeOperator::replaceInput(unsigned pIdx, Value& pValue) {
  checkSlot(*this, pIdx, getNumOfInputs(), getNumOfInputs());
  if (m_Inputs[pIdx] == &pValue)
    return;
  removeUseOfSlot(pIdx);
  m_Inputs[pIdx] = &pValue;
  pValue.getUses().push_back(Use(*this, pIdx));
}

// Removing slot 0 of [a, b, c] drops a's record, then renumbers b from 1 to 0 and c from 2 to 1.
// The slot itself goes last, as the steps before it read the list by its old numbers.
void ComputeOperator::removeInput(unsigned pIdx) {
  checkSlot(*this, pIdx, getNumOfInputs(), getNumOfInputs());
  removeUseOfSlot(pIdx);
  // The later slots move down by one: so do their use records.
  for (unsigned s = pIdx + 1; s < m_Inputs.size(); ++s) {
    if (!m_Inputs[s])
      continue;
    for (Use& u : m_Inputs[s]->getUses())
      if (u.m_User == this && u.m_Index == s) {
        u.m_Index = s - 1;
        break;
      }
  }
  m_Inputs.erase(m_Inputs.begin() + pIdx);
}

void ComputeOperator::removeAllInputs() {
  for (unsigned s = 0; s < m_Inputs.size(); ++s)
    removeUseOfSlot(s);
  // Cleared only after the loop, since removeUseOfSlot finds each value through its slot.
  m_Inputs.clear();
}

void ComputeOperator::replaceOutput(unsigned pIdx, Value& pValue) {
  checkSlot(*this, pIdx, getNumOfOutputs(), getNumOfOutputs());
  Value* old = m_Outputs[pIdx];
  if (old == &pValue)
    return;
  // The old value gives up its define and its uses are handed to pValue, so the readers need no
  // separate update.
  if (old) {
    old->clearDefine();
    old->replaceAllUsesWith(pValue);
  }
  m_Outputs[pIdx] = &pValue;
  if (!pValue.getDefine())
    pValue.setDefine(this, static_cast<int>(pIdx));
}

// The values themselves are not deleted; they only lose their define and could be defined again.
void ComputeOperator::removeAllOutputs() {
  for (Value* v : m_Outputs)
    if (v)
      v->clearDefine();
  m_Outputs.clear();
}

} // namespace onnc
