//===- ManagedStatic.cpp --------------------------------------------------===//
#include <onnc/Support/ManagedStatic.h>

using namespace onnc;

// Keeps created objects on an intrusive singly linked stack and deletes them newest first, one by
// one or all together at shutdown. The nodes are storage of the caller, so linking one allocates
// nothing.
static ManagedStaticNode* g_ManagedStaticList = nullptr;
static void (*g_BeforeShutdown)() = nullptr;

void onnc::setBeforeShutdown(void (*pHook)()) { g_BeforeShutdown = pHook; }

void onnc::registerManagedStatic(ManagedStaticNode& pNode, void* (*pCreator)(),
                                 void (*pDeleter)(void*)) {
  // The creator runs before the node is linked: a static registered inside it lands below this one
  // and is deleted after it.
  pNode.object = pCreator ? pCreator() : nullptr;
  pNode.deleter = pDeleter;
  pNode.next = g_ManagedStaticList;
  g_ManagedStaticList = &pNode;
}

void onnc::destroyManagedStatic(ManagedStaticNode& pNode) {
  // Only the newest node can go. With A, then B registered, a call for A does nothing until B is
  // gone.
  if (g_ManagedStaticList != &pNode)
    return;
  g_ManagedStaticList = pNode.next;
  pNode.next = nullptr;
  void* object = pNode.object;
  void (*deleter)(void*) = pNode.deleter;
  pNode.object = nullptr;
  pNode.deleter = nullptr;
  if (deleter)
    deleter(object);
}

void onnc::shutdownManagedStatics() {
  if (void (*hook)() = g_BeforeShutdown) {
    // Cleared before the call, so a hook that itself calls shutdownManagedStatics() does not run
    // again.
    g_BeforeShutdown = nullptr;
    hook();
  }
  // The head is read again after every deletion: a deleter may register a
  // new managed static.
  while (nullptr != g_ManagedStaticList) {
    ManagedStaticNode* node = g_ManagedStaticList;
    ManagedStaticNode* next = node->next;
    void* object = node->object;
    void (*deleter)(void*) = node->deleter;
    node->next = nullptr;
    g_ManagedStaticList = next;
    node->object = nullptr;
    node->deleter = nullptr;
    if (deleter)
      deleter(object);
  }
}

unsigned onnc::numManagedStatics() {
  unsigned n = 0;
  for (ManagedStaticNode* node = g_ManagedStaticList; node; node = node->next)
    ++n;
  return n;
}
