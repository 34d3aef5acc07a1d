//===- Statistics.h - Named counters in a JSON document -------------------===//
//
//     onnc::Counter convs = onnc::Counter::get("Conv", "count for Conv", 0, true);
//     ++convs;
//     onnc::globalStatistics()->printCounters(std::cout, "\n");
//
// The process-wide statistics keep every counter under the root child
// "Counter"; resetGlobalStatistics() and shutdownManagedStatics() start over.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_ANALYSIS_STATISTICS_H
#define ONNC_ANALYSIS_STATISTICS_H

#include <onnc/ADT/StringRef.h>
#include <onnc/JSON/Group.h>
#include <onnc/JSON/Storage.h>

#include <functional>
#include <iosfwd>
#include <string>
#include <utility>

namespace onnc {

class Statistics;

class Counter {
public:
  explicit Counter(json::Group pGroup = json::Group::absent()) : m_Group(pGroup) {}

  /// The counter of that name, created with the description, default value
  /// and print flag when new; the absent counter when the name holds an
  /// object that is not a counter.
  static Counter get(StringRef pName, StringRef pDescription, int pDefault, bool pIsPrint);
  static Counter get(StringRef pName, int pDefault, bool pIsPrint);
  static bool isCounter(const json::Group& pGroup);

  StringRef name() const;
  StringRef description() const;
  void setDescription(StringRef pText);
  int value() const;
  int getValue() const { return value(); }
  bool isPrint() const;
  bool isAbsent() const { return m_Group.isAbsent(); }

  Counter& operator=(int pValue);
  Counter& reset();
  Counter& operator++();
  Counter& operator++(int);
  Counter& operator--();
  Counter& operator--(int);
  Counter& operator+=(int pN);
  Counter& operator-=(int pN);

  /// Counter{ name="...", desc="...", value=N } followed by the suffix.
  std::ostream& print(std::ostream& pOS, StringRef pSuffix = StringRef()) const;

  const json::Group& group() const { return m_Group; }

private:
  void store(int pValue);

  json::Group m_Group;
};

class CounterIterator {
public:
  CounterIterator() : m_Stats(nullptr) {}
  CounterIterator(Statistics* pStats, json::Group::ChildIterator pPos)
      : m_Stats(pStats), m_Pos(pPos), m_Predicate(&Counter::isCounter),
        m_Transform([](json::Group g) { return Counter(g); }) {}

  Counter operator*() const { return m_Transform(*m_Pos); }
  CounterIterator& operator++();
  CounterIterator operator++(int) {
    CounterIterator copy(*this);
    ++*this;
    return copy;
  }
  bool operator==(const CounterIterator& pO) const {
    return m_Stats == pO.m_Stats && m_Pos == pO.m_Pos;
  }
  bool operator!=(const CounterIterator& pO) const { return !(*this == pO); }

private:
  Statistics* m_Stats;
  json::Group::ChildIterator m_Pos;
  std::function<bool(const json::Group&)> m_Predicate;
  std::function<Counter(json::Group)> m_Transform;
};

class Statistics : public json::Storage {
public:
  Statistics() : json::Storage() {}
  explicit Statistics(StringRef pText) : json::Storage(pText) {}
  explicit Statistics(const std::string& pText) : json::Storage(pText) {}
  explicit Statistics(const char* pText) : json::Storage(pText) {}
  Statistics(const Path& pFile, unsigned pMode) : json::Storage(pFile, pMode) {}
  ~Statistics() override {}

  /// Over the "Counter" object of the process-wide statistics.
  std::pair<CounterIterator, CounterIterator> counters();
  std::ostream& printCounters(std::ostream& pOS, StringRef pSuffix = StringRef());
};

/// The process-wide statistics (with its "Counter" and "Counter_Desc" children).
Statistics* globalStatistics();
/// Replaces the process-wide statistics by a new empty one.
void resetGlobalStatistics();
/// The "Counter" child of the process-wide statistics.
json::Group counterGroup();

} // namespace onnc

#endif
