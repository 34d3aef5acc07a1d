//===- Digraph.h - Link records, digraphs and node iterators --------------===//
//
// Every directed graph of the compiler is built from two link records:
// digraph::NodeBase (node list links, in-arc and out-arc lists) and
// digraph::ArcBase (source, target and the links of both arc lists). New
// nodes go to the tail of the node list; a new arc goes to the tail of its
// source's out-arc list and of its target's in-arc list.
//
// Digraph<NodeType, ArcType> owns the nodes and arcs it allocates:
//
//     struct Op : onnc::DigraphNode<Op, Use> { ... };
//     struct Use : onnc::DigraphArc<Op, Use> { ... };
//     onnc::Digraph<Op, Use> g;
//     Op* a = g.addNode(); Op* b = g.addNode();
//     g.connect(*a, *b);
//     for (onnc::digraph::BFSIterator it(a); !it.isEnd(); it.next()) visit(it.node());
//
// The breadth-first and depth-first iterators visit a node only once all of
// its predecessors have been visited.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_ADT_DIGRAPH_H
#define ONNC_ADT_DIGRAPH_H

#include <cstddef>
#include <deque>
#include <set>
#include <vector>

namespace onnc {
namespace digraph {

struct ArcBase;

struct NodeBase {
  NodeBase()
      : prev(nullptr), next(nullptr), first_in(nullptr), last_in(nullptr), first_out(nullptr),
        last_out(nullptr) {}

  NodeBase* prev;
  NodeBase* next;
  ArcBase* first_in;
  ArcBase* last_in;
  ArcBase* first_out;
  ArcBase* last_out;
};

struct ArcBase {
  ArcBase()
      : target(nullptr), source(nullptr), prev_in(nullptr), next_in(nullptr), prev_out(nullptr),
        next_out(nullptr) {}

  NodeBase* target;
  NodeBase* source;
  ArcBase* prev_in;
  ArcBase* next_in;
  ArcBase* prev_out;
  ArcBase* next_out;
};

/// Appends pArc to the out-arcs of pFrom and the in-arcs of pTo.
void link(ArcBase& pArc, NodeBase& pFrom, NodeBase& pTo);

/// Removes pArc from both arc lists it is in (its source and target stay set).
void unlink(ArcBase& pArc);

/// Shared part of the breadth-first and depth-first walks.
class GraphIteratorBase {
public:
  GraphIteratorBase() : m_Current(nullptr) {}
  explicit GraphIteratorBase(NodeBase* pStart);
  explicit GraphIteratorBase(const NodeBase* pStart)
      : GraphIteratorBase(const_cast<NodeBase*>(pStart)) {}
  virtual ~GraphIteratorBase() {}

  NodeBase* node() const { return m_Current; }
  bool isEnd() const { return m_Pending.empty(); }

protected:
  /// pTarget is pushed when it has not been visited and every source of its
  /// in-arcs has.
  bool isEligible(NodeBase* pTarget) const;

  NodeBase* m_Current;
  std::deque<NodeBase*> m_Pending;
  std::set<NodeBase*> m_Visited;
};

class BFSIterator : public GraphIteratorBase {
public:
  BFSIterator() {}
  explicit BFSIterator(NodeBase* pStart) : GraphIteratorBase(pStart) {}
  explicit BFSIterator(const NodeBase* pStart) : GraphIteratorBase(pStart) {}
  ~BFSIterator() override {}
  void next();
};

class DFSIterator : public GraphIteratorBase {
public:
  DFSIterator() {}
  explicit DFSIterator(NodeBase* pStart) : GraphIteratorBase(pStart) {}
  explicit DFSIterator(const NodeBase* pStart) : GraphIteratorBase(pStart) {}
  ~DFSIterator() override {}
  void next();
};

} // namespace digraph

template <typename T>
struct NonConstTraits {
  typedef T value_type;
  typedef T* pointer;
  typedef T& reference;
};

template <typename T>
struct ConstTraits {
  typedef T value_type;
  typedef const T* pointer;
  typedef const T& reference;
};

namespace digraph {

/// A walk policy (BFSIterator or DFSIterator) handing out its nodes as
/// Traits::pointer (the node type derives from NodeBase).
template <typename Policy, typename Traits>
class PolicyNodeIterator : public Policy {
public:
  typedef typename Traits::value_type value_type;
  typedef typename Traits::pointer pointer;
  typedef typename Traits::reference reference;

  PolicyNodeIterator() {}
  explicit PolicyNodeIterator(pointer pStart) : Policy(static_cast<const NodeBase*>(pStart)) {}

