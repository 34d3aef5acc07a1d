//===- ComputeGraph.cpp - Compute graph -----------------------------------===//
#include <onnc/IR/ComputeGraph.h>
#include <qelv/Quoting.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Module.h>

#include "IRLog.h"

#include <onnc/Support/FatalError.h>

#include <atomic>
#include <deque>
#include <queue>
#include <set>
#include <sstream>
#include <unordered_map>
#include <utility>

namespace onnc {

// The module and the operand list are borrowed and must outlive the graph, because the destructor
// still empties the operand list through clear().
ComputeGraph::ComputeGraph(const std::string& pName, Module& pModule, OperandList& pOperands)
    : m_Module(&pModule), m_Name(pName), m_Head(nullptr), m_Tail(nullptr),
      m_Operands(&pOperands) {
  edited();
}

void ComputeGraph::edited() {
  // One count for every graph of the process, so that a graph made where a
  // freed one was does not start from that one's stamp.
  static std::atomic<uint64_t> s_Stamps{0};
  // The increment comes first, so stamps start at 1 and 0 is never handed out before the counter
  // wraps.
  m_Version = ++s_Stamps;
}

ComputeGraph::~ComputeGraph() { clear(); }

// Deletes the operators through the owning set, not by walking the linked list, then the arcs.
// Values are not freed here; they are registered with the module.
void ComputeGraph::clear() {
  for (ComputeOperator* op : m_Operators)
    delete op;
  m_Operators.clear();
  m_Head = m_Tail = nullptr;
  m_Operands->deleteAll();
  edited();
}

// The graph takes ownership of pOp. Its links and arc lists are overwritten, so it must not be in
// a list yet, and its arcs have to be added after this call.
void ComputeGraph::append(ComputeOperator* pOp) {
  m_Operators.insert(pOp);
  pOp->prev = m_Tail;
  pOp->next = nullptr;
  pOp->first_in = pOp->last_in = nullptr;
  pOp->first_out = pOp->last_out = nullptr;
  if (m_Tail)
    m_Tail->next = pOp;
  else
    m_Head = pOp;
  m_Tail = pOp;
  edited();
}

ComputeOperator* ComputeGraph::addCxDataConvert() { return addOperator<cxDataConvert>(); }

// Unlinks the operator, erases its arcs on both sides and only then deletes it, so that no
// neighbour or arc keeps a pointer to freed memory.
void ComputeGraph::erase(ComputeOperator& pOp) {
  ComputeOperator* op = &pOp;
  // Unlinking an operator of another graph would corrupt both lists.
  if (!m_Operators.count(op))
    throw FatalError("operator " + op->getTypeName().str() +
                     (op->getInstanceName().empty() ? "" : " (" + op->getInstanceName() + ")") +
                     " is not in compute graph " + m_Name);
  // Unlink from the node list (when it is in it).
  if (op->prev)
    op->prev->next = op->next;
  else if (m_Head == op)
    m_Head = op->getNextNode();
  if (op->next)
    op->next->prev = op->prev;
  else if (m_Tail == op)
    m_Tail = op->getPrevNode();
  op->prev = op->next = nullptr;

  // Each erase unlinks the arc and so advances first_in, which is what ends the loop; the loop
  // over the outgoing arcs works the same way.
  while (ComputeOperand* arc = op->getFirstIn())
    erase(*arc);
  while (ComputeOperand* arc = op->getFirstOut())
    erase(*arc);
  m_Operators.erase(op);
  delete op;
  edited();
}

// The source is read from pValue's define at this moment, so the producer must define the value
// before the arc is made. The cast relies on defines being compute operators. Without a define the
// arc joins only the consumer's incoming list.
ComputeOperand* ComputeGraph::addOperand(ComputeOperator& pConsumer, Value& pValue,
                                         int32_t pIndex) {
  ComputeOperand* arc = new ComputeOperand(pValue, pIndex);
  ComputeOperator* source = static_cast<ComputeOperator*>(pValue.getDefine());
  arc->source = source;
  arc->target = &pConsumer;
  m_Operands->push_back(arc);
  if (source) {
    arc->prev_out = source->last_out;
    if (source->last_out)
      source->last_out->next_out = arc;
    else
      source->first_out = arc;
    source->last_out = arc;
  }
  arc->prev_in = pConsumer.last_in;
  if (pConsumer.last_in)
    pConsumer.last_in->next_in = arc;
  else
    pConsumer.first_in = arc;
  pConsumer.last_in = arc;
  return arc;
}

// An arc sits in two doubly linked lists, the target's incoming and the source's outgoing one. The
// ends of a list move only when they really point at this arc, and the cleared pointers make a
// second call do nothing.
void ComputeGraph::unlinkArc(ComputeOperand& pArc) {
  if (digraph::NodeBase* t = pArc.target) {
    if (pArc.prev_in)
      pArc.prev_in->next_in = pArc.next_in;
    else if (t->first_in == &pArc)
      t->first_in = pArc.next_in;
    if (pArc.next_in)
      pArc.next_in->prev_in = pArc.prev_in;
    else if (t->last_in == &pArc)
      t->last_in = pArc.prev_in;
  }
  if (digraph::NodeBase* s = pArc.source) {
    if (pArc.prev_out)
      pArc.prev_out->next_out = pArc.next_out;
    else if (s->first_out == &pArc)
      s->first_out = pArc.next_out;
    if (pArc.next_out)
      pArc.next_out->prev_out = pArc.prev_out;
    else if (s->last_out == &pArc)
      s->last_out = pArc.prev_out;
  }
  pArc.prev_in = pArc.next_in = pArc.prev_out = pArc.next_out = nullptr;
  pArc.target = pArc.source = nullptr;
}

void ComputeGraph::erase(ComputeOperand& pOperand) {
  unlinkArc(pOperand);
  // The arc is deleted only when the operand list reports that it held it.
  if (m_Operands->erase(&pOperand))
    delete &pOperand;
}

bool ComputeGraph::addValue(Value* pValue) { return m_Module->addValue(pValue); }

void ComputeGraph::erase(Value& pValue) { m_Module->erase(pValue); }

void ComputeGraph::print(std::ostream& pOS) const {
  bool first = true;
  for (const ComputeOperator& op : *this) {
    if (!first)
      pOS << "\n";
    first = false;
    op.print(pOS);
  }
}

void ComputeGraph::print(json::Value& pJSON) const {
  for (const ComputeOperator& op : *this)
    op.print(pJSON);
}

namespace {

/// The one stand-in of every omitted optional input (an ONNX input named ""):
/// no operator defines it, and none has to before its reader runs.
bool isOmittedInput(const Value* pValue) {
  return pValue && pValue->getName().empty() && pValue->kind() == Value::kUndefined &&
         !pValue->getDefine();
}

/// The inputs of pOp that wait for a producer.
size_t awaitedInputs(const ComputeOperator& pOp) {
  size_t count = 0;
  // A null input slot is not an omitted input, so it counts as awaited; no value can ever announce
  // it, and its operator stays unplaced.
  for (unsigned i = 0; i < pOp.getNumOfInputs(); ++i)
    if (!isOmittedInput(pOp.getInput(i)))
      ++count;
  return count;
}

} // namespace

// Counts the awaited inputs of each operator and releases an operator when its count reaches zero.
// Among ready operators the one with the lowest former position goes first, so a list already in
// valid order keeps its order. Returns the operators that could not be placed.
std::vector<ComputeOperator*> ComputeGraph::topologicalSort() {
  std::unordered_map<const ComputeOperator*, size_t> position;
  std::unordered_map<const ComputeOperator*, size_t> pending;
  std::vector<ComputeOperator*> former;
  typedef std::pair<size_t, ComputeOperator*> Entry;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> ready;

  for (ComputeOperator* op = m_Head; op; op = op->getNextNode()) {
    position[op] = former.size();
    former.push_back(op);
    pending[op] = awaitedInputs(*op);
    if (pending[op] == 0)
      ready.push(Entry(position[op], op));
  }

  std::vector<ComputeOperator*> sorted;
  sorted.reserve(former.size());
  while (!ready.empty()) {
    ComputeOperator* op = ready.top().second;
    ready.pop();
    sorted.push_back(op);
    for (unsigned i = 0; i < op->getNumOfOutputs(); ++i) {
      Value* out = op->getOutput(i);
      if (!out)
        continue;
      // There is one use record per input slot. An operator reading the same value twice starts
      // with a count of 2 and is met twice here, so it becomes ready exactly once.
      for (const Use& use : out->getUses()) {
        auto it = pending.find(use.getUser());
        // The zero test also keeps the unsigned count from wrapping when a use is met after its
        // operator became ready.
        if (it == pending.end() || it->second == 0)
          continue; // not in this graph's list
        if (--it->second == 0)
          ready.push(Entry(position[use.getUser()], use.getUser()));
      }
    }
  }

  // Operators that never became ready stay linked, behind the sorted ones,
  // in their former order; they are reported, never dropped.
  std::vector<ComputeOperator*> unplaced;
  if (sorted.size() != former.size()) {
    std::unordered_set<const ComputeOperator*> placed(sorted.begin(), sorted.end());
    for (ComputeOperator* op : former)
      if (!placed.count(op))
        unplaced.push_back(op);
    std::ostringstream names;
    for (size_t i = 0; i < unplaced.size(); ++i) {
      if (i)
        names << ", ";
      names << unplaced[i]->getTypeName();
      if (!unplaced[i]->getInstanceName().empty())
        names << " (" << qelv::quoted(unplaced[i]->getInstanceName()) << ")";
    }
    QELV_IR_LOG_E("topological sort of graph %s cannot place %zu operator(s) (a cycle, or an "
                  "input without a producer in the graph): %s",
                  qelv::quoted(m_Name).c_str(), unplaced.size(), names.str().c_str());
  }

  std::vector<ComputeOperator*> order(sorted);
  order.insert(order.end(), unplaced.begin(), unplaced.end());
  // An empty graph has no front or back to link, so it returns before the relinking and keeps its
  // version stamp.
  if (order.empty())
    return unplaced;
  // Rewrites every link from the new order; for A, B, C this gives A no predecessor, B the
  // neighbours A and C, and C no successor.
  for (size_t i = 0; i < order.size(); ++i) {
    order[i]->prev = i ? order[i - 1] : nullptr;
    order[i]->next = i + 1 < order.size() ? order[i + 1] : nullptr;
  }
  m_Head = order.front();
  m_Tail = order.back();
  edited();
  return unplaced;
}

} // namespace onnc
