//===- Digraph.cpp --------------------------------------------------------===//
#include <onnc/ADT/Digraph.h>

using namespace onnc;
using namespace onnc::digraph;

void digraph::link(ArcBase& pArc, NodeBase& pFrom, NodeBase& pTo) {
  pArc.source = &pFrom;
  pArc.target = &pTo;

  pArc.prev_out = pFrom.last_out;
  pArc.next_out = nullptr;
  if (nullptr == pFrom.last_out)
    pFrom.first_out = &pArc;
  else
    pFrom.last_out->next_out = &pArc;
  pFrom.last_out = &pArc;

  pArc.prev_in = pTo.last_in;
  pArc.next_in = nullptr;
  if (nullptr == pTo.last_in)
    pTo.first_in = &pArc;
  else
    pTo.last_in->next_in = &pArc;
  pTo.last_in = &pArc;
}

void digraph::unlink(ArcBase& pArc) {
  if (NodeBase* from = pArc.source) {
    if (pArc.prev_out)
      pArc.prev_out->next_out = pArc.next_out;
    else
      from->first_out = pArc.next_out;
    if (pArc.next_out)
      pArc.next_out->prev_out = pArc.prev_out;
    else
      from->last_out = pArc.prev_out;
  }
  if (NodeBase* to = pArc.target) {
    if (pArc.prev_in)
      pArc.prev_in->next_in = pArc.next_in;
    else
      to->first_in = pArc.next_in;
    if (pArc.next_in)
      pArc.next_in->prev_in = pArc.prev_in;
    else
      to->last_in = pArc.prev_in;
  }
  pArc.prev_in = pArc.next_in = pArc.prev_out = pArc.next_out = nullptr;
}

GraphIteratorBase::GraphIteratorBase(NodeBase* pStart) : m_Current(pStart) {
  if (nullptr != pStart) {
    m_Pending.push_back(pStart);
    m_Visited.insert(pStart);
  }
}

bool GraphIteratorBase::isEligible(NodeBase* pTarget) const {
  if (m_Visited.count(pTarget))
    return false;
  for (ArcBase* arc = pTarget->first_in; arc; arc = arc->next_in)
    if (!m_Visited.count(arc->source))
      return false;
  // A node reached through two arcs of one source is pushed once.
  for (NodeBase* pending : m_Pending)
    if (pending == pTarget)
      return false;
  return true;
}

void BFSIterator::next() {
  if (m_Pending.empty())
    return;
  NodeBase* n = m_Pending.front();
  m_Pending.pop_front();
  for (ArcBase* arc = n->first_out; arc; arc = arc->next_out)
    if (isEligible(arc->target))
      m_Pending.push_back(arc->target);
  if (!m_Pending.empty()) {
    m_Current = m_Pending.front();
    m_Visited.insert(m_Current);
  } else {
    m_Current = nullptr;
    m_Visited.clear();
  }
}

void DFSIterator::next() {
  if (m_Pending.empty())
    return;
  NodeBase* n = m_Pending.back();
  m_Pending.pop_back();
  for (ArcBase* arc = n->last_out; arc; arc = arc->prev_out)
    if (isEligible(arc->target))
      m_Pending.push_back(arc->target);
  if (!m_Pending.empty()) {
    m_Current = m_Pending.back();
    m_Visited.insert(m_Current);
  } else {
    m_Current = nullptr;
    m_Visited.clear();
  }
}