  pointer operator->() const { return static_cast<pointer>(this->node()); }
  reference operator*() const { return *static_cast<pointer>(this->node()); }
  PolicyNodeIterator& operator++() {
    this->next();
    return *this;
  }
  bool operator==(const PolicyNodeIterator& pOther) const {
    return this->node() == pOther.node();
  }
  bool operator!=(const PolicyNodeIterator& pOther) const { return !(*this == pOther); }
};

} // namespace digraph

/// Iterator over a graph's node list (next links; the end is null).
template <typename NodeType, typename Traits = NonConstTraits<NodeType>>
class NodeIterator {
public:
  typedef typename Traits::pointer pointer;
  typedef typename Traits::reference reference;

  NodeIterator() : m_Node(nullptr) {}
  explicit NodeIterator(pointer pNode) : m_Node(pNode) {}

  pointer operator->() const { return m_Node; }
  reference operator*() const { return *m_Node; }
  NodeIterator& operator++() {
    m_Node = static_cast<pointer>(static_cast<const digraph::NodeBase*>(m_Node)->next);
    return *this;
  }
  NodeIterator operator++(int) {
    NodeIterator copy(*this);
    ++*this;
    return copy;
  }
  bool operator==(const NodeIterator& pOther) const { return m_Node == pOther.m_Node; }
  bool operator!=(const NodeIterator& pOther) const { return m_Node != pOther.m_Node; }

private:
  pointer m_Node;
};

/// A node record with typed access to its neighbours.
template <typename NodeType, typename ArcType>
class DigraphNode : public digraph::NodeBase {
public:
  NodeType* getPrev() { return static_cast<NodeType*>(prev); }
  NodeType* getNext() { return static_cast<NodeType*>(next); }
  ArcType* getFirstIn() { return static_cast<ArcType*>(first_in); }
  ArcType* getLastIn() { return static_cast<ArcType*>(last_in); }
  ArcType* getFirstOut() { return static_cast<ArcType*>(first_out); }
  ArcType* getLastOut() { return static_cast<ArcType*>(last_out); }
};

/// An arc record with typed access to its ends.
template <typename NodeType, typename ArcType>
class DigraphArc : public digraph::ArcBase {
public:
  NodeType* getSource() { return static_cast<NodeType*>(source); }
  NodeType* getTarget() { return static_cast<NodeType*>(target); }
  ArcType* getNextIn() { return static_cast<ArcType*>(next_in); }
  ArcType* getNextOut() { return static_cast<ArcType*>(next_out); }
};

/// A digraph that owns every node and arc it allocated.
template <typename NodeType, typename ArcType>
class Digraph {
public:
  Digraph() : m_Head(nullptr), m_Tail(nullptr) {}
  ~Digraph() {
    for (NodeType* n : m_NodeStore)
      delete n;
    for (ArcType* a : m_ArcStore)
      delete a;
  }

  Digraph(const Digraph&) = delete;
  Digraph& operator=(const Digraph&) = delete;

  /// A new node (from the free list when it has one) at the tail of the
  /// node list.
  NodeType* addNode() {
    NodeType* node;
    if (!m_FreeNodes.empty()) {
      node = m_FreeNodes.back();
      m_FreeNodes.pop_back();
    } else {
      node = new NodeType();
      m_NodeStore.push_back(node);
    }
    digraph::NodeBase* base = node;
    base->prev = m_Tail;
    base->next = nullptr;
    if (nullptr == m_Tail)
      m_Head = node;
    else
      m_Tail->next = node;
    m_Tail = node;
    return node;
  }

  /// A new arc from pFrom to pTo at the tails of both arc lists.
  ArcType* connect(NodeType& pFrom, NodeType& pTo) {
    ArcType* arc;
    if (!m_FreeArcs.empty()) {
      arc = m_FreeArcs.back();
      m_FreeArcs.pop_back();
    } else {
      arc = new ArcType();
      m_ArcStore.push_back(arc);
    }
    digraph::link(*arc, pFrom, pTo);
    return arc;
  }

  NodeType* head() { return static_cast<NodeType*>(m_Head); }
  NodeType* tail() { return static_cast<NodeType*>(m_Tail); }
  size_t numNodes() const { return m_NodeStore.size() - m_FreeNodes.size(); }
  size_t numArcs() const { return m_ArcStore.size() - m_FreeArcs.size(); }

private:
  digraph::NodeBase* m_Head;
  digraph::NodeBase* m_Tail;
  std::vector<NodeType*> m_FreeNodes;
  std::vector<ArcType*> m_FreeArcs;
  std::vector<NodeType*> m_NodeStore;
  std::vector<ArcType*> m_ArcStore;
};

} // namespace onnc

#endif
