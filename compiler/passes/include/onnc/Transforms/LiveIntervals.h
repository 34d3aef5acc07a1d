//===- LiveIntervals.h - Time slots, live intervals and interference -------===//
//
// The analyses in front of memory allocation, each an onnc::ModulePass that
// changes nothing and returns 0:
//   BuildSlotIndexes   numbers the operators of every compute graph in list
//                      order; every OutputOperator is numbered a second
//                      time with the last number, so graph outputs live to
//                      the end
//   LiveIntervalsData  holds one interval per tensor that someone reads
//   LiveIntervals      computes them: from the slot of the definer to the
//                      slot of the last reader (requires the two above)
//   LiveValueMatrix    lists, per interval, the intervals alive at the same
//                      time (closed ranges sharing a slot interfere)
//
//     addLiveIntervalsPasses(pm);        // BuildSlotIndexes, LiveIntervalsData, LiveIntervals
//     addMemAllocPasses(pm, memInfo);    // LiveValueMatrix, MemAllocData, LinearScanMemAlloc
//     auto* data = pm.lookup(LiveIntervalsData::id());
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_TRANSFORMS_LIVEINTERVALS_H
#define ONNC_TRANSFORMS_LIVEINTERVALS_H

#include <onnc/ADT/IList.h>
#include <onnc/Core/Pass.h>
#include <onnc/Core/PassRegistry.h>

#include <cstdint>
#include <ostream>
#include <unordered_map>
#include <vector>

namespace onnc {

class ComputeOperator;
class Value;

class TimeSlot : public IListNode<TimeSlot> {
public:
  TimeSlot(uint32_t pIndex, ComputeOperator* pOp) : index(pIndex), op(pOp) {}
  ~TimeSlot() override {}

  uint32_t index;
  ComputeOperator* op;
};

class BuildSlotIndexes : public CustomPass<BuildSlotIndexes> {
public:
  ~BuildSlotIndexes() override;

  StringRef getPassName() const override { return "BuildSlotIndexes"; }
  /// Numbering continues across the graphs of the module. 0.
  ReturnType runOnComputeGraph(ComputeGraph& pCG) override;
  /// Deletes every slot.
  void clear() override;
  void print(BasicOStream& pOS, const Module* pModule) const override;

  /// The operator's current slot; null when it was not numbered.
  TimeSlot* getTimeSlot(const ComputeOperator* pOp) const;
  bool hasTimeSlot(const ComputeOperator* pOp) const { return m_SlotOf.count(pOp) != 0; }
  /// N: the number of numbered operators.
  uint32_t getNumOfSlots() const { return static_cast<uint32_t>(m_SlotOf.size()); }
  const IList<TimeSlot>& slots() const { return m_Slots; }

private:
  IList<TimeSlot> m_Slots;
  uint32_t m_NextIndex = 0;
  std::unordered_map<const ComputeOperator*, TimeSlot*> m_SlotOf;
};

class LiveRange {
public:
  struct Segment {
    TimeSlot* start;
    TimeSlot* end;
    /// Closed ranges: true when they share a slot number.
    bool overlaps(const Segment& pOther) const {
      if (start->index > pOther.end->index)
        return false;
      return end->index >= pOther.start->index;
    }
  };

  virtual ~LiveRange() {}

  TimeSlot* getStart() const { return m_Segments.front().start; }
  TimeSlot* getEnd() const { return m_Segments.back().end; }
  void addSegment(const Segment& pSegment) { m_Segments.push_back(pSegment); }
  bool overlaps(const LiveRange& pOther) const;
  const std::vector<Segment>& segments() const { return m_Segments; }
  bool empty() const { return m_Segments.empty(); }

private:
  std::vector<Segment> m_Segments;
};

class LiveInterval : public LiveRange {
public:
  explicit LiveInterval(const Value& pValue) : m_Value(&pValue) {}
  const Value& value() const { return *m_Value; }
  /// "name: [start, end]" (one bracket pair per segment) and a newline.
  void print(std::ostream& pOS) const;
  void dump() const;

private:
  const Value* m_Value;
};

class LiveIntervalsData : public CustomPass<LiveIntervalsData> {
public:
  typedef std::unordered_map<const Value*, LiveInterval*> IntervalMap;

