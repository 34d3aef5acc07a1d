//===- ComputeOperator.h - Compute operators and operand arcs -------------===//
//
// onnc::ComputeOperator is the base of every operation of the compute graph:
// a Define (the producer of values) and a node of the graph's operator list,
// whose arcs are onnc::ComputeOperand records. The input and output lists are
// kept in step with the values' use records and definers:
//
//     op->addInput(x);          // slot n, and Use(op, n) on x
//     op->addOutput(y);         // y's definer becomes op (an error when y
//                               // already has one)
//     op->replaceInput(0, z);   // moves slot 0's use record from x to z
//
// Every operator class has a static kind id; Conv::isKind(op) compares that
// one address, and accept() dispatches to the visitor operation of the kind.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_IR_COMPUTEOPERATOR_H
#define ONNC_IR_COMPUTEOPERATOR_H

#include <onnc/ADT/Digraph.h>
#include <onnc/IR/Compute/Attributes.h>
#include <onnc/IR/Compute/Tensor.h>
#include <onnc/IR/Compute/Value.h>

#include <ostream>
#include <string>
#include <vector>

namespace onnc {

class ComputeOperand;
class ComputeVisitor;

class ComputeOperator : public Define, public DigraphNode<ComputeOperator, ComputeOperand> {
public:
  typedef std::vector<Value*> ValueList;

  ComputeOperator(StringRef pTypeName, const void* pKindId);
  /// Copies type name, kind id and both lists (same value pointers; no use
  /// records, no definers); links and instance name start empty.
  ComputeOperator(const ComputeOperator& pCopy);
  ComputeOperator& operator=(const ComputeOperator&) = delete;
  ~ComputeOperator() override;

  /// outputs " = " type attributes "(" inputs ")"
  void print(std::ostream& pOS) const override;
  void print(json::Value& pJSON) const override {}

  /// Slot reads; no range check.
  virtual Value* getInput(unsigned pIdx) { return m_Inputs[pIdx]; }
  virtual const Value* getInput(unsigned pIdx) const { return m_Inputs[pIdx]; }
  virtual Value* getOutput(unsigned pIdx) { return m_Outputs[pIdx]; }
  virtual const Value* getOutput(unsigned pIdx) const { return m_Outputs[pIdx]; }

  /// The attribute part of the textual form ("<unimplemented>" here).
  virtual void printAttributes(std::ostream& pOS) const;

  virtual void accept(ComputeVisitor& pVisitor) = 0;
  virtual void accept(ComputeVisitor& pVisitor) const = 0;

  unsigned getNumOfInputs() const { return static_cast<unsigned>(m_Inputs.size()); }
  unsigned getNumOfOutputs() const { return static_cast<unsigned>(m_Outputs.size()); }
  const ValueList& getInputs() const { return m_Inputs; }
  const ValueList& getOutputs() const { return m_Outputs; }

  /// The input as a tensor (every value of the system is one).
  Tensor* getInputTensor(unsigned pIdx) { return static_cast<Tensor*>(getInput(pIdx)); }
  Tensor* getOutputTensor(unsigned pIdx) { return static_cast<Tensor*>(getOutput(pIdx)); }

  /// Appends slot n = getNumOfInputs() holding pValue and Use(this, n).
  void addInput(Value& pValue);
  /// Appends pValue as output slot n and makes this operator its definer.
  /// A value that already has a definer is a fatal error.
  void addOutput(Value& pValue);
  /// Inserts pValue at slot pIdx (pIdx == getNumOfInputs() appends); the use
  /// records of the later slots are renumbered.
  void insertInput(unsigned pIdx, Value& pValue);
  /// Stores pValue in slot pIdx, moving that slot's use record.
  void replaceInput(unsigned pIdx, Value& pValue);
  /// Erases slot pIdx and its use record; later slots (and their records)
  /// move down by one.
  void removeInput(unsigned pIdx);
  /// Removes every slot and its use record.
  void removeAllInputs();
  /// The old output loses its definer and its users move to pValue; pValue
  /// takes slot pIdx (and this operator as definer when it has none).
  void replaceOutput(unsigned pIdx, Value& pValue);
  /// Every output loses its definer; the list is emptied; users stay.
  void removeAllOutputs();

  StringRef getTypeName() const { return getName(); }
  const std::string& getInstanceName() const { return m_InstanceName; }
  void setInstanceName(const std::string& pName) { m_InstanceName = pName; }

  const void* getKindId() const { return m_KindId; }

  ComputeOperator* getPrevNode() const { return static_cast<ComputeOperator*>(prev); }
  ComputeOperator* getNextNode() const { return static_cast<ComputeOperator*>(next); }

private:
  void removeUseOfSlot(unsigned pIdx);

  const void* m_KindId;
  ValueList m_Inputs;
  ValueList m_Outputs;
  std::string m_InstanceName;
};

inline std::ostream& operator<<(std::ostream& pOS, const ComputeOperator& pOp) {
  pOp.print(pOS);
  return pOS;
}

/// The arc from a value's definer to a consuming operator. The memory passes
/// give it the tensor's kind and its place in the shared memory region.
class ComputeOperand : public DigraphArc<ComputeOperator, ComputeOperand> {
public:
  enum Kind : int32_t {
    NoOperand = 0,
    InputOperand = 1,    ///< defined by an InputOperator
    OutputOperand = 2,   ///< reaches a graph output
    InternalOperand = 3,
    ConstantOperand = 4, ///< defined by an Initializer
  };

  ComputeOperand(Value& pValue, int32_t pIndex) : m_Value(&pValue), m_OperandIdx(pIndex) {}
  virtual ~ComputeOperand() {}

  Value* getValue() const { return m_Value; }
  ComputeOperator* getSourceOperator() const { return static_cast<ComputeOperator*>(source); }
  ComputeOperator* getTargetOperator() const { return static_cast<ComputeOperator*>(target); }
  int32_t getOperandIdx() const { return m_OperandIdx; }

  int32_t word0 = 0;
  int32_t word1 = 0;
  int32_t kind = NoOperand;
  uint64_t offset = 0; ///< bytes from the start of the shared region
  uint64_t length = 0; ///< bytes

private:
  Value* m_Value;
  int32_t m_OperandIdx;
};

} // namespace onnc

#endif
