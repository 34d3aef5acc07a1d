//===- IList.h - Intrusive doubly linked list -----------------------------===//
//
// The elements carry their own links; the list owns only its end marker and
// never deletes elements.
//
//     struct Slot : onnc::IListNode<Slot> { int id; };
//     onnc::IList<Slot> list;
//     list.push_back(&a);
//     for (Slot& s : list) use(s);
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_ADT_ILIST_H
#define ONNC_ADT_ILIST_H

#include <cstddef>

namespace onnc {

class IListNodeBase {
public:
  IListNodeBase() : m_Prev(nullptr), m_Next(nullptr) {}
  virtual ~IListNodeBase() {}

  IListNodeBase* getPrev() const { return m_Prev; }
  IListNodeBase* getNext() const { return m_Next; }
  void setPrev(IListNodeBase* pPrev) { m_Prev = pPrev; }
  void setNext(IListNodeBase* pNext) { m_Next = pNext; }
  /// The end marker is the only node whose next is itself.
  bool isEnd() const { return m_Next == this; }

private:
  IListNodeBase* m_Prev;
  IListNodeBase* m_Next;
};

template <typename T>
class IListNode : public IListNodeBase {};

class IListBase {
public:
  class Sentinel : public IListNodeBase {
  public:
    explicit Sentinel(IListNodeBase** pHead) : m_Head(pHead) {
      setPrev(this);
      setNext(this);
    }
    IListNodeBase** head() const { return m_Head; }

  private:
    IListNodeBase** m_Head;
  };

  IListBase();
  virtual ~IListBase();

  IListBase(const IListBase&) = delete;
  IListBase& operator=(const IListBase&) = delete;

  bool empty() const { return m_Head->isEnd(); }
  size_t size() const;

  /// Links pNew before pPos (the sentinel appends).
  void insert(IListNodeBase* pPos, IListNodeBase* pNew);
  /// Unlinks a node of this list.
  void unlink(IListNodeBase* pNode);
  void clear();
  /// Moves all elements of pOther to the end of this list.
  void splice(IListBase& pOther);
  void swap(IListBase& pOther);

  IListNodeBase* headNode() const { return m_Head; }
  IListNodeBase* sentinel() const { return endNode(); }

protected:
  IListNodeBase* endNode() const;

  IListNodeBase* m_Head;
};

template <typename T>
class IList : public IListBase {
public:
  class iterator {
  public:
    iterator() : m_Node(nullptr) {}
    explicit iterator(IListNodeBase* pNode) : m_Node(pNode) {}
    T& operator*() const { return *static_cast<T*>(m_Node); }
    T* operator->() const { return static_cast<T*>(m_Node); }
    iterator& operator++() {
      m_Node = m_Node->getNext();
      return *this;
    }
    iterator& operator--() {
      m_Node = m_Node->getPrev();
      return *this;
    }
    bool operator==(const iterator& pO) const { return m_Node == pO.m_Node; }
    bool operator!=(const iterator& pO) const { return m_Node != pO.m_Node; }
    IListNodeBase* node() const { return m_Node; }

  private:
    IListNodeBase* m_Node;
  };

  iterator begin() const { return iterator(m_Head); }
  iterator end() const { return iterator(endNode()); }

  void push_back(T* pNode) { IListBase::insert(endNode(), pNode); }
  void push_front(T* pNode) { IListBase::insert(m_Head, pNode); }
  void insert(iterator pPos, T* pNode) { IListBase::insert(pPos.node(), pNode); }
  void erase(T* pNode) { unlink(pNode); }
};

} // namespace onnc

#endif
