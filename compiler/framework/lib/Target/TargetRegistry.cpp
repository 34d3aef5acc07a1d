//===- TargetRegistry.cpp -------------------------------------------------===//
#include <onnc/Target/TargetRegistry.h>

#include <onnc/Support/ManagedStatic.h>

#include <time.h>

using namespace onnc;

namespace {
// A managed static: every compiler registers its targets anew, and
// shutdownManagedStatics() at its end empties the list again.
onnc::ManagedStatic<TargetRegistry::List> g_Targets;

TargetRegistry::List& targets() { return *g_Targets; }

// Nanoseconds on a clock that does not jump when the system time is set, so differences are usable
// as durations. The cast to 64 bits comes before the multiplication to keep it from overflowing a
// narrower time_t.
int64_t monotonicNow() {
  struct timespec ts;
  if (0 != ::clock_gettime(CLOCK_MONOTONIC, &ts))
    return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
} // anonymous namespace

// The list stores the address of pEntry, so the entry must outlive its registration. Null texts
// become empty strings, and duplicates are not checked.
void TargetRegistry::add(TargetEntry& pEntry, const char* pName, const char* pShortDescription) {
  pEntry.m_Name = pName ? pName : "";
  pEntry.m_ShortDescription = pShortDescription ? pShortDescription : "";
  targets().push_back(&pEntry);
}

const TargetEntry* TargetRegistry::lookup(const std::string& pName, std::string& pError) {
  if (targets().empty()) {
    pError = "Unable to find target for this quadruple (no targets are registered)";
    return nullptr;
  }
  const TargetEntry* found = nullptr;
  // The loop does not stop at a match, so among entries of the same name the one registered last
  // wins.
  for (const TargetEntry* entry : targets())
    if (entry->name() == pName)
      found = entry;
  // pError is written only on failure; after a success it keeps its earlier content.
  if (nullptr == found)
    pError = "No available targets are compatible with this quadruple.";
  return found;
}

TargetRegistry::iterator TargetRegistry::begin() { return targets().begin(); }
TargetRegistry::iterator TargetRegistry::end() { return targets().end(); }
size_t TargetRegistry::size() { return targets().size(); }
bool TargetRegistry::isEmpty() { return targets().empty(); }

void Timer::start() {
  m_Running = true;
  m_Start = monotonicNow();
}

// Needs a start() before it, because the interval, in nanoseconds, is measured from m_Start.
void Timer::stop() {
  m_End = monotonicNow();
  m_Interval = m_End - m_Start;
  m_Running = false;
}
