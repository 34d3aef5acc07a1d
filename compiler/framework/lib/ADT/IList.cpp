//===- IList.cpp ----------------------------------------------------------===//
#include <onnc/ADT/IList.h>

using namespace onnc;

IListBase::IListBase() { m_Head = new Sentinel(&m_Head); }

IListBase::~IListBase() { delete endNode(); }

IListNodeBase* IListBase::endNode() const {
  // The head's prev is always the sentinel.
  return m_Head->isEnd() ? m_Head : m_Head->getPrev();
}

size_t IListBase::size() const {
  size_t n = 0;
  for (IListNodeBase* node = m_Head; !node->isEnd(); node = node->getNext())
    ++n;
  return n;
}

void IListBase::insert(IListNodeBase* pPos, IListNodeBase* pNew) {
  IListNodeBase* sentinel = endNode();
  IListNodeBase* prev = pPos->getPrev(); // the sentinel for the head
  pNew->setNext(pPos);
  pNew->setPrev(prev);
  if (prev == sentinel)
    m_Head = pNew;
  else
    prev->setNext(pNew);
  pPos->setPrev(pNew); // for the sentinel: the new last element
}

void IListBase::unlink(IListNodeBase* pNode) {
  IListNodeBase* sentinel = endNode();
  IListNodeBase* prev = pNode->getPrev();
  IListNodeBase* next = pNode->getNext();
  if (prev == sentinel)
    m_Head = next;
  else
    prev->setNext(next);
  next->setPrev(prev);
  pNode->setPrev(nullptr);
  pNode->setNext(nullptr);
}

void IListBase::clear() {
  IListNodeBase* sentinel = endNode();
  sentinel->setPrev(sentinel);
  m_Head = sentinel;
}

void IListBase::splice(IListBase& pOther) {
  if (&pOther == this || pOther.empty())
    return;
  while (!pOther.empty()) {
    IListNodeBase* node = pOther.m_Head;
    pOther.unlink(node);
    insert(endNode(), node);
  }
}

void IListBase::swap(IListBase& pOther) {
  IListNodeBase* mySentinel = endNode();
  IListNodeBase* otherSentinel = pOther.endNode();
  IListNodeBase* tmp = m_Head;
  m_Head = pOther.m_Head;
  pOther.m_Head = tmp;
  // The sentinels point back to their lists' head fields.
  (void)mySentinel;
  (void)otherSentinel;
}
