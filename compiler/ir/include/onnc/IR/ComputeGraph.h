//===- ComputeGraph.h - Compute graph -------------------------------------===//
//
// The operators of one graph of a module in an explicit execution order (the
// node list), with the operand arcs that connect producers to consumers. The
// graph owns its operators; values and arcs are owned through the module.
//
//     onnc::ComputeGraph* g = module.createComputeGraph("main");
//     auto* conv = g->addOperator<onnc::Conv>();
//     for (onnc::ComputeOperator& op : *g) { ... }     // node-list order
//     g->topologicalSort();
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_IR_COMPUTEGRAPH_H
#define ONNC_IR_COMPUTEGRAPH_H

#include <onnc/IR/ComputeOperator.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

namespace onnc {

class Module;
class OperandList;

class ComputeGraph {
public:
  typedef NodeIterator<ComputeOperator> iterator;
  typedef NodeIterator<ComputeOperator, ConstTraits<ComputeOperator>> const_iterator;
  typedef digraph::PolicyNodeIterator<digraph::DFSIterator, NonConstTraits<ComputeOperator>>
      dfs_iterator;
  typedef digraph::PolicyNodeIterator<digraph::DFSIterator, ConstTraits<ComputeOperator>>
      const_dfs_iterator;
  typedef digraph::PolicyNodeIterator<digraph::BFSIterator, NonConstTraits<ComputeOperator>>
      bfs_iterator;
  typedef digraph::PolicyNodeIterator<digraph::BFSIterator, ConstTraits<ComputeOperator>>
      const_bfs_iterator;

  /// Only the module creates graphs (Module::createComputeGraph).
  ComputeGraph(const std::string& pName, Module& pModule, OperandList& pOperands);
  ComputeGraph(const ComputeGraph&) = delete;
  ComputeGraph& operator=(const ComputeGraph&) = delete;
  virtual ~ComputeGraph();

  /// Deletes every operator, and every arc of the module's operand list.
  void clear();

  // ---------------------------------------------------------- operators
  /// Creates an Op with the given constructor arguments and appends it at
  /// the tail of the node list.
  template <typename Op, typename... Args>
  Op* addOperator(Args&&... pArgs) {
    Op* op = new Op(std::forward<Args>(pArgs)...);
    append(op);
    return op;
  }

  /// A new cxDataConvert (default attributes) at the tail of the node list.
  ComputeOperator* addCxDataConvert();

  /// Unlinks the operator and its arcs and deletes it. Callers detach it
  /// from its values first (removeAllInputs, removeAllOutputs). An operator
  /// of another graph is a fatal error.
  void erase(ComputeOperator& pOp);

  /// A stamp of the node list as it stands: every edit of the list
  /// (append, erase, clear, topologicalSort) takes a new one, and no other
  /// graph of the process, alive or gone, ever had it. Whoever keeps
  /// something walked from the list keeps it while the stamp is the same.
  uint64_t version() const { return m_Version; }

  bool hasOperator(const ComputeOperator* pOp) const { return m_Operators.count(const_cast<ComputeOperator*>(pOp)) != 0; }
  size_t getNumOfOperators() const { return m_Operators.size(); }

  // ---------------------------------------------------------- operands
  /// A new arc from pValue's definer to pConsumer, reading slot pIndex.
  ComputeOperand* addOperand(ComputeOperator& pConsumer, Value& pValue, int32_t pIndex);
  /// Unlinks the arc and, when it is in the operand list, deletes it.
  void erase(ComputeOperand& pOperand);

  // ---------------------------------------------------------- values
  /// Registers the value in the module (which then owns it); false when the
  /// name is taken (the caller keeps it).
  bool addValue(Value* pValue);

  /// Creates a V named pName and registers it; null when the name is taken.
  template <typename V>
  V* addValue(const std::string& pName) {
    V* v = new V(pName);
    if (!addValue(v)) {
      delete v;
      return nullptr;
    }
    return v;
  }
  FloatTensor* addFloatTensor(const std::string& pName) { return addValue<FloatTensor>(pName); }
  Float16Tensor* addFloat16Tensor(const std::string& pName) {
    return addValue<Float16Tensor>(pName);
  }

  /// Removes the value's name from the module and deletes it. Callers detach
  /// it first.
  void erase(Value& pValue);

  // ---------------------------------------------------------- traversal
  iterator begin() { return iterator(m_Head); }
  iterator end() { return iterator(); }
  const_iterator begin() const { return const_iterator(m_Head); }
  const_iterator end() const { return const_iterator(); }

  ComputeOperator* head() const { return m_Head; }
  ComputeOperator* tail() const { return m_Tail; }

  /// Dependency-ordered walks over the arcs from the head operator: an
  /// operator is reached once every operator with an arc to it has been.
  /// The end iterators are empty.
  dfs_iterator dfs_begin() { return dfs_iterator(m_Head); }
  dfs_iterator dfs_end() { return dfs_iterator(); }
  const_dfs_iterator dfs_begin() const { return const_dfs_iterator(m_Head); }
  const_dfs_iterator dfs_end() const { return const_dfs_iterator(); }
  bfs_iterator bfs_begin() { return bfs_iterator(m_Head); }
  bfs_iterator bfs_end() { return bfs_iterator(); }
  const_bfs_iterator bfs_begin() const { return const_bfs_iterator(m_Head); }
  const_bfs_iterator bfs_end() const { return const_bfs_iterator(); }

  /// Every operator's textual form in node-list order, separated by "\n".
  void print(std::ostream& pOS) const;
  void print(json::Value& pJSON) const;

  // ---------------------------------------------------------- ordering
  /// Rebuilds the node list so that every operator comes after the producers
  /// of its inputs, keeping the former order among operators that are ready
  /// together. Operators that can never be placed (a cycle, an input without
  /// a definer in this graph, an empty input slot) are reported on the
  /// returned list, linked behind the sorted ones in their former order, and
  /// logged; nothing is dropped.
  std::vector<ComputeOperator*> topologicalSort();

  const std::string& name() const { return m_Name; }
  Module* getModule() const { return m_Module; }

private:
  void append(ComputeOperator* pOp);
  void unlinkArc(ComputeOperand& pOperand);
  void edited();

  Module* m_Module;
  std::string m_Name;
  ComputeOperator* m_Head;
  ComputeOperator* m_Tail;
  std::unordered_set<ComputeOperator*> m_Operators;
  OperandList* m_Operands;
  uint64_t m_Version = 0;
};

} // namespace onnc

#endif