  ~LiveIntervalsData() override;

  StringRef getPassName() const override { return "LiveIntervalsData"; }
  ReturnType runOnModule(Module& pModule) override { return kModuleNoChanged; }
  /// Deletes every interval.
  void clear() override;
  void print(BasicOStream& pOS, const Module* pModule) const override;

  LiveInterval* getOrCreateInterval(const Value& pValue);
  bool hasInterval(const Value& pValue) const { return m_Intervals.count(&pValue) != 0; }
  /// The value's interval, or null.
  LiveInterval* getInterval(const Value& pValue) const;
  void removeInterval(const Value& pValue);
  /// Every interval, by ascending start slot; among equal starts by
  /// ascending end slot, then by value name (so runs are repeatable).
  std::vector<LiveInterval*> getSortedIntervals() const;
  const IntervalMap& intervals() const { return m_Intervals; }

  BuildSlotIndexes* slotIndexes() const { return m_SlotIndexes; }
  void setSlotIndexes(BuildSlotIndexes* pSlots) { m_SlotIndexes = pSlots; }

private:
  IntervalMap m_Intervals;
  BuildSlotIndexes* m_SlotIndexes = nullptr;
};

class LiveIntervals : public CustomPass<LiveIntervals> {
public:
  StringRef getPassName() const override { return "LiveIntervals"; }
  void getRequiredPasses(std::vector<PassID>& pIDs) const override;
  ReturnType runOnModule(Module& pModule) override;
  /// What LiveIntervalsData prints.
  void print(BasicOStream& pOS, const Module* pModule) const override;

  /// One segment from the definer's slot to the last reader's slot.
  static void computeInterval(LiveInterval& pInterval, const BuildSlotIndexes& pSlots);
};

class LiveValueMatrix : public CustomPass<LiveValueMatrix> {
public:
  struct SlotEntry {
    LiveInterval* interval;
    TimeSlot* start;
    TimeSlot* end;
  };
  typedef std::vector<LiveInterval*> IntervalList;

  StringRef getPassName() const override { return "LiveValueMatrix"; }
  void getRequiredPasses(std::vector<PassID>& pIDs) const override;
  ReturnType runOnModule(Module& pModule) override;
  void clear() override;
  void print(BasicOStream& pOS, const Module* pModule) const override;

  /// The intervals that interfere with pInterval (empty when none).
  const IntervalList& getInterferences(const LiveInterval& pInterval) const;
  const IntervalList& getInterferences(const Value& pValue) const;

private:
  void buildSlotLists();
  void scanSlot(uint32_t pSlot);

  std::unordered_map<const LiveInterval*, IntervalList> m_Neighbours;
  std::vector<std::vector<SlotEntry>> m_StartsAt;
  std::vector<std::vector<SlotEntry>> m_EndsAt;
  std::unordered_map<LiveInterval*, uint32_t> m_Active;
  std::vector<LiveInterval*> m_ActiveOrder;
  LiveIntervalsData* m_IntervalsData = nullptr;
};

ModulePass* createBuildSlotIndexesPass();
ModulePass* createLiveIntervalsDataPass();
ModulePass* createLiveIntervalsPass();
ModulePass* createLiveValueMatrixPass();

void registerBuildSlotIndexesPass(PassRegistry& pRegistry);
void registerLiveIntervalsDataPass(PassRegistry& pRegistry);
void registerLiveIntervalsPass(PassRegistry& pRegistry);
void registerLiveValueMatrixPass(PassRegistry& pRegistry);

} // namespace onnc

#endif
