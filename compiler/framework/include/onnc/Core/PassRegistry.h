//===- PassRegistry.h - Registered pass classes ---------------------------===//
//
// A registry maps a PassID to the record through which the pass manager
// creates a required pass that nobody added:
//
//     static onnc::Pass* makeBuildSlotIndexes() { return new BuildSlotIndexes(); }
//     onnc::PassRegistry::Entry* registerBuildSlotIndexes(onnc::PassRegistry& r) {
//       auto* e = new onnc::PassRegistry::Entry("BuildSlotIndexes", BuildSlotIndexes::id(),
//                                               &makeBuildSlotIndexes, nullptr);
//       r.registerPass(e);
//       return e;
//     }
//
// getPassRegistry() is the process-wide registry; it is a managed static, so
// shutdownManagedStatics() empties it between compilations.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_CORE_PASSREGISTRY_H
#define ONNC_CORE_PASSREGISTRY_H

#include <onnc/ADT/StringRef.h>
#include <onnc/Core/Pass.h>

#include <map>
#include <vector>

namespace onnc {

class TargetBackend;

class PassRegistry {
public:
  typedef Pass* (*PassCtorFn)();
  typedef Pass* (*TargetPassCtorFn)(TargetBackend*);

  struct Entry {
    Entry(StringRef pName, PassID pID, PassCtorFn pCtor = nullptr,
          TargetPassCtorFn pTargetCtor = nullptr)
        : name(pName), id(pID), ctor(pCtor), targetCtor(pTargetCtor) {}

    /// The target factory applied to pBackend when there is one (also for
    /// a null backend), else the plain factory; null without factories.
    Pass* createPass(TargetBackend* pBackend) const;
    Pass* makePass() const { return ctor ? ctor() : nullptr; }
    Pass* makeTargetPass(TargetBackend* pBackend) const {
      return targetCtor ? targetCtor(pBackend) : nullptr;
    }

    StringRef name;
    PassID id;
    PassCtorFn ctor;
    TargetPassCtorFn targetCtor;
  };

  PassRegistry() {}
  ~PassRegistry();

  PassRegistry(const PassRegistry&) = delete;
  PassRegistry& operator=(const PassRegistry&) = delete;

  /// Takes the entry. An id registered already keeps its first entry and
  /// diagnostic 60 (Error) names the new one, which the registry keeps
  /// alive (callers may hold it) and deletes with itself.
  void registerPass(Entry* pEntry);

  /// The entry of an id, or null.
  const Entry* getPassInfo(PassID pID) const;

  bool isEmpty() const { return m_Entries.empty(); }
  size_t size() const { return m_Entries.size(); }
  /// Deletes every entry.
  void clear();

private:
  std::map<PassID, Entry*> m_Entries;
  std::vector<Entry*> m_Rejected;
};

/// The process-wide registry, created empty on first use.
PassRegistry* getPassRegistry();

} // namespace onnc

#endif
