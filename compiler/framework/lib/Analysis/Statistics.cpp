//===- Statistics.cpp -----------------------------------------------------===//
#include <onnc/Analysis/Statistics.h>

#include <onnc/Support/ManagedStatic.h>

#include <ostream>

using namespace onnc;

namespace {
// Keeps named integer counters as JSON groups inside one global Statistics object, which the
// holder creates and owns. Counter::get finds or makes the group for a name, and the Counter it
// returns reads and writes that group, so the state lives in the JSON. Iteration walks the
// "Counter" group and can filter its entries. A Counter whose group is absent stands for a failed
// request: reads give fallback values and writes do nothing.
struct StatisticsHolder {
  StatisticsHolder() : stats(new Statistics()) {}
  ~StatisticsHolder() { delete stats; }
  void reset() {
    // The new object is in place before the old one is deleted. Pointers obtained earlier from
    // globalStatistics() dangle afterwards, so fetch them again after a reset.
    Statistics* old = stats;
    stats = new Statistics();
    delete old;
  }
  Statistics* stats;
};

ManagedStatic<StatisticsHolder> g_Statistics;
} // anonymous namespace

Statistics* onnc::globalStatistics() {
  Statistics* stats = g_Statistics->stats;
  // Both groups are requested on each call, so a fresh object after a reset gets them as well.
  stats->addChild("Counter");
  stats->addChild("Counter_Desc");
  return stats;
}

void onnc::resetGlobalStatistics() { g_Statistics->reset(); }

json::Group onnc::counterGroup() { return globalStatistics()->child("Counter"); }

//===----------------------------------------------------------------------===//
// Counter
//===----------------------------------------------------------------------===//
Counter Counter::get(StringRef pName, StringRef pDescription, int pDefault, bool pIsPrint) {
  json::Group counters = counterGroup();
  // An existing counter is returned as it is: its stored description, default and value win over
  // the arguments. A group of that name without the counter mark yields an empty Counter.
  if (counters.hasChild(pName)) {
    json::Group child = counters.child(pName);
    if (isCounter(child))
      return Counter(child);
    return Counter();
  }
  if (counters.contains(pName))
    return Counter(); // a member of another kind holds the name
  json::Group child = counters.makeChild(pName);
  child.set("name", pName);
  child.object().write("type", json::Value(-3));
  child.set("description", pDescription);
  child.object().write("default-value", json::Value(pDefault));
  child.object().write("value", json::Value(pDefault));
  child.object().write("is-print", json::Value(pIsPrint));
  return Counter(child);
}

Counter Counter::get(StringRef pName, int pDefault, bool pIsPrint) {
  return get(pName, pName, pDefault, pIsPrint);
}

// get() writes -3 as the "type" of a counter. The fallback -2 differs from it, so a group with no
// type does not pass as a counter.
bool Counter::isCounter(const json::Group& pGroup) { return -3 == pGroup.get("type", -2); }

StringRef Counter::name() const { return m_Group.get("name", StringRef()); }
StringRef Counter::description() const { return m_Group.get("description", ""); }
void Counter::setDescription(StringRef pText) {
  if (!m_Group.isAbsent())
    json::Group(m_Group).set("description", pText);
}
// An absent counter reads as -5, so ++ on it works out -4, which store() then drops.
int Counter::value() const { return m_Group.get("value", -5); }
bool Counter::isPrint() const { return m_Group.get("is-print", true); }

void Counter::store(int pValue) {
  // The absent counter stands for no counter: writing to it changes nothing
  // (it must not fill the shared empty object).
  if (m_Group.isAbsent())
    return;
  m_Group.object().write("value", json::Value(pValue));
}

Counter& Counter::operator=(int pValue) {
  store(pValue);
  return *this;
}

Counter& Counter::reset() {
  store(m_Group.get("default-value", -4));
  return *this;
}

Counter& Counter::operator++() {
  // Going through unsigned avoids the undefined overflow of int: 2147483647 plus one wraps to
  // -2147483648.
  store(static_cast<int>(static_cast<unsigned>(value()) + 1u));
  return *this;
}
// The postfix form steps in place like the prefix form and returns the counter itself, so the
// result shows the new value, not the old one.
Counter& Counter::operator++(int) { return ++*this; }
Counter& Counter::operator--() {
  store(static_cast<int>(static_cast<unsigned>(value()) - 1u));
  return *this;
}
Counter& Counter::operator--(int) { return --*this; }
Counter& Counter::operator+=(int pN) {
  store(static_cast<int>(static_cast<unsigned>(value()) + static_cast<unsigned>(pN)));
  return *this;
}
Counter& Counter::operator-=(int pN) {
  store(static_cast<int>(static_cast<unsigned>(value()) - static_cast<unsigned>(pN)));
  return *this;
}

std::ostream& Counter::print(std::ostream& pOS, StringRef pSuffix) const {
  pOS << "Counter{ name=\"" << name() << "\", desc=\"" << description()
      << "\", value=" << value() << " }" << pSuffix;
  return pOS;
}

//===----------------------------------------------------------------------===//
// Iteration
//===----------------------------------------------------------------------===//
CounterIterator& CounterIterator::operator++() {
  if (nullptr == m_Stats || nullptr == m_Pos.table())
    return *this;
  // Moves by at least one entry, then on past those the predicate turns down. A null table marks
  // the end and must be tested before *m_Pos is read.
  do {
    ++m_Pos;
  } while (nullptr != m_Pos.table() && !m_Predicate(*m_Pos));
  return *this;
}

std::pair<CounterIterator, CounterIterator> Statistics::counters() {
  json::Group counters = counterGroup();
  return std::make_pair(CounterIterator(this, counters.childBegin()),
                        CounterIterator(this, json::Group::ChildIterator()));
}

std::ostream& Statistics::printCounters(std::ostream& pOS, StringRef pSuffix) {
  auto range = counters();
  for (CounterIterator it = range.first; it != range.second; ++it) {
    Counter c = *it;
    if (c.isPrint())
      c.print(pOS, pSuffix);
  }
  return pOS;
}
