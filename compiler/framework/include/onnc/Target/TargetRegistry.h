//===- TargetRegistry.h - Targets by name ---------------------------------===//
//
// Each target registers one static TargetEntry; the compiler entry looks the
// entry up by the configured name and lets it create the backend:
//
//     static onnc::TargetEntry& getNpuTarget() {
//       static onnc::TargetEntry entry;
//       return entry;
//     }
//     onnc::TargetRegistry::add(getNpuTarget(), "CORVU", "CORVU neural processing units");
//     std::string error;
//     const onnc::TargetEntry* t = onnc::TargetRegistry::lookup("CORVU", error);
//
// The list is a managed static: shutdownManagedStatics() empties it, and the
// compiler registers its target again for the next compilation (the entries
// themselves are static objects).
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_TARGET_TARGETREGISTRY_H
#define ONNC_TARGET_TARGETREGISTRY_H

#include <cstdint>
#include <string>
#include <vector>

struct QELVTargetOptions;

namespace onnc {

class TargetBackend;

class TargetEntry {
public:
  typedef TargetBackend* (*BackendCtorFn)(const QELVTargetOptions& pOptions);

  TargetEntry() : m_BackendCtor(nullptr) {}

  const std::string& name() const { return m_Name; }
  const std::string& shortDescription() const { return m_ShortDescription; }
  BackendCtorFn backendCtor() const { return m_BackendCtor; }
  void setBackendCtor(BackendCtorFn pCtor) { m_BackendCtor = pCtor; }

  /// A new backend (owned by the caller); null without a constructor.
  TargetBackend* createBackend(const QELVTargetOptions& pOptions) const {
    return m_BackendCtor ? m_BackendCtor(pOptions) : nullptr;
  }

private:
  friend class TargetRegistry;
  std::string m_Name;
  std::string m_ShortDescription;
  BackendCtorFn m_BackendCtor;
};

class TargetRegistry {
public:
  typedef std::vector<TargetEntry*> List;
  typedef List::const_iterator iterator;

  /// Names the entry and appends it (duplicates are not rejected).
  static void add(TargetEntry& pEntry, const char* pName, const char* pShortDescription);

  /// The last entry registered under exactly that name, or null with the
  /// reason in pError.
  static const TargetEntry* lookup(const std::string& pName, std::string& pError);

  static iterator begin();
  static iterator end();
  static size_t size();
  static bool isEmpty();
};

/// Monotonic interval timer in nanoseconds.
class Timer {
public:
  Timer() : m_Start(0), m_End(0), m_Interval(0), m_Running(false) {}
  ~Timer() {}

  void start();
  void stop();
  bool isRunning() const { return m_Running; }
  /// Nanoseconds between the last start and stop.
  int64_t interval() const { return m_Interval; }
  static std::string unit() { return "ns"; }

private:
  int64_t m_Start;
  int64_t m_End;
  int64_t m_Interval;
  bool m_Running;
};

} // namespace onnc

#endif
