//===- PassRegistry.cpp ---------------------------------------------------===//
#include <onnc/Core/PassRegistry.h>
#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/Support/ManagedStatic.h>

using namespace onnc;

// Creates passes from registered entries, which are found by PassID in one global registry that
// owns the entries handed to it. An entry with a target constructor uses that one and passes the
// backend on; otherwise makePass() builds the pass without it.
Pass* PassRegistry::Entry::createPass(TargetBackend* pBackend) const {
  if (nullptr != targetCtor)
    return targetCtor(pBackend);
  return makePass();
}

PassRegistry::~PassRegistry() { clear(); }

void PassRegistry::registerPass(Entry* pEntry) {
  if (nullptr == pEntry)
    return;
  auto result = m_Entries.emplace(pEntry->id, pEntry);
  // emplace keeps the first entry for an id. The duplicate is set aside so that clear() can delete
  // it too, which is why the same pointer must not be registered twice.
  if (!result.second) {
    m_Rejected.push_back(pEntry);
    error(60) << pEntry->name;
  }
}

const PassRegistry::Entry* PassRegistry::getPassInfo(PassID pID) const {
  auto it = m_Entries.find(pID);
  return (it == m_Entries.end()) ? nullptr : it->second;
}

void PassRegistry::clear() {
  for (auto& e : m_Entries)
    delete e.second;
  m_Entries.clear();
  for (Entry* e : m_Rejected)
    delete e;
  m_Rejected.clear();
}

static ManagedStatic<PassRegistry> g_PassRegistry;

PassRegistry* onnc::getPassRegistry() { return g_PassRegistry.get(); }
