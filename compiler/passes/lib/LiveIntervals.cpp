//===- LiveIntervals.cpp - Time slots, live intervals and interference -----===//
#include <onnc/Transforms/LiveIntervals.h>

#include "ONNXGraphUtils.h"

#include <onnc/IR/Compute/OutputOperator.h>
#include <onnc/IR/ComputeGraph.h>
#include <onnc/IR/Module.h>
#include <onnc/Support/IOStream.h>

#include <algorithm>
#include <iomanip>
#include <sstream>

namespace onnc {

// ---------------------------------------------------------------- BuildSlotIndexes
BuildSlotIndexes::~BuildSlotIndexes() { clear(); }

// The list links slots that were allocated with new in runOnComputeGraph(), so each one is
// unlinked first and deleted afterwards. The map only points at them and is emptied before they
// go.
void BuildSlotIndexes::clear() {
  m_SlotOf.clear();
  while (!m_Slots.empty()) {
    TimeSlot* slot = &*m_Slots.begin();
    m_Slots.erase(slot);
    delete slot;
  }
  m_NextIndex = 0;
}

// Numbers the operators in graph order. The numbers are the time axis of the live intervals, so
// the graph must already be in execution order. m_NextIndex is not reset here: another graph
// carries on from the last number until clear() is called.
Pass::ReturnType BuildSlotIndexes::runOnComputeGraph(ComputeGraph& pCG) {
  std::vector<ComputeOperator*> outputs;
  for (ComputeOperator& op : pCG) {
    if (OutputOperator::isKind(&op))
      outputs.push_back(&op);
    TimeSlot* slot = new TimeSlot(m_NextIndex, &op);
    m_Slots.push_back(slot);
    m_SlotOf.emplace(&op, slot);
    ++m_NextIndex;
  }
  // Graph outputs live to the end: each output operator moves to N - 1.
  for (ComputeOperator* op : outputs) {
    // In a graph of four operators an output operator first numbered 1 now answers with slot 3, so
    // a value it reads stays live to the last slot. Only the map entry changes; the first slot
    // stays in m_Slots, where clear() frees it.
    TimeSlot* slot = new TimeSlot(getNumOfSlots() - 1, op);
    m_Slots.push_back(slot);
    m_SlotOf[op] = slot;
  }
  return kModuleNoChanged;
}

// Null for an operator that was not numbered; computeInterval() relies on this to skip such
// definers and users.
TimeSlot* BuildSlotIndexes::getTimeSlot(const ComputeOperator* pOp) const {
  auto it = m_SlotOf.find(pOp);
  return it == m_SlotOf.end() ? nullptr : it->second;
}

void BuildSlotIndexes::print(BasicOStream& pOS, const Module*) const {
  if (m_Slots.empty())
    return;
  std::ostringstream os;
  os << "SlotIndexes:\n";
  for (const TimeSlot& slot : m_Slots) {
    const std::string type = slot.op ? slot.op->getTypeName().str() : std::string("(null)");
    os << std::left << std::setw(20) << type << std::right << std::setw(4) << slot.index << "\n";
  }
  pOS << os.str();
}

// ---------------------------------------------------------------- ranges and intervals
bool LiveRange::overlaps(const LiveRange& pOther) const {
  // Compares the segments pair by pair and stops at the first overlap. A range without segments
  // overlaps nothing.
  for (const Segment& a : m_Segments)
    for (const Segment& b : pOther.m_Segments)
      if (a.overlaps(b))
        return true;
  return false;
}

void LiveInterval::print(std::ostream& pOS) const {
  pOS << m_Value->getName() << ":";
  for (const Segment& s : segments())
    pOS << " [" << s.start->index << ", " << s.end->index << "]";
  pOS << "\n";
}

void LiveInterval::dump() const {
  std::ostringstream os;
  print(os);
  stderrStream() << os.str();
}

// ---------------------------------------------------------------- LiveIntervalsData
LiveIntervalsData::~LiveIntervalsData() { clear(); }

// The map owns its intervals. Pointers handed out by getInterval() or getSortedIntervals() dangle
// after this call, and so do the keys that LiveValueMatrix holds.
void LiveIntervalsData::clear() {
  for (auto& entry : m_Intervals)
    delete entry.second;
  m_Intervals.clear();
}

LiveInterval* LiveIntervalsData::getOrCreateInterval(const Value& pValue) {
  // operator[] adds a null pointer for a new value, and the reference lets the new interval go
  // straight into that entry without a second lookup.
  LiveInterval*& interval = m_Intervals[&pValue];
  if (!interval)
    interval = new LiveInterval(pValue);
  return interval;
}

LiveInterval* LiveIntervalsData::getInterval(const Value& pValue) const {
  auto it = m_Intervals.find(&pValue);
  return it == m_Intervals.end() ? nullptr : it->second;
}

// Deletes the interval, so a matrix or a sorted list built earlier must not be used for this value
// afterwards.
void LiveIntervalsData::removeInterval(const Value& pValue) {
  auto it = m_Intervals.find(&pValue);
  if (it == m_Intervals.end())
    return;
  delete it->second;
  m_Intervals.erase(it);
}

// Orders by start, then end, then name: a [0, 2], b [0, 1] and c [1, 1] come out as b, a, c. The
// allocator places tensors in this order and the matrix builds its lists in it, so the order must
// not depend on the addresses that key the map. Intervals without a segment are left out, as they
// have no start or end to compare.
std::vector<LiveInterval*> LiveIntervalsData::getSortedIntervals() const {
  std::vector<LiveInterval*> sorted;
  sorted.reserve(m_Intervals.size());
  for (const auto& entry : m_Intervals)
    if (!entry.second->empty())
      sorted.push_back(entry.second);
  std::sort(sorted.begin(), sorted.end(), [](const LiveInterval* a, const LiveInterval* b) {
    if (a->getStart()->index != b->getStart()->index)
      return a->getStart()->index < b->getStart()->index;
    if (a->getEnd()->index != b->getEnd()->index)
      return a->getEnd()->index < b->getEnd()->index;
    return a->value().getName() < b->value().getName();
  });
  return sorted;
}

void LiveIntervalsData::print(BasicOStream& pOS, const Module*) const {
  std::ostringstream os;
  os << "=== Live Intervals Data ===\n";
  if (m_Intervals.empty())
    os << "Empty.\n";
  for (const LiveInterval* interval : getSortedIntervals())
    interval->print(os);
  pOS << os.str();
}

// ---------------------------------------------------------------- LiveIntervals
void LiveIntervals::getRequiredPasses(std::vector<PassID>& pIDs) const {
  addRequiredPassID(pIDs, BuildSlotIndexes::id());
  addRequiredPassID(pIDs, LiveIntervalsData::id());
}

// Sets one segment from the defining slot to the latest slot that reads the value. A value defined
// in slot 2 and read in slots 5 and 3 gets [2, 5]. Gaps between the reads count as live, since the
// bytes must survive until the last one.
void LiveIntervals::computeInterval(LiveInterval& pInterval, const BuildSlotIndexes& pSlots) {
  const Value& v = pInterval.value();
  TimeSlot* start = pSlots.getTimeSlot(static_cast<const ComputeOperator*>(v.getDefine()));
  // Without a slot for the definer no segment is added, and getSortedIntervals() then leaves out
  // an interval that is still empty.
  if (!start)
    return;
  TimeSlot* end = start;
  for (const Use& use : v.getUses()) {
    TimeSlot* s = pSlots.getTimeSlot(use.getUser());
    if (s && end->index < s->index)
      end = s;
  }
  pInterval.addSegment({start, end});
}

Pass::ReturnType LiveIntervals::runOnModule(Module& pModule) {
  auto* slots = getResolver()->get<BuildSlotIndexes>();
  auto* data = getResolver()->get<LiveIntervalsData>();
  if (!slots || !data)
    return kPassFailure;
  // LiveValueMatrix gets at the slots only through this link and needs their number to size its
  // lists.
  data->setSlotIndexes(slots);
  for (const auto& entry : pModule.getComputeGraphs()) {
    if (!entry.second)
      continue;
    for (ComputeOperator& op : *entry.second) {
      for (unsigned i = 0; i < op.getNumOfOutputs(); ++i) {
        const Value* v = op.getOutput(i);
        // A value that nobody reads gets no interval and therefore no place from the allocator.
        // One that already has an interval is skipped, so intervals from an earlier run are kept
        // as they are.
        if (!v || data->hasInterval(*v) || v->getUses().empty())
          continue;
        computeInterval(*data->getOrCreateInterval(*v), *slots);
      }
    }
  }
  return kModuleNoChanged;
}

void LiveIntervals::print(BasicOStream& pOS, const Module* pModule) const {
  if (auto* data = getResolver() ? getResolver()->get<LiveIntervalsData>() : nullptr)
    data->print(pOS, pModule);
}

// ---------------------------------------------------------------- LiveValueMatrix
void LiveValueMatrix::getRequiredPasses(std::vector<PassID>& pIDs) const {
  addRequiredPassID(pIDs, LiveIntervalsData::id());
}

void LiveValueMatrix::clear() {
  m_Neighbours.clear();
  m_StartsAt.clear();
  m_EndsAt.clear();
  m_Active.clear();
  m_ActiveOrder.clear();
  m_IntervalsData = nullptr;
}

// Sorts the segments into two tables indexed by slot, one by start and one by end, so that the
// scan can go through time once instead of comparing every pair of intervals.
void LiveValueMatrix::buildSlotLists() {
  const BuildSlotIndexes* slots = m_IntervalsData->slotIndexes();
  const uint32_t n = slots ? slots->getNumOfSlots() : 0;
  m_StartsAt.assign(n, {});
  m_EndsAt.assign(n, {});
  // Sorted, so that neighbour lists come out in one order on every run.
  for (LiveInterval* interval : m_IntervalsData->getSortedIntervals()) {
    // Creates the entry even if no neighbour is found later, so an empty m_Neighbours means that
    // there were no intervals.
    m_Neighbours[interval];
    for (const LiveRange::Segment& s : interval->segments()) {
      // The tables have n rows; a segment that reaches outside them is left out to keep the
      // indexing in bounds.
      if (s.start->index >= n || s.end->index >= n)
        continue;
      m_StartsAt[s.start->index].push_back({interval, s.start, s.end});
      m_EndsAt[s.end->index].push_back({interval, s.start, s.end});
    }
  }
}

// Starts are handled before ends, so a value that ends in the slot where another begins still
// conflicts with it. With a [0, 2], b [2, 3] and c [3, 4], slot 2 pairs a with b and slot 3 pairs
// b with c, while a and c may share memory. An operator's result thus gets other bytes than the
// inputs it is reading.
void LiveValueMatrix::scanSlot(uint32_t pSlot) {
  for (const SlotEntry& e : m_StartsAt[pSlot]) {
    for (LiveInterval* a : m_ActiveOrder) {
      if (a == e.interval)
        continue;
      // Both directions are stored, so a lookup from either interval finds the other.
      m_Neighbours[e.interval].push_back(a);
      m_Neighbours[a].push_back(e.interval);
    }
    // m_Active counts the open segments of an interval. Only the first one enters it in
    // m_ActiveOrder, the vector that gives neighbour lists a repeatable order.
    if (0 == m_Active[e.interval]++)
      m_ActiveOrder.push_back(e.interval);
  }
  for (const SlotEntry& e : m_EndsAt[pSlot]) {
    // The interval leaves the active set when its last open segment ends. It is in m_ActiveOrder
    // exactly once at that point, so the search below finds it.
    if (0 == --m_Active[e.interval]) {
      m_Active.erase(e.interval);
      m_ActiveOrder.erase(std::find(m_ActiveOrder.begin(), m_ActiveOrder.end(), e.interval));
    }
  }
}

Pass::ReturnType LiveValueMatrix::runOnModule(Module&) {
  // Results of an earlier run are keyed by interval addresses that may no longer exist, so
  // everything starts from empty.
  clear();
  m_IntervalsData = getResolver()->get<LiveIntervalsData>();
  if (!m_IntervalsData)
    return kPassFailure;
  buildSlotLists();
  // Slots must be scanned in rising order, because the active set carries over from one slot to
  // the next.
  for (uint32_t i = 0; i < m_StartsAt.size(); ++i)
    scanSlot(i);
  return kModuleNoChanged;
}

const LiveValueMatrix::IntervalList& LiveValueMatrix::getInterferences(
    const LiveInterval& pInterval) const {
  // The function returns a reference, so an unknown interval needs an empty list that outlives the
  // call.
  static const IntervalList s_None;
  auto it = m_Neighbours.find(&pInterval);
  return it == m_Neighbours.end() ? s_None : it->second;
}

const LiveValueMatrix::IntervalList& LiveValueMatrix::getInterferences(const Value& pValue) const {
  static const IntervalList s_None;
  // A value has no interval when nothing reads it, and before the pass has run there is no data at
  // all; both cases give the empty list.
  const LiveInterval* interval = m_IntervalsData ? m_IntervalsData->getInterval(pValue) : nullptr;
  return interval ? getInterferences(*interval) : s_None;
}

void LiveValueMatrix::print(BasicOStream& pOS, const Module*) const {
  std::ostringstream os;
  os << "=== Live Matrix (Interference) ===\n";
  if (m_Neighbours.empty() || !m_IntervalsData) {
    os << "Empty.\n";
  } else {
    for (const LiveInterval* interval : m_IntervalsData->getSortedIntervals()) {
      os << std::left << std::setw(20) << interval->value().getName() << ":";
      for (const LiveInterval* n : getInterferences(*interval))
        os << " " << n->value().getName();
      os << "\n";
    }
  }
  pOS << os.str();
}

// ---------------------------------------------------------------- creation, registration
ModulePass* createBuildSlotIndexesPass() { return new BuildSlotIndexes(); }
ModulePass* createLiveIntervalsDataPass() { return new LiveIntervalsData(); }
ModulePass* createLiveIntervalsPass() { return new LiveIntervals(); }
ModulePass* createLiveValueMatrixPass() { return new LiveValueMatrix(); }

void registerBuildSlotIndexesPass(PassRegistry& pRegistry) {
  registerPlainPass<BuildSlotIndexes>(pRegistry, "BuildSlotIndexes");
}
void registerLiveIntervalsDataPass(PassRegistry& pRegistry) {
  registerPlainPass<LiveIntervalsData>(pRegistry, "LiveIntervalsData");
}
void registerLiveIntervalsPass(PassRegistry& pRegistry) {
  registerPlainPass<LiveIntervals>(pRegistry, "LiveIntervals");
}
void registerLiveValueMatrixPass(PassRegistry& pRegistry) {
  registerPlainPass<LiveValueMatrix>(pRegistry, "LiveValueMatrix");
}

} // namespace onnc
