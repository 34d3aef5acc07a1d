//===- ManagedStatic.h - Lazily created process-wide objects --------------===//
//
// A process-wide object of the compiler (the diagnostic reporter, the
// statistics, the pass registry, the shared empty JSON object, ...) is created
// on first use and registered here; shutdownManagedStatics() destroys them all,
// newest first. The compiler object calls it when it is destroyed, so the next
// compilation in the same process starts from fresh objects:
//
//     static onnc::ManagedStatic<Registry> g_Registry;
//     Registry& r = *g_Registry;          // created on first use
//     ...
//     onnc::shutdownManagedStatics();     // every managed object is gone
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_SUPPORT_MANAGEDSTATIC_H
#define ONNC_SUPPORT_MANAGEDSTATIC_H

namespace onnc {

struct ManagedStaticNode {
  void* object;
  void (*deleter)(void*);
  ManagedStaticNode* next;
};

/// Sets the node's object to pCreator() (null without a creator), keeps the
/// deleter and links the node at the head of the process-wide list. Called by
/// an accessor only while the node's object is null.
void registerManagedStatic(ManagedStaticNode& pNode, void* (*pCreator)(),
                           void (*pDeleter)(void*));

/// Destroys the object of the list head pNode and unlinks it.
void destroyManagedStatic(ManagedStaticNode& pNode);

/// Destroys every registered object, newest first; each node is left as if
/// never created. A hook set with setBeforeShutdown runs first (once).
void shutdownManagedStatics();

/// pHook runs at the start of the next shutdownManagedStatics(), before any
/// object goes, and is then cleared (null clears it now): what still uses
/// these objects lets go of them there (a compiled module kept for later
/// runs).
void setBeforeShutdown(void (*pHook)());

/// Number of registered nodes (for tests and diagnostics).
unsigned numManagedStatics();

/// A process-wide object of type T managed by the list above. Must be a
/// namespace-scope or function-local static (zero-initialised node).
template <typename T>
class ManagedStatic {
public:
  T* get() {
    if (nullptr == m_Node.object)
      registerManagedStatic(m_Node, &create, &destroy);
    return static_cast<T*>(m_Node.object);
  }
  T& operator*() { return *get(); }
  T* operator->() { return get(); }

  bool isConstructed() const { return nullptr != m_Node.object; }

private:
  static void* create() { return new T(); }
  static void destroy(void* pObject) { delete static_cast<T*>(pObject); }

  ManagedStaticNode m_Node{nullptr, nullptr, nullptr};
};

} // namespace onnc

#endif
